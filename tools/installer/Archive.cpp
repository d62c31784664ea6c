#include "Archive.h"

#include <archive_entry.h>
#include <lzma.h>
#include <zlib.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <algorithm>
#include <deque>
#include <vector>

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
  // The "crc" form's checksums of the headers followed so far, in order, for the entries
  // still to be read; lost once the headers are not where the previous one said.
  std::deque<std::optional<std::uint32_t>> checks;
  bool checksLost = false;
  // The first block, looked at to tell the compressions apart.
  const void* first = nullptr;
  std::size_t firstSize = 0;
  bool firstTaken = false;
  std::string compression;  // its name, for messages
  bool formChecked = false; // the unpacked stream's first bytes were found to be cpio
  // A gzip stream is undone here, so that its CRC and length are checked (each member's).
  bool gzip = false;
  z_stream z{};
  bool zOpen = false;
  // A pbzx stream is undone here: chunks of xz streams or stored bytes.
  bool pbzx = false;
  bool pbzxStarted = false;     // its magic and chunk size have been read
  bool inChunk = false;
  bool stored = false;          // the current chunk's bytes are stored as they are
  std::uint64_t chunkLeft = 0;  // its packed bytes not yet taken
  std::uint64_t chunkPlain = 0; // its declared unpacked size
  std::uint64_t chunkMade = 0;  // its unpacked bytes made so far
  lzma_stream xz = LZMA_STREAM_INIT;
  bool xzOpen = false;
  const unsigned char* in = nullptr;
  std::size_t inLeft = 0;
  bool inEnded = false;
  std::vector<unsigned char> out;
  ~Pipe() {
    if (zOpen) inflateEnd(&z);
    if (xzOpen) lzma_end(&xz);
  }
};

// The most memory one xz chunk of a pbzx stream may ask for (a 64 MiB dictionary, the
// largest the xz tools make, needs about 65 MiB).
constexpr std::uint64_t kMaxXzMemory = 512ull << 20;

// What the first bytes of a stream look like: up to 4 in hex, then as text.
std::string FirstBytes(const void* data, std::size_t size) {
  const auto* b = static_cast<const unsigned char*>(data);
  const std::size_t n = std::min<std::size_t>(size, 4);
  static const char kHex[] = "0123456789abcdef";
  std::string hex, text;
  for (std::size_t i = 0; i < n; ++i) {
    if (i) hex.push_back(' ');
    hex.push_back(kHex[b[i] >> 4]);
    hex.push_back(kHex[b[i] & 15]);
    text.push_back(b[i] >= 0x20 && b[i] < 0x7f ? static_cast<char>(b[i]) : '.');
  }
  return hex + ", \"" + text + "\"";
}

bool StartsWith(const void* data, std::size_t size, std::string_view magic) {
  return size >= magic.size() && std::memcmp(data, magic.data(), magic.size()) == 0;
}

bool IsCpio(const void* data, std::size_t size) {
  return StartsWith(data, size, "070707") || StartsWith(data, size, "070701") ||
         StartsWith(data, size, "070702");
}

std::uint64_t BigEndian64(const unsigned char* b) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | b[i];
  return v;
}

// The next block of the packed stream: true with size 0 at its end.
bool NextPacked(Pipe* p, const void** buffer, std::size_t* size) {
  if (!p->firstTaken) {
    p->firstTaken = true;
    *buffer = p->first;
    *size = p->firstSize;
    p->packed += *size;
    return true;
  }
  std::string error;
  if (!(*p->source)(buffer, size, &error)) {
    if (p->error.empty()) p->error = error;
    return false;
  }
  p->packed += *size;
  return true;
}

