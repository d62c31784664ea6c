// package-builder: makes a flat component package from a folder, and a product archive
// from component packages.
//
//   package-builder component --root DIR --identifier ID --version V --install-location PATH
//                   [--scripts DIR] [--compression gzip|xz|bzip2|pbzx|none]
//                   [--sign KEY.pem --certificate CERT.pem [--certificate CHAIN.pem ...]] OUT.pkg
//   package-builder product --component A.pkg [--component B.pkg ...] [--title T]
//                   [--custom-location PATH]
//                   [--sign KEY.pem --certificate CERT.pem [--certificate CHAIN.pem ...]] OUT.pkg
//
// A product archive holds a Distribution (one choice for each component, in the order
// given, each installing its component; --custom-location sets every choice's
// customLocation) and each component's members in a folder named as its file.
//
// The payload is a cpio archive (odc) of everything under DIR, owned by root:root, with the
// modes kept and every entry numbered with an inode of its own; it is compressed once and
// stored in the xar archive as it is. The table of contents is checked with sha1. With
// --sign the finished archive is signed (Sign.h) with the key, the certificates going into
// its table of contents, the signer's first.
#include "Pbzx.h"
#include "Sign.h"

#include <archive.h>
#include <archive_entry.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Exit statuses: the first when the work fails, the second when the command line is not accepted.
constexpr int kFailed = 1, kUsage = 2;

// Also closes an archive that is still open, but the result is lost here. The success paths
// therefore call archive_write_close themselves and check it.
struct WriteFree {
  void operator()(archive* a) const { archive_write_free(a); }
};
using Writer = std::unique_ptr<archive, WriteFree>;
struct EntryFree {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};
using Entry = std::unique_ptr<archive_entry, EntryFree>;

int Usage() {
  std::cerr << "usage: package-builder component --root DIR --identifier ID --version V "
               "--install-location PATH [--scripts DIR] [--compression gzip|xz|bzip2|pbzx|none]\n"
               "                         [--sign KEY.pem --certificate CERT.pem [--certificate CHAIN.pem ...]] OUT.pkg\n"
               "       package-builder product --component A.pkg [--component B.pkg ...] [--title T] "
               "[--custom-location PATH]\n"
               "                         [--sign KEY.pem --certificate CERT.pem [--certificate CHAIN.pem ...]] OUT.pkg\n";
  return kUsage;
}

// The one exception main catches. It does not derive from std::exception, so a handler for
// std::runtime_error lets it pass, and errors from the builder functions must be converted to it.
struct Failure {
  std::string text;
};

std::string Errno() { return std::strerror(errno); }

// The names under `folder` (relative, "." first), sorted, folders before what they hold.
void Walk(const std::string& folder, const std::string& relative, std::vector<std::string>* out) {
  DIR* dir = opendir((folder + "/" + relative).c_str());
  if (!dir) throw Failure{"cannot read " + folder + "/" + relative + ": " + Errno()};
  // The names are collected and the folder closed before going deeper, so a deep tree does not
  // hold one open descriptor for each level.
  std::vector<std::string> names;
  while (dirent* d = readdir(dir)) {
    std::string name = d->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(dir);
  // readdir gives names in no fixed order; sorting makes the same tree give the same sequence of
  // entries.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    std::string path = relative + "/" + name;
    // Pushed before the recursion, which puts a folder ahead of its contents: ./a, ./a/x, ./b.
    out->push_back(path);
    struct stat st;
    // lstat does not follow links, so a symbolic link to a folder is listed as a link and not
    // entered. This also keeps a link that points upwards from causing an endless walk.
    if (lstat((folder + "/" + path).c_str(), &st) != 0) throw Failure{"cannot read " + folder + "/" + path + ": " + Errno()};
    if (S_ISDIR(st.st_mode)) Walk(folder, path, out);
  }
}

struct Counts {
  // files counts everything that is not a folder, symbolic links and further hard links included.
  // bytes counts regular files' data, once for each file however many names it has.
  std::uint64_t files = 0, bytes = 0;
};

