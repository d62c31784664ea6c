#include "platform/Process.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "support/Files.h"

namespace {

using platform::ProcessInput;
using platform::ProcessOutput;
using platform::ProcessRequest;
using platform::ProcessResult;
using platform::ProcessStream;
using platform::RunProcess;

ProcessRequest Shell(const std::string& command) {
  ProcessRequest r;
  r.argv = {"/bin/sh", "-c", command};
  r.stdoutTo = ProcessOutput::kCapture;
  r.stderrTo = ProcessOutput::kCapture;
  return r;
}

// Whether the process is gone (or only a zombie waiting for its new parent).
bool Ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string pidText, name, state;
  return !(stat >> pidText >> name >> state) || state == "Z";
}

// The numbers 1 to n, one a line, as seq writes them.
std::string Numbers(int n) {
  std::string s;
  for (int i = 1; i <= n; ++i) s += std::to_string(i) + "\n";
  return s;
}

TEST(RunProcess, ReportsExitStatusOrSignal) {
  struct Case {
    const char* command;
    std::optional<int> code;
    int signal;
    int shell;
  } cases[] = {
      {"exit 0", 0, 0, 0},
      {"exit 3", 3, 0, 3},
      {"exit 255", 255, 0, 255},
      {"kill -KILL $$", std::nullopt, SIGKILL, 128 + SIGKILL},
      {"kill -USR1 $$", std::nullopt, SIGUSR1, 128 + SIGUSR1},
  };
  for (const Case& c : cases) {
    ProcessResult r = RunProcess(Shell(c.command));
    ASSERT_TRUE(r.started()) << c.command;
    EXPECT_EQ(r.exitCode(), c.code) << c.command;
    EXPECT_EQ(r.termSignal(), c.signal) << c.command;
    EXPECT_EQ(r.shellStatus(), c.shell) << c.command;
    EXPECT_FALSE(r.timedOut);
  }
}

TEST(RunProcess, CapturesEachStreamApartOrMerged) {
  ProcessRequest req = Shell("echo out; echo err >&2; echo out2");
  ProcessResult r = RunProcess(req);
  EXPECT_EQ(r.out, "out\nout2\n");
  EXPECT_EQ(r.err, "err\n");

  req.mergeStderrIntoStdout = true;
  r = RunProcess(req);
  EXPECT_EQ(r.out, "out\nerr\nout2\n");
  EXPECT_EQ(r.err, "");

  // Not captured: to /dev/null, nothing read.
  req = Shell("echo out; echo err >&2");
  req.stdoutTo = ProcessOutput::kNull;
  req.stderrTo = ProcessOutput::kNull;
  r = RunProcess(req);
  EXPECT_EQ(r.shellStatus(), 0);
  EXPECT_EQ(r.out + r.err, "");
}

TEST(RunProcess, BoundKeepsTheLastBytesAndCountsTheRest) {
  const std::string all = Numbers(50000);  // about 290 KB, many reads
  for (size_t limit : {size_t{0}, size_t{1}, size_t{1000}, size_t{65536}, all.size(), all.size() + 1}) {
    ProcessRequest req = Shell("seq 1 50000; seq 1 50000 >&2");
    req.captureLimit = limit;
    std::string relayed[2];
    req.onOutput = [&](ProcessStream s, std::string_view bytes) {
      relayed[s == ProcessStream::kOut ? 0 : 1].append(bytes);
    };
    ProcessResult r = RunProcess(req);
    const size_t kept = std::min(limit, all.size());
    EXPECT_EQ(r.out, all.substr(all.size() - kept)) << limit;
    EXPECT_EQ(r.err, all.substr(all.size() - kept)) << limit;
    EXPECT_EQ(r.outDropped, all.size() - kept) << limit;
    EXPECT_EQ(r.errDropped, all.size() - kept) << limit;
    // The relay sees every byte, the bound notwithstanding.
    EXPECT_EQ(relayed[0], all) << limit;
    EXPECT_EQ(relayed[1], all) << limit;
  }
}

