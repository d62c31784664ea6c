// Arbitrary bytes read as an installer package: the xar reader, PackageInfo, and Payload
// and Scripts extracted into a scratch folder, then the payload moved by a transaction into
// a small destination tree with a folder, a file and a symbolic link of its own: planned,
// applied, and then undone or committed (the input's first byte chooses). Of a product
// archive, the Distribution is read and the first component it selects is extracted the same
// way. Bytes that are not a package are extracted as a bare payload and only planned.
#include "Archive.h"
#include "Distribution.h"
#include "Package.h"
#include "Target.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;

namespace {

fs::path g_scratch;

void Reset() {
  std::error_code ec;
  // Extracted folders may lack write permission.
  for (auto it = fs::recursive_directory_iterator(g_scratch, ec); !ec && it != fs::end(it); it.increment(ec))
    if (it->is_directory(ec) && !it->is_symlink(ec))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(g_scratch, ec);
  fs::create_directories(g_scratch / "dest/bin", ec);
  fs::create_directories(g_scratch / "outside", ec);
  fs::create_symlink("../outside", g_scratch / "dest/share", ec);
  if (FILE* f = fopen((g_scratch / "dest/file").c_str(), "w")) fclose(f);
}

installer::Fd OpenDir(const fs::path& p) {
  return installer::Fd(open(p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// The staged payload into dest/, through a transaction whose staging folder is stage/.
void MoveStaged(bool apply, bool commit) {
  installer::Fd dest = OpenDir(g_scratch / "dest");
  installer::Fd stage = OpenDir(g_scratch / "stage");
  installer::Transaction transaction(dest.get(), stage.get(), "");
  std::string error;
  if (!transaction.Plan(&error) || !apply) return;
  if (transaction.Apply(&error) && commit) transaction.Commit(&error);
  else transaction.Undo(&error);
}

void ExtractMember(const installer::PackageSource& source, const char* member, const char* into,
                   bool commit) {
  installer::MemberStream stream;
  std::string error;
  if (!stream.Open(source, member, &error)) return;
  fs::create_directories(g_scratch / into);
  installer::Fd root = OpenDir(g_scratch / into);
  installer::ArchiveSummary summary;
  auto next = [&stream](const void** d, std::size_t* n, std::string* e) { return stream.Next(d, n, e); };
  if (!installer::ExtractArchive(next, root.get(), &summary, &error)) return;
  if (std::string_view(member).ends_with("Payload")) MoveStaged(true, commit);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  // Nested folders and links need inputs larger than libFuzzer's default length.
  static std::vector<char*> args(*argv, *argv + *argc);
  static char maxLen[] = "-max_len=65536";
  bool given = false;
  for (char* a : args) given |= std::strncmp(a, "-max_len=", 9) == 0;
  if (!given) {
    args.insert(args.begin() + 1, maxLen);
    *argc = static_cast<int>(args.size());
    args.push_back(nullptr);
    *argv = args.data();
  }
  char pattern[] = "/tmp/pkg_fuzz.XXXXXX";
  if (!mkdtemp(pattern)) std::abort();
  g_scratch = pattern;
  std::atexit([] {
    std::error_code ec;
    fs::remove_all(g_scratch, ec);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  Reset();
  installer::PackageSource source{{}, bytes, {}};
  installer::Package pkg;
  std::string error;
  installer::Product product;
  const bool commit = size > 0 && (data[0] & 1) != 0;
  if (installer::ReadPackage(source, &pkg, &error, &product)) {
    installer::DescribeSignature(installer::CheckSignatures(pkg.toc, {}));
    if (product.distribution.empty()) {
      ExtractMember(source, "Scripts", "scripts", commit);
      ExtractMember(source, "Payload", "stage/payload", commit);
      return 0;
    }
    // A product archive: its Distribution, and the first component it selects.
    installer::Distribution distribution;
    if (!installer::ParseDistribution(product.distribution, &distribution, &error)) return 0;
    for (const installer::ComponentRef& ref : distribution.components) {
      installer::Package component;
      if (!installer::ReadPackage(source, &component, &error, nullptr, ref.member)) continue;
      ExtractMember(source, (ref.member + "/Payload").c_str(), "stage/payload", commit);
      break;
    }
  } else {
    // The same bytes as a bare payload, handed over in small blocks.
    fs::create_directories(g_scratch / "stage/payload");
    installer::Fd root = OpenDir(g_scratch / "stage/payload");
    std::size_t at = 0;
    auto next = [&](const void** d, std::size_t* n, std::string*) {
      *n = std::min<std::size_t>(bytes.size() - at, 4096);
      *d = bytes.data() + at;
      at += *n;
      return true;
    };
    installer::ArchiveSummary summary;
    if (installer::ExtractArchive(next, root.get(), &summary, &error)) MoveStaged(false, false);
  }
  return 0;
}