// Writes a cpio archive (odc) of everything under `folder` to `out`, compressed as asked.
Counts WriteCpio(const std::string& folder, const std::string& compression, const std::string& out) {
  if (compression == "pbzx") {
    // The plain archive first, then cut into chunks.
    const std::string plain = out + ".cpio";
    Counts counts;
    try {
      // The inner call gets "none" and so does not come back to this branch.
      counts = WriteCpio(folder, "none", plain);
      builder::WritePbzx(plain, out);
    } catch (const std::runtime_error& e) {
      unlink(plain.c_str());
      throw Failure{e.what()};
    } catch (...) {
      // A Failure from the inner call arrives here, since the handler above takes only
      // std::runtime_error.
      unlink(plain.c_str());
      throw;
    }
    unlink(plain.c_str());
    return counts;
  }
  Writer a(archive_write_new());
  if (!a) throw Failure{"out of memory"};
  archive_write_set_format_cpio_odc(a.get());
  // For "none" no filter is added and the plain cpio bytes are written. The caller must have
  // checked the name, because an unknown one would end the same way.
  if (compression == "gzip") archive_write_add_filter_gzip(a.get());
  else if (compression == "xz") archive_write_add_filter_xz(a.get());
  else if (compression == "bzip2") archive_write_add_filter_bzip2(a.get());
  // Without this libarchive pads the end of the output up to a full block.
  archive_write_set_bytes_in_last_block(a.get(), 1);
  if (archive_write_open_filename(a.get(), out.c_str()) != ARCHIVE_OK)
    throw Failure{"cannot write " + out + ": " + archive_error_string(a.get())};
  // Walk lists only what lies below the folder, so the folder's own entry is put in by hand.
  std::vector<std::string> names = {"."};
  Walk(folder, ".", &names);
  Counts counts;
  // Raised before use, so the first entry, the folder itself, gets number 1.
  std::int64_t inode = 0;
  // Hard links: the files' names under the folder by device and inode, the links counted
  // first, so that each entry says how many names its file has in the payload.
  std::map<std::pair<dev_t, ino_t>, std::pair<std::int64_t, std::string>> linked;  // number, first name
  // st_nlink also counts names outside the folder, so the names are counted here: a file with
  // three links, two of them under the folder, is recorded with two.
  std::map<std::pair<dev_t, ino_t>, unsigned> links;
  // A name that cannot be examined is passed over in this round; the main loop below examines it
  // again and reports the failure.
  for (const std::string& name : names) {
    struct stat st;
    if (lstat((folder + "/" + name).c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink > 1)
      ++links[{st.st_dev, st.st_ino}];
  }
  for (const std::string& name : names) {
    const std::string path = folder + "/" + name;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) throw Failure{"cannot read " + path + ": " + Errno()};
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode))
      throw Failure{path + " is not a file, folder or symbolic link"};
    // odc holds 18 bits of an inode number; equal numbers would read as hard links.
    if (++inode >= (std::int64_t{1} << 18)) throw Failure{folder + " holds more entries than an odc archive can number"};
    Entry e(archive_entry_new());
    // Copies mode, times and size as found. The setters after it replace the owner, device, inode
    // and link count, so they must stay after this call.
    archive_entry_copy_stat(e.get(), &st);
    archive_entry_set_pathname(e.get(), name.c_str());
    archive_entry_set_ino(e.get(), inode);
    archive_entry_set_dev(e.get(), 1);
    archive_entry_set_nlink(e.get(), S_ISDIR(st.st_mode) ? 2 : 1);
    bool laterLink = false;
    // A file whose other names all lie outside the folder has a count of 1 here and is written
    // like any other file.
    if (auto count = links.find({st.st_dev, st.st_ino}); count != links.end() && count->second > 1) {
      // Every name of the file carries its number; the data goes with the first name only.
      auto [at, first] = linked.try_emplace(count->first, inode, name);
      // If ./a is entry 5 and ./b, entry 9, is the same file, both carry number 5 and a link count
      // of 2, while ./b names ./a as its target and has size 0. Number 9 is not used for another
      // entry, so no unrelated file can look like a link.
      archive_entry_set_ino(e.get(), at->second.first);
      archive_entry_set_nlink(e.get(), count->second);
      if (!first) {
        laterLink = true;
        archive_entry_set_hardlink(e.get(), at->second.second.c_str());
        archive_entry_set_size(e.get(), 0);
      }
    }
    archive_entry_set_uid(e.get(), 0);
    archive_entry_set_gid(e.get(), 0);
    archive_entry_set_uname(e.get(), "root");
    archive_entry_set_gname(e.get(), "root");
    std::string target;
    if (S_ISLNK(st.st_mode)) {
      // One byte more than the reported length shows whether the target grew: for a target of 10
      // characters the buffer has 11, and a result of 11 may have been cut off, so it is refused.
      target.resize(static_cast<std::size_t>(st.st_size) + 1);
      ssize_t n = readlink(path.c_str(), target.data(), target.size());
      if (n < 0 || static_cast<std::size_t>(n) >= target.size()) throw Failure{"cannot read " + path + ": " + Errno()};
      target.resize(static_cast<std::size_t>(n));
      archive_entry_set_symlink(e.get(), target.c_str());
    }
    // A regular file keeps the size set above. A link's size is the length of its target, which
    // libarchive writes along with the header, so a link needs no data loop below.
    if (!S_ISREG(st.st_mode)) archive_entry_set_size(e.get(), S_ISLNK(st.st_mode) ? static_cast<std::int64_t>(target.size()) : 0);
    if (archive_write_header(a.get(), e.get()) != ARCHIVE_OK)
      throw Failure{"cannot write " + out + ": " + archive_error_string(a.get())};
    if (!S_ISDIR(st.st_mode)) ++counts.files;
    if (!S_ISREG(st.st_mode) || laterLink) continue;
    // O_NOFOLLOW makes the open fail if a symbolic link has taken the file's place since lstat.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) throw Failure{"cannot read " + path + ": " + Errno()};
    std::vector<char> buffer(256 * 1024);
    // The header has already promised st_size bytes, so exactly that many must follow. A file that
    // shrinks in the meantime is an error, and bytes added to it are left out.
    std::int64_t left = st.st_size;
    while (left > 0) {
      ssize_t n = read(fd, buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        close(fd);
        throw Failure{"cannot read " + path + (n < 0 ? ": " + Errno() : ": it shrank while being read")};
      }
      // With 100 bytes still owed and 150 read, only 100 are written and the loop ends.
      const std::size_t take = static_cast<std::size_t>(std::min<std::int64_t>(n, left));
      if (archive_write_data(a.get(), buffer.data(), take) != static_cast<la_ssize_t>(take)) {
        close(fd);
        throw Failure{"cannot write " + out + ": " + archive_error_string(a.get())};
      }
      left -= static_cast<std::int64_t>(take);
    }
    close(fd);
    // Only entries that carry data get this far, which is why a hard-linked file is added once.
    counts.bytes += static_cast<std::uint64_t>(st.st_size);
  }
  // Writes the cpio trailer and the compressor's last bytes, so a full disk may show only here.
  if (archive_write_close(a.get()) != ARCHIVE_OK)
    throw Failure{"cannot write " + out + ": " + archive_error_string(a.get())};
  return counts;
}