TEST(RunProcess, FeedsStandardInput) {
  // More than a pipe holds, so writing and reading take turns.
  std::string input;
  for (int i = 0; i < 100000; ++i) input += static_cast<char>(i * 7 % 256);
  ProcessRequest req;
  req.argv = {"/bin/cat"};
  req.stdinFrom = ProcessInput::kBytes;
  req.input = input;
  req.stdoutTo = ProcessOutput::kCapture;
  ProcessResult r = RunProcess(req);
  EXPECT_EQ(r.shellStatus(), 0);
  EXPECT_EQ(r.out, input);

  // Nothing to give: the child sees the end at once; /dev/null the same.
  req.input.clear();
  EXPECT_EQ(RunProcess(req).out, "");
  req.stdinFrom = ProcessInput::kNull;
  EXPECT_EQ(RunProcess(req).out, "");

  // A child that reads nothing and exits: the rest of the input is dropped, and this process
  // does not get SIGPIPE for it (it would end the test).
  req = Shell("exec 0<&-; echo done");
  req.stdinFrom = ProcessInput::kBytes;
  req.input = std::string(1 << 20, 'x');
  r = RunProcess(req);
  EXPECT_EQ(r.shellStatus(), 0);
  EXPECT_EQ(r.out, "done\n");
}

TEST(RunProcess, GivesTheEnvironmentAndWorkingFolder) {
  testsupport::TempDir dir("process");
  ProcessRequest req;
  req.argv = {"/usr/bin/env"};
  req.environment = std::vector<std::string>{"A=1", "B=two words"};
  req.stdoutTo = ProcessOutput::kCapture;
  EXPECT_EQ(RunProcess(req).out, "A=1\nB=two words\n");

  req = Shell("pwd; echo \"$PROCESS_TEST_MARK\"");
  req.workingFolder = dir.path();
  ProcessResult r;
  {
    testsupport::ScopedEnv mark("PROCESS_TEST_MARK", "inherited");
    r = RunProcess(req);
  }
  EXPECT_EQ(r.out, std::filesystem::canonical(dir.path()).string() + "\ninherited\n");
}

TEST(RunProcess, TimeLimitEndsTheWholeGroup) {
  // The shell waits for a background sleep; both have ended when the run returns. The limit leaves the shell
  // time to start the sleep and tell its id even on a loaded machine.
  ProcessRequest req = Shell("sleep 1000 & echo $!; wait");
  req.newProcessGroup = true;
  req.timeLimit = std::chrono::seconds(2);
  ProcessResult r = RunProcess(req);
  EXPECT_TRUE(r.timedOut);
  EXPECT_EQ(r.termSignal(), SIGTERM);
  ASSERT_FALSE(r.out.empty());
  EXPECT_TRUE(Ended(static_cast<pid_t>(std::stol(r.out))));

  // One that ignores SIGTERM gets SIGKILL after the grace.
  req = Shell("trap '' TERM; sleep 1000 & echo $!; wait; wait");
  req.newProcessGroup = true;
  req.timeLimit = std::chrono::seconds(2);
  req.termGrace = std::chrono::milliseconds(300);
  r = RunProcess(req);
  EXPECT_TRUE(r.timedOut);
  EXPECT_EQ(r.termSignal(), SIGKILL);
  ASSERT_FALSE(r.out.empty());
  EXPECT_TRUE(Ended(static_cast<pid_t>(std::stol(r.out))));

  // Well within its limit: not touched.
  req = Shell("echo quick");
  req.timeLimit = std::chrono::minutes(10);
  r = RunProcess(req);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.shellStatus(), 0);
}

TEST(RunProcess, StopRequestEndsTheChild) {
  volatile sig_atomic_t stop = 1;
  ProcessRequest req = Shell("sleep 1000");
  req.stopRequested = &stop;
  ProcessResult r = RunProcess(req);
  EXPECT_TRUE(r.stopped);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.termSignal(), SIGTERM);
}

