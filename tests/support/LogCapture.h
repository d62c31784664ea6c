// Reading the log in tests. LogCapture receives the log lines of the code linked into the test
// program through the log's sink, while they still go to stderr as usual. StderrCapture takes
// what the process writes to file descriptor 2, for what only shows there: the lines of the two
// shared libraries (each logs through its own copy of the log) and children's standard error;
// it writes what it took to the test's own standard error when it ends, so a failure still
// shows it. Both answer the same questions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Log.h"

namespace testsupport {

class LogReader {
 public:
  virtual ~LogReader() = default;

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

 protected:
  // Everything captured so far.
  virtual std::string text() const = 0;
  virtual void stop() = 0;
};

class LogCapture final : public LogReader {
 public:
  LogCapture();
  ~LogCapture() override;
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

 private:
  std::string text() const override;
  void stop() override;

  mutable std::mutex mu_;
  std::string text_;
  std::uint64_t sink_ = 0;  // 0 once the capture has ended
};

class StderrCapture final : public LogReader {
 public:
  StderrCapture();
  ~StderrCapture() override;
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

 private:
  std::string text() const override;
  void stop() override;

  std::filesystem::path folder_;
  std::filesystem::path path_;
  int fd_ = -1;
  int saved_ = -1;
};

}  // namespace testsupport
