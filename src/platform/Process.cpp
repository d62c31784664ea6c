#include "platform/Process.h"
#include "platform/Descriptors.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

extern char** environ;

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

void CloseFd(int* fd) {
  if (*fd >= 0) ::close(*fd);
  *fd = -1;
}

// A pipe with both ends above the standard streams, close-on-exec; false with errno.
bool MakePipe(int ends[2]) {
  if (::pipe2(ends, O_CLOEXEC) != 0) return false;
  ends[0] = AboveStdio(ends[0]);
  ends[1] = AboveStdio(ends[1]);
  if (ends[0] < 0 || ends[1] < 0) {
    const int err = errno;
    CloseFd(&ends[0]);
    CloseFd(&ends[1]);
    errno = err;
    return false;
  }
  return true;
}

void SetNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// write() that neither raises SIGPIPE nor loses one that was already pending: SIGPIPE is
// blocked for this thread around the call and the one the call raised is taken back.
ssize_t WriteWithoutSigpipe(int fd, const char* data, size_t size) {
  sigset_t pipeSet, pending, old;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  sigpending(&pending);
  const bool wasPending = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
  const ssize_t n = ::write(fd, data, size);
  const int err = errno;
  if (n < 0 && err == EPIPE && !wasPending) {
    const timespec zero{};
    while (sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = err;
  return n;
}

// One captured stream: the last `limit` bytes in *text, the ones before counted in *dropped.
// The text may grow to twice the bound between trims; Finish() cuts it to the bound.
struct Capture {
  std::string* text;
  uint64_t* dropped;
  size_t limit;

  void add(std::string_view bytes) {
    if (bytes.size() >= limit) {
      *dropped += text->size() + (bytes.size() - limit);
      text->assign(bytes.substr(bytes.size() - limit));
      return;
    }
    text->append(bytes);
    if (text->size() > limit && text->size() - limit >= limit) trim();
  }
  void finish() {
    if (text->size() > limit) trim();
  }
  void trim() {
    const size_t excess = text->size() - limit;
    text->erase(0, excess);
    *dropped += excess;
  }
};

// Whether the child has ended, without reaping it: its id (and its group's) stays taken
// until the final waitpid, so signals sent before that cannot reach a stranger.
bool HasExited(pid_t pid) {
  siginfo_t info{};
  int rc;
  while ((rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT)) < 0 &&
         errno == EINTR) {
  }
  return rc < 0 || info.si_pid == pid;
}

// Whether a process of group `pgid` is still alive (a zombie is not: it has ended and only
// waits for its parent to reap it), from the state and group fields of /proc/PID/stat.
bool GroupHasLiveMember(pid_t pgid) {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return false;
  bool live = false;
  char path[sizeof "/proc//stat" + sizeof(dirent::d_name)], stat[512];
  while (!live) {
    const dirent* entry = ::readdir(proc);
    if (entry == nullptr) break;
    if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
    std::snprintf(path, sizeof path, "/proc/%s/stat", entry->d_name);
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    const ssize_t n = ::read(fd, stat, sizeof stat - 1);
    ::close(fd);
    if (n <= 0) continue;
    stat[n] = '\0';
    // "PID (NAME) STATE PPID PGRP ...": NAME may hold anything, so the fields start after the
    // last ')'.
    const char* close = std::strrchr(stat, ')');
    char state = 0;
    long ppid = 0, group = 0;
    if (close == nullptr || std::sscanf(close + 1, " %c %ld %ld", &state, &ppid, &group) != 3)
      continue;
    live = group == pgid && state != 'Z' && state != 'X';
  }
  ::closedir(proc);
  return live;
}

struct Argv {
  explicit Argv(const std::vector<std::string>& texts) : copy(texts) {
    for (auto& t : copy) pointers.push_back(t.data());
    pointers.push_back(nullptr);
  }
  char** get() { return pointers.data(); }
  std::vector<std::string> copy;
  std::vector<char*> pointers;
};

}  // namespace

std::optional<int> ProcessResult::exitCode() const {
  if (!started() || !WIFEXITED(waitStatus)) return std::nullopt;
  return WEXITSTATUS(waitStatus);
}

int ProcessResult::termSignal() const {
  return started() && WIFSIGNALED(waitStatus) ? WTERMSIG(waitStatus) : 0;
}

int ProcessResult::shellStatus() const {
  if (!started()) return -1;
  if (auto code = exitCode()) return *code;
  return 128 + termSignal();
}

