/*
 * Exercises a small script runner from two ends: what its parser accepts or refuses, and what
 * comes back when the shell command inside a script is run. Most run tests build a script with
 * Statement(), hand it to a ShellScript and compare the returned output, or the number, message
 * and elevation in ScriptError, with a table of cases. The commands are real shell commands, so
 * exit statuses, signals, pipes and background processes are genuine. For administrator privileges
 * a fake pkexec is put first on PATH, and its last lines decide whether the command gets to run.
 * PATH therefore has to be set before execute() is called.
 */
#include "platform/Script.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <sys/wait.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <csignal>
#include <sstream>
#include <vector>

#include "TestSupport.h"

using platform::ScriptError;
using platform::ShellScript;
using testsupport::ReadFileIfAny;
using testsupport::ScopedEnv;
using testsupport::SplitNul;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

// The accepted grammar is one statement: the keywords in any mix of case, with spaces, tabs or
// line breaks between them, and a string that may touch the words beside it. Inside the string \",
// \\, \n, \r and \t are decoded, while raw line breaks and UTF-8 text pass unchanged. An empty
// string is a valid command.
TEST(ScriptCompile, AcceptsTheOneStatementAndDecodesTheLiteral) {
  struct Case {
    std::string source;
    std::string command;
    bool admin;
  } cases[] = {
      {R"(do shell script "echo hi")", "echo hi", false},
      {" \n\tdo  shell\tscript   \"ls\"  \n", "ls", false},
      {R"(do shell script "installer -pkg x" with administrator privileges)", "installer -pkg x", true},
      {"do shell script \"a\"\n  with\tadministrator\n privileges\n", "a", true},
      {R"(DO Shell SCRIPT "x" WITH Administrator PRIVILEGES)", "x", true},
      {R"(do shell script"x"with administrator privileges)", "x", true},
      {R"(do shell script "q\"uote\\back\nnl\rcr\ttab")", "q\"uote\\back\nnl\rcr\ttab", false},
      {"do shell script \"raw\nline ü ✓\"", "raw\nline ü ✓", false},
      {R"(do shell script "")", "", false},
  };
  for (const auto& c : cases) {
    // The second argument tells whether administrator privileges are already held. It has no
    // bearing on parsing, so false serves for the rows that ask for them as well.
    ShellScript s(c.source, false);
    ScriptError e;
    // The command line and the privileges flag are read after compile() has filled them in. The
    // assertion ends the whole test at the first source that fails, since those two values would
    // mean nothing then.
    ASSERT_TRUE(s.compile(&e)) << c.source << ": " << e.message.value_or("");
    EXPECT_EQ(s.commandLine(), c.command) << c.source;
    EXPECT_EQ(s.withAdministratorPrivileges(), c.admin) << c.source;
    EXPECT_FALSE(e.number) << c.source;
  }
}

