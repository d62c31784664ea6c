// The hardware profiler, faked: a `system_profiler` script that prints a report of the test's
// choosing, and the report's XML built from disks and controllers.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/Script.h"
#include "support/Files.h"

namespace testsupport {

namespace fs = std::filesystem;

// A `system_profiler` script in `dir` that notes its arguments in dir/args and prints
// dir/report.xml.
inline void WriteFakeProfiler(const fs::path& dir, const std::string& report) {
  WriteFile(dir / "report.xml", report);
  const std::string d = platform::ShellQuote(dir.string());
  WriteFile(dir / "system_profiler", "#!/bin/sh\nprintf '%s\\n' \"$*\" > " + d +
                                         "/args\nexec /bin/cat " + d + "/report.xml\n");
  fs::permissions(dir / "system_profiler", fs::perms::owner_all);
}

// A fake profiler alone on PATH, printing the given report.
class FakeProfiler {
 public:
  explicit FakeProfiler(const std::string& report) : path_("PATH", dir_.path().string()) {
    WriteFakeProfiler(dir_.path(), report);
  }
  void SetReport(const std::string& report) { WriteFile(dir_.path() / "report.xml", report); }
  // The arguments the last run received, or "" when it never ran.
  std::string Arguments() const {
    return fs::exists(dir_.path() / "args") ? ReadFile(dir_.path() / "args") : std::string();
  }

 private:
  TempDir dir_;
  ScopedEnv path_;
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
