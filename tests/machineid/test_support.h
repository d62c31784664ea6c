// Helpers for the machine identity tests: temporary folders, a fake profiler first on PATH,
// and profiler reports written out as XML property lists.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace testsupport {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "machineid-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

inline void WriteFile(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

inline std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline std::string ShellQuote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// A `system_profiler` script in `dir` that notes its arguments in dir/args and prints
// dir/report.xml.
inline void WriteFakeProfiler(const fs::path& dir, const std::string& report) {
  WriteFile(dir / "report.xml", report);
  const std::string d = ShellQuote(dir.string());
  WriteFile(dir / "system_profiler", "#!/bin/sh\nprintf '%s\\n' \"$*\" > " + d +
                                         "/args\nexec /bin/cat " + d + "/report.xml\n");
  fs::permissions(dir / "system_profiler", fs::perms::owner_all);
}

// Sets PATH for the life of the object (this process only), then puts the old one back.
class ScopedPath {
 public:
  explicit ScopedPath(const std::string& value) {
    if (const char* old = getenv("PATH")) old_ = old;
    setenv("PATH", value.c_str(), 1);
  }
  ~ScopedPath() {
    if (old_)
      setenv("PATH", old_->c_str(), 1);
    else
      unsetenv("PATH");
  }

 private:
  std::optional<std::string> old_;
};

// A fake profiler alone on PATH, printing the given report.
class FakeProfiler {
 public:
  explicit FakeProfiler(const std::string& report) : path_(dir_.path().string()) {
    WriteFakeProfiler(dir_.path(), report);
  }
  void SetReport(const std::string& report) { WriteFile(dir_.path() / "report.xml", report); }
  // The arguments the last run received, or "" when it never ran.
  std::string Arguments() const {
    return fs::exists(dir_.path() / "args") ? ReadFile(dir_.path() / "args") : std::string();
  }

 private:
  TempDir dir_;
  ScopedPath path_;
};

inline std::string Escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else out += c;
  }
  return out;
}

// One device of a report. Absent optionals leave the key out.
struct Device {
  std::optional<std::string> name;
  std::optional<std::string> serial;
  bool size = true;
  bool partitionMap = true;
  std::string extraXml = "";  // more keys, written as they stand
};

inline std::string DeviceXml(const Device& d) {
  std::string xml = "<dict>";
  if (d.name) xml += "<key>_name</key><string>" + Escape(*d.name) + "</string>";
  if (d.serial) xml += "<key>device_serial</key><string>" + Escape(*d.serial) + "</string>";
  if (d.size) xml += "<key>size</key><string>500.11 GB</string>";
  if (d.partitionMap)
    xml += "<key>partition_map_type</key><string>GPT_partition_map_type</string>";
  return xml + d.extraXml + "</dict>";
}

inline std::string ControllerXml(const std::vector<Device>& devices,
                                 const std::string& name = "ahci") {
  std::string xml = "<dict><key>_name</key><string>" + name + "</string><key>_items</key><array>";
  for (const Device& d : devices) xml += DeviceXml(d);
  return xml + "</array></dict>";
}

inline std::string PlistXml(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n" + body +
         "\n</plist>\n";
}

// The report with the data-type dictionary holding the given controllers.
inline std::string ReportXml(const std::vector<std::string>& controllers) {
  std::string body =
      "<array><dict><key>_dataType</key><string>SPSerialATADataType</string>"
      "<key>_items</key><array>";
  for (const std::string& c : controllers) body += c;
  return PlistXml(body + "</array></dict></array>");
}

}  // namespace testsupport
