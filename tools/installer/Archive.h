// Checking and extracting the cpio archives of a package (Payload, Scripts), optionally
// gzip-compressed, in the odc or newc form, read as a stream.
#pragma once

#include <cstddef>
#include <functional>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace installer {

enum class EntryType { kDirectory, kFile, kSymlink, kHardlink };

struct ArchiveSummary {
  std::size_t files = 0;     // entries written that are not directories
  std::uint64_t bytes = 0;   // the files' data
};

// Hands out the archive's bytes block by block: true with size 0 at the end, false with
// *error set on failure. A block stays valid until the next call.
using BlockSource = std::function<bool(const void** data, std::size_t* size, std::string* error)>;

// An entry name longer than this is refused before the reader reserves room for it.
inline constexpr std::size_t kMaxEntryNameBytes = 64 * 1024;

// The compression that a stream's first bytes show: "gzip", "bzip2", "xz", "lzma", "pbzx",
// "none" (a cpio archive itself), or "unsupported compression (<the first bytes>)".
std::string CompressionOf(const void* head, std::size_t size);

// Splits an entry name into its components, dropping "." and empty ones. Answers no value
// for an absolute name or one with a ".." component. The root ("." or "./") gives an
// empty list.
std::optional<std::vector<std::string>> SplitEntryName(std::string_view name);

// Reads the archive from `source` once and writes every entry under the folder `rootFd`
// (an empty folder of its own), keeping modes (without set-user and set-group bits), times
// and symbolic links; owners are not restored. The root entry itself is skipped, so the
// folder keeps its own mode. Each entry is checked before it is written: names are relative
// and hold no "..", no entry (nor a hard link's target) lies under a symbolic link of the
// archive, only directories, regular files, symbolic links and hard links to earlier
// regular files of the archive are allowed. Entries are created relative to their open
// parent folder and every write is checked: a failed one is an error naming the entry and
// the system's reason ("cannot write a/b: No space left on device"). Nothing is made
// durable here. On failure part of the archive may have been written under the folder.
bool ExtractArchive(const BlockSource& source, int rootFd, ArchiveSummary* summary,
                    std::string* error);

}  // namespace installer
