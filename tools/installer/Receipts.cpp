/*
 * Writes, reads and checks receipts: property lists naming what an install put in place, each
 * entry with its type and mode, plus size and SHA-256 for files or a target for links.
 * WriteReceipt walks the staged tree next to the destination, batches entries in Walk, hashes
 * files on several threads and sends text through Out. The old receipt's entries are struck off as
 * the walk meets them, and the remainder becomes the dropped list. ReadReceipt parses the same
 * layout back, undoing Encoded with Decoded, and Difference compares one recorded entry with the
 * disk through Describe, which the walk uses too.
 */
#include "Receipts.h"
#include "Xml.h"

#include <fcntl.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlreader.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <cerrno>
#include <cstring>
#include <memory>
#include <unordered_map>

#include "Archive.h"
#include "LibArchive.h"
#include "Target.h"

namespace installer {
namespace {

// O_NOFOLLOW makes a link in the last component fail, so a path opened one component at a time
// through this never leaves its tree by a link. The result is -1 on failure.
int OpenFolder(int at, const char* name) {
  return openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

std::string Errno() { return std::strerror(errno); }

// Sorting makes the receipt's order independent of the order the file system lists names in.
bool SortedNames(int folderFd, std::vector<std::string>* out) {
  if (!FolderNames(folderFd, out)) return false;
  std::sort(out->begin(), out->end());
  return true;
}

// Hashes from the descriptor's current position to its end and gives lowercase hex. *hex is
// replaced only on success.
bool Sha256(int fd, std::string* hex) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return false;
  std::vector<unsigned char> buffer(256 * 1024);
  for (;;) {
    ssize_t n = read(fd, buffer.data(), buffer.size());
    // A signal can interrupt the read before any data arrives; that is no failure, so it is tried
    // again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    if (EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(n)) != 1) return false;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &size) != 1) return false;
  static const char kHex[] = "0123456789abcdef";
  hex->clear();
  for (unsigned int i = 0; i < size; ++i) {
    hex->push_back(kHex[digest[i] >> 4]);
    hex->push_back(kHex[digest[i] & 15]);
  }
  return true;
}

// The entry `name` in `at` as a receipt sees it.
bool Describe(int at, const std::string& name, const std::string& path, ReceiptEntry* e, std::string* error,
              bool hash = true) {
  struct stat st;
  if (fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return Fail(error, "cannot look at " + path + ": " + Errno());
  e->path = path;
  // Keeps the permission bits with setuid, setgid and sticky; the file type goes into e->type
  // instead.
  e->mode = st.st_mode & 07777;
  e->size = 0;
  e->sha256.clear();
  e->target.clear();
  if (S_ISDIR(st.st_mode)) {
    e->type = 'd';
  } else if (S_ISLNK(st.st_mode)) {
    e->type = 'l';
    // readlinkat cuts a long target silently, so the buffer is one byte larger than the size
    // reported. With a size of 5 the buffer holds 6, and an answer of 6 means the link grew in
    // between and is refused.
    std::string text(static_cast<std::size_t>(std::max<off_t>(st.st_size, 0)) + 1, '\0');
    ssize_t n = readlinkat(at, name.c_str(), text.data(), text.size());
    if (n < 0 || static_cast<std::size_t>(n) >= text.size())
      return Fail(error, "cannot read the link " + path + ": " + Errno());
    text.resize(static_cast<std::size_t>(n));
    e->target = std::move(text);
    e->size = static_cast<std::uint64_t>(n);
  } else if (S_ISREG(st.st_mode)) {
    e->type = 'f';
    e->size = static_cast<std::uint64_t>(st.st_size);
    // The empty sha256 left here is the mark by which Walk::Flush finds the files it still has to
    // hash.
    if (!hash) return true;
    Fd fd(openat(at, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd || !Sha256(fd.get(), &e->sha256)) return Fail(error, "cannot read " + path + ": " + Errno());
  } else {
    e->type = '?';
  }
  return true;
}

// Percent-encodes what XML cannot hold as it is: '%', control characters, and every byte
// above 0x7f unless the whole text is UTF-8.
bool IsUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the sequence length: 0xC3 >> 5 is 6, so two bytes; 0xE2 >> 4 is 14, so
    // three. A continuation byte in lead position matches no case and gives 0, which fails the
    // text.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) return false;
    i += n;
  }
  return true;
}

// '%' is itself encoded so that Decoded can tell an escape from a literal one: "50%" becomes
// "50%25". The XML parser undoes the entities and Decoded undoes the percent escapes.
std::string Encoded(std::string_view s) {
  const bool utf8 = IsUtf8(s);
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    // The UTF-8 test covers the whole text, so one bad byte causes all its high bytes to be
    // escaped. A lone 0xE9 becomes "%E9", while valid UTF-8 passes through as it is.
    if (c == '%' || c < 0x20 || c == 0x7f || (c >= 0x80 && !utf8)) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else if (c == '&') {
      out += "&amp;";
    } else if (c == '<') {
      out += "&lt;";
    } else if (c == '>') {
      out += "&gt;";
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

std::string Decoded(std::string_view s) {
  auto hex = [](char c) {
    return c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
  };
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // An escape needs two hex digits after the '%'. Anything else, such as "%2" at the end or
    // "%zz", is kept literally.
    if (s[i] == '%' && i + 2 < s.size() + 0 && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// The mask limits the text to four digits, which fit the buffer with their terminator: 0755 gives
// "0755", setuid added gives "4755".
std::string Octal(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// These words are the receipt's type values as well as message text. ReadReceipt maps the first
// three back to their letters, and "other" to '?', so a change here must be made there too.
const char* TypeName(char type) {
  return type == 'd' ? "folder" : type == 'l' ? "link" : type == 'f' ? "file" : "other";
}

// Buffers text and writes it in pieces of about 64 KiB. A write error is remembered: later text is
// discarded and each later Flush answers false, so a caller may ignore errors until its last
// Flush. That last Flush is required, since nothing is written on destruction.
class Out {
 public:
  explicit Out(int fd) : fd_(fd) {}
  void operator<<(std::string_view text) {
    buffer_ += text;
    if (buffer_.size() >= (1u << 16)) Flush();
  }
  bool Flush() {
    const char* data = buffer_.data();
    std::size_t size = buffer_.size();
    while (ok_ && size > 0) {
      ssize_t n = write(fd_, data, size);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // A write of 0 bytes sets no errno, so one is supplied for the caller's message.
        if (n == 0) errno = ENOSPC;
        ok_ = false;
        break;
      }
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    // Cleared after a failure too, so the buffer does not grow while the walk goes on.
    buffer_.clear();
    return ok_;
  }

 private:
  int fd_;
  std::string buffer_;
  bool ok_ = true;
};

// The sha256 must be filled in by now, which is why Walk::Flush calls this only after its threads
// have finished.
void WriteEntry(Out& out, const ReceiptEntry& e) {
  // Out's << returns nothing and cannot be chained, so the pieces are joined with + first.
  out << "\t\t<dict>\n\t\t\t<key>path</key><string>" + Encoded(e.path) + "</string>\n\t\t\t<key>type</key><string>" +
             TypeName(e.type) + "</string>\n\t\t\t<key>mode</key><string>" + Octal(e.mode) + "</string>\n";
  if (e.type == 'f')
    out << "\t\t\t<key>size</key><integer>" + std::to_string(e.size) + "</integer>\n\t\t\t<key>sha256</key><string>" +
               e.sha256 + "</string>\n";
  if (e.type == 'l') out << "\t\t\t<key>target</key><string>" + Encoded(e.target) + "</string>\n";
  if (e.type == 'd') out << std::string("\t\t\t<key>created</key>") + (e.created ? "<true/>" : "<false/>") + "\n";
  out << "\t\t</dict>\n";
}

// The walk over the staged files. Entries wait in a batch, whose files are hashed on a few
// threads at once, then written in order: the memory stays bounded by the batch.
struct Walk {
  Out* out;
  // The top of the staged tree; the entries' paths are opened relative to it.
  int stagedRoot;
  // The previous receipt's entries by path, pointing into that receipt, which must outlive the
  // walk. An entry is erased once its path is met, so what remains at the end is no longer
  // installed.
  std::unordered_map<std::string, const ReceiptEntry*> old;
  std::string* error;
  std::vector<ReceiptEntry> batch;
  std::uint64_t batchBytes = 0;
  std::size_t batchNames = 0;  // the bytes of the batch's paths

  bool Add(ReceiptEntry e) {
    if (e.type == 'f') batchBytes += e.size;
    batchNames += e.path.size();
    batch.push_back(std::move(e));
    // The limits are 1024 entries, 256 MiB of file contents and 1 MiB of path text. They are
    // tested after adding, so one file of 300 MiB is accepted and flushes the batch at once.
    return batch.size() < 1024 && batchBytes < (std::uint64_t{256} << 20) && batchNames < (1u << 20) ? true : Flush();
  }

  bool Flush() {
    std::vector<std::size_t> files;
    for (std::size_t i = 0; i < batch.size(); ++i)
      if (batch[i].type == 'f' && batch[i].sha256.empty()) files.push_back(i);
    // One thread per eight files, at most four and no more than the hardware offers: 20 files
    // allow 20 / 8 + 1 = 3. hardware_concurrency may answer 0 when it does not know, hence the
    // lower bound of 1.
    const std::size_t threads = std::min<std::size_t>(
        {std::max(1u, std::thread::hardware_concurrency()), 4, files.size() / 8 + 1});
    std::atomic<std::size_t> next{0};
    std::atomic<bool> ok{true};
    std::mutex failed;
    std::string failure;
    auto work = [&] {
      // The atomic counter gives each index to one thread, so no two threads touch the same entry
      // and the batch needs no lock. A failure elsewhere ends the loop before another file is
      // taken.
      for (std::size_t k; ok && (k = next++) < files.size();) {
        ReceiptEntry& e = batch[files[k]];
        // The staging folder is the run's own: its paths hold no links (the unpacking refuses
        // entries below one).
        Fd fd(openat(stagedRoot, e.path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd || !Sha256(fd.get(), &e.sha256)) {
          std::lock_guard<std::mutex> hold(failed);
          // The exchange lets only the first failure record its message. errno belongs to the
          // thread, so it is turned into text here and not after the join.
          if (ok.exchange(false)) failure = "cannot read the staged " + e.path + ": " + Errno();
        }
      }
    };
    std::vector<std::thread> pool;
    // Counting starts at 1 because the calling thread does a share of the work itself.
    for (std::size_t t = 1; t < threads; ++t) pool.emplace_back(work);
    work();
    for (std::thread& t : pool) t.join();
    if (!ok) return Fail(error, failure);
    // Written in batch order whatever order the hashing finished in, so a folder still comes
    // before its contents.
    for (const ReceiptEntry& e : batch) WriteEntry(*out, e);
    batch.clear();
    batchBytes = 0;
    batchNames = 0;
    return true;
  }
};

// Walks the folder whose path is `path` (one buffer for the whole walk, so that a deep tree
// costs no copy of its path for each level).
bool WalkFolder(Walk& w, int stagedFd, int destFd, std::string& path) {
  std::vector<std::string> names;
  if (!SortedNames(stagedFd, &names)) return Fail(w.error, "cannot read the staged files: " + Errno());
  // The length of this folder's own path. The buffer is cut back to it before each name, since the
  // previous name and the levels below it were appended there.
  const std::size_t base = path.size();
  for (const std::string& name : names) {
    path.resize(base);
    if (base > 0) path.push_back('/');
    path += name;
    ReceiptEntry e;
    // A file whose path is too long to open from the top is hashed here, from its folder.
    if (!Describe(stagedFd, name, path, &e, w.error, path.size() > 2048)) return false;
    // -1 when the destination has no such folder to open. It is passed down, so all folders below
    // count as created too.
    Fd dest(destFd >= 0 && e.type == 'd' ? OpenFolder(destFd, name.c_str()) : -1);
    auto found = w.old.find(path);
    // A folder is "created" when the destination lacks it or the old receipt already said so.
    // Without the second case, a reinstall would find the folder in place and forget that an
    // install had made it.
    if (e.type == 'd') e.created = !dest || (found != w.old.end() && found->second->type == 'd' && found->second->created);
    if (found != w.old.end()) w.old.erase(found);
    // Type and mode are copied out because Add moves the entry away.
    const bool folder = e.type == 'd';
    const mode_t mode = e.mode;
    if (!w.Add(std::move(e))) return false;
    if (!folder) continue;
    // A staged folder without search permission (the package's own mode) is opened for the walk.
    if ((mode & 0500) != 0500) fchmodat(stagedFd, name.c_str(), mode | 0700, 0);
    Fd sub(OpenFolder(stagedFd, name.c_str()));
    bool ok = sub && WalkFolder(w, sub.get(), dest.get(), path);
    // Its files are hashed before the folder's mode is put back.
    if ((mode & 0500) != 0500) {
      // Flush opens files by their path from the top, which passes through this folder and needs
      // its search permission.
      ok = ok && w.Flush();
      // Runs after a failed walk as well, before either return below, so the staged folder keeps
      // the mode its entry recorded.
      fchmodat(stagedFd, name.c_str(), mode, 0);
    }
    if (!sub) return Fail(w.error, "cannot open the staged " + path + ": " + Errno());
    if (!ok) return false;
  }
  // Gives the caller its path back as it was.
  path.resize(base);
  return true;
}


}  // namespace

// The rules make the identifier usable as a single file name: "com.example.app" passes, while "",
// ".hidden", "a/b" and "a..b" do not.
bool ValidIdentifier(std::string_view id) {
  return !id.empty() && id.size() <= 255 && !id.starts_with('.') && id.find('/') == std::string_view::npos &&
         id.find('\0') == std::string_view::npos && id.find("..") == std::string_view::npos;
}

// Answers path components without a leading slash, for the caller to place under a root of its
// choice. A tool name that fails ValidIdentifier is replaced by "installer".
std::vector<std::string> ReceiptsFolder(std::string_view tool) {
  std::string name(tool);
  if (!ValidIdentifier(name)) name = "installer";
  return {"var", "lib", name, "receipts"};
}

// `old` may be null, as for a first install, and destFd negative when the install location does
// not exist yet. On failure part of the receipt may already be in outFd, and *dropped is
// untouched.
bool WriteReceipt(int outFd, const Receipt& head, int stagedFd, int destFd, const Receipt* old,
                  std::vector<ReceiptEntry>* dropped, std::string* error) {
  Out out(outFd);
  out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n";
  out << "\t<key>identifier</key><string>" + Encoded(head.identifier) + "</string>\n";
  out << "\t<key>version</key><string>" + Encoded(head.version) + "</string>\n";
  out << "\t<key>install-location</key><string>" + Encoded(head.installLocation) + "</string>\n";
  out << "\t<key>install-date</key><date>" + head.installDate + "</date>\n";
  out << "\t<key>entries</key>\n\t<array>\n";
  Walk w{&out, stagedFd, {}, error, {}, 0, 0};
  if (old)
    for (const ReceiptEntry& e : old->entries) w.old.emplace(e.path, &e);
  // The install location itself, then what it holds.
  ReceiptEntry root;
  struct stat st;
  if (fstat(stagedFd, &st) != 0) return Fail(error, "cannot look at the staged files: " + Errno());
  root.path = ".";
  root.type = 'd';
  root.mode = st.st_mode & 07777;
  auto oldRoot = w.old.find(".");
  // The same rule as for the folders in WalkFolder.
  root.created = destFd < 0 || (oldRoot != w.old.end() && oldRoot->second->created);
  // An install location that exists is recorded with its own mode, not the staged folder's.
  if (destFd >= 0 && fstat(destFd, &st) == 0) root.mode = st.st_mode & 07777;
  if (oldRoot != w.old.end()) w.old.erase(oldRoot);
  // The result can be ignored: a batch holding one folder is far below the limits, so this call
  // never flushes.
  w.Add(root);
  std::string path;
  // The walk leaves its last entries in the batch; they must be flushed before the closing tags
  // are written.
  if (!WalkFolder(w, stagedFd, destFd, path) || !w.Flush()) return false;
  out << "\t</array>\n</dict>\n</plist>\n";
  if (!out.Flush()) return Fail(error, "cannot write the receipt: " + Errno());
  if (dropped && old) {
    dropped->clear();
    // Walked backwards because receipts list a folder before its contents: "a", "a/b" gives "a/b",
    // "a", an order in which files can be removed before their folder.
    for (auto it = old->entries.rbegin(); it != old->entries.rend(); ++it)
      if (w.old.count(it->path)) dropped->push_back(*it);
  }
  return true;
}

// A small state machine over the reader's events: the depth tells what an element is, and `key`
// holds the last key until its value has been seen. *out is set only on success.
bool ReadReceipt(int fd, Receipt* out, std::string* error) {
  // Read as a stream, so that a receipt of many entries costs their list and no document.
  xmlSetStructuredErrorFunc(nullptr, xml::QuietErrors);
  std::unique_ptr<xmlTextReader, decltype(&xmlFreeTextReader)> reader(
      xmlReaderForFd(fd, "receipt", nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING),
      xmlFreeTextReader);
  const std::string bad = "the receipt cannot be read";
  if (!reader) {
    // The error handler outlives this call, so it is reset on this early way out as well as after
    // the loop.
    xmlSetStructuredErrorFunc(nullptr, nullptr);
    return Fail(error, bad);
  }
  Receipt r;
  ReceiptEntry entry;
  // `text` gathers the pieces of one element, since the reader may deliver its content as several
  // nodes.
  std::string key, text;
  bool inEntries = false, inEntry = false, broken = false, outside = false;
  int r0;
  // Depths: plist 0, its dict 1, the keys and values 2, an entry's dict 3, its keys and values 4.
  while ((r0 = xmlTextReaderRead(reader.get())) == 1) {
    const int type = xmlTextReaderNodeType(reader.get());
    const int depth = xmlTextReaderDepth(reader.get());
    const xmlChar* rawName = xmlTextReaderConstName(reader.get());
    const std::string name = rawName ? reinterpret_cast<const char*>(rawName) : "";
    // A receipt with a document type is refused, so it cannot bring entity definitions of its own.
    if (type == XML_READER_TYPE_DOCUMENT_TYPE) broken = true;
    if (type == XML_READER_TYPE_ELEMENT) {
      if ((depth == 0 && name != "plist") || (depth == 1 && name != "dict")) broken = true;
      text.clear();
      // An empty <array/> has no end event to switch the flag off again, so it must not be
      // switched on.
      if (depth == 2 && key == "entries" && name == "array") inEntries = !xmlTextReaderIsEmptyElement(reader.get());
      if (depth == 3 && inEntries && name == "dict") {
        inEntry = true;
        entry = ReceiptEntry();
        entry.type = '?';
      }
      // <true/> and <false/> are empty elements without an end event, so their value is taken from
      // the start tag.
      if (depth == 4 && inEntry && key == "created") entry.created = name == "true";
      // For the same reason the key is used up here; otherwise it would be applied to the next
      // value.
      if (xmlTextReaderIsEmptyElement(reader.get()) && (depth == 2 || depth == 4) && name != "key") key.clear();
    } else if (type == XML_READER_TYPE_TEXT || type == XML_READER_TYPE_SIGNIFICANT_WHITESPACE ||
               type == XML_READER_TYPE_CDATA) {
      const xmlChar* v = xmlTextReaderConstValue(reader.get());
      if (v) text += reinterpret_cast<const char*>(v);
    } else if (type == XML_READER_TYPE_END_ELEMENT) {
      if ((depth == 2 || depth == 4) && name == "key") {
        key = text;
        continue;
      }
      if (depth == 2 && name == "array") inEntries = false;
      if (depth == 3 && inEntry && name == "dict") {
        inEntry = false;
        // Checked at the end of the dict, when the path is known wherever its key stood. "." is
        // the install location itself and is let through; other paths must split into at least one
        // component.
        auto parts = SplitEntryName(entry.path);
        if (entry.path.empty() || (entry.path != "." && (!parts || parts->empty()))) outside = true;
        r.entries.push_back(std::move(entry));
      }
      if (depth == 2) {
        if (key == "identifier") r.identifier = Decoded(text);
        else if (key == "version") r.version = Decoded(text);
        else if (key == "install-location") r.installLocation = Decoded(text);
        else if (key == "install-date") r.installDate = text;
        key.clear();
      }
      if (depth == 4 && inEntry) {
        if (key == "path") entry.path = Decoded(text);
        else if (key == "type") entry.type = text == "folder" ? 'd' : text == "file" ? 'f' : text == "link" ? 'l' : '?';
        else if (key == "mode") entry.mode = static_cast<mode_t>(std::strtoul(text.c_str(), nullptr, 8) & 07777);
        else if (key == "size") entry.size = std::strtoull(text.c_str(), nullptr, 10);
        else if (key == "sha256") entry.sha256 = text;
        else if (key == "target") entry.target = Decoded(text);
        key.clear();
      }
      text.clear();
    }
    if (broken) break;
  }
  xmlSetStructuredErrorFunc(nullptr, nullptr);
  // The reader answers 0 at a proper end and -1 on malformed XML, so a receipt cut short is
  // refused as a whole. One without an identifier is refused too.
  if (r0 != 0 || broken || r.identifier.empty()) return Fail(error, bad);
  if (outside) return Fail(error, "the receipt names an entry outside its install location");
  *out = std::move(r);
  return true;
}

// Answers an empty string when the entry is as recorded, "missing" when it cannot be reached, and
// otherwise "changed (...)" with the reason.
std::string Difference(int rootFd, const ReceiptEntry& entry) {
  std::vector<std::string> parts;
  if (entry.path != ".") {
    auto split = SplitEntryName(entry.path);
    if (!split || split->empty()) return "missing";
    parts = std::move(*split);
  }
  // A duplicate, because `parent` closes what it holds as it moves down and rootFd must stay open
  // for the caller.
  Fd parent(fcntl(rootFd, F_DUPFD_CLOEXEC, 0));
  std::string name = ".";
  // Opens all components but the last: for "a/b/c" it opens a, then b, and leaves c as the name. A
  // link in place of one of these folders ends the descent and counts as missing.
  for (std::size_t i = 0; i + 1 < parts.size() && parent; ++i) parent = Fd(OpenFolder(parent.get(), parts[i].c_str()));
  if (!parts.empty()) name = parts.back();
  if (!parent) return "missing";
  ReceiptEntry now;
  std::string error;
  struct stat st;
  // Looked at before Describe so that an absent entry is told apart from one that exists but
  // cannot be read.
  if (fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return "missing";
  if (!Describe(parent.get(), name, entry.path, &now, &error)) return "changed (" + error + ")";
  if (now.type != entry.type)
    return std::string("changed (a ") + TypeName(entry.type) + " then, a " + TypeName(now.type) + " now)";
  // A link is judged by its target alone; its mode is not compared.
  if (now.type == 'l') return now.target == entry.target ? "" : "changed (it leads to " + now.target + " now)";
  std::string what;
  if (now.mode != entry.mode) what = "mode " + Octal(entry.mode) + " then, " + Octal(now.mode) + " now";
  // Both parts may apply, giving for example "changed (mode 0644 then, 0600 now, contents)". For a
  // folder only the mode counts.
  if (now.type == 'f' && (now.size != entry.size || now.sha256 != entry.sha256))
    what += std::string(what.empty() ? "" : ", ") + "contents";
  return what.empty() ? "" : "changed (" + what + ")";
}

}  // namespace installer
