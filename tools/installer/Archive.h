// Checking and extracting the cpio archives of a package (Payload, Scripts), optionally
// gzip-compressed, in the odc or newc form.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace installer {

enum class EntryType { kDirectory, kFile, kSymlink, kHardlink };

struct ArchiveSummary {
  // Every entry by its normalised relative name ("a/b", no "./"), last one wins.
  std::map<std::string, EntryType> entries;
  std::size_t files = 0;  // entries that are not directories
};

// Splits an entry name into its components, dropping "." and empty ones. Answers no value
// for an absolute name or one with a ".." component. The root ("." or "./") gives an
// empty list.
std::optional<std::vector<std::string>> SplitEntryName(std::string_view name);

// Reads every entry of `archive` and checks that writing it under `root` stays there:
// names are relative, hold no "..", and no entry (nor a hard link's target) is written
// through a symbolic link, whether an earlier entry creates it or it already exists on disk
// under `root`; a folder entry whose name is such a link counts as written through it.
// Only directories, regular files, symbolic links and hard links are allowed.
// With no root nothing on disk is looked at. A damaged archive is an error too.
bool CheckArchive(std::string_view archive, const std::optional<std::filesystem::path>& root,
                  ArchiveSummary* summary, std::string* error);

// Writes every entry of `archive` under the existing folder `root`, keeping modes, times
// and symbolic links; owners are not restored. The root entry itself is skipped, so the
// folder keeps its own mode. Call CheckArchive first: this refuses unsafe names on its
// own as well, but may then have written part of the archive. *files counts the entries
// written that are not directories.
bool ExtractArchive(std::string_view archive, const std::filesystem::path& root,
                    std::size_t* files, std::string* error);

}  // namespace installer
