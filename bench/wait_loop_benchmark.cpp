// Google Benchmark over the fake platform: the wait loop's attempt rate against a minimal loop, and its memory.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include "fake_platform.h"
#include "main/update_sequence.h"
#include "minimal_wait_loop.h"
#include "whole_program.h"

namespace {

constexpr char kCommandLine[] =
    R"("C:\Program Files\Example App\update-finisher.exe" "C:\Users\someone\AppData\Local\Temp\example-update\example.new.exe" "C:\Program Files\Example App\example.exe")";
constexpr char kNewFile[] = R"(C:\Users\someone\AppData\Local\Temp\example-update\example.new.exe)";
constexpr char kTarget[] = R"(C:\Program Files\Example App\example.exe)";

// The old version holds its file for `attempts` replacements, as a file held open without delete
// sharing does.
void Arrange(FakePlatform& fake, int64_t attempts) {
  fake.SetCommandLine(kCommandLine);
  fake.SetModulePath(R"(C:\Program Files\Example App\update-finisher.exe)");
  fake.AddFile(kNewFile, {WholeProgram("version 2")});
  FakeFile target{WholeProgram("version 1")};
  target.busyAttempts = static_cast<int>(attempts);
  target.busyError = platform::kErrorSharingViolation;
  fake.AddFile(kTarget, target);
  fake.logCalls = false;
}

template <bool kRealSequence>
void WaitLoop(benchmark::State& state) {
  const int64_t attempts = state.range(0);
  for (auto _ : state) {
    state.PauseTiming();
    {
      FakePlatform fake;
      Arrange(fake, attempts);
      state.ResumeTiming();
      if (kRealSequence) {
        // A refusal before the wait would measure nothing.
        if (RunUpdateSequence() != kExitUpdated) state.SkipWithError("the update did not happen");
      } else {
        // Renaming over the target what the real sequence renames: a copy beside it, into its folder.
        const platform::FileHandle copy = platform::CreateNewFile(R"(C:\Program Files\Example App\example.ex~)");
        const platform::FileHandle folder =
            platform::OpenFileAt(R"(C:\Program Files\Example App\)", platform::OpenFor::kFolder);
        MinimalWaitLoop(copy, folder, "example.exe");
        platform::CloseFile(copy);
        platform::CloseFile(folder);
      }
      state.PauseTiming();
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * attempts);  // failed attempts per second
}

void BM_UpdateSequenceWaitLoop(benchmark::State& state) { WaitLoop<true>(state); }
void BM_MinimalWaitLoop(benchmark::State& state) { WaitLoop<false>(state); }
BENCHMARK(BM_UpdateSequenceWaitLoop)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MinimalWaitLoop)->Arg(100000)->Unit(benchmark::kMillisecond);

// Live allocations after a given number of failed attempts, taken while the loop is waiting.
void BM_MemoryAfterFailedAttempts(benchmark::State& state) {
  const int64_t attempts = state.range(0);
  size_t liveBlocks = 0;
  size_t liveBytes = 0;
  for (auto _ : state) {
    FakePlatform fake;
    Arrange(fake, attempts + 1);
    int64_t made = 0;
    fake.afterRename = [&](const std::string& path, bool) {
      if (path == kTarget && ++made == attempts) {
        liveBlocks = fake.LiveMemoryBlocks();
        liveBytes = fake.LiveMemoryBytes();
      }
    };
    if (RunUpdateSequence() != kExitUpdated) state.SkipWithError("the update did not happen");
  }
  rusage usage = {};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["live_blocks"] = static_cast<double>(liveBlocks);
  state.counters["live_bytes"] = static_cast<double>(liveBytes);
  state.counters["max_rss_kib"] = static_cast<double>(usage.ru_maxrss);
}
BENCHMARK(BM_MemoryAfterFailedAttempts)->Arg(1000)->Arg(1000000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
