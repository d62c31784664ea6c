#include "Script.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <sstream>

#include "TestSupport.h"

using platform::ScriptError;
using platform::ShellScript;
using testsupport::ReadFile;
using testsupport::ScopedEnv;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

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
    ShellScript s(c.source);
    ScriptError e;
    ASSERT_TRUE(s.compile(&e)) << c.source << ": " << e.message.value_or("");
    EXPECT_EQ(s.commandLine(), c.command) << c.source;
    EXPECT_EQ(s.withAdministratorPrivileges(), c.admin) << c.source;
    EXPECT_FALSE(e.number) << c.source;
  }
}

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
    ShellScript s(c.source);
    ScriptError e;
    EXPECT_FALSE(s.compile(&e)) << c.source;
    EXPECT_EQ(e.number, ShellScript::kSyntaxErrorNumber) << c.source;
    EXPECT_NE(e.message.value_or("").find(c.mention), std::string::npos)
        << c.source << " -> " << e.message.value_or("(none)");
    // Running an uncompilable script reports the same error and runs nothing.
    ScriptError run;
    EXPECT_FALSE(s.execute(&run)) << c.source;
    EXPECT_EQ(run.message, e.message);
  }
}

std::string Statement(const std::string& command, bool admin = false) {
  return "do shell script \"" + platform::ScriptStringLiteralEscape(command) + "\"" +
         (admin ? " with administrator privileges" : "");
}

TEST(ScriptRun, QuotedTextReachesTheCommandExactly) {
  const std::string texts[] = {
      "/Applications/Quorvane Hub.app", "double\"quote", "single'quote", "it's \"both\"",
      "$HOME and ${PATH}", "semi;colon && rm -rf nothing", "back\\slash\\\\", "new\nline",
      "back`tick` $(id)", "trailing newline\n", "", "*?[glob]", "-n",
  };
  for (bool admin : {false, true}) {
    for (const auto& text : texts) {
      ShellScript s(Statement("printf '%s' " + platform::ShellQuote(text), admin));
      s.setAssumeRootForTesting(true);  // administrator privileges already held: run directly
      ScriptError e;
      auto out = s.execute(&e);
      ASSERT_TRUE(out) << text << ": " << e.message.value_or("");
      // One trailing line break is taken off the output, as with any command.
      std::string expected = text;
      if (!expected.empty() && expected.back() == '\n') expected.pop_back();
      EXPECT_EQ(*out, expected);
    }
  }
}

