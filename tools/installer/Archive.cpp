#include "Archive.h"

#include <archive.h>
#include <archive_entry.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>

namespace installer {
namespace {

struct ReadFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteFree {
  void operator()(archive* a) const { archive_write_free(a); }
};
using ReadArchive = std::unique_ptr<archive, ReadFree>;
using WriteArchive = std::unique_ptr<archive, WriteFree>;

bool Fail(std::string* error, std::string text) {
  *error = std::move(text);
  return false;
}

std::string ArchiveError(archive* a) {
  const char* s = archive_error_string(a);
  return s ? s : "unknown error";
}

// Payloads are unpacked in memory up to this size.
constexpr std::size_t kMaxUnpackedBytes = std::size_t{1} << 32;

// Undoes the gzip compression, if there is one, into *plain.
bool Unpack(std::string_view bytes, std::string* plain, std::string* error) {
  ReadArchive a(archive_read_new());
  if (!a) return Fail(error, "out of memory");
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_raw(a.get());
  archive_entry* entry = nullptr;
  if (bytes.empty() || archive_read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK ||
      archive_read_next_header(a.get(), &entry) != ARCHIVE_OK)
    return Fail(error, "the archive is empty or damaged: " + ArchiveError(a.get()));
  plain->clear();
  for (;;) {
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    int r = archive_read_data_block(a.get(), &block, &size, &offset);
    if (r == ARCHIVE_EOF) return true;
    if (r < ARCHIVE_WARN) return Fail(error, "the archive is damaged: " + ArchiveError(a.get()));
    if (offset < 0 || static_cast<std::size_t>(offset) != plain->size() ||
        size > kMaxUnpackedBytes - plain->size())
      return Fail(error, "the archive is damaged or too large");
    plain->append(static_cast<const char*>(block), size);
  }
}

std::optional<std::uint64_t> Number(std::string_view digits, int base) {
  std::uint64_t value = 0;
  for (char c : digits) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return std::nullopt;
    if (d >= base) return std::nullopt;
    value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
  }
  return value;
}

// Answers false when something that the cpio reader may take for an odc or newc header
// announces a name longer than the bytes that are left: the reader would first reserve a
// buffer of that size (up to 4 GiB) before finding out. Every place that looks like a
// header is checked, since the reader searches forward for one after damage.
bool NamesFit(std::string_view cpio, std::string* error) {
  for (std::size_t pos = cpio.find("07070"); pos != std::string_view::npos;
       pos = cpio.find("07070", pos + 1)) {
    std::string_view magic = cpio.substr(pos, 6);
    std::optional<std::uint64_t> name;
    std::size_t header = 0;
    if ((magic == "070701" || magic == "070702") && cpio.size() - pos >= 110) {
      name = Number(cpio.substr(pos + 94, 8), 16);
      header = 110;
    } else if (magic == "070707" && cpio.size() - pos >= 76) {
      name = Number(cpio.substr(pos + 59, 6), 8);
      header = 76;
    }
    if (name && *name > cpio.size() - pos - header)
      return Fail(error, "the archive is damaged: an entry's name runs past its end");
  }
  return true;
}

// Opens a cpio archive held in memory, gzip-compressed or not; *plain keeps the unpacked
// bytes that the archive reads from.
ReadArchive OpenCpio(std::string_view bytes, std::string* plain, std::string* error) {
  if (!Unpack(bytes, plain, error) || !NamesFit(*plain, error)) return nullptr;
  ReadArchive a(archive_read_new());
  if (!a) {
    *error = "out of memory";
    return nullptr;
  }
  archive_read_support_format_cpio(a.get());
  if (archive_read_open_memory(a.get(), plain->data(), plain->size()) != ARCHIVE_OK) {
    *error = "the archive is damaged or not a cpio archive: " + ArchiveError(a.get());
    return nullptr;
  }
  return a;
}

std::string Join(const std::vector<std::string>& parts, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i) out.push_back('/');
    out += parts[i];
  }
  return out;
}

