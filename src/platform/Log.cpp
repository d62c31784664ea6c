/*
 * Turns a format and its argument texts into one stamped line and delivers it to stderr, syslog
 * and the registered sinks, in that order. One mutex covers both delivery and the sink list, so
 * lines from different threads do not mix and the list cannot change during a delivery.
 */
#include "platform/Log.h"

#include <sys/syscall.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <utility>
#include <vector>

namespace platform {

namespace log_detail {
// Substituted text is not scanned again, so a "%" inside an argument stays as it is. An unknown
// placeholder or a lone "%" at the end is copied unchanged.
std::string Format(std::string_view fmt, const std::string* args, std::size_t count) {
  std::string out;
  out.reserve(fmt.size() + 32);
  std::size_t next = 0;
  for (std::size_t i = 0; i < fmt.size(); ++i) {
    if (fmt[i] == '%' && i + 1 < fmt.size()) {
      const char c = fmt[i + 1];
      if (c == '@' || c == 'd') {
        out += next < count ? args[next] : std::string("(null)");
        ++next;
        ++i;
        continue;
      }
      if (c == '%') {
        out += '%';
        ++i;
        continue;
      }
    }
    out += fmt[i];
  }
  return out;
}
}  // namespace log_detail

std::string OutsideText(std::string_view text) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    // Without the unsigned cast, bytes from 0x80 up could be negative and be escaped, which would
    // break UTF-8 text.
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c != 0x7F) {
      out += ch;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out += "\\x";
      // High half first: 0x1B becomes \x1B.
      out += kDigits[c >> 4];
      out += kDigits[c & 0x0F];
    }
  }
  return out;
}

namespace {
std::mutex& LogMutex() {
  static std::mutex mu;  // keeps concurrent lines whole
  return mu;
}
// Guarded by LogMutex().
std::vector<std::pair<std::uint64_t, LogSink>>& Sinks() {
  static std::vector<std::pair<std::uint64_t, LogSink>> sinks;
  return sinks;
}
// Also guarded by LogMutex(). Raised before use, so the first handle is 1.
std::uint64_t lastHandle = 0;
}  // namespace

std::uint64_t AddLogSink(LogSink sink) {
  std::lock_guard<std::mutex> lock(LogMutex());
  Sinks().emplace_back(++lastHandle, std::move(sink));
  return lastHandle;
}

void RemoveLogSink(std::uint64_t handle) {
  std::lock_guard<std::mutex> lock(LogMutex());
  std::erase_if(Sinks(), [handle](const auto& entry) { return entry.first == handle; });
}

void LogLine(std::string_view text) {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const std::time_t secs = system_clock::to_time_t(now);
  const auto millis = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  localtime_r(&secs, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);

  const char* name = program_invocation_short_name;
  std::string line;
  line.reserve(text.size() + 64);
  char head[96];
  std::snprintf(head, sizeof head, "%s.%03d %s[%d:%ld] ", stamp, static_cast<int>(millis), name,
                static_cast<int>(getpid()), static_cast<long>(syscall(SYS_gettid)));
  line += head;
  line += text;
  line += '\n';

  // Held while the sinks run, which is why a removed sink is no longer running once RemoveLogSink
  // returns. The mutex is not recursive, so a sink that logs or removes itself would deadlock.
  std::lock_guard<std::mutex> lock(LogMutex());
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  // Passed as an argument, so a "%" in the text is not read as a format.
  syslog(LOG_NOTICE, "%.*s", static_cast<int>(text.size()), text.data());
  for (const auto& [handle, sink] : Sinks()) sink(line);
}

}  // namespace platform