// Anything beyond the single statement is refused, not skipped: a second statement, a separator, a
// stray word, an unknown escape or half of the privileges clause. The refusals share one error
// number, so the message has to tell them apart, mostly by quoting the word that was not expected
// between curly quotes.
TEST(ScriptCompile, RefusesEverythingElseWithAMessage) {
  struct Case {
    std::string source;
    std::string mention;  // part of the message
  } cases[] = {
      {"", "end of the script"},
      {"   ", "end of the script"},
      {R"(do shell script "x" trailing)", "\u201ctrailing\u201d"},
      {R"(do shell script "x"; do shell script "y")", "\u201c;\u201d"},
      {"do shell script \"x\"\ndo shell script \"y\"", "\u201cdo\u201d"},
      {R"(do shell script "unterminated)", "closing quote"},
      {R"(do shell script "ends in backslash\)", "closing quote"},
      {R"(do shell script "bad \q escape")", "\\q"},
      {R"(do shell script "bad \$ escape")", "\\$"},
      {R"(do shell script x)", "string"},
      {R"(do shell scripts "x")", "do shell script"},
      {R"(doshell script "x")", "do shell script"},
      {R"(display dialog "x")", "\u201cdisplay\u201d"},
      {R"(tell application "Finder" to do shell script "x")", "\u201ctell\u201d"},
      {R"(do shell script "x" with administrator)", "administrator privileges"},
      {R"(do shell script "x" with privileges)", "\u201cprivileges\u201d"},
      {R"(do shell script "x" without administrator privileges)", "\u201cwithout\u201d"},
      {R"(do shell script "x" with administrator privileges and more)", "\u201cand\u201d"},
      {R"(do shell script "x" "y")", "a string"},
  };
  for (const auto& c : cases) {
    ShellScript s(c.source, false);
    ScriptError e;
    EXPECT_FALSE(s.compile(&e)) << c.source;
    EXPECT_EQ(e.number, ShellScript::kSyntaxErrorNumber) << c.source;
    // find() looks for the fragment anywhere in the message, so the wording around it may change
    // freely. With no message at all the search runs in an empty string and fails, because no
    // fragment in the table is empty.
    EXPECT_NE(e.message.value_or("").find(c.mention), std::string::npos)
        << c.source << " -> " << e.message.value_or("(none)");
    // Running an uncompilable script reports the same error and runs nothing.
    ScriptError run;
    EXPECT_FALSE(s.execute(&run)) << c.source;
    EXPECT_EQ(run.message, e.message);
  }
}

// Wraps a shell command in the script syntax, escaping it so that compile() decodes it back to the
// same bytes. For example echo "a" becomes do shell script "echo \"a\"". This covers the script's
// quoting alone: text that must also survive the shell goes through ShellQuote first.
std::string Statement(const std::string& command, bool admin = false) {
  return "do shell script \"" + platform::ScriptStringLiteralEscape(command) + "\"" +
         (admin ? " with administrator privileges" : "");
}

// Sends awkward text through both layers of quoting and back. For it's, ShellQuote gives 'it'\''s'
// and Statement doubles the backslash; compile() undoes the second step and the shell undoes the
// first. printf '%s' then writes the text with nothing added, so a difference in the output comes
// from the quoting or from the trimming of the end.
TEST(ScriptRun, QuotedTextReachesTheCommandExactly) {
  const std::string texts[] = {
      "/Applications/Quorvane Hub.app", "double\"quote", "single'quote", "it's \"both\"",
      "$HOME and ${PATH}", "semi;colon && rm -rf nothing", "back\\slash\\\\", "new\nline",
      "back`tick` $(id)", "trailing newline\n", "", "*?[glob]", "-n",
  };
  // With privileges already held, asking for them in the script must make no difference to the
  // result, so the same texts run both ways.
  for (bool admin : {false, true}) {
    for (const auto& text : texts) {
      // administrator privileges already held: run directly
      ShellScript s(Statement("printf '%s' " + platform::ShellQuote(text), admin), true);
      ScriptError e;
      auto out = s.execute(&e);
      ASSERT_TRUE(out) << text << ": " << e.message.value_or("");
      // One trailing line break is taken off the output, as with any command.
      std::string expected = text;
      // The emptiness check comes first because back() on an empty string is undefined. Exactly
      // one line break goes: "trailing newline\n" is expected as "trailing newline", while
      // "new\nline" keeps its inner one.
      if (!expected.empty() && expected.back() == '\n') expected.pop_back();
      EXPECT_EQ(*out, expected);
    }
  }
}