ProcessResult RunProcess(const ProcessRequest& request) {
  ProcessResult result;
  if (request.argv.empty()) {
    result.spawnError = EINVAL;
    return result;
  }
  Argv argv(request.argv);
  std::optional<Argv> env;
  if (request.environment) env.emplace(*request.environment);

  // Parent's end first, child's second.
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  auto closeAll = [&] {
    for (int* fd : {&in[0], &in[1], &out[0], &out[1], &err[0], &err[1]}) CloseFd(fd);
  };
  const bool feed = request.stdinFrom == ProcessInput::kBytes;
  const bool captureOut = request.stdoutTo == ProcessOutput::kCapture;
  const bool captureErr = !request.mergeStderrIntoStdout && request.stderrTo == ProcessOutput::kCapture;
  int ends[2];
  if (feed) {
    if (!MakePipe(ends)) {
      result.spawnError = errno;
      return result;
    }
    in[0] = ends[1];
    in[1] = ends[0];
  }
  if ((captureOut && !MakePipe(out)) || (captureErr && !MakePipe(err))) {
    result.spawnError = errno;
    closeAll();
    return result;
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (request.stdinFrom == ProcessInput::kNull)
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  else if (feed)
    posix_spawn_file_actions_adddup2(&actions, in[1], 0);
  if (request.stdoutTo == ProcessOutput::kNull)
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  else if (captureOut)
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  if (request.mergeStderrIntoStdout)
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  else if (request.stderrTo == ProcessOutput::kNull)
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  else if (captureErr)
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  if (request.workingFolder)
    posix_spawn_file_actions_addchdir_np(&actions, request.workingFolder->c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  int flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (request.newProcessGroup) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, static_cast<short>(flags));

  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, argv.get()[0], &actions, &attr, argv.get(),
                               env ? env->get() : environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  for (int* fd : {&in[1], &out[1], &err[1]}) CloseFd(fd);
  if (rc != 0) {
    result.spawnError = rc;
    closeAll();
    return result;
  }

  Capture captures[2] = {{&result.out, &result.outDropped, request.captureLimit},
                         {&result.err, &result.errDropped, request.captureLimit}};
  const ProcessStream streams[2] = {ProcessStream::kOut, ProcessStream::kErr};
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) pidfd = AboveStdio(pidfd);
  // Slots: 0 standard output, 1 standard error, 2 the input, 3 the pidfd. A slot of -1 is
  // left out of the poll.
  pollfd fds[4] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {in[0], POLLOUT, 0}, {pidfd, POLLIN, 0}};
  for (int i = 0; i < 3; ++i)
    if (fds[i].fd >= 0) SetNonBlocking(fds[i].fd);
  size_t written = 0;
  if (feed && request.input.empty()) CloseFd(&fds[2].fd);

  char buf[65536];
  // Reads what is there now; false once the stream has closed.
  auto readSome = [&](int i) {
    for (;;) {
      const ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        const std::string_view bytes(buf, static_cast<size_t>(got));
        if (request.onOutput) request.onOutput(streams[i], bytes);
        captures[i].add(bytes);
        continue;
      }
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && errno == EAGAIN) return true;
      CloseFd(&fds[i].fd);
      return false;
    }
  };

  enum class Phase { kRunning, kTerminating, kKilled };
  Phase phase = Phase::kRunning;
  const pid_t target = request.newProcessGroup ? -pid : pid;
  std::optional<Clock::time_point> deadline;
  if (request.timeLimit) deadline = Clock::now() + *request.timeLimit;
  Clock::time_point killAt{};
  bool exited = false;

  for (;;) {
    const bool pipesOpen = fds[0].fd >= 0 || fds[1].fd >= 0;
    // Once the child has ended: done when nothing more is to be read, when reading stops at
    // its exit, or when it was being ended (a descendant outside its group may hold the pipes).
    if (exited && (!pipesOpen || request.stopReadingAtExit || phase != Phase::kRunning)) break;

    const Clock::time_point now = Clock::now();
    const bool stop = request.stopRequested != nullptr && *request.stopRequested != 0;
    if (phase == Phase::kRunning && (stop || (deadline && now >= *deadline))) {
      if (stop)
        result.stopped = true;
      else
        result.timedOut = true;
      ::kill(target, SIGTERM);
      phase = Phase::kTerminating;
      killAt = now + request.termGrace;
      continue;
    }
    if (phase == Phase::kTerminating && now >= killAt) {
      ::kill(target, SIGKILL);
      phase = Phase::kKilled;
      if (exited) continue;
    }

    int timeout = -1;
    auto until = [&](Clock::time_point t) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(t - now).count();
      const int ms = static_cast<int>(std::clamp<long long>(left, 0, 1000000));
      timeout = timeout < 0 ? ms : std::min(timeout, ms);
    };
    if (phase == Phase::kRunning && deadline) until(*deadline);
    if (phase == Phase::kTerminating) until(killAt);
    if (request.stopRequested != nullptr && phase == Phase::kRunning)
      until(now + std::chrono::milliseconds(50));
    if (!exited && fds[3].fd < 0) until(now + std::chrono::milliseconds(20));

    const int n = ::poll(fds, 4, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i)
      if (fds[i].fd >= 0 && fds[i].revents != 0) readSome(i);
    if (fds[2].fd >= 0 && fds[2].revents != 0) {
      const ssize_t put = WriteWithoutSigpipe(fds[2].fd, request.input.data() + written,
                                              request.input.size() - written);
      if (put > 0) written += static_cast<size_t>(put);
      if ((put < 0 && errno != EINTR && errno != EAGAIN) || written == request.input.size())
        CloseFd(&fds[2].fd);
    }
    if (!exited && (fds[3].fd < 0 || fds[3].revents != 0)) {
      exited = HasExited(pid);
      if (exited) fds[3].fd = -1;  // closed below
    }
  }

  // What is left in the pipes now is read; a writer still holding them is not waited for.
  for (int i = 0; i < 2; ++i) {
    if (fds[i].fd >= 0) readSome(i);
    CloseFd(&fds[i].fd);
  }
  CloseFd(&fds[2].fd);
  // What the child started in its group goes with it when it was ended, and is gone on
  // return (up to the grace; the unreaped child keeps the group's id from being reused).
  if (phase != Phase::kRunning && request.newProcessGroup) {
    const Clock::time_point giveUp = Clock::now() + request.termGrace;
    while (::kill(-pid, SIGKILL) == 0 && GroupHasLiveMember(pid) && Clock::now() < giveUp)
      ::poll(nullptr, 0, 5);
  }
  while (::waitpid(pid, &result.waitStatus, 0) < 0 && errno == EINTR) {
  }
  CloseFd(&pidfd);
  for (Capture& c : captures) c.finish();
  return result;
}

