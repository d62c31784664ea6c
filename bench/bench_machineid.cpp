// One identifier request against one bare run of the profiler command (start it, read all
// of its output): the identifier should cost little more than the run it needs.
#include <benchmark/benchmark.h>

#include <cstdio>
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
  size_t bytes = 0;
  for (auto _ : state) {
    FILE* f = popen("system_profiler SPSerialATADataType -xml", "r");
    if (f == nullptr) {
      state.SkipWithError("cannot start the profiler");
      break;
    }
    std::string out;
    char chunk[16384];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) out.append(chunk, n);
    pclose(f);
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
