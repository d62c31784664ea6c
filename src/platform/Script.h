// Stand-in for the scripting service: compiles exactly one
//   do shell script "<command line>" [with administrator privileges]
// statement and runs the command line with /bin/sh -c, through pkexec when administrator
// privileges are asked for and the process is not already root.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace platform {

// How the request for administrator rights (pkexec) ended, when it did not let the command run.
enum class ElevationFailure {
  kNone,           // no elevation was asked for, or the command ran with administrator rights
  kDismissed,      // the authentication dialog was dismissed (cancelled)
  kNotAuthorized,  // the authority said no
  kUnavailable,    // no authority or no authentication agent could be reached
  kOther,          // pkexec failed for another reason
};

// The most of a command's standard output, and of its standard error, that is kept: the last
// part, where a tool's summary is. Whatever came before is left out, with one note of its
// size at the start: "[N bytes of output left out] ".
inline constexpr size_t kScriptOutputKept = 64 * 1024;

struct ScriptError {
  std::optional<std::string> message;
  std::optional<int> number;
  ElevationFailure elevation = ElevationFailure::kNone;
  // pkexec's own words on its standard error when it did not run the command (never empty
  // then: a short description stands in when pkexec said nothing).
  std::string elevationMessage;
};

class ShellScript {
 public:
  // `processIsRoot`: whether the process already holds administrator privileges (the host
  // answers it).
  ShellScript(std::string source, bool processIsRoot);

  // True when the source is one well-formed statement; otherwise fills the error
  // (message and number) and answers false.
  bool compile(ScriptError* error);
  // Runs the compiled command (compiling first when needed). The command's standard output,
  // its trailing line break removed; none with the error filled on failure:
  //  - exit status N != 0: number N, message = the command's standard error (also when the
  //    command ran through pkexec: its own 126 or 127 stands);
  //  - pkexec did not run the command: `elevation` says why, `elevationMessage` holds pkexec's
  //    words; the dialog dismissed (pkexec's 126) is number -128, every other refusal or
  //    failure keeps pkexec's status (127) with its words as the message;
  //  - pkexec missing: a message saying so, and number -1;
  //  - the command ended by signal S: number 128 + S.
  std::optional<std::string> execute(ScriptError* error);

  // The decoded command line after a successful compile.
  const std::string& commandLine() const { return command_; }
  bool withAdministratorPrivileges() const { return admin_; }

  // The error number of every compile error.
  static constexpr int kSyntaxErrorNumber = -2741;
  // The authentication dialog was dismissed.
  static constexpr int kUserCanceledNumber = -128;
  // pkexec is not installed, or the command could not be started at all.
  static constexpr int kCannotRunNumber = -1;

 private:
  std::string source_;
  std::string command_;
  bool admin_ = false;
  bool compiled_ = false;
  bool processIsRoot_ = false;
};

// Quotes a text as one shell word: '…' with each ' written as '\''.
std::string ShellQuote(const std::string& text);
// Escapes a text for a script string literal: backslash and double quote.
std::string ScriptStringLiteralEscape(const std::string& text);

}  // namespace platform