DetachedLaunch LaunchDetached(const ProcessRequest& request) {
  DetachedLaunch launch;
  auto fail = [&](DetachedLaunch::Failure failure, int error) {
    launch.failure = failure;
    launch.error = error;
    return launch;
  };
  if (request.argv.empty()) return fail(DetachedLaunch::Failure::kNotStarted, EINVAL);
  // Everything the child needs is made before fork: after it, only async-signal-safe calls.
  Argv argv(request.argv);
  std::optional<Argv> env;
  if (request.environment) env.emplace(*request.environment);
  char** envp = env ? env->get() : environ;
  const std::string folder = request.workingFolder ? request.workingFolder->string() : "";

  int devNull = AboveStdio(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (devNull < 0) return fail(DetachedLaunch::Failure::kNoDevNull, errno);
  int report[2];
  if (!MakePipe(report)) {
    const int e = errno;
    ::close(devNull);
    return fail(DetachedLaunch::Failure::kNoPipe, e);
  }
  int readEnd = report[0];
  int writeEnd = report[1];

  // The program is a grandchild in a session of its own: its parent exits at once and is
  // reaped here, so the program belongs to init and outlives this process.
  pid_t middle = ::fork();
  if (middle < 0) {
    const int e = errno;
    ::close(devNull);
    ::close(readEnd);
    ::close(writeEnd);
    return fail(DetachedLaunch::Failure::kNoProcess, e);
  }
  if (middle == 0) {
    ::close(readEnd);
    ::setsid();
    pid_t child = ::fork();
    if (child < 0) {
      int e = errno;
      (void)!::write(writeEnd, &e, sizeof e);
      ::_exit(1);
    }
    if (child > 0) ::_exit(0);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int s = 1; s < NSIG; ++s) ::sigaction(s, &dfl, nullptr);
    for (int target = 0; target <= 2; ++target) ::dup2(devNull, target);
    if (!folder.empty() && ::chdir(folder.c_str()) != 0) {
      int e = errno;
      (void)!::write(writeEnd, &e, sizeof e);
      ::_exit(127);
    }
    ::execve(argv.get()[0], argv.get(), envp);
    int e = errno;
    (void)!::write(writeEnd, &e, sizeof e);
    ::_exit(127);
  }

  ::close(writeEnd);
  ::close(devNull);
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  int childErr = 0;
  ssize_t n;
  do {
    n = ::read(readEnd, &childErr, sizeof childErr);
  } while (n < 0 && errno == EINTR);
  ::close(readEnd);
  if (n == static_cast<ssize_t>(sizeof childErr))
    return fail(DetachedLaunch::Failure::kNotStarted, childErr);
  return launch;
}

}  // namespace platform