// Fits XML text and attributes in double quotes. An apostrophe is passed through, so the result
// must not be put into an attribute in single quotes.
std::string Escaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

void WriteText(const std::string& path, const std::string& text) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) throw Failure{"cannot write " + path + ": " + Errno()};
  bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  // fclose comes first in the condition so that it runs even after a failed write. It also reports
  // bytes that could not be flushed until then.
  if (std::fclose(f) != 0 || !ok) throw Failure{"cannot write " + path + ": " + Errno()};
}

// Adds the file `path` to the xar archive as the member `name`, its bytes as they are.
void AddMember(archive* xar, const std::string& path, const std::string& name) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) throw Failure{"cannot read " + path + ": " + Errno()};
  Entry e(archive_entry_new());
  archive_entry_set_pathname(e.get(), name.c_str());
  // Type, mode and owner are fixed and not taken from the file, because scratch files may have
  // narrower permissions than a package member should show.
  archive_entry_set_filetype(e.get(), AE_IFREG);
  archive_entry_set_perm(e.get(), 0644);
  // The size is declared ahead of the data, so the file must be complete and closed before it is
  // added.
  archive_entry_set_size(e.get(), st.st_size);
  archive_entry_set_mtime(e.get(), st.st_mtime, 0);
  archive_entry_set_uid(e.get(), 0);
  archive_entry_set_gid(e.get(), 0);
  archive_entry_set_uname(e.get(), "root");
  archive_entry_set_gname(e.get(), "root");
  if (archive_write_header(xar, e.get()) != ARCHIVE_OK)
    throw Failure{std::string("cannot write the package: ") + archive_error_string(xar)};
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw Failure{"cannot read " + path + ": " + Errno()};
  std::vector<char> buffer(256 * 1024);
  for (;;) {
    ssize_t n = read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      close(fd);
      throw Failure{"cannot read " + path + ": " + Errno()};
    }
    if (n == 0) break;
    // libarchive takes no more than the declared size, so a file that grew after stat gives a
    // short count here and fails.
    if (archive_write_data(xar, buffer.data(), static_cast<std::size_t>(n)) != n) {
      close(fd);
      throw Failure{std::string("cannot write the package: ") + archive_error_string(xar)};
    }
  }
  close(fd);
}