std::optional<EntryType> TypeOf(archive_entry* entry) {
  if (archive_entry_hardlink(entry)) return EntryType::kHardlink;
  switch (archive_entry_filetype(entry)) {
    case AE_IFDIR: return EntryType::kDirectory;
    case AE_IFREG: return EntryType::kFile;
    case AE_IFLNK: return EntryType::kSymlink;
    default: return std::nullopt;
  }
}

// What the folder under the root will look like, as far as symbolic links go: the entries
// written so far take the place of whatever the disk holds at their names.
class TreeModel {
 public:
  explicit TreeModel(const std::optional<std::filesystem::path>& root) : root_(root) {}

  // The first of the leading `count` components of `parts` that names a symbolic link.
  std::optional<std::string> LinkAmong(const std::vector<std::string>& parts, std::size_t count) {
    for (std::size_t k = 1; k <= count; ++k) {
      std::string prefix = Join(parts, k);
      if (IsLink(prefix)) return prefix;
    }
    return std::nullopt;
  }

  bool IsLink(const std::string& name) {
    auto it = links_.find(name);
    if (it != links_.end()) return it->second;
    bool link = false;
    if (root_) {
      struct stat st;
      link = lstat((*root_ / name).c_str(), &st) == 0 && S_ISLNK(st.st_mode);
    }
    links_.emplace(name, link);
    return link;
  }

  void Set(const std::string& name, bool link) { links_[name] = link; }

 private:
  std::optional<std::filesystem::path> root_;
  std::map<std::string, bool> links_;  // entries written, and disk lookups made
};

// Restores the working folder when it goes out of scope.
class WorkingFolder {
 public:
  WorkingFolder() : fd_(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}
  ~WorkingFolder() {
    if (fd_ >= 0) {
      if (fchdir(fd_) != 0) { /* nothing better to do */ }
      close(fd_);
    }
  }
  WorkingFolder(const WorkingFolder&) = delete;
  WorkingFolder& operator=(const WorkingFolder&) = delete;
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_;
};

}  // namespace

std::optional<std::vector<std::string>> SplitEntryName(std::string_view name) {
  if (name.starts_with('/')) return std::nullopt;
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t slash = name.find('/', start);
    if (slash == std::string_view::npos) slash = name.size();
    std::string_view part = name.substr(start, slash - start);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") parts.emplace_back(part);
    start = slash + 1;
  }
  return parts;
}

bool CheckArchive(std::string_view bytes, const std::optional<std::filesystem::path>& root,
                  ArchiveSummary* summary, std::string* error) {
  std::string plain;
  ReadArchive a = OpenCpio(bytes, &plain, error);
  if (!a) return false;
  ArchiveSummary out;
  TreeModel tree(root);
  for (;;) {
    archive_entry* entry = nullptr;
    int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return Fail(error, "the archive is damaged: " + ArchiveError(a.get()));
    const char* rawName = archive_entry_pathname(entry);
    if (!rawName) return Fail(error, "an entry has no readable name");
    std::string shown = rawName;
    auto parts = SplitEntryName(rawName);
    if (!parts)
      return Fail(error, "entry \"" + shown + "\" is an absolute path or has a \"..\" component");
    std::optional<EntryType> type = TypeOf(entry);
    if (!type) return Fail(error, "entry \"" + shown + "\" is not a file, folder or link");
    if (parts->empty()) {
      if (*type != EntryType::kDirectory)
        return Fail(error, "entry \"" + shown + "\" names the destination itself");
      continue;
    }
    // A folder entry over an existing link would be written into wherever the link leads
    // (or would silently replace it), so it counts as writing through it.
    std::size_t through = parts->size() - (*type == EntryType::kDirectory ? 0 : 1);
    if (auto link = tree.LinkAmong(*parts, through))
      return Fail(error, "entry \"" + shown + "\" would be written through the symbolic link \"" +
                             *link + "\" and could land outside the destination");
    bool isLink = *type == EntryType::kSymlink;
    if (*type == EntryType::kHardlink) {
      std::string target = archive_entry_hardlink(entry);
      auto targetParts = SplitEntryName(target);
      if (!targetParts || targetParts->empty())
        return Fail(error, "hard link \"" + shown + "\" points to \"" + target +
                               "\", outside the destination");
      if (auto link = tree.LinkAmong(*targetParts, targetParts->size() - 1))
        return Fail(error, "hard link \"" + shown + "\" points through the symbolic link \"" +
                               *link + "\"");
      isLink = tree.IsLink(Join(*targetParts, targetParts->size()));
    }
    std::string key = Join(*parts, parts->size());
    tree.Set(key, isLink);
    out.entries[key] = *type;
    if (*type != EntryType::kDirectory) ++out.files;
  }
  *summary = std::move(out);
  return true;
}