// Success gives output and no number; failure gives a number and no output, even if the command
// had already printed something, as in the row that prints "partial" and exits with 3. A command
// ended by a signal reports 128 plus the signal, so SIGTERM (15) gives 143 and SIGKILL (9) gives
// 137.
TEST(ScriptRun, OutputAndFailures) {
  struct Case {
    std::string command;
    // No value here means that execute() has to fail, which differs from an empty string, the
    // result of a command that succeeds silently.
    std::optional<std::string> out;
    std::optional<int> number;
    // Looked at just for rows with a number, and searched for as a part of the message. An empty
    // string is found in any text, so such a row checks nothing about the wording.
    std::string message;
  } cases[] = {
      {"printf 'a\\n\\n'", "a\n", std::nullopt, ""},
      {"echo out; echo err >&2", "out", std::nullopt, ""},
      {"echo partial; echo 'it broke' >&2; exit 3", std::nullopt, 3, "it broke"},
      {"exit 126", std::nullopt, 126, ""},  // not through pkexec: an ordinary status
      {"echo dying >&2; kill -TERM $$", std::nullopt, 128 + SIGTERM, "dying"},
      {"kill -KILL $$", std::nullopt, 128 + SIGKILL, "The command was ended by signal 9."},
      {"/nonexistent/command", std::nullopt, 127, "/nonexistent/command"},
  };
  for (const auto& c : cases) {
    ShellScript s(Statement(c.command), false);
    ScriptError e;
    auto out = s.execute(&e);
    EXPECT_EQ(out, c.out) << c.command;
    EXPECT_EQ(e.number, c.number) << c.command;
    if (c.number) {
      EXPECT_NE(e.message.value_or("(none)").find(c.message), std::string::npos)
          << c.command << ": " << e.message.value_or("(none)");
    }
  }
}

// Far more than a pipe holds, on both streams: the last 64 KiB of each is kept, after one
// note of how much came before.
TEST(ScriptRun, KeepsTheLastPartOfLargeOutputOnBothStreams) {
  const std::size_t kept = platform::kScriptOutputKept;
  // The error stream is filled before anything goes to standard output, and both exceed what a
  // pipe holds. A runner that read one stream to its end before the other would leave the command
  // blocked for good, so this also checks that both are drained together.
  ShellScript s(Statement(
      "head -c 3000000 /dev/zero | tr '\\0' e >&2; echo ' the end' >&2; "
      "head -c 2000000 /dev/zero | tr '\\0' o; exit 4"), false);
  ScriptError e;
  EXPECT_FALSE(s.execute(&e));
  EXPECT_EQ(e.number, 4);
  // 3,000,000 letters plus " the end" and its line break make 3,000,009 bytes. With 65,536 kept,
  // the note says 2,934,473. The kept part ends with those 9 bytes, which leaves room for 65,527
  // letters, and the final line break is then trimmed.
  const std::string errNote = "[" + std::to_string(3000009 - kept) + " bytes of output left out] ";
  EXPECT_EQ(e.message, errNote + std::string(kept - 9, 'e') + " the end");

  // The format prints the two bytes of é in octal, and %.0s uses up one argument while printing
  // nothing. printf repeats its format until the arguments run out, so 40,000 numbers from seq
  // give 80,000 bytes. The large error output beside it must not disturb a successful result.
  ShellScript big(Statement("printf '\\303\\251%.0s' $(seq 40000); head -c 100000 /dev/zero | tr '\\0' e >&2"), false);
  auto out = big.execute(&e);
  ASSERT_TRUE(out);
  // 80,000 bytes of two-byte characters: the kept part starts at a whole one.
  EXPECT_EQ(*out, "[" + std::to_string(80000 - kept) + " bytes of output left out] " +
                      [&] { std::string t; for (std::size_t k = 0; k < kept / 2; ++k) t += "\xC3\xA9"; return t; }());

  ShellScript small(Statement("printf 'all of it\\n'"), false);
  EXPECT_EQ(small.execute(&e), "all of it");  // no note when nothing was left out
}

