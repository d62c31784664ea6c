// The scripting stand-in understands one statement only:
//
//   do shell script "<command line>" [with administrator privileges]
//
// Keywords are matched without regard to case and are separated by white space. The string
// literal knows the escapes \" \\ \n \r \t; every other backslash escape, and anything before
// or after the statement, is a compile error (number -2741).
//
// The command line runs as `/bin/sh -c <command line>`; with administrator privileges it runs
// through pkexec unless the process is root already, as
//   pkexec /bin/sh -c '<write the start marker to stderr>; exec /bin/sh -c "$1"' sh <command line>
// so that the command's own exit status (126 and 127 included) can be told from pkexec's: what
// pkexec writes comes before the marker, what the command writes after it; the marker is
// looked for as standard error arrives, so that a long output cannot push it out of what is
// kept. Its standard output and standard error are read together until it exits; what it
// left in the pipes is read then, and a background process that keeps them open is not
// waited for.
#include "platform/Script.h"

#include <sys/wait.h>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/Process.h"
#include "platform/Tools.h"

namespace platform {

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Reads the statement from left to right.
class Parser {
 public:
  explicit Parser(const std::string& s) : s_(s) {}

  bool parse(std::string* command, bool* admin, std::string* message) {
    skipSpace();
    if (!keyword("do") || !spaceThenKeyword("shell") || !spaceThenKeyword("script")) {
      *message = "Expected \u201cdo shell script\u201d but found " + found() + ".";
      return false;
    }
    skipSpace();
    if (pos_ >= s_.size() || s_[pos_] != '"') {
      *message = "Expected a string after \u201cdo shell script\u201d but found " + found() + ".";
      return false;
    }
    if (!literal(command, message)) return false;
    *admin = false;
    size_t beforeWith = pos_;
    skipSpace();
    if (pos_ < s_.size() && keyword("with")) {
      if (!spaceThenKeyword("administrator") || !spaceThenKeyword("privileges")) {
        skipSpace();
        *message = "Expected \u201cadministrator privileges\u201d after \u201cwith\u201d but found " +
                   found() + ".";
        return false;
      }
      *admin = true;
    } else {
      pos_ = beforeWith;
    }
    skipSpace();
    if (pos_ < s_.size()) {
      *message = "Expected the end of the script but found " + found() + ".";
      return false;
    }
    return true;
  }

 private:
  void skipSpace() {
    while (pos_ < s_.size() && IsSpace(s_[pos_])) ++pos_;
  }

  static bool WordChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
  }

  // The word at the read position when it equals `word` (any case); moves past it.
  bool keyword(const char* word) {
    size_t n = std::strlen(word);
    if (s_.size() - pos_ < n) return false;
    for (size_t i = 0; i < n; ++i) {
      if (std::tolower(static_cast<unsigned char>(s_[pos_ + i])) != word[i]) return false;
    }
    if (pos_ + n < s_.size() && WordChar(s_[pos_ + n])) return false;
    pos_ += n;
    return true;
  }

  bool spaceThenKeyword(const char* word) {
    size_t start = pos_;
    skipSpace();
    if (pos_ == start || !keyword(word)) return false;
    return true;
  }

  // What stands at the read position, for a message: a word, a string or one character.
  std::string found() const {
    if (pos_ >= s_.size()) return "the end of the script";
    size_t end = pos_;
    if (WordChar(s_[pos_])) {
      while (end < s_.size() && WordChar(s_[end])) ++end;
    } else if (s_[pos_] == '"') {
      return "a string";
    } else {
      // one character, kept whole when it is UTF-8
      ++end;
      while (end < s_.size() && (static_cast<unsigned char>(s_[end]) & 0xC0) == 0x80) ++end;
    }
    std::string token = s_.substr(pos_, end - pos_);
    if (token.size() > 40) token = token.substr(0, 40) + "\u2026";
    return "\u201c" + token + "\u201d";
  }