// The next block of the unpacked gzip stream: true with size 0 at its end; false with
// p->error set.
bool NextGunzipped(Pipe* p, const void** buffer, std::size_t* size) {
  if (p->out.empty()) p->out.resize(256 * 1024);
  for (;;) {
    if (p->ended) {
      *size = 0;
      return true;
    }
    if (p->inLeft == 0 && !p->inEnded) {
      const void* block = nullptr;
      std::size_t n = 0;
      if (!NextPacked(p, &block, &n)) return false;
      if (n == 0) p->inEnded = true;
      p->in = static_cast<const unsigned char*>(block);
      p->inLeft = n;
    }
    p->z.next_in = const_cast<unsigned char*>(p->in);
    p->z.avail_in = static_cast<uInt>(std::min<std::size_t>(p->inLeft, 1u << 30));
    p->z.next_out = p->out.data();
    p->z.avail_out = static_cast<uInt>(p->out.size());
    const uInt given = p->z.avail_in;
    int r = inflate(&p->z, Z_NO_FLUSH);
    const std::size_t used = given - p->z.avail_in;
    p->in += used;
    p->inLeft -= used;
    const std::size_t made = p->out.size() - p->z.avail_out;
    if (r == Z_STREAM_END) {
      // Another member may follow; what else follows is not part of the payload.
      if (p->inLeft == 0 && !p->inEnded) {
        const void* block = nullptr;
        std::size_t n = 0;
        if (!NextPacked(p, &block, &n)) return false;
        if (n == 0) p->inEnded = true;
        p->in = static_cast<const unsigned char*>(block);
        p->inLeft = n;
      }
      if (p->inLeft >= 2 && p->in[0] == 0x1f && p->in[1] == 0x8b) {
        inflateReset(&p->z);
      } else if (p->inLeft == 0) {
        p->ended = true;
      } else {
        p->error = "the archive is damaged: data follows the end of its gzip stream";
        return false;
      }
    } else if (r != Z_OK && !(r == Z_BUF_ERROR && made > 0)) {
      if (r == Z_BUF_ERROR && p->inEnded) {
        p->error = "the archive is damaged: its gzip stream ends early";
      } else {
        p->error = std::string("the archive is damaged: gzip: ") +
                   (p->z.msg ? p->z.msg : "bad data");
        if (p->z.msg && std::strcmp(p->z.msg, "incorrect data check") == 0)
          p->error = "the archive is damaged: its gzip checksum (CRC) does not match its data";
        if (p->z.msg && std::strcmp(p->z.msg, "incorrect length check") == 0)
          p->error = "the archive is damaged: its gzip length check does not match its data";
      }
      return false;
    }
    if (made > 0) {
      *buffer = p->out.data();
      *size = made;
      return true;
    }
    if (r == Z_OK && used == 0 && p->inLeft == 0 && p->inEnded) {
      p->error = "the archive is damaged: its gzip stream ends early";
      return false;
    }
  }
}

// Makes p->in hold packed bytes unless the packed stream has ended.
bool FillIn(Pipe* p) {
  if (p->inLeft > 0 || p->inEnded) return true;
  const void* block = nullptr;
  std::size_t n = 0;
  if (!NextPacked(p, &block, &n)) return false;
  if (n == 0) p->inEnded = true;
  p->in = static_cast<const unsigned char*>(block);
  p->inLeft = n;
  return true;
}

// Copies the next `n` packed bytes to `to`. *none is set when the stream ended before the
// first of them; ending after it is damage.
bool TakePacked(Pipe* p, unsigned char* to, std::size_t n, bool* none) {
  *none = false;
  for (std::size_t got = 0; got < n;) {
    if (!FillIn(p)) return false;
    if (p->inLeft == 0) {
      if (got == 0) {
        *none = true;
        return true;
      }
      return Fail(&p->error, "the archive is damaged: its pbzx stream ends inside a chunk header");
    }
    const std::size_t k = std::min(n - got, p->inLeft);
    std::memcpy(to + got, p->in, k);
    p->in += k;
    p->inLeft -= k;
    got += k;
  }
  return true;
}