// What the runner holds stays bounded however much a command prints: 100 MB on standard
// output, run in a child process whose peak resident size is compared with its size before.
TEST(ScriptRun, MemoryStaysBoundedWhateverTheCommandPrints) {
  // Picks one line such as "VmRSS:  5120 kB" from the process's own status. stol skips the blanks
  // before the number and stops at the unit, giving KiB. It returns -1 when the field is not
  // there.
  const auto residentKiB = [](const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
      if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field)));
    return -1L;
  };
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  // The peak covers a process's whole life, so measuring in the test process itself would mix in
  // whatever earlier tests had used. The child measures only its own run and sends the figures
  // back through the pipe.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipeFds[0]);
    const long before = residentKiB("VmRSS:");
    ShellScript s(Statement("head -c 100000000 /dev/zero | tr '\\0' x"), false);
    ScriptError e;
    const auto out = s.execute(&e);
    const long peak = residentKiB("VmHWM:");
    // Three numbers separated by spaces: output size, size before, peak. A failed run reports size
    // 0, which the parent's size check then catches, since assertions made in the child would not
    // reach the parent's test result.
    const std::string report = std::to_string(out ? out->size() : 0) + " " +
                               std::to_string(before) + " " + std::to_string(peak);
    const ssize_t n = ::write(pipeFds[1], report.data(), report.size());
    ::_exit(n > 0 ? 0 : 1);
  }
  ::close(pipeFds[1]);
  std::string report;
  char buf[256];
  // The loop ends when read() returns 0, which happens once no process holds the write end any
  // more. That is why the parent closes its own copy first; with it still open, this would wait
  // for ever.
  for (ssize_t n; (n = ::read(pipeFds[0], buf, sizeof buf)) > 0;) report.append(buf, static_cast<std::size_t>(n));
  ::close(pipeFds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << report;
  std::istringstream in(report);
  std::size_t size = 0;
  long before = 0, peak = 0;
  in >> size >> before >> peak;
  // The note counts in the size: 1 byte for the bracket, 8 digits for 99,934,464, 27 for the words
  // and 65,536 kept bytes make 65,572.
  EXPECT_EQ(size, std::string("[") .size() + std::to_string(100000000 - platform::kScriptOutputKept).size() +
                      std::string(" bytes of output left out] ").size() + platform::kScriptOutputKept);
  EXPECT_LT(peak - before, 16 * 1024) << report;  // KiB: a few buffers of 64 KiB, not 100 MB
}

// The runner returns when the command exits: a background process that keeps its output
// pipes open does not hold it, and what the command wrote before it exited is all there.
TEST(ScriptRun, ReturnsWhenTheCommandExitsThoughABackgroundChildHoldsItsOutput) {
  TempDir dir;
  // Each command appends the process id of its background sleep here, so that the test can end
  // them afterwards whatever the runner returned.
  const std::string pids = (dir / "pids").string();
  struct Case {
    // In the first row sleep inherits both output pipes; in the second its standard output is
    // redirected, so it holds the error pipe alone. The 60,007 bytes of the first row fit in a
    // pipe of 64 KiB, so the command may exit with much of them still unread, and the runner has
    // to collect them after the exit.
    std::string command;
    std::optional<std::string> out;
    std::optional<int> number;
    std::string message;
  } cases[] = {
      {"sleep 30 & echo $! >> '" + pids + "'; echo before; head -c 60000 /dev/zero | tr '\\0' o",
       "before\n" + std::string(60000, 'o'), std::nullopt, ""},
      {"sleep 30 >&2 & echo $! >> '" + pids + "'; echo 'it broke' >&2; exit 3", std::nullopt, 3,
       "it broke"},
  };
  for (const auto& c : cases) {
    ShellScript s(Statement(c.command), false);
    ScriptError e;
    const auto start = std::chrono::steady_clock::now();
    auto out = s.execute(&e);
    // Far below the background child's 30 s: the run did not wait for it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15)) << c.command;
    EXPECT_EQ(out, c.out) << c.command;
    EXPECT_EQ(e.number, c.number) << c.command;
    EXPECT_EQ(e.message.value_or(""), c.message) << c.command;
  }
  // Ends the sleeps, which would otherwise live on for up to 30 seconds after the test. If the
  // file is missing the loop body does not run, so kill() is not reached with an unset process id.
  std::istringstream started(ReadFileIfAny(dir / "pids").value_or(""));
  for (pid_t pid; started >> pid;) ::kill(pid, SIGKILL);
}

