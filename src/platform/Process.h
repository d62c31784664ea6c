// The one process runner: every program the system starts goes through RunProcess (started,
// fed, read and waited for) or LaunchDetached (started and left to run on its own).
//
// In the child the signal dispositions are set back to their defaults and the signal mask is
// emptied, whatever this process ignores or blocks; descriptors opened close-on-exec here stay
// closed there. The program is started as it stands (argv[0] is the path execve takes): a
// caller that wants a PATH search does it first (FindOnPath).
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Where the child's standard input comes from.
enum class ProcessInput {
  kNull,     // /dev/null
  kInherit,  // this process's standard input
  kBytes,    // a pipe that carries ProcessRequest::input, then closes
};

// Where one of the child's output streams goes.
enum class ProcessOutput {
  kInherit,  // this process's stream
  kNull,     // /dev/null
  kCapture,  // a pipe read into ProcessResult (the last captureLimit bytes)
};

enum class ProcessStream { kOut, kErr };

struct ProcessRequest {
  std::vector<std::string> argv;  // argv[0]: the program's path
  // The child's environment as NAME=VALUE entries; none: this process's own.
  std::optional<std::vector<std::string>> environment;
  std::optional<std::filesystem::path> workingFolder;  // none: this process's

  ProcessInput stdinFrom = ProcessInput::kNull;
  std::string input;  // with kBytes

  ProcessOutput stdoutTo = ProcessOutput::kInherit;
  ProcessOutput stderrTo = ProcessOutput::kInherit;
  // Standard error goes wherever standard output goes (one pipe when captured: the bytes
  // interleave as written and all count as standard output).
  bool mergeStderrIntoStdout = false;
  // Per captured stream, the last this many bytes are kept; the rest is counted as dropped.
  size_t captureLimit = std::numeric_limits<size_t>::max();
  // Called with every captured chunk as it is read (before the bound applies): to relay it.
  std::function<void(ProcessStream, std::string_view)> onOutput;

  // The child leads a process group of its own; the time limit and the stop request then end
  // the whole group: it gets a last SIGKILL, and RunProcess returns once no live member is
  // left (or `termGrace` later).
  bool newProcessGroup = false;
  // After this long the child (its group) gets SIGTERM, and SIGKILL after `termGrace`.
  std::optional<std::chrono::milliseconds> timeLimit;
  std::chrono::milliseconds termGrace{5000};
  // Ends the child as the time limit does once *stopRequested is non-zero (set by a signal
  // handler, say); checked at least every 50 ms.
  const volatile sig_atomic_t* stopRequested = nullptr;

  // false: the pipes are read until every writer has closed them (a background grandchild
  // that keeps one open is waited for). true: reading stops when the child exits; what it
  // left in the pipes is read then, but a descendant that keeps them open is not waited for.
  bool stopReadingAtExit = false;
};

struct ProcessResult {
  // The errno that kept the program from starting (no pipe, no process, no such program, not
  // executable, no such working folder); 0 when it ran.
  int spawnError = 0;
  int waitStatus = 0;     // as waitpid gives it, when it ran
  bool timedOut = false;  // ended because of the time limit
  bool stopped = false;   // ended because of the stop request
  std::string out, err;   // the captured bytes (the last captureLimit of each)
  uint64_t outDropped = 0, errDropped = 0;  // bytes left out before those

  bool started() const { return spawnError == 0; }
  // The exit status when the program exited; none when it did not start or a signal ended it.
  std::optional<int> exitCode() const;
  // The signal that ended it; 0 when none did.
  int termSignal() const;
  // The exit status, or 128 + the signal that ended it; -1 when it did not start.
  int shellStatus() const;
};

// Starts the program, feeds its input, reads what is captured and waits for it to end (or
// for the time limit, or the stop request). The waiting is done through a pidfd where the
// kernel has them, with the pipes in the same poll; without one the child is checked every
// 20 ms. SIGPIPE from a child that closes its input early is not raised here.
ProcessResult RunProcess(const ProcessRequest& request);

struct DetachedLaunch {
  enum class Failure {
    kNone,
    kNoDevNull,  // /dev/null could not be opened
    kNoPipe,     // no pipe for the start report
    kNoProcess,  // no process could be made
    kNotStarted, // the program itself could not be started
  };
  Failure failure = Failure::kNone;
  int error = 0;  // the errno of the failure
  bool ok() const { return failure == Failure::kNone; }
};

// Starts the program in a session of its own as a grandchild that belongs to init, its
// standard streams on /dev/null (the request's argv, environment and working folder are used;
// its streams, group and time options are not), and returns once it is known whether the
// program could be started. Nothing waits for it afterwards: it outlives this process.
DetachedLaunch LaunchDetached(const ProcessRequest& request);

}  // namespace platform