// One member of a xar archive: the file `path` stored as `name`, or a folder `name`.
struct XarMember {
  std::string path, name;
  bool folder = false;
};

// Writes the xar archive `out` of `members`, their bytes as they are, with a sha1 table of
// contents checksum, and signs it when `signing` asks. Both kinds of package are written
// through here.
void WriteXar(const std::vector<XarMember>& members, const std::string& out, const builder::Signing& signing) {
  Writer xar(archive_write_new());
  if (!xar) throw Failure{"out of memory"};
  archive_write_set_format_xar(xar.get());
  // The options need the format to be chosen already and must be set before the archive is opened.
  // SignXar accepts only a sha1 table checksum, so toc-checksum cannot change alone. Compression
  // is off because the members written here that are large come already compressed when
  // compression was asked for.
  if (archive_write_set_format_option(xar.get(), "xar", "toc-checksum", "sha1") != ARCHIVE_OK ||
      archive_write_set_format_option(xar.get(), "xar", "compression", "none") != ARCHIVE_OK ||
      archive_write_set_format_option(xar.get(), "xar", "checksum", "sha1") != ARCHIVE_OK)
    throw Failure{std::string("cannot write the package: ") + archive_error_string(xar.get())};
  if (archive_write_open_filename(xar.get(), out.c_str()) != ARCHIVE_OK)
    throw Failure{"cannot write " + out + ": " + archive_error_string(xar.get())};
  // Members are written in the order given, so a caller lists a folder before the members inside
  // it.
  for (const XarMember& m : members) {
    if (!m.folder) {
      AddMember(xar.get(), m.path, m.name);
      continue;
    }
    Entry e(archive_entry_new());
    archive_entry_set_pathname(e.get(), m.name.c_str());
    archive_entry_set_filetype(e.get(), AE_IFDIR);
    archive_entry_set_perm(e.get(), 0755);
    archive_entry_set_uid(e.get(), 0);
    archive_entry_set_gid(e.get(), 0);
    archive_entry_set_uname(e.get(), "root");
    archive_entry_set_gname(e.get(), "root");
    if (archive_write_header(xar.get(), e.get()) != ARCHIVE_OK)
      throw Failure{std::string("cannot write the package: ") + archive_error_string(xar.get())};
  }
  // The xar writer puts the table of contents and the heap together only at close, so SignXar,
  // which opens the file by its path, must run after this.
  if (archive_write_close(xar.get()) != ARCHIVE_OK)
    throw Failure{"cannot write " + out + ": " + archive_error_string(xar.get())};
  if (!signing.wanted()) return;
  try {
    builder::SignXar(out, signing);
  } catch (const std::runtime_error& e) {
    // main does not catch std::runtime_error, so it is converted here.
    throw Failure{e.what()};
  }
}

// Removes the scratch folder and what it holds (files only) when it goes.
struct Scratch {
  std::string path;
  // A name may be listed before its file exists, since a failed unlink is ignored. Each file made
  // in the folder must be listed, because rmdir removes only an empty folder.
  std::vector<std::string> files;
  ~Scratch() {
    for (const std::string& f : files) unlink((path + "/" + f).c_str());
    // An empty path means mkdtemp has not succeeded, and there is nothing to remove.
    if (!path.empty()) rmdir(path.c_str());
  }
};

