/*
 * Collects log text from a log sink or from file descriptor 2 and answers questions about it
 * through LogReader. The subclasses supply text() and stop(); the queries that end the capture
 * call stop() first and then read, so text() must keep working afterwards. stop() may run again
 * from a later query or the destructor, so each version returns early once done.
 */
#include "LogCapture.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <sstream>

#include "Files.h"

namespace fs = std::filesystem;

namespace testsupport {

std::vector<std::string> LogReader::lines() {
  stop();
  return linesSoFar();
}

std::vector<std::string> LogReader::linesSoFar() const {
  std::vector<std::string> texts;
  std::istringstream in(text());
  for (std::string line; std::getline(in, line);) {
    // Cuts at the first "] ", so "App[12:34] a] b" gives "a] b"; lines without that mark are
    // skipped.
    const std::size_t mark = line.find("] ");
    if (mark != std::string::npos) texts.push_back(line.substr(mark + 2));
  }
  return texts;
}

std::string LogReader::raw() {
  stop();
  return text();
}

std::size_t LogReader::count(const std::string& text) {
  std::size_t n = 0;
  for (const auto& l : lines()) n += l == text;
  return n;
}

bool LogReader::hasLine(const std::string& text) const {
  for (const auto& l : linesSoFar())
    if (l == text) return true;
  return false;
}

std::size_t LogReader::lineCount() const {
  const std::string all = text();
  // Counts newlines, so an unfinished last line is left out.
  return static_cast<std::size_t>(std::count(all.begin(), all.end(), '\n'));
}

// sink_ is declared last, so mu_ and text_ exist before the sink can receive a line.
LogCapture::LogCapture()
    : sink_(platform::AddLogSink([this](std::string_view line) {
        std::lock_guard<std::mutex> lock(mu_);
        text_.append(line);
      })) {}

LogCapture::~LogCapture() { stop(); }

std::string LogCapture::text() const {
  std::lock_guard<std::mutex> lock(mu_);
  return text_;
}

void LogCapture::stop() {
  if (sink_ == 0) return;
  platform::RemoveLogSink(sink_);
  sink_ = 0;
}

StderrCapture::StderrCapture() {
  // Flushed before the switch, so earlier buffered output does not land in the capture.
  std::fflush(stderr);
  folder_ = MakeTempDir("sw-log");
  path_ = folder_ / "log";
  fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  saved_ = ::dup(2);
  ::dup2(fd_, 2);
}

StderrCapture::~StderrCapture() {
  stop();
  std::error_code ec;
  fs::remove_all(folder_, ec);
}

std::string StderrCapture::text() const {
  std::fflush(stderr);
  return ReadFile(path_);
}

void StderrCapture::stop() {
  if (saved_ < 0) return;
  std::fflush(stderr);
  ::dup2(saved_, 2);
  ::close(saved_);
  ::close(fd_);
  saved_ = -1;
  // Has to follow the restoring dup2, or the text would go back into the capture file.
  std::fputs(ReadFile(path_).c_str(), stderr);
}

}  // namespace testsupport