bool ExtractArchive(std::string_view bytes, const std::filesystem::path& root,
                    std::size_t* files, std::string* error) {
  std::string plain;
  ReadArchive a = OpenCpio(bytes, &plain, error);
  if (!a) return false;
  WriteArchive disk(archive_write_disk_new());
  if (!disk) return Fail(error, "out of memory");
  archive_write_disk_set_options(
      disk.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                      ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS);

  // Entry names are relative, so they are written relative to the root.
  WorkingFolder saved;
  if (!saved.ok()) return Fail(error, std::string("cannot open the working folder: ") + strerror(errno));
  if (chdir(root.c_str()) != 0)
    return Fail(error, "cannot enter " + root.string() + ": " + strerror(errno));

  std::size_t written = 0;
  for (;;) {
    archive_entry* entry = nullptr;
    int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return Fail(error, "the archive is damaged: " + ArchiveError(a.get()));
    const char* rawName = archive_entry_pathname(entry);
    auto parts = rawName ? SplitEntryName(rawName) : std::nullopt;
    std::optional<EntryType> type = TypeOf(entry);
    if (!parts || !type) return Fail(error, "unsafe entry in the archive");
    if (parts->empty()) continue;  // the root keeps its own mode and times
    archive_entry_set_pathname(entry, Join(*parts, parts->size()).c_str());
    if (*type == EntryType::kHardlink) {
      auto target = SplitEntryName(archive_entry_hardlink(entry));
      if (!target || target->empty()) return Fail(error, "unsafe hard link in the archive");
      archive_entry_set_hardlink(entry, Join(*target, target->size()).c_str());
    }
    r = archive_write_header(disk.get(), entry);
    if (r < ARCHIVE_WARN)
      return Fail(error, "cannot write " + Join(*parts, parts->size()) + ": " +
                             ArchiveError(disk.get()));
    if (archive_entry_size(entry) > 0) {
      for (;;) {
        const void* block = nullptr;
        size_t size = 0;
        la_int64_t offset = 0;
        r = archive_read_data_block(a.get(), &block, &size, &offset);
        if (r == ARCHIVE_EOF) break;
        if (r < ARCHIVE_WARN)
          return Fail(error, "the archive is damaged: " + ArchiveError(a.get()));
        if (archive_write_data_block(disk.get(), block, size, offset) < ARCHIVE_WARN)
          return Fail(error, "cannot write " + Join(*parts, parts->size()) + ": " +
                                 ArchiveError(disk.get()));
      }
    }
    if (archive_write_finish_entry(disk.get()) < ARCHIVE_WARN)
      return Fail(error, "cannot finish " + Join(*parts, parts->size()) + ": " +
                             ArchiveError(disk.get()));
    if (*type != EntryType::kDirectory) ++written;
  }
  // Closing sets the folders' final modes and times.
  if (archive_write_close(disk.get()) != ARCHIVE_OK)
    return Fail(error, "cannot finish the extraction: " + ArchiveError(disk.get()));
  *files = written;
  return true;
}

}  // namespace installer
