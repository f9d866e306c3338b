// The wait on the real platform (under Wine), where nothing can be waited for: the program's file
// held open by a process that does not run it. The pace of its attempts, and its memory over them.
//
//   wait-loop-bench.exe
//
// Each measurement runs in a child process whose command line names a new file and a target, as
// update-finisher's does, the new file beside the target. The child holds the target open
// without delete sharing, so every attempt to rename the new file over it fails, and lets go
// after the given number of attempts.
#include <windows.h>
#include <malloc.h>
#include <psapi.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "main/update_sequence.h"
#include "platform/platform.h"
#include "win32_helpers.h"

namespace {

// --- In the child ---

struct Memory {
  SIZE_T peakWorkingSet = 0;
  size_t heapBlocksInUse = 0;
};

Memory MeasureMemory() {
  Memory memory;
  PROCESS_MEMORY_COUNTERS counters = {};
  counters.cb = sizeof counters;
  if (GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) memory.peakWorkingSet = counters.PeakWorkingSetSize;
  _HEAPINFO entry = {};
  while (_heapwalk(&entry) == _HEAPOK) memory.heapBlocksInUse += entry._useflag == _USEDENTRY;
  return memory;
}

struct Run {
  HANDLE hold = INVALID_HANDLE_VALUE;
  std::string target;
  long long attemptsWanted = 0;
  long long attempts = 0;
  LARGE_INTEGER first = {};
  LARGE_INTEGER last = {};
  Memory afterThousand;
  Memory atTheEnd;
} run;

// Counts failed attempts on the target; at the last one wanted, lets go of it.
void CountAttempt() {
  ++run.attempts;
  if (run.attempts == 1) QueryPerformanceCounter(&run.first);
  if (run.attempts == 1000) run.afterThousand = MeasureMemory();
  if (run.attempts == run.attemptsWanted) {
    QueryPerformanceCounter(&run.last);
    run.atTheEnd = MeasureMemory();
    CloseHandle(run.hold);
  }
}

void OnRenameAttempt(const char* name, bool renamed) {
  if (!renamed && run.target.compare(run.target.size() - std::strlen(name), std::string::npos, name) == 0) CountAttempt();
}

int Child() {
  run.target = __argv[2];
  run.attemptsWanted = std::atoll(EnvironmentVariable("BENCH_ATTEMPTS").c_str());
  run.hold = CreateFileA(run.target.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (run.hold == INVALID_HANDLE_VALUE) return 90;
  platform::afterRenameAttempt = OnRenameAttempt;
  RunUpdateSequence();
  LARGE_INTEGER frequency;
  QueryPerformanceFrequency(&frequency);
  const double seconds = static_cast<double>(run.last.QuadPart - run.first.QuadPart) / static_cast<double>(frequency.QuadPart);
  FILE* out = std::fopen(EnvironmentVariable("BENCH_RESULT").c_str(), "w");
  if (out == nullptr) return 91;
  std::fprintf(out, "%lld %.6f %zu %zu %zu %zu\n", run.attempts, seconds, static_cast<size_t>(run.afterThousand.peakWorkingSet),
               run.afterThousand.heapBlocksInUse, static_cast<size_t>(run.atTheEnd.peakWorkingSet), run.atTheEnd.heapBlocksInUse);
  std::fclose(out);
  return 0;
}

// --- In the parent ---

struct Result {
  long long attempts = 0;
  double seconds = 0;
  size_t workingSetAfterThousand = 0, heapBlocksAfterThousand = 0, workingSetAtEnd = 0, heapBlocksAtEnd = 0;
  double Rate() const { return seconds > 0 ? static_cast<double>(attempts - 1) / seconds : 0; }
};

Result RunChild(const std::string& directory, const char* mode, long long attempts) {
  // Files of its own for each run: the program the last run's finisher started may still be
  // running from the last target.
  static int runs = 0;
  const std::string run = std::to_string(++runs);
  const std::string newFile = directory + "\\new-" + run + ".bin";
  const std::string target = directory + "\\target-" + run + ".bin";
  const std::string resultFile = directory + "\\result.txt";
  // A whole program for the new file, as the finisher takes no other: this benchmark's own.
  static const std::string program = ReadBytes(ModulePath());
  WriteBytes(newFile, program + "version 2");
  WriteBytes(target, program + "version 1");
  DeleteFileA(resultFile.c_str());
  SetEnvironmentVariableA("BENCH_MODE", mode);
  SetEnvironmentVariableA("BENCH_ATTEMPTS", std::to_string(attempts).c_str());
  SetEnvironmentVariableA("BENCH_RESULT", resultFile.c_str());
  Process child = Start(Quoted(ModulePath()) + " " + Quoted(newFile) + " " + Quoted(target), directory);
  WaitForExit(child, 600000);
  EndAndClose(child);
  Result result;
  if (FILE* in = std::fopen(resultFile.c_str(), "r")) {
    if (std::fscanf(in, "%lld %lf %zu %zu %zu %zu", &result.attempts, &result.seconds, &result.workingSetAfterThousand,
                    &result.heapBlocksAfterThousand, &result.workingSetAtEnd, &result.heapBlocksAtEnd) != 6) {
      result = Result();
    }
    std::fclose(in);
  }
  if (result.attempts != attempts) std::printf("  %s run did not report %lld attempts\n", mode, attempts);
  return result;
}

int Parent() {
  char temp[MAX_PATH + 1] = {};
  GetTempPathA(MAX_PATH, temp);
  const std::string directory = std::string(temp) + "uf-bench-" + std::to_string(GetCurrentProcessId());
  MakeDirectories(directory);

  std::printf("the wait on the real platform, the target held open without delete sharing by a process that does not run it\n");
  // A first stretch of attempts without a pause (a file is let go a moment after its process's
  // end), then attempts at a pace; the one-minute bound holds a little over 10^4 of them.
  for (long long count : {1000LL, 10000LL}) {
    const Result result = RunChild(directory, "real", count);
    std::printf("after %lld failed attempts: %.1f s, %.0f attempts a second; peak working set %zu KiB, CRT heap blocks "
                "in use %zu (after the first 1000: %zu KiB, %zu blocks)\n",
                count, result.seconds, result.Rate(), result.workingSetAtEnd / 1024, result.heapBlocksAtEnd,
                result.workingSetAfterThousand / 1024, result.heapBlocksAfterThousand);
  }
  RemoveTree(directory);
  return 0;
}

}  // namespace

int main(int argc, char**) {
  const std::string mode = EnvironmentVariable("BENCH_MODE");
  if (mode.empty()) return Parent();
  // The target is a copy of this program, which the finisher starts once it has replaced it:
  // with the measuring child's environment but no paths, it has nothing to measure.
  if (argc != 3) return 0;
  return Child();
}
