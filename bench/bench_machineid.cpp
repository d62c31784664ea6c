// One identifier request against one direct run of the profiler (found on PATH, started with
// posix_spawn, its whole output read, waited for): the identifier should cost little more than
// the run it needs.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "machineid.h"

namespace {

// The stand-in built beside this benchmark comes first on PATH, for both sides.
void UseStandIn() {
  static const bool done = [] {
    std::string path = SYSTEM_PROFILER_DIR;
    if (const char* old = std::getenv("PATH")) path += std::string(":") + old;
    setenv("PATH", path.c_str(), 1);
    return true;
  }();
  (void)done;
}

void BM_ProfilerRun(benchmark::State& state) {
  UseStandIn();
  char* const argv[] = {const_cast<char*>("system_profiler"),
                        const_cast<char*>("SPSerialATADataType"), const_cast<char*>("-xml"),
                        nullptr};
  size_t bytes = 0;
  for (auto _ : state) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
      state.SkipWithError("no pipe");
      break;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    pid_t pid;
    const int spawned = posix_spawnp(&pid, "system_profiler", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (spawned != 0) {
      close(fds[0]);
      state.SkipWithError("cannot start the profiler");
      break;
    }
    std::string out;
    char chunk[16384];
    ssize_t n;
    while ((n = read(fds[0], chunk, sizeof chunk)) > 0) out.append(chunk, static_cast<size_t>(n));
    close(fds[0]);
    waitpid(pid, nullptr, 0);
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["report_bytes"] = static_cast<double>(bytes);
}

void BM_PASSGetID(benchmark::State& state) {
  UseStandIn();
  char id[13] = {};
  for (auto _ : state) {
    PASSGetID(id, sizeof id);
    benchmark::DoNotOptimize(id);
  }
  state.SetLabel(id);
}

BENCHMARK(BM_ProfilerRun)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PASSGetID)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