// A stand-in pkexec first on PATH records the arguments it was given.
class PkexecTest : public ::testing::Test {
 protected:
  // The arguments are recorded before the tail runs, because the tail may exit or replace the
  // shell with another program. Each argument is ended by a NUL, so spaces, quotes and line breaks
  // inside one cannot be mistaken for a boundary.
  void installPkexec(const std::string& tail) {
    WriteFile(dir / "bin/pkexec",
              "#!/bin/sh\nprintf '%s\\0' \"$@\" > '" + record().string() + "'\n" + tail, true);
  }
  std::filesystem::path record() const { return dir / "pkexec-args"; }
  // Asks for administrator privileges that are not yet held, the combination that sends a command
  // through pkexec.
  std::optional<std::string> run(const std::string& command, ScriptError* e) {
    ShellScript s(Statement(command, true), false);
    return s.execute(e);
  }
  // Must stay above path, whose initial value uses it: members are initialised in the order of
  // their declaration.
  TempDir dir;
  // The system folders stay behind the fake's folder, since the fake and the commands under test
  // need tools such as head and tr.
  ScopedEnv path{"PATH", (dir / "bin").string() + ":/usr/bin:/bin"};
};

// The tail runs the recorded arguments as they are, so the fake behaves like a pkexec that has
// granted the request, though without changing the user.
TEST_F(PkexecTest, RunsTheShellThroughPkexec) {
  installPkexec("exec \"$@\"\n");
  ScriptError e;
  // The inner quotes show that the command reaches its shell unaltered. The warning on standard
  // error must neither fail the run nor appear in the output.
  const std::string command = "echo \"as admin\"; echo warn >&2";
  auto out = run(command, &e);
  ASSERT_TRUE(out) << e.message.value_or("");
  EXPECT_EQ(*out, "as admin");
  // pkexec runs a shell that marks the start, then the command line in a shell of its own.
  const auto args = SplitNul(ReadFileIfAny(record()).value_or(""));
  // The third argument is the text of the wrapping shell script and is left unchecked, so its
  // wording is free to change. What follows it are that script's parameters: sh becomes $0 and the
  // command line becomes $1. Passing the command as a parameter spares it another round of
  // quoting.
  ASSERT_EQ(args.size(), 5u);
  EXPECT_EQ(args[0], "/bin/sh");
  EXPECT_EQ(args[1], "-c");
  EXPECT_EQ(args[3], "sh");
  EXPECT_EQ(args[4], command);
}

// The record is written as soon as the fake starts, so its absence proves that the fake was not
// run at all, not merely that its result was ignored.
TEST_F(PkexecTest, WithoutAdministratorPrivilegesPkexecIsNotUsed) {
  installPkexec("exec \"$@\"\n");
  ShellScript s(Statement("echo plain"), false);
  ScriptError e;
  EXPECT_EQ(s.execute(&e), "plain");
  EXPECT_FALSE(std::filesystem::exists(record()));
}