// Builds Payload, Scripts and PackageInfo as files in a scratch folder, packs them into a xar
// archive there, signs it if asked, and renames it to the output. A throw on the way removes the
// scratch files and leaves an existing output alone.
int Component(const std::map<std::string, std::string>& options, const builder::Signing& signing,
              const std::string& output) {
  // main has checked that the four required options are present, so at() does not throw for them.
  const std::string root = options.at("--root");
  const std::string compression = options.count("--compression") ? options.at("--compression") : "gzip";
  struct stat st;
  if (stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    throw Failure{"the root " + root + " is not a folder"};
  std::string scripts;
  if (options.count("--scripts")) {
    scripts = options.at("--scripts");
    if (stat(scripts.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
      throw Failure{"the scripts folder " + scripts + " is not a folder"};
  }
  // out/My.pkg gives "out", and My.pkg gives an empty string, replaced by "." below. For
  // out/My.pkg the scratch folder thus lies in out too, and the closing rename stays within one
  // folder tree.
  std::string dir = output.substr(0, output.find_last_of('/') == std::string::npos ? 0 : output.find_last_of('/'));
  Scratch scratch;
  std::string pattern = (dir.empty() ? std::string(".") : dir) + "/.package-builder.XXXXXX";
  // mkdtemp replaces the X characters in the string itself. scratch.path is set only after it
  // succeeds, so a failure leaves the destructor nothing to do.
  if (!mkdtemp(pattern.data())) throw Failure{"cannot create a scratch folder beside " + output + ": " + Errno()};
  scratch.path = pattern;
  scratch.files = {"Payload", "Scripts", "PackageInfo"};
  // The payload comes first, since PackageInfo states its file count and size.
  Counts counts = WriteCpio(root, compression, scratch.path + "/Payload");
  // The size is rounded up to whole kilobytes: 0 bytes give 0, 1 to 1024 give 1, and 1025 give 2.
  // Text from the command line goes through Escaped before it enters an attribute.
  std::string info = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<pkg-info format-version=\"2\" identifier=\"" +
                     Escaped(options.at("--identifier")) + "\" version=\"" + Escaped(options.at("--version")) +
                     "\" install-location=\"" + Escaped(options.at("--install-location")) +
                     "\" auth=\"root\">\n    <payload numberOfFiles=\"" + std::to_string(counts.files) +
                     "\" installKBytes=\"" + std::to_string((counts.bytes + 1023) / 1024) + "\"/>\n";
  if (!scripts.empty()) {
    // The scripts are packed with gzip whatever --compression says; that option is for the
    // payload.
    WriteCpio(scripts, "gzip", scratch.path + "/Scripts");
    std::string listed;
    // Only these two names are announced, and only if present. Without either the scripts element
    // is left out, though the Scripts member is still stored.
    for (const char* name : {"preinstall", "postinstall"})
      if (access((scripts + "/" + name).c_str(), F_OK) == 0)
        listed += std::string("        <") + name + " file=\"./" + name + "\"/>\n";
    if (!listed.empty()) info += "    <scripts>\n" + listed + "    </scripts>\n";
  }
  info += "</pkg-info>\n";
  WriteText(scratch.path + "/PackageInfo", info);

  // The members are written to a new file beside OUT, which is renamed over OUT at the end.
  const std::string partial = scratch.path + "/package";
  // Listed before it is written, so that a failed write or signature is cleaned up. After a
  // successful rename the destructor's unlink finds nothing under this name.
  scratch.files.push_back("package");
  std::vector<XarMember> members = {{scratch.path + "/PackageInfo", "PackageInfo", false},
                                    {scratch.path + "/Payload", "Payload", false}};
  if (!scripts.empty()) members.push_back({scratch.path + "/Scripts", "Scripts", false});
  WriteXar(members, partial, signing);
  if (rename(partial.c_str(), output.c_str()) != 0) throw Failure{"cannot write " + output + ": " + Errno()};
  return 0;
}


// What the product's Distribution says of one component, read from its PackageInfo.
struct ComponentInfo {
  // kbytes stays "0" when the component gives no usable number.
  std::string identifier, version, kbytes = "0";
};

// Tells a missing attribute (nullopt) from an empty one. The text is copied so that libxml2's
// buffer can be freed here.
std::optional<std::string> XmlAttribute(xmlNodePtr n, const char* name) {
  xmlChar* v = xmlGetNoNsProp(n, reinterpret_cast<const xmlChar*>(name));
  if (!v) return std::nullopt;
  std::string out = reinterpret_cast<const char*>(v);
  xmlFree(v);
  return out;
}

// path is the extracted copy in the scratch folder; shown is the package name the user gave, used
// when the contents are at fault.
ComponentInfo ReadInfo(const std::string& path, const std::string& shown) {
  std::string text;
  {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) throw Failure{"cannot read " + path + ": " + Errno()};
    char buffer[4096];
    // Reading stops at 1 MiB, which bounds the memory and keeps the length within the int that
    // libxml2 takes.
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0 && text.size() < (1u << 20)) text.append(buffer, n);
    std::fclose(f);
  }
  xmlDocPtr doc = xmlReadMemory(text.data(), static_cast<int>(text.size()), "PackageInfo", nullptr,
                                XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  xmlNodePtr root = doc ? xmlDocGetRootElement(doc) : nullptr;
  // A document with an internal DTD subset is refused, so PackageInfo cannot declare entities of
  // its own. The document is a plain pointer, so it is freed by hand before the throw.
  if (!root || xmlStrcmp(root->name, reinterpret_cast<const xmlChar*>("pkg-info")) != 0 || doc->intSubset) {
    if (doc) xmlFreeDoc(doc);
    throw Failure{shown + ": its PackageInfo cannot be read"};
  }
  ComponentInfo info;
  // Missing attributes become empty strings. An empty version is accepted, but an empty identifier
  // is refused below, once the document is freed.
  info.identifier = XmlAttribute(root, "identifier").value_or("");
  info.version = XmlAttribute(root, "version").value_or("");
  for (xmlNodePtr c = root->children; c; c = c->next)
    if (c->type == XML_ELEMENT_NODE && xmlStrcmp(c->name, reinterpret_cast<const xmlChar*>("payload")) == 0) {
      std::string k = XmlAttribute(c, "installKBytes").value_or("0");
      // Only one to 15 digits pass, because the text goes into the Distribution unescaped; "12a"
      // leaves "0". The test for empty is needed since all_of is true for an empty string.
      if (!k.empty() && k.size() < 16 && std::all_of(k.begin(), k.end(), [](char ch) { return ch >= '0' && ch <= '9'; }))
        info.kbytes = k;
      // Only the first payload element counts, even when its number was not usable.
      break;
    }
  xmlFreeDoc(doc);
  if (info.identifier.empty()) throw Failure{shown + ": its PackageInfo names no identifier"};
  return info;
}

// Copies the members PackageInfo, Payload, Scripts and Bom of the component package `pkg`
// into files `prefix`<member> in the scratch folder; answers the members found.
std::vector<std::string> CopyMembers(const std::string& pkg, Scratch* scratch, const std::string& prefix) {
  struct ReadFree {
    void operator()(archive* a) const { archive_read_free(a); }
  };
  std::unique_ptr<archive, ReadFree> a(archive_read_new());
  if (!a) throw Failure{"out of memory"};
  archive_read_support_format_xar(a.get());
  if (archive_read_open_filename(a.get(), pkg.c_str(), 64 * 1024) != ARCHIVE_OK)
    throw Failure{"cannot read " + pkg + ": " + archive_error_string(a.get())};
  std::vector<std::string> found;
  for (;;) {
    archive_entry* entry = nullptr;
    int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    // Warnings are let through; results worse than a warning end the reading.
    if (r < ARCHIVE_WARN) throw Failure{"cannot read " + pkg + ": " + archive_error_string(a.get())};
    std::string name = archive_entry_pathname(entry) ? archive_entry_pathname(entry) : "";
    // Refuses a product archive, and a name with a slash, so no member can lead to a path outside
    // the scratch folder.
    if (name == "Distribution" || name.find('/') != std::string::npos)
      throw Failure{pkg + " is not a component package (it holds " + name + ")"};
    // Other members are skipped without an error, and so is a wanted name that is not a regular
    // file.
    if (archive_entry_filetype(entry) != AE_IFREG ||
        (name != "PackageInfo" && name != "Payload" && name != "Scripts" && name != "Bom"))
      continue;
    const std::string file = prefix + name;
    // Listed before the file is opened, so a copy that fails halfway is removed too.
    scratch->files.push_back(file);
    const std::string path = scratch->path + "/" + file;
    // O_EXCL makes a second member of the same name in one package fail instead of overwriting the
    // first.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) throw Failure{"cannot write " + path + ": " + Errno()};
    if (archive_read_data_into_fd(a.get(), fd) != ARCHIVE_OK) {
      close(fd);
      throw Failure{"cannot read " + pkg + ": " + archive_error_string(a.get())};
    }
    if (close(fd) != 0) throw Failure{"cannot write " + path + ": " + Errno()};
    found.push_back(name);
  }
  // Scripts and Bom are optional, and the caller looks in the result to see which were there.
  for (const char* needed : {"PackageInfo", "Payload"})
    if (std::find(found.begin(), found.end(), needed) == found.end())
      throw Failure{pkg + " is not a component package (it has no " + needed + ")"};
  return found;
}

// A component's file name as a pkg-ref names it: percent-encoded past letters, digits and ._-.
std::string PkgRefName(const std::string& name) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : name) {
    // A byte above 127 may be a negative char, which isalnum must not be given and which would
    // give a negative index into kHex.
    const unsigned char c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || c == '.' || c == '_' || c == '-') {
      out.push_back(static_cast<char>(c));
    } else {
      // A space, 0x20, becomes %20, so "My App.pkg" is written as "My%20App.pkg". Characters
      // beyond ASCII are encoded byte by byte.
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// Unpacks each component into the scratch folder, checks it, and collects its members and its part
// of the Distribution in one pass. The Distribution is written after the last component, then
// everything is packed, signed if asked, and renamed to the output.
int Product(const std::vector<std::string>& components, const std::map<std::string, std::string>& options,
            const builder::Signing& signing, const std::string& output) {
  std::string dir = output.substr(0, output.find_last_of('/') == std::string::npos ? 0 : output.find_last_of('/'));
  Scratch scratch;
  std::string pattern = (dir.empty() ? std::string(".") : dir) + "/.package-builder.XXXXXX";
  if (!mkdtemp(pattern.data())) throw Failure{"cannot create a scratch folder beside " + output + ": " + Errno()};
  scratch.path = pattern;
  std::string title = options.count("--title") ? options.at("--title") : "";
  // An empty --title counts as none, and the output's name is used: out/My.pkg gives the title My.
  if (title.empty()) {
    std::string base = output.substr(output.find_last_of('/') == std::string::npos ? 0 : output.find_last_of('/') + 1);
    title = base.ends_with(".pkg") ? base.substr(0, base.size() - 4) : base;
  }
  // The three texts grow in the same loop, so outline, choices and references keep the order of
  // the command line.
  std::string choices, refs, lines;
  // Entered first so that it leads the archive, although the file is written only after the loop;
  // WriteXar opens it later than that.
  std::vector<XarMember> members = {{scratch.path + "/Distribution", "Distribution", false}};
  std::vector<std::string> names, ids;
  // Begins with a space because it is set directly behind another attribute; empty when the option
  // is absent.
  const std::string custom = options.count("--custom-location")
                                 ? " customLocation=\"" + Escaped(options.at("--custom-location")) + "\"" : "";
  for (std::size_t i = 0; i < components.size(); ++i) {
    const std::string& pkg = components[i];
    // The file name without its folders: parts/Core becomes Core, then Core.pkg below.
    std::string name = pkg.substr(pkg.find_last_of('/') == std::string::npos ? 0 : pkg.find_last_of('/') + 1);
    if (!name.ends_with(".pkg")) name += ".pkg";
    // The name becomes a folder in the product, so parts/Core.pkg and other/Core.pkg cannot go
    // together. A path ending in a slash has become ".pkg" by now and is refused for its leading
    // dot.
    if (name.empty() || name.starts_with('.') || std::find(names.begin(), names.end(), name) != names.end())
      throw Failure{"the component " + pkg + " needs a name of its own in the product (" + name + ")"};
    names.push_back(name);
    // Appended rather than "c" + ...: gcc 12's -Wrestrict takes the literal's copy for an overlap.
    std::string prefix(1, 'c');
    // The first component's files become c0-Payload, c0-PackageInfo and so on. The number keeps
    // components apart, and no such name meets Distribution or package.
    prefix += std::to_string(i);
    prefix += '-';
    std::vector<std::string> found = CopyMembers(pkg, &scratch, prefix);
    ComponentInfo info = ReadInfo(scratch.path + "/" + prefix + "PackageInfo", pkg);
    // The identifier is also the id of the choice and of the reference, so a repeated one would
    // make the Distribution ambiguous.
    if (std::find(ids.begin(), ids.end(), info.identifier) != ids.end())
      throw Failure{"two components have the identifier " + info.identifier};
    ids.push_back(info.identifier);
    // The folder's entry goes in before the members below it. Its path is empty since WriteXar
    // does not read one for a folder.
    members.push_back({"", name, true});
    // The members follow this order whatever order the component package had them in.
    for (const char* member : {"PackageInfo", "Bom", "Payload", "Scripts"})
      if (std::find(found.begin(), found.end(), member) != found.end())
        members.push_back({scratch.path + "/" + prefix + member, name + "/" + member, false});
    const std::string id = Escaped(info.identifier);
    lines += "            <line choice=\"" + id + "\"/>\n";
    choices += "    <choice id=\"" + id + "\" visible=\"false\"" + custom + ">\n        <pkg-ref id=\"" + id +
               "\"/>\n    </choice>\n";
    refs += "    <pkg-ref id=\"" + id + "\" version=\"" + Escaped(info.version) + "\" installKBytes=\"" + info.kbytes +
            "\" onConclusion=\"none\">#" + Escaped(PkgRefName(name)) + "</pkg-ref>\n";
  }
  // The outline puts one line for each component under the choice "default"; each line leads to a
  // choice, and each choice to the pkg-ref that names the component's folder.
  const std::string distribution =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<installer-gui-script minSpecVersion=\"1\">\n    <title>" +
      Escaped(title) + "</title>\n    <options customize=\"never\" require-scripts=\"false\"/>\n"
      "    <choices-outline>\n        <line choice=\"default\">\n" + lines +
      "        </line>\n    </choices-outline>\n    <choice id=\"default\"/>\n" + choices + refs +
      "</installer-gui-script>\n";
  scratch.files.push_back("Distribution");
  WriteText(scratch.path + "/Distribution", distribution);
  const std::string partial = scratch.path + "/package";
  scratch.files.push_back("package");
  WriteXar(members, partial, signing);
  // The last step that can fail, so until here an earlier package at the output path is still
  // whole.
  if (rename(partial.c_str(), output.c_str()) != 0) throw Failure{"cannot write " + output + ": " + Errno()};
  return 0;
}

}  // namespace

// A command line: the options that take one value each (at most once), the repeatable
// --component, the signing options and the output file.
struct CommandLine {
  // Keyed by the option with its dashes, such as "--root".
  std::map<std::string, std::string> options;
  std::vector<std::string> components;
  builder::Signing signing;
  std::optional<std::string> output;
};

// Reads args[1...] as a command that takes `single` options and, when `components`, any
// number of --component; answers nothing when the line is not one the command takes.
static std::optional<CommandLine> ParseCommandLine(const std::vector<std::string>& args,
                                                   const std::vector<std::string>& single, bool components) {
  CommandLine line;
  // args[0] is the command itself. Each branch that takes a value moves i past it, so a value is
  // not read as an option even when it starts with dashes.
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    const bool hasValue = i + 1 < args.size();
    if (arg == "--sign" || arg == "--certificate") {
      // An empty value is refused because wanted() sees an empty key as no signing at all. A
      // second --sign is refused, while --certificate may be repeated and keeps its order.
      if (!hasValue || args[i + 1].empty() || (arg == "--sign" && line.signing.wanted())) return std::nullopt;
      if (arg == "--sign") line.signing.key = args[++i];
      else line.signing.certificates.push_back(args[++i]);
    } else if (components && arg == "--component" && hasValue) {
      line.components.push_back(args[++i]);
    } else if (std::find(single.begin(), single.end(), arg) != single.end()) {
      // A repeated option makes the line invalid; neither value wins.
      if (!hasValue || line.options.count(arg)) return std::nullopt;
      line.options[arg] = args[++i];
    } else if (!arg.starts_with("--") && !line.output) {
      // Taken once; a second name without dashes falls to the last branch and makes the line
      // invalid.
      line.output = arg;
    } else {
      return std::nullopt;
    }
  }
  if (!line.output || line.output->empty()) return std::nullopt;
  // A key needs its certificate, and a certificate its key.
  if (line.signing.wanted() != !line.signing.certificates.empty()) return std::nullopt;
  return line;
}