TEST(RunProcess, BackgroundWriterIsWaitedForOnlyWhenAsked) {
  // By default the pipes are read until every writer is gone.
  ProcessRequest req = Shell("(sleep 0.3; echo late) & echo early");
  EXPECT_EQ(RunProcess(req).out, "early\nlate\n");

  // Reading stops at the child's exit: the background writer still runs afterwards.
  req = Shell("sleep 1000 & echo $!; echo err >&2");
  req.stopReadingAtExit = true;
  ProcessResult r = RunProcess(req);
  EXPECT_EQ(r.shellStatus(), 0);
  EXPECT_EQ(r.err, "err\n");
  ASSERT_FALSE(r.out.empty());
  const pid_t background = static_cast<pid_t>(std::stol(r.out));
  EXPECT_EQ(::kill(background, 0), 0) << "the background process was waited for";
  ::kill(background, SIGKILL);
}

TEST(RunProcess, ChildGetsDefaultSignalsAndAnEmptyMask) {
  // This thread blocks SIGTERM and the process ignores SIGINT; the child must not inherit either.
  sigset_t term, old;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &term, &old), 0);
  struct sigaction ignore {}, oldInt {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGINT, &ignore, &oldInt), 0);

  ProcessResult byTerm = RunProcess(Shell("kill -TERM $$; exit 0"));
  ProcessResult byInt = RunProcess(Shell("kill -INT $$; exit 0"));

  sigaction(SIGINT, &oldInt, nullptr);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  EXPECT_EQ(byTerm.termSignal(), SIGTERM);
  EXPECT_EQ(byInt.termSignal(), SIGINT);
}

TEST(RunProcess, ReportsWhyAProgramCouldNotStart) {
  testsupport::TempDir dir("process");
  testsupport::WriteFile(dir / "plain", "#!/bin/sh\necho never\n", false);
  struct Case {
    std::vector<std::string> argv;
    std::optional<std::filesystem::path> folder;
    int error;
  } cases[] = {
      {{(dir / "missing").string()}, std::nullopt, ENOENT},
      {{(dir / "plain").string()}, std::nullopt, EACCES},
      {{"/bin/true"}, dir / "no-such-folder", ENOENT},
      {{}, std::nullopt, EINVAL},
  };
  for (const Case& c : cases) {
    ProcessRequest req;
    req.argv = c.argv;
    req.workingFolder = c.folder;
    req.stdoutTo = ProcessOutput::kCapture;
    ProcessResult r = RunProcess(req);
    EXPECT_FALSE(r.started());
    EXPECT_EQ(r.spawnError, c.error);
    EXPECT_EQ(r.shellStatus(), -1);
    EXPECT_EQ(r.exitCode(), std::nullopt);
  }
}

TEST(LaunchDetached, ReportsAProgramThatCannotStart) {
  testsupport::TempDir dir("process");
  ProcessRequest req;
  req.argv = {(dir / "missing").string()};
  platform::DetachedLaunch launch = platform::LaunchDetached(req);
  EXPECT_EQ(launch.failure, platform::DetachedLaunch::Failure::kNotStarted);
  EXPECT_EQ(launch.error, ENOENT);

  // Started: it runs in its working folder with the given environment, on its own.
  req.argv = {"/bin/sh", "-c", "pwd > out.tmp; echo \"$MARK\" >> out.tmp; mv out.tmp out"};
  req.environment = std::vector<std::string>{"MARK=given", "PATH=/usr/bin:/bin"};
  req.workingFolder = dir.path();
  ASSERT_TRUE(platform::LaunchDetached(req).ok());
  std::optional<std::string> out;
  for (int i = 0; i < 3000 && !(out = testsupport::ReadFileIfAny(dir / "out")); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(out, std::filesystem::canonical(dir.path()).string() + "\ngiven\n");
}

}  // namespace
