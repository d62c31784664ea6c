// Stand-in for the system log: one line on stderr in the usual
// "date time Process[pid:tid] text" form, and the same text to syslog(3); and, when one is set,
// the same line to a sink inside the process (how tests read the log).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>

namespace platform {

// A text from outside the program (a service's answer, a tool's output) made fit for one log
// line: line breaks, tabs and the other control characters are written as \n, \r, \t and
// \xNN, so no such text can make a line of its own. Every other byte stays as it is.
std::string OutsideText(std::string_view text);

// Writes one finished line.
void LogLine(std::string_view text);

// Receives each line as it went to stderr ("date time Process[pid:tid] text\n"), after stderr
// and syslog, one line at a time on the thread that logged it. It must not log itself.
using LogSink = std::function<void(std::string_view line)>;
// Adds a sink and answers its handle. Each copy of this log has its own sinks: the two shared
// libraries link their own copy, and their lines reach only stderr and syslog.
std::uint64_t AddLogSink(LogSink sink);
// Removes the sink; once this returns, it is not running and is never called again.
void RemoveLogSink(std::uint64_t handle);

namespace log_detail {
inline std::string ToText(const std::string& s) { return s; }
inline std::string ToText(std::string_view s) { return std::string(s); }
inline std::string ToText(const char* s) { return s ? std::string(s) : std::string("(null)"); }
template <class T>
std::string ToText(const T& v) requires std::is_arithmetic_v<T> { return std::to_string(v); }
std::string Format(std::string_view fmt, const std::string* args, std::size_t count);
}  // namespace log_detail

// Log("sync ret = %@", answer): each %@ or %d takes the next argument's text, in order.
// A placeholder without an argument is written as "(null)"; "%%" writes one "%".
template <class... A>
void Log(std::string_view fmt, const A&... args) {
  const std::string texts[] = {std::string(), log_detail::ToText(args)...};
  LogLine(log_detail::Format(fmt, texts + 1, sizeof...(A)));
}

}  // namespace platform