int main(int argc, char** argv) {
  // Leaves out the program's name, so the command, if there is one, is args[0].
  std::vector<std::string> args(argv + 1, argv + argc);
  const std::string command = args.empty() ? "" : args[0];
  std::optional<CommandLine> line;
  if (command == "product") {
    line = ParseCommandLine(args, {"--title", "--custom-location"}, true);
    if (!line || line->components.empty()) return Usage();
  } else if (command == "component") {
    line = ParseCommandLine(args, {"--root", "--identifier", "--version", "--install-location", "--scripts",
                                   "--compression"}, false);
    if (!line) return Usage();
    // Component reads these with at() and relies on this check.
    for (const char* required : {"--root", "--identifier", "--version", "--install-location"})
      if (!line->options.count(required)) return Usage();
    if (line->options.count("--compression")) {
      const std::string& c = line->options["--compression"];
      // Checked here because WriteCpio does not refuse an unknown name.
      if (c != "gzip" && c != "xz" && c != "bzip2" && c != "pbzx" && c != "none") return Usage();
    }
  } else {
    return Usage();
  }
  try {
    return command == "product" ? Product(line->components, line->options, line->signing, *line->output)
                                : Component(line->options, line->signing, *line->output);
  } catch (const Failure& f) {
    // By now the scratch folder's destructor has run, so its files are cleaned up before the
    // message appears.
    std::cerr << "package-builder: " << f.text << "\n";
    return kFailed;
  }
}