  bool literal(std::string* out, std::string* message) {
    ++pos_;  // the opening quote
    out->clear();
    while (pos_ < s_.size()) {
      char c = s_[pos_++];
      if (c == '"') return true;
      if (c != '\\') {
        out->push_back(c);
        continue;
      }
      if (pos_ >= s_.size()) break;
      char e = s_[pos_++];
      switch (e) {
        case '"': out->push_back('"'); break;
        case '\\': out->push_back('\\'); break;
        case 'n': out->push_back('\n'); break;
        case 'r': out->push_back('\r'); break;
        case 't': out->push_back('\t'); break;
        default: {
          std::string shown(1, e);
          while (pos_ < s_.size() && (static_cast<unsigned char>(s_[pos_]) & 0xC0) == 0x80)
            shown.push_back(s_[pos_++]);
          *message = "The escape \u201c\\" + shown +
                     "\u201d is not known in a string; use \\\", \\\\, \\n, \\r or \\t.";
          return false;
        }
      }
    }
    *message = "Expected the closing quote of the string but found the end of the script.";
    return false;
  }

  const std::string& s_;
  size_t pos_ = 0;
};

void SetError(ScriptError* error, std::string message, int number) {
  if (!error) return;
  error->message = std::move(message);
  error->number = number;
}

void DropOneTrailingNewline(std::string* s) {
  if (!s->empty() && s->back() == '\n') s->pop_back();
}

// A captured stream as the message shows it: the kept bytes, starting at a whole UTF-8
// character when the start was cut, after one note of how many came before them.
std::string WithNote(std::string text, uint64_t leftOut) {
  if (leftOut == 0) return text;
  size_t cut = 0;
  while (cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) ++cut;
  text.erase(0, cut);
  leftOut += cut;
  std::string out;
  out.reserve(text.size() + 48);
  out.append("[").append(std::to_string(leftOut)).append(" bytes of output left out] ");
  return out.append(text);
}

// Looks for a marker line in a stream as its bytes arrive, before any bound cuts them: where
// the bytes after the marker begin, once it came.
class MarkerWatch {
 public:
  explicit MarkerWatch(std::string_view marker) : marker_(marker) {}

  void add(std::string_view bytes) {
    if (after_ || marker_.empty()) return;
    const uint64_t tailStart = seen_ - tail_.size();
    seen_ += bytes.size();
    tail_.append(bytes);
    const size_t at = tail_.find(marker_);
    if (at != std::string::npos) {
      after_ = tailStart + at + marker_.size();
      tail_.clear();
      return;
    }
    // A marker split between reads starts in the last bytes.
    if (tail_.size() >= marker_.size()) tail_.erase(0, tail_.size() - (marker_.size() - 1));
  }
  // The stream's offset of the first byte after the marker; none until the marker came.
  std::optional<uint64_t> after() const { return after_; }

 private:
  std::string_view marker_;
  std::string tail_;
  uint64_t seen_ = 0;
  std::optional<uint64_t> after_;
};

// The line the elevated wrapper writes to standard error once pkexec has let it run; it
// begins with an ASCII record separator, which neither pkexec nor an ordinary command writes.
constexpr char kElevatedMarker[] = "\036SetupWizard: administrator rights granted\n";
constexpr char kElevatedWrapper[] =
    "printf '\\036SetupWizard: administrator rights granted\\n' >&2; exec /bin/sh -c \"$1\"";

// pkexec's standard error as one line: its lines without the empty ones, joined by a space.
std::string OneLine(const std::string& text) {
  std::string out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (!line.empty()) out += (out.empty() ? "" : " ") + line;
    start = end + 1;
  }
  return out;
}

bool Contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

// pkexec did not run the command: what it said (standard error) and its exit status tell why.
// pkexec answers 126 for a dismissed dialog and 127 for everything else, naming the cause in
// words ("Error executing command as another user: Not authorized", "Error getting authority:
// …", "Error checking for authorization …: …", "…: No authentication agent found.", "Error
// creating textual authentication agent: …").
void SetElevationError(ScriptError* error, const std::string& pkexecText, int number) {
  if (!error) return;
  std::string words = OneLine(pkexecText);
  ElevationFailure kind = ElevationFailure::kOther;
  if (number == 126) {
    kind = ElevationFailure::kDismissed;
    if (words.empty()) words = "Request dismissed";
  } else if (Contains(words, "Not authorized")) {
    kind = ElevationFailure::kNotAuthorized;
  } else if (Contains(words, "Error getting authority") ||
             Contains(words, "Error checking for authorization") ||
             Contains(words, "No authentication agent found") ||
             Contains(words, "authentication agent:")) {
    kind = ElevationFailure::kUnavailable;
  } else if (words.empty()) {
    words = "pkexec ended with status " + std::to_string(number) + " without running the command";
  }
  error->elevation = kind;
  error->elevationMessage = words;
  if (kind == ElevationFailure::kDismissed) {
    error->message = "User canceled.";
    error->number = ShellScript::kUserCanceledNumber;
  } else {
    error->message = words;
    // A status of 0 claims success, yet the command never ran.
    error->number = number == 0 ? ShellScript::kCannotRunNumber : number;
  }
}

}  // namespace

