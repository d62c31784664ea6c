#include "LogCapture.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <sstream>

#include "Files.h"

namespace fs = std::filesystem;

namespace testsupport {

LogCapture::LogCapture() {
  std::fflush(stderr);
  folder_ = MakeTempDir("sw-log");
  path_ = folder_ / "log";
  fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  saved_ = ::dup(2);
  ::dup2(fd_, 2);
}

LogCapture::~LogCapture() {
  stop();
  std::error_code ec;
  fs::remove_all(folder_, ec);
}

std::vector<std::string> LogCapture::lines() {
  stop();
  return linesSoFar();
}

std::vector<std::string> LogCapture::linesSoFar() const {
  std::fflush(stderr);
  std::vector<std::string> texts;
  std::istringstream in(ReadFile(path_));
  for (std::string line; std::getline(in, line);) {
    const std::size_t mark = line.find("] ");
    if (mark != std::string::npos) texts.push_back(line.substr(mark + 2));
  }
  return texts;
}

std::string LogCapture::raw() {
  stop();
  return ReadFile(path_);
}

std::size_t LogCapture::count(const std::string& text) {
  std::size_t n = 0;
  for (const auto& l : lines()) n += l == text;
  return n;
}

bool LogCapture::hasLine(const std::string& text) const {
  for (const auto& l : linesSoFar())
    if (l == text) return true;
  return false;
}

std::size_t LogCapture::lineCount() const {
  std::fflush(stderr);
  const std::string all = ReadFile(path_);
  return static_cast<std::size_t>(std::count(all.begin(), all.end(), '\n'));
}

void LogCapture::stop() {
  if (saved_ < 0) return;
  std::fflush(stderr);
  ::dup2(saved_, 2);
  ::close(saved_);
  ::close(fd_);
  saved_ = -1;
  std::fputs(ReadFile(path_).c_str(), stderr);
}

}  // namespace testsupport
