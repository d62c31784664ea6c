// Reading the Distribution of a product archive: which of its component packages a run
// installs, in which order and where.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace installer {

// Upper bound on the size of a Distribution, which is read into memory.
inline constexpr std::size_t kMaxDistributionBytes = std::size_t{4} << 20;

// One component package that a selected choice installs.
struct ComponentRef {
  std::string id;                             // the pkg-ref's id
  std::string member;                         // its folder in the archive ("Name.pkg")
  std::string version;                        // the pkg-ref's version, may be empty
  std::uint64_t installKBytes = 0;            // the pkg-ref's installKBytes, 0 when not given
  std::optional<std::string> customLocation;  // the choice's customLocation
};

struct Distribution {
  std::string title;
  // The components to install, in the order of the choices outline, each once.
  std::vector<ComponentRef> components;
  // The choices that are not selected by default (their ids), for the log.
  std::vector<std::string> skipped;
  // The checks of the other platform that the document holds ("installation-check",
  // "volume-check", "allowed-os-versions"), which are not evaluated here.
  std::vector<std::string> unevaluated;
};

// Parses `xml` (no network, no document type declaration, no entities) and follows its
// choices-outline: every choice selected by default (start_selected absent or "true"; an
// attribute that needs a script is taken with its default) contributes its pkg-refs. A
// pkg-ref that names no component inside the archive ("#Name.pkg", the name possibly
// percent-encoded) is an error naming it.
bool ParseDistribution(std::string_view xml, Distribution* out, std::string* error);

}  // namespace installer