ShellScript::ShellScript(std::string source, bool processIsRoot)
    : source_(std::move(source)), processIsRoot_(processIsRoot) {}

bool ShellScript::compile(ScriptError* error) {
  compiled_ = false;
  std::string command, message;
  bool admin = false;
  if (!Parser(source_).parse(&command, &admin, &message)) {
    SetError(error, std::move(message), kSyntaxErrorNumber);
    return false;
  }
  command_ = std::move(command);
  admin_ = admin;
  compiled_ = true;
  return true;
}

std::optional<std::string> ShellScript::execute(ScriptError* error) {
  if (!compiled_ && !compile(error)) return std::nullopt;

  const bool viaPkexec = admin_ && !processIsRoot_;
  std::vector<std::string> args;
  if (viaPkexec) {
    auto pkexec = FindOnPath("pkexec");
    if (!pkexec) {
      SetError(error, "pkexec was not found: administrator privileges are not available",
               kCannotRunNumber);
      return std::nullopt;
    }
    args.insert(args.end(), {pkexec->string(), "/bin/sh", "-c", kElevatedWrapper, "sh", command_});
  } else {
    args.insert(args.end(), {"/bin/sh", "-c", command_});
  }

  MarkerWatch marker(viaPkexec ? std::string_view(kElevatedMarker) : std::string_view());
  ProcessRequest request;
  request.argv = std::move(args);
  request.stdinFrom = ProcessInput::kNull;
  request.stdoutTo = ProcessOutput::kCapture;
  request.stderrTo = ProcessOutput::kCapture;
  request.captureLimit = kScriptOutputKept;
  request.onOutput = [&marker](ProcessStream stream, std::string_view bytes) {
    if (stream == ProcessStream::kErr) marker.add(bytes);
  };
  request.stopReadingAtExit = true;
  ProcessResult r = RunProcess(request);
  if (!r.started()) {
    SetError(error, "The command could not be started: " + std::string(std::strerror(r.spawnError)),
             kCannotRunNumber);
    return std::nullopt;
  }
  const int status = r.waitStatus;
  if (viaPkexec && !marker.after()) {
    // pkexec ended without starting the command.
    int number = kCannotRunNumber;
    if (WIFEXITED(status)) number = WEXITSTATUS(status);
    else if (WIFSIGNALED(status)) number = 128 + WTERMSIG(status);
    SetElevationError(error, WithNote(std::move(r.err), r.errDropped), number);
    return std::nullopt;
  }
  if (marker.after()) {
    // The marker and what came before it are pkexec's, not the command's.
    const uint64_t commandBytes = r.errDropped + r.err.size() - *marker.after();
    if (commandBytes <= r.err.size()) {
      r.err.erase(0, r.err.size() - static_cast<size_t>(commandBytes));
      r.errDropped = 0;
    } else {
      r.errDropped = commandBytes - r.err.size();
    }
  }
  // Once the command ran, only what it wrote itself is its message (the marker is not kept).
  std::string out = WithNote(std::move(r.out), r.outDropped);
  std::string err = WithNote(std::move(r.err), r.errDropped);
  DropOneTrailingNewline(&out);
  DropOneTrailingNewline(&err);
  if (WIFEXITED(status)) {
    int code = WEXITSTATUS(status);
    if (code == 0) return out;
    SetError(error, std::move(err), code);
    return std::nullopt;
  }
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    if (err.empty()) err = "The command was ended by signal " + std::to_string(sig) + ".";
    SetError(error, std::move(err), 128 + sig);
    return std::nullopt;
  }
  SetError(error, std::move(err), kCannotRunNumber);
  return std::nullopt;
}

std::string ShellQuote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  out += '\'';
  return out;
}

std::string ScriptStringLiteralEscape(const std::string& text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace platform