// The next block of the unpacked pbzx stream: the "pbzx" magic and the 64-bit chunk size,
// then chunks, each a 64-bit unpacked size and a 64-bit packed size (both big-endian) and
// the packed bytes: an xz stream, or the bytes themselves when both sizes are equal.
// True with size 0 at its end; false with p->error set.
bool NextPbzx(Pipe* p, const void** buffer, std::size_t* size) {
  const std::string damaged = "the archive is damaged: ";
  if (p->out.empty()) p->out.resize(256 * 1024);
  for (;;) {
    if (p->ended) {
      *size = 0;
      return true;
    }
    bool none = false;
    if (!p->pbzxStarted) {
      unsigned char head[12];
      if (!TakePacked(p, head, sizeof head, &none)) return false;
      if (none) return Fail(&p->error, damaged + "its pbzx stream ends inside its header");
      p->pbzxStarted = true;
      continue;
    }
    if (!p->inChunk) {
      unsigned char head[16];
      if (!TakePacked(p, head, sizeof head, &none)) return false;
      if (none) {
        p->ended = true;
        continue;
      }
      p->chunkPlain = BigEndian64(head);
      p->chunkLeft = BigEndian64(head + 8);
      p->chunkMade = 0;
      if (p->chunkLeft == 0) return Fail(&p->error, damaged + "a chunk of its pbzx stream is empty");
      p->stored = p->chunkLeft == p->chunkPlain;
      if (!p->stored) {
        if (p->xzOpen) lzma_end(&p->xz);
        p->xz = LZMA_STREAM_INIT;
        if (lzma_stream_decoder(&p->xz, kMaxXzMemory, 0) != LZMA_OK)
          return Fail(&p->error, "out of memory");
        p->xzOpen = true;
      }
      p->inChunk = true;
    }
    if (p->chunkLeft > 0) {
      if (!FillIn(p)) return false;
      if (p->inLeft == 0) return Fail(&p->error, damaged + "its pbzx stream ends inside a chunk");
    }
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(p->inLeft, p->chunkLeft));
    if (p->stored) {
      *buffer = p->in;
      *size = n;
      p->in += n;
      p->inLeft -= n;
      p->chunkLeft -= n;
      if (p->chunkLeft == 0) p->inChunk = false;
      return true;
    }
    p->xz.next_in = p->in;
    p->xz.avail_in = n;
    p->xz.next_out = p->out.data();
    p->xz.avail_out = p->out.size();
    // The chunk's last bytes are all given, so the decoder may finish.
    lzma_ret r = lzma_code(&p->xz, n == p->chunkLeft ? LZMA_FINISH : LZMA_RUN);
    const std::size_t used = n - p->xz.avail_in;
    p->in += used;
    p->inLeft -= used;
    p->chunkLeft -= used;
    const std::size_t made = p->out.size() - p->xz.avail_out;
    p->chunkMade += made;
    if (p->chunkMade > p->chunkPlain)
      return Fail(&p->error, damaged + "a chunk of its pbzx stream unpacks to more than its declared size");
    if (r == LZMA_STREAM_END) {
      if (p->chunkLeft != 0)
        return Fail(&p->error, damaged + "data follows the end of an xz stream in its pbzx stream");
      if (p->chunkMade != p->chunkPlain)
        return Fail(&p->error, damaged + "a chunk of its pbzx stream unpacks to less than its declared size");
      p->inChunk = false;
    } else if (r == LZMA_FORMAT_ERROR) {
      return Fail(&p->error, damaged + "a chunk of its pbzx stream is neither xz nor stored");
    } else if (r == LZMA_MEMLIMIT_ERROR) {
      return Fail(&p->error, "unsupported compression (an xz chunk of its pbzx stream needs more than " +
                                 std::to_string(kMaxXzMemory >> 20) + " MiB to unpack)");
    } else if (r == LZMA_MEM_ERROR) {
      return Fail(&p->error, "out of memory");
    } else if (r == LZMA_OPTIONS_ERROR) {
      return Fail(&p->error, "unsupported compression (an xz chunk of its pbzx stream uses options this tool does not know)");
    } else if (r == LZMA_BUF_ERROR) {
      return Fail(&p->error, damaged + "an xz stream in its pbzx stream ends early");
    } else if (r != LZMA_OK) {
      return Fail(&p->error, damaged + "an xz stream in its pbzx stream is corrupt (its data or checksum does not match)");
    }
    if (made > 0) {
      *buffer = p->out.data();
      *size = made;
      return true;
    }
  }
}

// The next unpacked block from the decoders of our own (gzip, pbzx).
bool NextDecoded(Pipe* p, const void** buffer, std::size_t* size) {
  return p->pbzx ? NextPbzx(p, buffer, size) : NextGunzipped(p, buffer, size);
}

// The unpacked stream must be a cpio archive of the odc, newc or crc form.
bool CheckForm(Pipe* p, const void* block, std::size_t size) {
  if (p->formChecked || size == 0) return true;
  p->formChecked = true;
  if (IsCpio(block, size) || (size < 6 && std::memcmp(block, "070707", size) == 0)) return true;
  return Fail(&p->error, "unsupported compression (" + p->compression +
                             " holding something other than a cpio archive: " + FirstBytes(block, size) + ")");
}

