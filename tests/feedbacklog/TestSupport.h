// Shared fixtures of the activity-log tests: temporary folders, a fake hardware profiler,
// fixture bundles, an HTTPS report service on 127.0.0.1 with a test CA, an RC4 of the tests'
// own and a capture of the log.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/PropertyList.h"
#include "support/Certificates.h"
#include "support/Files.h"
#include "support/LogCapture.h"
#include "support/Profiler.h"
#include "support/Wait.h"
#include "feedbacklog/FeedbackLog.h"

namespace fbtest {

namespace fs = std::filesystem;

inline constexpr char kExampleGuid[] = "0F6B3C2A-5D4E-4A7B-9C1D-2E3F4A5B6C7D";

// The record fields of the reference example report, the 512-byte text kExample in
// ReportTextTest.cpp that the service's own documentation shows (step "Install-step1",
// PID 17, VID 2, LID 1, OEM 0).
inline void SetExampleFields(classQVFeedbackLog& r) {
  r.gsFBGuid = kExampleGuid;
  r.gsFBMachineID = "RFFFFFFFFFFF";
  r.gsFBEM2 = "";
  r.gsFBProductID = r.gsFBVersion = r.gsFBLID = r.gsFBOEMCode = "0";
  r.gsFBOSName = "Mac OS X";
  r.gsFBOSVersion = "10.13.6";
  r.gsFBProductBuild = "1234";
  r.gsFBEdition = "1";
  r.gsFBLanguageID = "1";
}

inline fs::path MakeTempDir(const std::string& tag) {
  return testsupport::MakeTempDir("fbtest-" + tag);
}
using testsupport::ReadFile;
using testsupport::WriteFile;

// The profiler's report for one disk (or none when `diskName` is empty).
inline std::string ProfilerReport(const std::string& diskName, const std::string& serial) {
  std::vector<testsupport::Device> disks;
  if (!diskName.empty())
    disks.push_back(testsupport::Device{diskName, serial, true, true,
                                        "<key>bsd_name</key><string>sda</string>"});
  return testsupport::ReportXml({testsupport::ControllerXml(disks, "Fixture Controller")});
}

// A fake `system_profiler` in `folder`, first on PATH (for this process and its children)
// for as long as the object lives. It prints `folder`/report.xml, so a test may rewrite that
// file.
class FakeProfilerFirstOnPath {
 public:
  FakeProfilerFirstOnPath(const fs::path& folder, const std::string& report)
      : path_("PATH", (testsupport::WriteFakeProfiler(folder, report), PathWith(folder))) {}

 private:
  static std::string PathWith(const fs::path& folder) {
    const char* path = std::getenv("PATH");
    return folder.string() + ":" + (path ? path : "/usr/bin:/bin");
  }
  testsupport::ScopedEnv path_;
};

// A bundle X.app with Contents/Resources; PatchSetup.plist written when `settings` is given.
inline fs::path MakeBundle(const fs::path& folder,
                           const std::optional<platform::PlistValue>& settings) {
  const fs::path app = folder / "Fixture.app";
  fs::create_directories(app / "Contents" / "Resources");
  fs::create_directories(app / "Contents" / "MacOS");
  if (settings)
    platform::WritePropertyListAtomically(app / "Contents/Resources/PatchSetup.plist", *settings);
  return app;
}

// RC4 and the capital-hexadecimal form, written here independently of the library.
inline std::string Rc4(const std::string& data, const std::string& key) {
  unsigned char s[256];
  for (int i = 0; i < 256; ++i) s[i] = static_cast<unsigned char>(i);
  for (int i = 0, j = 0; i < 256; ++i) {
    j = (j + s[i] + static_cast<unsigned char>(key[static_cast<std::size_t>(i) % key.size()])) & 0xFF;
    std::swap(s[i], s[j]);
  }
  std::string out(data.size(), '\0');
  for (std::size_t k = 0, i = 0, j = 0; k < data.size(); ++k) {
    i = (i + 1) & 0xFF;
    j = (j + s[i]) & 0xFF;
    std::swap(s[i], s[j]);
    out[k] = static_cast<char>(static_cast<unsigned char>(data[k]) ^ s[(s[i] + s[j]) & 0xFF]);
  }
  return out;
}

inline std::string Hex(const std::string& bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (char byte : bytes) {
    const auto c = static_cast<unsigned char>(byte);
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

inline std::string Unhex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// True when `s` has the shape of `pattern`: 'd' a decimal digit, 'H' a digit or a capital
// A-F, any other character itself.
inline bool HasShape(const std::string& s, const std::string& pattern) {
  if (s.size() != pattern.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    const bool digit = c >= '0' && c <= '9';
    if (pattern[i] == 'd' ? !digit
        : pattern[i] == 'H' ? !(digit || (c >= 'A' && c <= 'F'))
                            : c != pattern[i])
      return false;
  }
  return true;
}
inline const std::string kUuidShape = "HHHHHHHH-HHHH-HHHH-HHHH-HHHHHHHHHHHH";

// One test CA for the whole test program; SSL_CERT_FILE names it, as the library reads it,
// until the program ends.
inline const reportservice::CertFiles& TestCertificates() {
  static const testsupport::TestCertificates* certs = [] {
    auto* made = new testsupport::TestCertificates();  // lives until the program ends
    if (!made->made()) throw std::runtime_error(made->error());
    return made;
  }();
  static const testsupport::ScopedEnv certFile("SSL_CERT_FILE", certs->files().ca.string());
  return certs->files();
}

struct ReceivedRequest {
  std::string body;
  std::string contentType;
  std::string contentLength;
  std::chrono::steady_clock::time_point at;
};

// An HTTPS report service on 127.0.0.1 at a free port. Records every POST to
// /installer/log and the largest number of requests it was handling at one time.
class ReportService {
 public:
  explicit ReportService(std::string answer = "OK",
                         std::chrono::milliseconds delay = std::chrono::milliseconds(0))
      : server_(TestCertificates().cert.c_str(), TestCertificates().privateKey.c_str()),
        answer_(std::move(answer)),
        delay_(delay) {
    server_.Post("/installer/log", [this](const httplib::Request& req, httplib::Response& res) {
      const int now = ++inFlight_;
      int seen = maxInFlight_.load();
      while (now > seen && !maxInFlight_.compare_exchange_weak(seen, now)) {
      }
      if (delay_.count() > 0) std::this_thread::sleep_for(delay_);
      {
        std::lock_guard<std::mutex> lock(mu_);
        requests_.push_back({req.body, req.get_header_value("Content-Type"),
                             req.get_header_value("Content-Length"),
                             std::chrono::steady_clock::now()});
      }
      --inFlight_;
      res.set_content(answer_, "text/plain");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ~ReportService() {
    server_.stop();
    thread_.join();
  }

  std::string endpoint() const {
    return "https://127.0.0.1:" + std::to_string(port_) + "/installer/log";
  }
  std::vector<ReceivedRequest> requests() const {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }
  int maxInFlight() const { return maxInFlight_.load(); }

 private:
  httplib::SSLServer server_;
  std::string answer_;
  std::chrono::milliseconds delay_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<ReceivedRequest> requests_;
  std::atomic<int> inFlight_{0};
  std::atomic<int> maxInFlight_{0};
};

using testsupport::LogCapture;
using testsupport::StderrCapture;

}  // namespace fbtest
