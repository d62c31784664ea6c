#include "Archive.h"

#include <archive_entry.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "LibArchive.h"

namespace installer {
namespace {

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

// The unpacked bytes of the archive, between the decompressing reader and the cpio reader.
struct Pipe {
  const BlockSource* source = nullptr;
  std::string error;        // the first failure, in our words
  std::uint64_t packed = 0; // bytes the source handed out
  ReadArchive raw;          // undoes the gzip compression, if there is one
  bool ended = false;       // the unpacked stream has reached its end
  std::uint64_t plain = 0;  // unpacked bytes handed to the cpio reader
  std::string tail;         // the last bytes of the previous block, for headers across blocks
  bool following = true;    // headers are where the previous one said
  std::uint64_t nextHeader = 0;
  std::string header;       // the next header's bytes, when it spans blocks
};

la_ssize_t ReadSource(archive* a, void* self, const void** buffer) {
  auto* p = static_cast<Pipe*>(self);
  std::size_t size = 0;
  std::string error;
  if (!(*p->source)(buffer, &size, &error)) {
    if (p->error.empty()) p->error = error;
    archive_set_error(a, EIO, "%s", error.c_str());
    return -1;
  }
  p->packed += size;
  return static_cast<la_ssize_t>(size);
}

constexpr std::size_t kNewcHeader = 110, kOdcHeader = 76;

// The name length that an odc or newc header at the start of `h` announces, with the
// header's length and the length of the entry's data; no value for anything else.
struct Header {
  std::uint64_t name = 0, data = 0;
  std::size_t length = 0;
  bool newc = false;
};
std::optional<Header> ParseHeader(std::string_view h) {
  std::string_view magic = h.substr(0, 6);
  Header out;
  std::optional<std::uint64_t> name, data;
  if ((magic == "070701" || magic == "070702") && h.size() >= kNewcHeader) {
    name = Number(h.substr(94, 8), 16);
    data = Number(h.substr(54, 8), 16);
    out.length = kNewcHeader;
    out.newc = true;
  } else if (magic == "070707" && h.size() >= kOdcHeader) {
    name = Number(h.substr(59, 6), 8);
    data = Number(h.substr(65, 11), 8);
    out.length = kOdcHeader;
  }
  if (!name || !data) return std::nullopt;
  out.name = *name;
  out.data = *data;
  return out;
}

bool NameTooLong(std::string* error) {
  return Fail(error, "the archive is damaged: an entry's name is longer than " +
                         std::to_string(kMaxEntryNameBytes) + " bytes");
}

// Answers false when something that the cpio reader may take for an odc or newc header
// announces a name longer than any we accept: the reader would reserve room for it (up to
// 4 GiB) before finding out. Only headers that lie wholly in `text` are looked at.
bool NamesFit(std::string_view text, std::string* error) {
  for (std::size_t pos = text.find("07070"); pos != std::string_view::npos;
       pos = text.find("07070", pos + 1)) {
    std::optional<Header> h = ParseHeader(text.substr(pos));
    if (h && h->name > kMaxEntryNameBytes) return NameTooLong(error);
  }
  return true;
}

// Follows the archive from header to header, where the cpio reader looks for them. Once a
// header is not where the previous one said (damage, or a form we do not follow), the
// reader searches forward for one, so from there on every place that looks like a header
// is checked.
bool CheckScanning(Pipe* p, std::string_view block) {
  // Headers that start in the previous block's tail.
  if (!p->tail.empty()) {
    std::string joined = p->tail;
    joined.append(block.substr(0, std::min(block.size(), kNewcHeader)));
    if (!NamesFit(joined, &p->error)) return false;
  }
  if (!NamesFit(block, &p->error)) return false;
  std::size_t keep = kNewcHeader - 1;
  if (block.size() >= keep) {
    p->tail.assign(block.substr(block.size() - keep));
  } else {
    p->tail.append(block);
    if (p->tail.size() > keep) p->tail.erase(0, p->tail.size() - keep);
  }
  return true;
}

bool CheckBlock(Pipe* p, std::string_view block) {
  const std::uint64_t base = p->plain, end = base + block.size();
  while (p->following) {
    const std::uint64_t start = p->nextHeader;
    const std::size_t prior = p->header.size();  // bytes of it from earlier blocks
    if (p->header.empty()) {
      if (start >= end) return true;  // the next header lies in a later block
      p->header.assign(block.substr(static_cast<std::size_t>(start - base), kNewcHeader));
    } else {
      // A header begun in an earlier block continues at this block's start.
      p->header.append(block.substr(0, kNewcHeader - p->header.size()));
    }
    std::size_t needed = p->header.starts_with("070707") ? kOdcHeader : kNewcHeader;
    if (p->header.size() < needed && start + p->header.size() >= end) return true;
    std::optional<Header> h = ParseHeader(p->header);
    if (!h) {
      p->following = false;
      p->tail = p->header.substr(0, prior);
      p->header.clear();
      return CheckScanning(p, block.substr(start > base ? static_cast<std::size_t>(start - base) : 0));
    }
    p->header.clear();
    if (h->name > kMaxEntryNameBytes) return NameTooLong(&p->error);
    std::uint64_t next = start + h->length + h->name;
    if (h->newc) next = (next + 3) & ~std::uint64_t{3};
    next += h->data;
    if (h->newc) next = (next + 3) & ~std::uint64_t{3};
    p->nextHeader = next;
  }
  return CheckScanning(p, block);
}

la_ssize_t ReadPlain(archive* a, void* self, const void** buffer) {
  auto* p = static_cast<Pipe*>(self);
  for (int idle = 0;;) {
    if (g_stopRequested) {
      if (p->error.empty()) p->error = "stopped by a signal";
      archive_set_error(a, EINTR, "%s", p->error.c_str());
      return -1;
    }
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    int r = archive_read_data_block(p->raw.get(), &block, &size, &offset);
    if (r == ARCHIVE_EOF) {
      p->ended = true;
      return 0;
    }
    if (r < ARCHIVE_WARN || offset < 0 || static_cast<std::uint64_t>(offset) != p->plain) {
      if (p->error.empty())
        p->error = "the archive is damaged: " + (r < ARCHIVE_WARN ? ArchiveError(p->raw.get())
                                                                  : std::string("bad block offset"));
      archive_set_error(a, EIO, "%s", p->error.c_str());
      return -1;
    }
    if (size == 0) {
      if (++idle > kMaxIdleReads) {
        p->error = "the archive is damaged: its reader makes no progress";
        archive_set_error(a, EIO, "%s", p->error.c_str());
        return -1;
      }
      continue;
    }
    if (!CheckBlock(p, std::string_view(static_cast<const char*>(block), size))) {
      archive_set_error(a, EIO, "%s", p->error.c_str());
      return -1;
    }
    p->plain += size;
    *buffer = block;
    return static_cast<la_ssize_t>(size);
  }
}

// What went wrong with the cpio reader, in the clearest words we have.
std::string Damage(const Pipe& p, archive* cpio) {
  if (!p.error.empty()) return p.error;
  if (p.ended && p.plain == 0) return "the archive is empty";
  if (p.ended) return "the archive is damaged: it ends before the cpio trailer";
  return "the archive is damaged: " + ArchiveError(cpio);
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

// The first of the leading `count` components of `parts` that the archive has made a
// symbolic link.
std::optional<std::string> LinkAmong(const std::map<std::string, EntryType>& entries,
                                     const std::vector<std::string>& parts, std::size_t count) {
  for (std::size_t k = 1; k <= count; ++k) {
    std::string prefix = Join(parts, k);
    auto it = entries.find(prefix);
    if (it != entries.end() && it->second == EntryType::kSymlink) return prefix;
  }
  return std::nullopt;
}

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

// Checks one entry against the entries before it; on success *parts holds its name.
bool CheckEntry(archive_entry* entry, const ArchiveSummary& so_far, std::vector<std::string>* parts,
                EntryType* type, std::string* error) {
  const char* rawName = archive_entry_pathname(entry);
  if (!rawName) return Fail(error, "an entry has no readable name");
  std::string shown = rawName;
  auto split = SplitEntryName(rawName);
  if (!split)
    return Fail(error, "entry \"" + shown + "\" is an absolute path or has a \"..\" component");
  std::optional<EntryType> t = TypeOf(entry);
  if (!t) return Fail(error, "entry \"" + shown + "\" is not a file, folder or link");
  if (split->empty() && *t != EntryType::kDirectory)
    return Fail(error, "entry \"" + shown + "\" names the destination itself");
  // A folder entry over a link would be written into wherever the link leads.
  std::size_t through = split->size() - (*t == EntryType::kDirectory ? 0 : 1);
  if (auto link = LinkAmong(so_far.entries, *split, through))
    return Fail(error, "entry \"" + shown + "\" would be written through the symbolic link \"" +
                           *link + "\" and could land outside the destination");
  if (*t == EntryType::kHardlink) {
    std::string target = archive_entry_hardlink(entry);
    auto targetParts = SplitEntryName(target);
    if (!targetParts || targetParts->empty())
      return Fail(error, "hard link \"" + shown + "\" points to \"" + target +
                             "\", outside the destination");
    if (auto link = LinkAmong(so_far.entries, *targetParts, targetParts->size() - 1))
      return Fail(error, "hard link \"" + shown + "\" points through the symbolic link \"" +
                             *link + "\"");
    // Only a regular file written earlier can carry a link (and the link's data).
    auto it = so_far.entries.find(Join(*targetParts, targetParts->size()));
    if (it == so_far.entries.end() ||
        (it->second != EntryType::kFile && it->second != EntryType::kHardlink))
      return Fail(error, "hard link \"" + shown + "\" points to \"" + target +
                             "\", which is not a regular file of the archive; it is refused");
    archive_entry_set_hardlink(entry, Join(*targetParts, targetParts->size()).c_str());
  }
  *parts = std::move(*split);
  *type = *t;
  return true;
}

bool CopyData(archive* from, archive* to, const std::string& name, std::string* error) {
  for (int idle = 0;;) {
    if (g_stopRequested) return Fail(error, "stopped by a signal");
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    int r = archive_read_data_block(from, &block, &size, &offset);
    if (r == ARCHIVE_EOF) return true;
    if (r < ARCHIVE_WARN) {
      error->clear();  // the caller names the damage
      return false;
    }
    if (size == 0) {
      if (++idle > kMaxIdleReads)
        return Fail(error, "the archive is damaged: its reader makes no progress in " + name);
      continue;
    }
    idle = 0;
    if (archive_write_data_block(to, block, size, offset) < ARCHIVE_WARN)
      return Fail(error, "cannot write " + name + ": " + ArchiveError(to));
  }
}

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

bool ExtractArchive(const BlockSource& source, int rootFd, ArchiveSummary* summary,
                    std::string* error) {
  Pipe pipe;
  pipe.source = &source;
  pipe.raw.reset(archive_read_new());
  ReadArchive cpio(archive_read_new());
  WriteArchive disk(archive_write_disk_new());
  if (!pipe.raw || !cpio || !disk) return Fail(error, "out of memory");
  archive_read_support_filter_gzip(pipe.raw.get());
  archive_read_support_format_raw(pipe.raw.get());
  archive_entry* entry = nullptr;
  if (archive_read_open(pipe.raw.get(), &pipe, nullptr, ReadSource, nullptr) != ARCHIVE_OK ||
      archive_read_next_header(pipe.raw.get(), &entry) != ARCHIVE_OK) {
    if (!pipe.error.empty()) return Fail(error, pipe.error);
    if (pipe.packed == 0) return Fail(error, "the archive is empty");
    return Fail(error, "the archive is damaged: " + ArchiveError(pipe.raw.get()));
  }
  archive_read_support_format_cpio(cpio.get());
  if (archive_read_open(cpio.get(), &pipe, nullptr, ReadPlain, nullptr) != ARCHIVE_OK) {
    std::string damage = Damage(pipe, cpio.get());
    if (damage.starts_with("the archive is damaged: it ends"))
      damage = "the archive is damaged or not a cpio archive";
    return Fail(error, damage);
  }
  archive_write_disk_set_options(
      disk.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                      ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS);

  // Entry names are relative, so they are written relative to the root.
  WorkingFolder saved;
  if (!saved.ok()) return Fail(error, std::string("cannot open the working folder: ") + strerror(errno));
  if (fchdir(rootFd) != 0) return Fail(error, std::string("cannot enter the folder: ") + strerror(errno));

  ArchiveSummary out;
  for (;;) {
    int r = archive_read_next_header(cpio.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return Fail(error, Damage(pipe, cpio.get()));
    std::vector<std::string> parts;
    EntryType type;
    if (!CheckEntry(entry, out, &parts, &type, error)) return false;
    if (parts.empty()) continue;  // the root keeps its own mode and times
    std::string name = Join(parts, parts.size());
    archive_entry_set_pathname(entry, name.c_str());
    if (archive_write_header(disk.get(), entry) < ARCHIVE_WARN)
      return Fail(error, "cannot write " + name + ": " + ArchiveError(disk.get()));
    if (archive_entry_size(entry) > 0 && !CopyData(cpio.get(), disk.get(), name, error)) {
      if (error->empty()) *error = Damage(pipe, cpio.get());
      return false;
    }
    if (archive_write_finish_entry(disk.get()) < ARCHIVE_WARN)
      return Fail(error, "cannot finish " + name + ": " + ArchiveError(disk.get()));
    out.entries[name] = type;
    if (type != EntryType::kDirectory) ++out.files;
  }
  // Read what follows the trailer to the member's end, so that a member that is damaged or
  // stops short past the archive is not taken for a whole one.
  for (int idle = 0;;) {
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    int r = archive_read_data_block(pipe.raw.get(), &block, &size, &offset);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return Fail(error, Damage(pipe, pipe.raw.get()));
    if (size == 0 && ++idle > kMaxIdleReads)
      return Fail(error, "the archive is damaged: its reader makes no progress");
    if (size != 0) idle = 0;
  }
  for (;;) {
    const void* block = nullptr;
    std::size_t size = 0;
    if (!source(&block, &size, error)) return false;
    if (size == 0) break;
  }
  // Closing sets the folders' final modes and times.
  if (archive_write_close(disk.get()) != ARCHIVE_OK)
    return Fail(error, "cannot finish the extraction: " + ArchiveError(disk.get()));
  *summary = std::move(out);
  return true;
}

}  // namespace installer