la_ssize_t ReadSource(archive* a, void* self, const void** buffer) {
  auto* p = static_cast<Pipe*>(self);
  std::size_t size = 0;
  std::string error;
  if (!NextPacked(p, buffer, &size)) {
    error = p->error;
    if (p->error.empty()) p->error = error;
    archive_set_error(a, EIO, "%s", error.c_str());
    return -1;
  }
  return static_cast<la_ssize_t>(size);
}

constexpr std::size_t kNewcHeader = 110, kOdcHeader = 76;

// The name length that an odc or newc header at the start of `h` announces, with the
// header's length and the length of the entry's data; no value for anything else.
struct Header {
  std::uint64_t name = 0, data = 0;
  std::size_t length = 0;
  bool newc = false;
  std::optional<std::uint32_t> check;  // the sum of the data bytes, for the "crc" form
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
    if (magic == "070702") {
      std::optional<std::uint64_t> check = Number(h.substr(102, 8), 16);
      if (!check) return std::nullopt;
      out.check = static_cast<std::uint32_t>(*check);
    }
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
      p->checksLost = true;
      p->tail = p->header.substr(0, prior);
      p->header.clear();
      return CheckScanning(p, block.substr(start > base ? static_cast<std::size_t>(start - base) : 0));
    }
    p->header.clear();
    if (h->name > kMaxEntryNameBytes) return NameTooLong(&p->error);
    p->checks.push_back(h->check);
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
    if (p->gzip || p->pbzx) {
      if (!NextDecoded(p, &block, &size)) {
        archive_set_error(a, EIO, "%s", p->error.c_str());
        return -1;
      }
      if (size == 0) {
        p->ended = true;
        return 0;
      }
      if (!CheckForm(p, block, size) ||
          !CheckBlock(p, std::string_view(static_cast<const char*>(block), size))) {
        archive_set_error(a, EIO, "%s", p->error.c_str());
        return -1;
      }
      p->plain += size;
      *buffer = block;
      return static_cast<la_ssize_t>(size);
    }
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
    idle = 0;
    if (!CheckForm(p, block, size) ||
        !CheckBlock(p, std::string_view(static_cast<const char*>(block), size))) {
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

std::string Errno() { return strerror(errno); }

int OpenFolderAt(int at, const char* name) {
  return openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// The folders from the extraction's root down to the current entry's parent, each open, so
// that an entry is created relative to its parent's descriptor and the next entry in the
// same folder (or below it) costs no walk from the root. A folder's own mode and times are
// set when the walk leaves it, so that entries can still be created in it until then.
class FolderStack {
 public:
  explicit FolderStack(int rootFd) : root_(rootFd) {}
  ~FolderStack() {
    std::string ignored;
    Leave(0, &ignored);
  }
  FolderStack(const FolderStack&) = delete;
  FolderStack& operator=(const FolderStack&) = delete;

  // Opens parts[0, count) from the root, creating the folders that are missing; answers the
  // descriptor of the last one (the root for count 0), or -1 with *error set.
  int Enter(const std::vector<std::string>& parts, std::size_t count, const std::string& shown,
            std::string* error) {
    std::size_t common = 0;
    while (common < levels_.size() && common < count && levels_[common].name == parts[common]) ++common;
    if (!Leave(common, error)) return -1;
    for (std::size_t i = common; i < count; ++i) {
      const int at = levels_.empty() ? root_ : levels_.back().fd;
      const char* name = parts[i].c_str();
      int fd = OpenFolderAt(at, name);
      if (fd < 0 && errno == ENOENT) {
        if (mkdirat(at, name, 0755) != 0 && errno != EEXIST) {
          Fail(error, "cannot create " + Join(parts, i + 1) + ": " + Errno());
          return -1;
        }
        fd = OpenFolderAt(at, name);
      }
      if (fd < 0) {
        const int reason = errno;
        struct stat st;
        if (fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
          Fail(error, "entry \"" + shown + "\" would be written through the symbolic link \"" +
                          Join(parts, i + 1) + "\" and could land outside the destination");
        else if (reason == ENOTDIR)
          Fail(error, "entry \"" + shown + "\" lies under \"" + Join(parts, i + 1) +
                          "\", which the archive made a file");
        else if (reason == EMFILE || reason == ENFILE)
          Fail(error, "entry \"" + shown + "\" lies " + std::to_string(i + 1) +
                          " folders deep, more than can be open at once here");
        else
          Fail(error, "cannot open " + Join(parts, i + 1) + ": " + strerror(reason));
        return -1;
      }
      Level level;
      level.name = parts[i];
      level.fd = fd;
      // A folder finished earlier with a mode that keeps its owner out gets in again for now.
      struct stat st;
      if (geteuid() != 0 && fstat(fd, &st) == 0 && (st.st_mode & 0700) != 0700) {
        level.restore = true;
        level.mode = st.st_mode & 07777;
        level.times[0] = st.st_atim;
        level.times[1] = st.st_mtim;
        if (fchmod(fd, 0700) != 0) {
          close(fd);
          Fail(error, "cannot open " + Join(parts, i + 1) + ": " + Errno());
          return -1;
        }
      }
      levels_.push_back(std::move(level));
    }
    return levels_.empty() ? root_ : levels_.back().fd;
  }

  // The mode and times that the innermost open folder gets when the walk leaves it.
  void SetFinal(mode_t mode, const timespec times[2]) {
    Level& level = levels_.back();
    level.restore = true;
    level.mode = mode;
    level.times[0] = times[0];
    level.times[1] = times[1];
  }

  // Closes the folders below the first `keep`, setting their modes and times.
  bool Leave(std::size_t keep, std::string* error) {
    bool ok = true;
    while (levels_.size() > keep) {
      Level& level = levels_.back();
      if (level.restore && ok &&
          (fchmod(level.fd, level.mode) != 0 || futimens(level.fd, level.times) != 0)) {
        std::vector<std::string> names;
        for (const Level& l : levels_) names.push_back(l.name);
        ok = Fail(error, "cannot set the mode or times of " + Join(names, names.size()) + ": " + Errno());
      }
      close(level.fd);
      levels_.pop_back();
    }
    return ok;
  }

 private:
  struct Level {
    std::string name;
    int fd = -1;
    bool restore = false;
    mode_t mode = 0;
    timespec times[2]{};
  };
  int root_;
  std::vector<Level> levels_;
};

// Checks one entry's name and type; on success *parts holds its name.
bool CheckEntry(archive_entry* entry, std::vector<std::string>* parts, EntryType* type,
                std::string* error) {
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
  *parts = std::move(*split);
  *type = *t;
  return true;
}

void EntryTimes(archive_entry* entry, timespec times[2]) {
  times[1].tv_sec = archive_entry_mtime(entry);
  times[1].tv_nsec = archive_entry_mtime_nsec(entry);
  if (archive_entry_atime_is_set(entry)) {
    times[0].tv_sec = archive_entry_atime(entry);
    times[0].tv_nsec = archive_entry_atime_nsec(entry);
  } else {
    times[0] = times[1];
  }
  if (!archive_entry_mtime_is_set(entry)) times[0].tv_nsec = times[1].tv_nsec = UTIME_NOW;
}

// Writes all of `size` bytes at `offset`; false with errno set otherwise.
bool WriteAll(int fd, const char* data, std::size_t size, off_t offset) {
  while (size > 0) {
    ssize_t n = pwrite(fd, data, size, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      errno = ENOSPC;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
    offset += n;
  }
  return true;
}

// Copies the entry's data into `fd`, every write checked.
bool CopyData(archive* from, int fd, const std::string& name, std::int64_t size,
              std::uint32_t* sum, std::string* error) {
  std::int64_t end = 0;
  for (int idle = 0;;) {
    if (g_stopRequested) return Fail(error, "stopped by a signal");
    const void* block = nullptr;
    size_t n = 0;
    la_int64_t offset = 0;
    int r = archive_read_data_block(from, &block, &n, &offset);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) {
      error->clear();  // the caller names the damage
      return false;
    }
    if (n == 0) {
      if (++idle > kMaxIdleReads)
        return Fail(error, "the archive is damaged: its reader makes no progress in " + name);
      continue;
    }
    idle = 0;
    if (offset < 0) return Fail(error, "the archive is damaged: bad block offset in " + name);
    for (std::size_t i = 0; i < n; ++i) *sum += static_cast<const unsigned char*>(block)[i];
    if (!WriteAll(fd, static_cast<const char*>(block), n, offset))
      return Fail(error, "cannot write " + name + ": " + Errno());
    end = std::max<std::int64_t>(end, offset + static_cast<std::int64_t>(n));
  }
  if (end < size && ftruncate(fd, size) != 0)
    return Fail(error, "cannot write " + name + ": " + Errno());
  return true;
}

// Removes what an earlier entry of the same name left, unless it is a folder.
bool ClearName(int at, const char* name, const std::string& shown, std::string* error) {
  struct stat st;
  if (fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return true;
  if (S_ISDIR(st.st_mode))
    return Fail(error, "entry \"" + shown + "\" takes the place of a folder of the archive");
  if (unlinkat(at, name, 0) != 0) return Fail(error, "cannot replace " + shown + ": " + Errno());
  return true;
}

// Writes one entry below `stack`'s root.
bool WriteEntry(archive* cpio, archive_entry* entry, const std::vector<std::string>& parts,
                EntryType type, FolderStack* stack, int rootFd, std::uint32_t* sum, std::string* error) {
  const std::string shown = Join(parts, parts.size());
  const char* name = parts.back().c_str();
  const mode_t mode = archive_entry_perm(entry) & 01777;
  timespec times[2];
  EntryTimes(entry, times);
  if (type == EntryType::kDirectory) {
    int at = stack->Enter(parts, parts.size() - 1, shown, error);
    if (at < 0) return false;
    struct stat st;
    if (fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode) &&
        !ClearName(at, name, shown, error))
      return false;
    if (stack->Enter(parts, parts.size(), shown, error) < 0) return false;
    stack->SetFinal(mode, times);
    return true;
  }
  int at = stack->Enter(parts, parts.size() - 1, shown, error);
  if (at < 0 || !ClearName(at, name, shown, error)) return false;
  if (type == EntryType::kSymlink) {
    const char* text = archive_entry_symlink(entry);
    if (!text) return Fail(error, "entry \"" + shown + "\" is a symbolic link without a target");
    // The link's text is its data in the archive, checksum included.
    for (const char* c = text; *c; ++c) *sum += static_cast<unsigned char>(*c);
    if (symlinkat(text, at, name) != 0) return Fail(error, "cannot create " + shown + ": " + Errno());
    if (utimensat(at, name, times, AT_SYMLINK_NOFOLLOW) != 0)
      return Fail(error, "cannot set the times of " + shown + ": " + Errno());
    return true;
  }
  int fd = -1;
  if (type == EntryType::kHardlink) {
    // Only a regular file written earlier can carry a link (and the link's data); its
    // folders are opened without following links, so a link of the archive on the way is
    // refused.
    std::string target = archive_entry_hardlink(entry);
    auto targetParts = SplitEntryName(target);
    if (!targetParts || targetParts->empty())
      return Fail(error, "hard link \"" + shown + "\" points to \"" + target + "\", outside the destination");
    int folder = rootFd;
    std::vector<int> opened;
    bool ok = true;
    for (std::size_t i = 0; i + 1 < targetParts->size() && ok; ++i) {
      folder = OpenFolderAt(folder, (*targetParts)[i].c_str());
      if (folder < 0) ok = false;
      else opened.push_back(folder);
    }
    struct stat st;
    ok = ok && fstatat(folder, targetParts->back().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISREG(st.st_mode);
    ok = ok && linkat(folder, targetParts->back().c_str(), at, name, 0) == 0;
    const int reason = errno;
    for (int f : opened) close(f);
    if (!ok)
      return Fail(error, "hard link \"" + shown + "\" points to \"" + target +
                             "\", which is not a regular file of the archive; it is refused" +
                             (reason == ENOSPC || reason == EMLINK || reason == EDQUOT
                                  ? std::string(" (") + strerror(reason) + ")" : std::string()));
    if (archive_entry_size(entry) <= 0) return true;
    fd = openat(at, name, O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
  } else {
    fd = openat(at, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  }
  if (fd < 0) return Fail(error, "cannot create " + shown + ": " + Errno());
  bool ok = archive_entry_size(entry) <= 0 ||
            CopyData(cpio, fd, shown, archive_entry_size(entry), sum, error);
  if (ok && (fchmod(fd, mode) != 0 || futimens(fd, times) != 0))
    ok = Fail(error, "cannot set the mode or times of " + shown + ": " + Errno());
  if (close(fd) != 0 && ok) ok = Fail(error, "cannot write " + shown + ": " + Errno());
  return ok;
}

}  // namespace

std::string CompressionOf(const void* head, std::size_t n) {
  const auto* b = static_cast<const unsigned char*>(head);
  if (n >= 2 && b[0] == 0x1f && b[1] == 0x8b) return "gzip";
  if (StartsWith(head, n, "BZh")) return "bzip2";
  if (StartsWith(head, n, std::string_view("\xfd" "7zXZ\0", 6))) return "xz";
  if (n >= 13 && b[0] == 0x5d && b[1] == 0 && b[2] == 0) return "lzma";
  if (StartsWith(head, n, "pbzx")) return "pbzx";
  if (IsCpio(head, n)) return "none";
  return "unsupported compression (" + FirstBytes(head, n) + ")";
}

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
  if (!pipe.raw || !cpio) return Fail(error, "out of memory");
  {
    std::string sourceError;
    if (!source(&pipe.first, &pipe.firstSize, &sourceError)) return Fail(error, sourceError);
    const void* head = pipe.first;
    const std::size_t n = pipe.firstSize;
    const auto* b = static_cast<const unsigned char*>(head);
    if (n == 0) return Fail(error, "the archive is empty");
    (void)b;
    pipe.compression = CompressionOf(head, n);
    if (pipe.compression.starts_with("unsupported")) return Fail(error, pipe.compression);
    pipe.gzip = pipe.compression == "gzip";
    pipe.pbzx = pipe.compression == "pbzx";
  }
  archive_entry* entry = nullptr;
  if (pipe.gzip) {
    if (inflateInit2(&pipe.z, 16 + MAX_WBITS) != Z_OK) return Fail(error, "out of memory");
    pipe.zOpen = true;
  } else if (!pipe.pbzx) {
    // bzip2, xz and lzma check their own streams' checksums.
    if (pipe.compression == "bzip2") archive_read_support_filter_bzip2(pipe.raw.get());
    if (pipe.compression == "xz") archive_read_support_filter_xz(pipe.raw.get());
    if (pipe.compression == "lzma") archive_read_support_filter_lzma(pipe.raw.get());
    archive_read_support_format_raw(pipe.raw.get());
  }
  if (!pipe.gzip && !pipe.pbzx && (archive_read_open(pipe.raw.get(), &pipe, nullptr, ReadSource, nullptr) != ARCHIVE_OK ||
                     archive_read_next_header(pipe.raw.get(), &entry) != ARCHIVE_OK)) {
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
  ArchiveSummary out;
  FolderStack stack(rootFd);
  for (;;) {
    int r = archive_read_next_header(cpio.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return Fail(error, Damage(pipe, cpio.get()));
    std::vector<std::string> parts;
    EntryType type;
    std::optional<std::uint32_t> check;
    if (!pipe.checksLost && !pipe.checks.empty()) {
      check = pipe.checks.front();
      pipe.checks.pop_front();
    }
    if (!CheckEntry(entry, &parts, &type, error)) return false;
    if (parts.empty()) continue;  // the root keeps its own mode and times
    std::uint32_t sum = 0;
    if (!WriteEntry(cpio.get(), entry, parts, type, &stack, rootFd, &sum, error)) {
      if (error->empty()) *error = Damage(pipe, cpio.get());
      return false;
    }
    // Some writers leave a link's checksum 0, others sum its text.
    if (check && *check != sum && !(type == EntryType::kSymlink && *check == 0))
      return Fail(error, "the archive is damaged: the checksum of entry \"" + Join(parts, parts.size()) +
                             "\" does not match its data");
    if (type != EntryType::kDirectory) ++out.files;
    if (archive_entry_size(entry) > 0) out.bytes += static_cast<std::uint64_t>(archive_entry_size(entry));
  }
  // Leaving the folders sets their final modes and times.
  if (!stack.Leave(0, error)) return false;
  // Read what follows the trailer to the member's end, so that a member that is damaged or
  // stops short past the archive is not taken for a whole one.
  for (int idle = 0;;) {
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    if (pipe.gzip || pipe.pbzx) {
      if (!NextDecoded(&pipe, &block, &size)) return Fail(error, pipe.error);
      if (size == 0) break;
      continue;
    }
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
  *summary = std::move(out);
  return true;
}

}  // namespace installer
