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
// pkexec writes comes before the marker, what the command writes after it. Its standard
// output and standard error are read together until it exits; what it left in the pipes is
// read then, and a background process that keeps them open is not waited for.
#include "platform/Script.h"
#include "platform/Descriptors.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <string_view>
#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/Tools.h"

extern char** environ;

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

// What is kept of a command's standard output or error: its last part, and how much came
// before it. Memory stays bounded whatever the command prints.
struct Kept {
  std::string text;
  uint64_t leftOut = 0;

  void append(const char* data, size_t n) {
    text.append(data, n);
    if (text.size() >= 2 * kScriptOutputKept) trim();
  }
  // Down to the last kScriptOutputKept bytes, starting at a whole UTF-8 character.
  void trim() {
    if (text.size() <= kScriptOutputKept) return;
    size_t cut = text.size() - kScriptOutputKept;
    while (cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) ++cut;
    text.erase(0, cut);
    leftOut += cut;
  }
  // The kept text, after one note of what was left out when anything was.
  std::string withNote() && {
    trim();
    if (leftOut == 0) return std::move(text);
    std::string out;
    out.reserve(text.size() + 48);
    out.append("[").append(std::to_string(leftOut)).append(" bytes of output left out] ");
    return out.append(text);
  }
};

struct RunResult {
  bool started = false;
  int spawnErrno = 0;
  int status = 0;
  Kept out;
  Kept err;
  // Whether `marker` came on the standard error; it and whatever came before it are not kept.
  bool markerSeen = false;
};

// Runs argv with stdin on /dev/null and reads its standard output and error to the end.
RunResult Run(const std::vector<std::string>& args, std::string_view marker = {}) {
  RunResult r;
  std::vector<char*> argv;
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);

  int outPipe[2], errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0) {
    r.spawnErrno = errno;
    return r;
  }
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    r.spawnErrno = errno;
    ::close(outPipe[0]);
    ::close(outPipe[1]);
    return r;
  }
  for (int* fd : {&outPipe[0], &outPipe[1], &errPipe[0], &errPipe[1]}) *fd = AboveStdio(*fd);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  // Signals this process ignores (SIGPIPE, say) are set back to their defaults for the shell.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  if (rc != 0) {
    r.spawnErrno = rc;
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    return r;
  }
  r.started = true;

  // Read both pipes until the command exits (or both close). The exit is seen through a
  // pidfd; without one (an old kernel) the child is checked every 50 ms.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  struct pollfd fds[3] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}, {pidfd, POLLIN, 0}};
  Kept* sinks[2] = {&r.out, &r.err};
  int open = 2;
  bool exited = false;
  char buf[65536];
  auto readOnce = [&](int i) {
    ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
    if (got > 0) {
      sinks[i]->append(buf, static_cast<size_t>(got));
      if (i == 1 && !marker.empty() && !r.markerSeen) {
        const size_t at = r.err.text.find(marker);
        if (at != std::string::npos) {
          r.err.text.erase(0, at + marker.size());
          r.err.leftOut = 0;
          r.markerSeen = true;
        }
      }
      return true;
    }
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) return false;
    ::close(fds[i].fd);
    fds[i].fd = -1;
    --open;
    return false;
  };
  while (open > 0 && !exited) {
    int n = ::poll(fds, 3, pidfd >= 0 ? -1 : 50);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd >= 0 && fds[i].revents != 0) readOnce(i);
    }
    if (pidfd < 0 || fds[2].revents != 0) {
      pid_t w;
      while ((w = ::waitpid(pid, &r.status, WNOHANG)) < 0 && errno == EINTR) {
      }
      exited = w == pid;
    }
  }
  if (pidfd >= 0) ::close(pidfd);
  // The command has exited: what it left in the pipes is read, but a descendant that keeps
  // them open (`sleep 20 &`) is not waited for.
  for (int i = 0; i < 2; ++i) {
    if (fds[i].fd < 0) continue;
    ::fcntl(fds[i].fd, F_SETFL, ::fcntl(fds[i].fd, F_GETFL) | O_NONBLOCK);
    while (fds[i].fd >= 0 && readOnce(i)) {
    }
  }
  for (int i = 0; i < 2; ++i)
    if (fds[i].fd >= 0) ::close(fds[i].fd);
  if (!exited) {
    while (::waitpid(pid, &r.status, 0) < 0 && errno == EINTR) {
    }
  }
  return r;
}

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

  RunResult r = Run(args, viaPkexec ? std::string_view(kElevatedMarker) : std::string_view());
  if (!r.started) {
    SetError(error, "The command could not be started: " + std::string(std::strerror(r.spawnErrno)),
             kCannotRunNumber);
    return std::nullopt;
  }
  if (viaPkexec && !r.markerSeen) {
    // pkexec ended without starting the command.
    int number = kCannotRunNumber;
    if (WIFEXITED(r.status)) number = WEXITSTATUS(r.status);
    else if (WIFSIGNALED(r.status)) number = 128 + WTERMSIG(r.status);
    SetElevationError(error, std::move(r.err).withNote(), number);
    return std::nullopt;
  }
  // Once the command ran, only what it wrote itself is its message (the marker is not kept).
  std::string out = std::move(r.out).withNote();
  std::string err = std::move(r.err).withNote();
  DropOneTrailingNewline(&out);
  DropOneTrailingNewline(&err);
  if (WIFEXITED(r.status)) {
    int code = WEXITSTATUS(r.status);
    if (code == 0) return out;
    SetError(error, std::move(err), code);
    return std::nullopt;
  }
  if (WIFSIGNALED(r.status)) {
    int sig = WTERMSIG(r.status);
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