// Each way pkexec can end, worded as Debian 12's pkexec words it, and the command's own
// statuses once pkexec has let it run (126 and 127 included, whatever it prints).
TEST_F(PkexecTest, EachOutcomeHasItsOwnResult) {
  using platform::ElevationFailure;
  // The line breaks in pkexec's words are expected as a single space in the result: here the empty
  // line between the two sentences turns into one blank.
  const std::string notAuthorized =
      "Error executing command as another user: Not authorized\n\nThis incident has been reported.";
  const std::string noBus =
      "Error getting authority: Error initializing authority: Could not connect: No such file or "
      "directory";
  const std::string noPolkitd =
      "Error checking for authorization org.freedesktop.policykit.exec: "
      "GDBus.Error:org.freedesktop.DBus.Error.ServiceUnknown: The name org.freedesktop.PolicyKit1 "
      "was not provided by any .service files";
  const std::string noAgent = "Error executing command as another user: No authentication agent found.";
  // This text contains a single quote, so its row uses ShellQuote, where the other texts are
  // simply put between single quotes.
  const std::string noTty =
      "Error creating textual authentication agent: Error opening current controlling terminal for "
      "the process (`/dev/tty'): No such device or address";
  struct Case {
    std::string pkexec;   // the fake's tail; "exec" lets the command run
    std::string command;  // what the command itself does
    // What pkexec itself returns is not always passed on. A status of 126 before the command
    // starts becomes kUserCanceledNumber, and a status of 0 becomes kCannotRunNumber, because
    // success without running the command is still a failure. Being ended by SIGTERM gives 128 +
    // 15 = 143.
    int number;
    std::string message;
    // Tells why the command did not begin, with kNone meaning that it did. The status alone cannot
    // decide this: a fake that exits with 126 gives kDismissed, but a command that was started and
    // exits with 126 keeps its number and gives kNone, even when it prints pkexec's own words.
    ElevationFailure elevation;
    std::string elevationMessage;
  } cases[] = {
      {"echo 'Error executing command as another user: Request dismissed' >&2; exit 126", "exit 0",
       ShellScript::kUserCanceledNumber, "User canceled.", ElevationFailure::kDismissed,
       "Error executing command as another user: Request dismissed"},
      {"exit 126", "exit 0", ShellScript::kUserCanceledNumber, "User canceled.",
       ElevationFailure::kDismissed, "Request dismissed"},
      {"printf '%s\\n' '" + notAuthorized + "' >&2; exit 127", "exit 0", 127,
       "Error executing command as another user: Not authorized This incident has been reported.",
       ElevationFailure::kNotAuthorized,
       "Error executing command as another user: Not authorized This incident has been reported."},
      {"echo '" + noBus + "' >&2; exit 127", "exit 0", 127, noBus, ElevationFailure::kUnavailable, noBus},
      {"echo '" + noPolkitd + "' >&2; exit 127", "exit 0", 127, noPolkitd,
       ElevationFailure::kUnavailable, noPolkitd},
      {"echo '" + noAgent + "' >&2; exit 127", "exit 0", 127, noAgent, ElevationFailure::kUnavailable,
       noAgent},
      {"printf '%s\\n' " + platform::ShellQuote(noTty) + " >&2; exit 127", "exit 0", 127, noTty, ElevationFailure::kUnavailable,
       noTty},
      {"exit 127", "exit 0", 127, "pkexec ended with status 127 without running the command",
       ElevationFailure::kOther, "pkexec ended with status 127 without running the command"},
      {"exit 0", "exit 0", ShellScript::kCannotRunNumber,
       "pkexec ended with status 0 without running the command", ElevationFailure::kOther,
       "pkexec ended with status 0 without running the command"},
      {"kill -TERM $$", "exit 0", 128 + SIGTERM,
       "pkexec ended with status 143 without running the command", ElevationFailure::kOther,
       "pkexec ended with status 143 without running the command"},
      // Granted: the command's own status and words stand.
      {"exec \"$@\"", "echo 'command said no' >&2; exit 5", 5, "command said no",
       ElevationFailure::kNone, ""},
      {"exec \"$@\"", "exit 126", 126, "", ElevationFailure::kNone, ""},
      {"exec \"$@\"",
       "echo 'Error executing command as another user: Request dismissed' >&2; exit 126", 126,
       "Error executing command as another user: Request dismissed", ElevationFailure::kNone, ""},
      {"exec \"$@\"", "echo '" + noAgent + "' >&2; exit 127", 127, noAgent, ElevationFailure::kNone,
       ""},
      {"exec \"$@\"", "/nonexistent/installer", 127, "/nonexistent/installer: not found",
       ElevationFailure::kNone, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pkexec + " / " + c.command);
    installPkexec(c.pkexec + "\n");
    ScriptError e;
    EXPECT_FALSE(run(c.command, &e));
    EXPECT_EQ(e.number, c.number);
    // A part is enough here because the shell puts its own prefix before text such as "not found",
    // and the rows with an empty message leave the wording open.
    EXPECT_NE(e.message.value_or("(none)").find(c.message), std::string::npos)
        << e.message.value_or("(none)");
    // When the command did not begin, the message is made from pkexec's words or status, with no
    // shell adding to it, so it can be compared in full.
    if (c.elevation != ElevationFailure::kNone) {
      EXPECT_EQ(e.message, c.message);
    }
    EXPECT_EQ(e.elevation, c.elevation);
    EXPECT_EQ(e.elevationMessage, c.elevationMessage);
  }
}

