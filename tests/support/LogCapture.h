// Collects what the process writes to standard error (the log) while it lives. What was
// captured is written to the test's own standard error as well when the capture ends, so a
// failure still shows it.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace testsupport {

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The text of each log line (what follows "Process[pid:tid] "); ends the capture.
  std::vector<std::string> lines();
  // Everything captured; ends the capture.
  std::string raw();
  // How many log lines read exactly `text`; ends the capture.
  std::size_t count(const std::string& text);
  // The text of each log line written so far; the capture goes on.
  std::vector<std::string> linesSoFar() const;
  // True when a log line written so far reads exactly `text`; the capture goes on.
  bool hasLine(const std::string& text) const;
  // How many lines (of any kind) were written so far; the capture goes on.
  std::size_t lineCount() const;

 private:
  void stop();
  std::filesystem::path folder_;
  std::filesystem::path path_;
  int fd_ = -1;
  int saved_ = -1;
};

}  // namespace testsupport