TEST(ScriptRun, OutputAndFailures) {
  struct Case {
    std::string command;
    std::optional<std::string> out;
    std::optional<int> number;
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
    ShellScript s(Statement(c.command));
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

TEST(ScriptRun, ReadsLargeOutputOnBothStreams) {
  // Far more than a pipe holds, on standard error first, then on standard output.
  ShellScript s(Statement(
      "head -c 3000000 /dev/zero | tr '\\0' e >&2; head -c 2000000 /dev/zero | tr '\\0' o; exit 4"));
  ScriptError e;
  EXPECT_FALSE(s.execute(&e));
  EXPECT_EQ(e.number, 4);
  EXPECT_EQ(e.message, std::string(3000000, 'e'));

  ShellScript big(Statement("head -c 2000000 /dev/zero | tr '\\0' o; head -c 100000 /dev/zero | tr '\\0' e >&2"));
  auto out = big.execute(&e);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, std::string(2000000, 'o'));
}

// The runner returns when the command exits: a background process that keeps its output
// pipes open does not hold it, and what the command wrote before it exited is all there.
TEST(ScriptRun, ReturnsWhenTheCommandExitsThoughABackgroundChildHoldsItsOutput) {
  TempDir dir;
  const std::string pids = (dir / "pids").string();
  struct Case {
    std::string command;
    std::optional<std::string> out;
    std::optional<int> number;
    std::string message;
  } cases[] = {
      {"sleep 30 & echo $! >> '" + pids + "'; echo before; head -c 300000 /dev/zero | tr '\\0' o",
       "before\n" + std::string(300000, 'o'), std::nullopt, ""},
      {"sleep 30 >&2 & echo $! >> '" + pids + "'; echo 'it broke' >&2; exit 3", std::nullopt, 3,
       "it broke"},
  };
  for (const auto& c : cases) {
    ShellScript s(Statement(c.command));
    ScriptError e;
    const auto start = std::chrono::steady_clock::now();
    auto out = s.execute(&e);
    // Far below the background child's 30 s: the run did not wait for it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15)) << c.command;
    EXPECT_EQ(out, c.out) << c.command;
    EXPECT_EQ(e.number, c.number) << c.command;
    EXPECT_EQ(e.message.value_or(""), c.message) << c.command;
  }
  std::istringstream started(ReadFile(dir / "pids").value_or(""));
  for (pid_t pid; started >> pid;) ::kill(pid, SIGKILL);
}

// A stand-in pkexec first on PATH records the arguments it was given.
class PkexecTest : public ::testing::Test {
 protected:
  void installPkexec(const std::string& tail) {
    WriteFile(dir / "bin/pkexec",
              "#!/bin/sh\nprintf '%s\\0' \"$@\" > '" + record().string() + "'\n" + tail, true);
  }
  std::filesystem::path record() const { return dir / "pkexec-args"; }
  std::optional<std::string> run(const std::string& command, ScriptError* e) {
    ShellScript s(Statement(command, true));
    s.setAssumeRootForTesting(false);
    return s.execute(e);
  }
  TempDir dir;
  ScopedEnv path{"PATH", (dir / "bin").string() + ":/usr/bin:/bin"};
};

TEST_F(PkexecTest, RunsTheShellThroughPkexec) {
  installPkexec("exec \"$@\"\n");
  ScriptError e;
  const std::string command = "echo \"as admin\"; echo warn >&2";
  auto out = run(command, &e);
  ASSERT_TRUE(out) << e.message.value_or("");
  EXPECT_EQ(*out, "as admin");
  EXPECT_EQ(ReadFile(record()), std::string("/bin/sh") + '\0' + "-c" + '\0' + command + '\0');
}

TEST_F(PkexecTest, WithoutAdministratorPrivilegesPkexecIsNotUsed) {
  installPkexec("exec \"$@\"\n");
  ShellScript s(Statement("echo plain"));
  s.setAssumeRootForTesting(false);
  ScriptError e;
  EXPECT_EQ(s.execute(&e), "plain");
  EXPECT_FALSE(std::filesystem::exists(record()));
}

TEST_F(PkexecTest, DismissedDialogIsUserCanceledOtherStatusesStay) {
  struct Case {
    const char* tail;
    int number;
    std::string message;
  } cases[] = {
      {"echo 'Error executing command as another user: Request dismissed' >&2\nexit 126\n",
       ShellScript::kUserCanceledNumber, "User canceled."},
      {"echo 'Error executing command as another user: Not authorized' >&2\nexit 127\n", 127,
       "Error executing command as another user: Not authorized"},
      {"exec \"$@\"\n", 5, "command said no"},
  };
  for (const auto& c : cases) {
    installPkexec(c.tail);
    ScriptError e;
    EXPECT_FALSE(run("echo 'command said no' >&2; exit 5", &e)) << c.tail;
    EXPECT_EQ(e.number, c.number) << c.tail;
    EXPECT_EQ(e.message, c.message) << c.tail;
  }
}

TEST_F(PkexecTest, MissingPkexecIsReported) {
  ScopedEnv emptyPath("PATH", (dir / "bin").string());
  ScriptError e;
  EXPECT_FALSE(run("echo hi", &e));
  EXPECT_EQ(e.number, ShellScript::kCannotRunNumber);
  EXPECT_EQ(e.message, "pkexec was not found: administrator privileges are not available");
}

TEST(ShellQuoting, Forms) {
  EXPECT_EQ(platform::ShellQuote(""), "''");
  EXPECT_EQ(platform::ShellQuote("a b"), "'a b'");
  EXPECT_EQ(platform::ShellQuote("it's"), "'it'\\''s'");
  EXPECT_EQ(platform::ScriptStringLiteralEscape("a\"b\\c'$\n"), "a\\\"b\\\\c'$\n");
}

}  // namespace