// Through pkexec too, the command's own standard error is bounded, and a long one does not
// hide that the command ran.
TEST_F(PkexecTest, LongOutputOfTheCommandItRan) {
  installPkexec("exec \"$@\"\n");
  ScriptError e;
  EXPECT_FALSE(run("head -c 200000 /dev/zero | tr '\\0' e >&2; exit 5", &e));
  EXPECT_EQ(e.number, 5);
  EXPECT_EQ(e.elevation, platform::ElevationFailure::kNone);
  // The command writes no line break at the end, so nothing is trimmed: 200,000 - 65,536 = 134,464
  // bytes are reported as left out, followed by 65,536 letters.
  EXPECT_EQ(e.message, "[" + std::to_string(200000 - platform::kScriptOutputKept) +
                           " bytes of output left out] " +
                           std::string(platform::kScriptOutputKept, 'e'));
}

// What pkexec writes before it starts the command may be longer than what is kept: the
// command still counts as run, and only its own words are its message.
TEST_F(PkexecTest, LongOutputOfPkexecBeforeTheCommand) {
  installPkexec("head -c 200000 /dev/zero | tr '\\0' p >&2\nexec \"$@\"\n");
  ScriptError e;
  EXPECT_FALSE(run("echo 'command said no' >&2; exit 5", &e));
  EXPECT_EQ(e.number, 5);
  EXPECT_EQ(e.elevation, platform::ElevationFailure::kNone);
  // The comparison is exact, so neither the letters printed before the start nor a note about left
  // out bytes may appear: output from before the command is not counted as the command's.
  EXPECT_EQ(e.message, "command said no");
}

TEST_F(PkexecTest, MissingPkexecIsReported) {
  // Replaces the fixture's PATH for this test and leaves out the system folders, so a pkexec
  // installed on the machine is not found either. No fake is installed here.
  ScopedEnv emptyPath("PATH", (dir / "bin").string());
  ScriptError e;
  EXPECT_FALSE(run("echo hi", &e));
  EXPECT_EQ(e.number, ShellScript::kCannotRunNumber);
  EXPECT_EQ(e.message, "pkexec was not found: administrator privileges are not available");
}

// An empty text becomes '' so that it still counts as an argument. A single quote cannot be
// escaped inside single quotes, so the quoting is closed, an escaped quote is added and it is
// opened again. The script escape touches the double quote and the backslash; the single quote,
// the dollar sign and the line break stay as they are.
TEST(ShellQuoting, Forms) {
  EXPECT_EQ(platform::ShellQuote(""), "''");
  EXPECT_EQ(platform::ShellQuote("a b"), "'a b'");
  EXPECT_EQ(platform::ShellQuote("it's"), "'it'\\''s'");
  EXPECT_EQ(platform::ScriptStringLiteralEscape("a\"b\\c'$\n"), "a\\\"b\\\\c'$\n");
}

}  // namespace
