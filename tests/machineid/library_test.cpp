// The shared library as the program meets it: its exported symbols, and a copy of it loaded
// from a folder of its own with the profiler beside it (the bundle's layout). This program
// does not link the library, so the copy it loads is the only one in the process.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>

#include "support/Command.h"
#include "support/Profiler.h"

namespace {

using namespace testsupport;
using GetIdFn = void (*)(char*, uint64_t);
using GetIdsFn = void (*)(char*, uint64_t, uint64_t*);

TEST(Library, ExportsExactlyItsInterface) {
  const std::string listing =
      RunCommand("nm -D --defined-only " + platform::ShellQuote(MACHINEID_LIB)).output;
  std::set<std::string> symbols;
  char kind = 0;
  char name[512];
  for (const char* line = listing.c_str(); *line != '\0';) {
    if (std::sscanf(line, "%*s %c %511s", &kind, name) == 2)
      symbols.insert(std::string(1, kind) + " " + name);
    const char* next = std::strchr(line, '\n');
    if (next == nullptr) break;
    line = next + 1;
  }
  const std::set<std::string> expected = {
      "T PASSGetID",
      "T PASSGetIDs",
      "R g_szCodingTable",  // read-only data
      "T _Z7GetHDSNRSt3mapINSt7__cxx1112basic_stringIwSt11char_traitsIwESaIwEEES5_St4lessIS5_"
      "ESaISt4pairIKS5_S5_EEE",
      "T _Z25FindDictionaryForDataTypePvPKc",
      "T _Z27GetItemsArrayFromDictionaryPv",
      "T _Z11GetHDSerialRSt6vectorINSt7__cxx1112basic_stringIwSt11char_traitsIwESaIwEEESaIS5_EE",
      "T _Z16EncryptStringMD5PKc",
      "T _Z7MD5InitP10MD5Context",
      "T _Z9MD5UpdateP10MD5ContextPKhj",
      "T _Z8MD5FinalP10MD5ContextPh",
      "T _Z12MD5TransformPjPKj",
      "T _Z8byteSwapPjj",
  };
  EXPECT_EQ(symbols, expected) << listing;
}

// A copy of the library in its own folder, loaded with dlopen.
class LoadedCopy {
 public:
  explicit LoadedCopy(const fs::path& folder) {
    fs::copy_file(MACHINEID_LIB, folder / "libmachineid.so");
    handle_ = dlopen((folder / "libmachineid.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  }
  ~LoadedCopy() {
    if (handle_ != nullptr) dlclose(handle_);
  }
  void* Symbol(const char* name) const { return handle_ ? dlsym(handle_, name) : nullptr; }
  bool loaded() const { return handle_ != nullptr; }

 private:
  void* handle_ = nullptr;
};

TEST(Library, RunsTheProfilerBesideItWhenPathHasNone) {
  TempDir folder;  // a name with a quote and a space reaches the start as it stands
  const fs::path bundle = folder.path() / "My App's" / "MacOS";
  fs::create_directories(bundle);
  WriteFakeProfiler(bundle, ReportXml({ControllerXml({{"  Vendor SSD 850  ", " X1234567 "}})}));
  TempDir emptyPath;
  ScopedEnv path("PATH", emptyPath.path().string());

  LoadedCopy library(bundle);
  ASSERT_TRUE(library.loaded()) << dlerror();
  auto getId = reinterpret_cast<GetIdFn>(library.Symbol("PASSGetID"));
  auto getIds = reinterpret_cast<GetIdsFn>(library.Symbol("PASSGetIDs"));
  ASSERT_NE(getId, nullptr);
  ASSERT_NE(getIds, nullptr);

  char id[13] = {};
  getId(id, sizeof id);
  EXPECT_STREQ(id, "R8QVVKVHHQ68");
  EXPECT_EQ(ReadFile(bundle / "args"), "SPSerialATADataType -xml\n");

  // A profiler on PATH comes first.
  TempDir onPath;
  WriteFakeProfiler(onPath.path(), ReportXml({ControllerXml({{"Zeta HDD", "S2"}})}));
  ScopedEnv first("PATH", onPath.path().string());
  uint64_t count = 0;
  char ids[13] = {};
  getIds(ids, sizeof ids, &count);
  EXPECT_EQ(count, 1u);
  EXPECT_STREQ(ids, "RK1VVK06193V");
}

// The shipped bundle keeps third-party libraries in Contents/Frameworks and the tools in
// Contents/MacOS; the library finds the profiler from either folder.
TEST(Library, FindsTheProfilerInMacOSFromFrameworks) {
  TempDir folder;
  const fs::path contents = folder.path() / "SetupWizard.app" / "Contents";
  fs::create_directories(contents / "MacOS");
  fs::create_directories(contents / "Frameworks");
  WriteFakeProfiler(contents / "MacOS",
                    ReportXml({ControllerXml({{"  Vendor SSD 850  ", " X1234567 "}})}));
  TempDir emptyPath;
  ScopedEnv path("PATH", emptyPath.path().string());

  LoadedCopy library(contents / "Frameworks");
  ASSERT_TRUE(library.loaded()) << dlerror();
  auto getId = reinterpret_cast<GetIdFn>(library.Symbol("PASSGetID"));
  ASSERT_NE(getId, nullptr);
  char id[13] = {};
  getId(id, sizeof id);
  EXPECT_STREQ(id, "R8QVVKVHHQ68");
  EXPECT_EQ(ReadFile(contents / "MacOS" / "args"), "SPSerialATADataType -xml\n");
}

bool MachineHasADiskWithASerial() {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/sys/block", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("loop", 0) == 0 || name.rfind("ram", 0) == 0 || name.rfind("zram", 0) == 0 ||
        name.rfind("dm-", 0) == 0 || name.rfind("md", 0) == 0)
      continue;
    if (!fs::exists(entry.path() / "device")) continue;
    const struct {
      const char* file;
      size_t header;  // the serial number page starts with 4 bytes of header
    } sources[] = {{"serial", 0}, {"device/serial", 0}, {"device/vpd_pg80", 4}};
    for (const auto& source : sources) {
      const std::string text = ReadFile(entry.path() / source.file);
      if (text.size() > source.header &&
          text.find_first_not_of(std::string(" \t\r\n\0", 5), source.header) != std::string::npos)
        return true;
    }
  }
  return false;
}

TEST(Library, ThisMachineHasAnIdentifierThroughTheRealStandIn) {
  if (!MachineHasADiskWithASerial()) GTEST_SKIP() << "no disk with a serial number in /sys/block";
  TempDir bundle;
  fs::copy_file(SYSTEM_PROFILER, bundle.path() / "system_profiler");
  TempDir emptyPath;
  ScopedEnv path("PATH", emptyPath.path().string());
  LoadedCopy library(bundle.path());
  ASSERT_TRUE(library.loaded()) << dlerror();
  auto getId = reinterpret_cast<GetIdFn>(library.Symbol("PASSGetID"));
  ASSERT_NE(getId, nullptr);
  char id[13] = {};
  getId(id, sizeof id);
  EXPECT_EQ(std::strlen(id), 12u);
  EXPECT_EQ(id[0], 'R');
  EXPECT_STRNE(id, "RFFFFFFFFFFF");
}

}  // namespace
