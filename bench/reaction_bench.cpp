// Reaction time under Wine: from the old version's exit to the new version's start, update-finisher
// against a reference that retries its rename without a pause and starts the program at once (the
// fastest a waiter can be, at a core's cost), and against the common script approach (a cmd.exe
// batch loop that retries with a one-second pause); or a large new version against a small one,
// staged beside the program, and the large one staged in another folder (copied beside the program
// while the old version runs); or the processor time a wait costs.
//
//   reaction-bench.exe [runs, default 11]
//   reaction-bench.exe <runs> --idle <1.4.0>
//                                                 the processor time of the finisher and of the system's
//                                                 server over an update whose old version ends at once,
//                                                 and one whose old version lingers 5 s, by hand and
//                                                 through the header; this finisher and 1.4.0's (its
//                                                 folder, from tests/e2e/build-shipped)
//   reaction-bench.exe --rename-at-once <new> <program>
//                                                 the reference itself
//   reaction-bench.exe <runs> --large <MiB>
//   reaction-bench.exe <runs> --watch             the finisher's processor time over a run whose new
//                                                 version runs through the whole first-start watch,
//                                                 against one whose new version ends at once
//   reaction-bench.exe <runs> --checks <folder>   a signed program's update to a signed new version,
//                                                 against both unsigned, the old version gone: the
//                                                 folder holds old-signed.exe, new-signed.exe,
//                                                 old-unsigned.exe and new-unsigned.exe
//   reaction-bench.exe <runs> --hand-over <1.3.0>  the program hands over through the header and ends
//                                                 at once, or lingers 1.5 s, with this finisher beside
//                                                 it and with 1.3.0's (its folder, from
//                                                 tests/e2e/build-shipped)
//   reaction-bench.exe <runs> --signed-call <folder> <1.3.0>
//                                                 a signed 100 MiB program hands a signed 100 MiB new
//                                                 version staged beside it over and ends at once: from
//                                                 the call to the new version, and the call's own
//                                                 share; this hand-over and finisher, and 1.3.0's. The
//                                                 folder holds old-signed.exe (this test app),
//                                                 old-signed-1.3.0.exe (1.3.0's) and new-signed.exe
//
// The old version is always small: under Wine a large program's image is released a while
// after its exit, whatever the finisher does. Staged files are written and flushed before the
// old version starts, as a finished download is.
//
// Needs update-finisher.exe and e2e-app.exe beside it.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "version_tag.h"
#include "win32_helpers.h"

namespace {

// What such scripts look like. Wine's cmd has no timeout command; the ping idiom is the usual
// stand-in and pauses about a second.
constexpr char kBatchScript[] =
    "@echo off\r\n"
    ":retry\r\n"
    "del \"%~2\" >nul 2>&1\r\n"
    "if exist \"%~2\" (\r\n"
    "  ping -n 2 127.0.0.1 >nul\r\n"
    "  goto retry\r\n"
    ")\r\n"
    "copy /y \"%~1\" \"%~2\" >nul\r\n"
    "del \"%~1\"\r\n"
    "start \"\" \"%~2\"\r\n";


// The test app padded to `bytes` after its last section (a program runs the same with them), so
// that moving or copying it costs what a program of that size costs.
std::string ProgramOfSize(const std::string& version, size_t bytes) {
  std::string program = ReadBytes(OwnDirectory() + "\\e2e-app.exe");
  if (program.size() < bytes) program.resize(bytes, 'p');
  return WithVersionTag(program, version);
}

void WriteFlushed(const std::string& path, const std::string& bytes) {
  WriteBytes(path, bytes);
  const HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  FlushFileBuffers(file);
  CloseHandle(file);
}

// One update of app.exe, the new version staged at `staged` (relative to `directory`); the
// milliseconds from the old version's exit to the new version's creation, or a negative number
// when the update did not happen.
double MeasureOnce(const std::string& directory, const std::string& updaterCommandLine, int oldVersionLifetimeMs,
                   const std::string& staged = "new.exe", size_t newBytes = 0) {
  RemoveTree(directory);
  MakeDirectories(directory + "\\Download");
  WriteFlushed(directory + "\\app.exe", ProgramOfSize("1", 0));
  WriteFlushed(directory + "\\" + staged, ProgramOfSize("2", newBytes));
  WriteBytes(directory + "\\update.bat", kBatchScript);

  Process oldVersion = Start("\"" + directory + "\\app.exe\" --hold " + std::to_string(oldVersionLifetimeMs), directory);
  Process updater = Start(updaterCommandLine, directory);
  WaitForExit(oldVersion, 10000);
  FILETIME created, exited, kernel, user;
  GetProcessTimes(oldVersion.handle, &created, &exited, &kernel, &user);
  const auto records = WaitForStartRecords(directory, 1, 20000);
  WaitForExit(updater, 30000);
  EndAndClose(oldVersion);
  EndAndClose(updater);
  if (records.size() != 1 || records[0].count("created") == 0) return -1;
  const double milliseconds =
      (static_cast<double>(std::stoull(records[0].at("created"))) - static_cast<double>(Ticks(exited))) / 1e4;
  return milliseconds;
}

std::string FinisherCommandLine(const std::string& staged) {
  return "\"" + OwnDirectory() + "\\update-finisher.exe\" " + staged + " app.exe";
}

// The reference: the rename retried without a pause until it works, then the start; no checks, no
// bound but a minute's, nothing kept.
int RenameAtOnce(const char* staged, const char* program) {
  const ULONGLONG start = GetTickCount64();
  while (!MoveFileExA(staged, program, MOVEFILE_REPLACE_EXISTING)) {
    if (GetTickCount64() - start > 60000) return 1;
  }
  char folder[MAX_PATH + 1] = {};
  GetCurrentDirectoryA(MAX_PATH, folder);
  Process started = Start(Quoted(program), folder);
  CloseHandle(started.handle);
  return 0;
}

// A large new version: staged beside the program it is renamed into its place, as a small one
// is; staged elsewhere it is copied beside the program first.
int CompareSizes(const std::string& directory, int runs, size_t bytes) {
  std::printf("old version exit -> new version start, %d runs each, alternating; the old version small\n", runs);
  std::vector<double> small, large, copied;
  bool failed = false;
  for (int run = 0; run < runs; ++run) {
    const int lifetime = 300 + run * 1000 / runs;
    const double a = MeasureOnce(directory, FinisherCommandLine("new.exe"), lifetime, "new.exe", 0);
    const double b = MeasureOnce(directory, FinisherCommandLine("new.exe"), lifetime, "new.exe", bytes);
    const double c = MeasureOnce(directory, FinisherCommandLine("Download\\new.exe"), lifetime, "Download\\new.exe", bytes);
    std::printf("  run %2d: small beside %7.1f ms, %zu MiB beside %7.1f ms, %zu MiB elsewhere (copied) %7.1f ms\n",
                run + 1, a, bytes >> 20, b, bytes >> 20, c);
    failed = failed || a < 0 || b < 0 || c < 0;
    small.push_back(a);
    large.push_back(b);
    copied.push_back(c);
  }
  RemoveTree(directory);
  std::printf("median: small beside %.1f ms, %zu MiB beside %.1f ms (%.2fx), %zu MiB elsewhere %.1f ms\n", Median(small),
              bytes >> 20, Median(large), Median(small) > 0 ? Median(large) / Median(small) : 0, bytes >> 20,
              Median(copied));
  if (failed) std::printf("some updates did not happen (shown as negative times)\n");
  return failed ? 1 : 0;
}

// From the finisher's start to the new version's creation, the old version already gone: the
// checks, the publisher's among them, readying the new file, the swap and the start.
// Milliseconds, or a negative number when the update did not happen.
double TimeToTheNewVersion(const std::string& directory, const std::string& from, const std::string& oldVersion,
                           const std::string& newVersion) {
  RemoveTree(directory);
  MakeDirectories(directory);
  WriteFlushed(directory + "\\app.exe", ReadBytes(from + "\\" + oldVersion));
  WriteFlushed(directory + "\\new.exe", ReadBytes(from + "\\" + newVersion));
  Process finisher = Start(FinisherCommandLine("new.exe"), directory);
  FILETIME created, exited, kernel, user;
  GetProcessTimes(finisher.handle, &created, &exited, &kernel, &user);
  const auto records = WaitForStartRecords(directory, 1, 20000);
  WaitForExit(finisher, 30000);
  EndAndClose(finisher);
  if (records.size() != 1 || records[0].count("created") == 0) return -1;
  return (static_cast<double>(std::stoull(records[0].at("created"))) - static_cast<double>(Ticks(created))) / 1e4;
}

int CompareChecks(const std::string& directory, int runs, const std::string& from) {
  std::printf("finisher start -> new version start, a 100 MiB update staged beside, %d runs each, alternating\n", runs);
  std::vector<double> unsignedTimes, signedTimes;
  bool failed = false;
  for (int run = 0; run < runs; ++run) {
    const double a = TimeToTheNewVersion(directory, from, "old-unsigned.exe", "new-unsigned.exe");
    const double b = TimeToTheNewVersion(directory, from, "old-signed.exe", "new-signed.exe");
    std::printf("  run %2d: unsigned %7.1f ms, signed (the publisher checked) %7.1f ms\n", run + 1, a, b);
    failed = failed || a < 0 || b < 0;
    unsignedTimes.push_back(a);
    signedTimes.push_back(b);
  }
  RemoveTree(directory);
  std::printf("median: unsigned %.1f ms, signed %.1f ms: the publisher check takes %.1f ms\n", Median(unsignedTimes),
              Median(signedTimes), Median(signedTimes) - Median(unsignedTimes));
  if (failed) std::printf("some updates did not happen (shown as negative times)\n");
  return failed ? 1 : 0;
}

// The finisher's processor time (kernel and user) over one update, the old version already gone;
// the new version either runs on (the test app tagged "linger", until the event is set, which
// is after the finisher has ended) or ends at once. `wallMs` gets the finisher's run time.
double FinisherProcessorMs(const std::string& directory, bool lingers, double* wallMs) {
  RemoveTree(directory);
  MakeDirectories(directory);
  const std::string event = "uf-bench-linger-" + std::to_string(GetCurrentProcessId());
  const HANDLE release = CreateEventA(nullptr, TRUE, FALSE, event.c_str());
  WriteBytes(directory + "\\linger-event.txt", event);
  WriteFlushed(directory + "\\app.exe", ProgramOfSize("1", 0));
  WriteFlushed(directory + "\\new.exe", ProgramOfSize(lingers ? "linger" : "2", 0));
  Process finisher = Start(FinisherCommandLine("new.exe"), directory);
  WaitForExit(finisher, 120000);
  FILETIME created, exited, kernel, user;
  GetProcessTimes(finisher.handle, &created, &exited, &kernel, &user);
  EndAndClose(finisher);
  SetEvent(release);
  for (const StartRecord& record : WaitForStartRecords(directory, 1, 20000)) {
    const HANDLE started = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(std::stoul(record.at("pid"))));
    if (started != nullptr) {
      WaitForSingleObject(started, 20000);
      CloseHandle(started);
    }
  }
  CloseHandle(release);
  *wallMs = static_cast<double>(Ticks(exited) - Ticks(created)) / 1e4;
  return static_cast<double>(Ticks(kernel) + Ticks(user)) / 1e4;
}

int CompareWatch(const std::string& directory, int runs) {
  std::printf("the finisher's processor time over an update, %d runs each, alternating\n", runs);
  std::vector<double> watched, ended;
  for (int run = 0; run < runs; ++run) {
    double wallWatched = 0;
    double wallEnded = 0;
    const double a = FinisherProcessorMs(directory, true, &wallWatched);
    const double b = FinisherProcessorMs(directory, false, &wallEnded);
    std::printf("  run %2d: new version runs on: %6.1f ms of processor in %7.1f ms; ends at once: %6.1f ms in %7.1f ms\n",
                run + 1, a, wallWatched, b, wallEnded);
    watched.push_back(a);
    ended.push_back(b);
  }
  RemoveTree(directory);
  std::printf("median processor time: with the whole 15 s watch %.1f ms, with the new version ending at once %.1f ms: "
              "the watch takes %.1f ms\n",
              Median(watched), Median(ended), Median(watched) - Median(ended));
  return 0;
}

// When a hand-over's steps came, in milliseconds from the old version's creation; negative when
// the update did not happen.
struct HandOverTimes {
  double exited;      // the old version's exit, once the call has returned
  double newVersion;  // the new version's creation
  double call;        // the call itself, as the program timed it; negative when it did not say
};

// One update of app.exe through the header: the program `program` (version 1) hands the new
// version `staged` (app.exe.new beside it) over to the finisher `finisher` beside it, and ends
// at once or after `lingerMs` (0: at once; only this test app lingers).
HandOverTimes HandOverOnce(const std::string& directory, const std::string& program, const std::string& finisher,
                           const std::string& staged, int lingerMs) {
  RemoveTree(directory);
  MakeDirectories(directory);
  WriteFlushed(directory + "\\app.exe", program);
  WriteFlushed(directory + "\\update-finisher.exe", finisher);
  WriteFlushed(directory + "\\app.exe.new", staged);
  Process oldVersion = Start("\"" + directory + "\\app.exe\" --hand-over \"" + directory + "\\app.exe.new\"" +
                                 (lingerMs > 0 ? " " + std::to_string(lingerMs) : std::string()),
                             directory);
  WaitForExit(oldVersion, 120000);
  FILETIME created, exited, kernel, user;
  GetProcessTimes(oldVersion.handle, &created, &exited, &kernel, &user);
  EndAndClose(oldVersion);
  const auto records = WaitForStartRecords(directory, 1, 60000);
  const auto handOvers = ReadStartRecords(directory, "handover");
  HandOverTimes times = {static_cast<double>(Ticks(exited) - Ticks(created)) / 1e4, -1, -1};
  if (handOvers.size() == 1 && handOvers[0].count("call_us") != 0) times.call = std::stod(handOvers[0].at("call_us")) / 1e3;
  if (records.size() == 1 && records[0].count("created") != 0) {
    times.newVersion = (static_cast<double>(std::stoull(records[0].at("created"))) - static_cast<double>(Ticks(created))) / 1e4;
  }
  // The finisher watches the new version's first start, which ends at once, and then ends: its
  // file goes once it has.
  const ULONGLONG deadline = GetTickCount64() + 60000;
  while (!DeleteFileA((directory + "\\update-finisher.exe").c_str()) && GetTickCount64() < deadline) Sleep(20);
  return times;
}

// The program ends at once after the call, as the README's snippet does, or lingers 1.5 s (so that
// the finisher is surely in its wait when it ends): this hand-over and finisher, and 1.3.0's finisher
// (started by this hand-over as 1.3.0's was: at once, deciding after the program has gone).
int CompareHandOvers(const std::string& directory, int runs, const std::string& shipped) {
  std::printf("old version exit -> new version start, through the header, %d runs each, alternating\n", runs);
  const std::string program = ReadBytes(OwnDirectory() + "\\e2e-app.exe");
  const std::string finishers[2] = {ReadBytes(OwnDirectory() + "\\update-finisher.exe"),
                                    ReadBytes(shipped + "\\update-finisher.exe")};
  std::vector<double> times[2][2];  // [finisher][lingers]
  std::vector<double> calls[2];      // the call, ending at once
  bool failed = false;
  for (int run = 0; run < runs; ++run) {
    std::printf("  run %2d:", run + 1);
    for (int which = 0; which < 2; ++which) {
      for (int lingers = 0; lingers < 2; ++lingers) {
        const HandOverTimes t = HandOverOnce(directory, WithVersionTag(program, "1"), finishers[which],
                                             WithVersionTag(program, "2"), lingers ? 1500 : 0);
        const double reaction = t.newVersion < 0 ? -1 : t.newVersion - t.exited;
        failed = failed || reaction < 0;
        times[which][lingers].push_back(reaction);
        if (!lingers) calls[which].push_back(t.call);
        std::printf(" %s %s %6.1f ms;", which == 0 ? "this" : "1.3.0", lingers ? "lingering" : "at once", reaction);
      }
    }
    std::printf("\n");
  }
  RemoveTree(directory);
  for (int which = 0; which < 2; ++which) {
    const double atOnce = Median(times[which][0]);
    const double lingering = Median(times[which][1]);
    std::printf("median, %s finisher: ending at once %.1f ms (runs %.1f to %.1f), lingering %.1f ms: %.2fx; the call "
                "%.1f ms\n",
                which == 0 ? "this" : "1.3.0's", atOnce, *std::min_element(times[which][0].begin(), times[which][0].end()),
                *std::max_element(times[which][0].begin(), times[which][0].end()), lingering,
                lingering > 0 ? atOnce / lingering : 0, Median(calls[which]));
  }
  if (failed) std::printf("some updates did not happen (shown as negative times)\n");
  return failed ? 1 : 0;
}

// A signed 100 MiB program hands its signed 100 MiB update, staged beside it, over and ends at
// once: from the call (the old version's creation; it hands over first thing) to the new
// version's creation, and the call's own share (as the program timed it; 1.3.0's test app does not
// time it: its whole life, to its exit, then).
int CompareSignedCalls(const std::string& directory, int runs, const std::string& from, const std::string& shipped) {
  std::printf("a signed 100 MiB program and update: call -> new version start, and the call alone, %d runs each\n", runs);
  const std::string newVersion = ReadBytes(from + "\\new-signed.exe");
  const std::string programs[2] = {ReadBytes(from + "\\old-signed.exe"), ReadBytes(from + "\\old-signed-1.3.0.exe")};
  const std::string finishers[2] = {ReadBytes(OwnDirectory() + "\\update-finisher.exe"),
                                    ReadBytes(shipped + "\\update-finisher.exe")};
  std::vector<double> total[2], call[2];
  bool failed = false;
  for (int run = 0; run < runs; ++run) {
    std::printf("  run %2d:", run + 1);
    for (int which = 0; which < 2; ++which) {
      const HandOverTimes t = HandOverOnce(directory, programs[which], finishers[which], newVersion, 0);
      failed = failed || t.newVersion < 0;
      total[which].push_back(t.newVersion);
      call[which].push_back(t.call >= 0 ? t.call : t.exited);
      std::printf(" %s %7.1f ms (the call %7.1f ms);", which == 0 ? "this" : "1.3.0", t.newVersion, call[which].back());
    }
    std::printf("\n");
  }
  RemoveTree(directory);
  for (int which = 0; which < 2; ++which) {
    std::printf("median, %s: call -> new version %.1f ms, the call %.1f ms\n", which == 0 ? "this hand-over and finisher" : "1.3.0's",
                Median(total[which]), Median(call[which]));
  }
  if (failed) std::printf("some updates did not happen (shown as negative times)\n");
  return failed ? 1 : 0;
}

// Processor time over one update, in milliseconds; negative when the update did not happen.
struct Spent {
  double finisher = -1;  // up to the new version's start
  double server = -1;    // the system's server, over the whole update
};

// One update of app.exe by the finisher `finisher` beside it, from a program `program` (version 1)
// that ends at once or lingers `lingerMs`: by hand (the finisher started beside the running program)
// or handed over through the header. The new version lingers in turn, so that the finisher, in its
// watch of the first start, is still there to be asked for its account once that start is made.
Spent SpentOnce(const std::string& directory, const std::string& program, const std::string& finisher, bool handedOver,
                int lingerMs) {
  RemoveTree(directory);
  MakeDirectories(directory);
  const std::string event = "uf-bench-idle-" + std::to_string(GetCurrentProcessId());
  const HANDLE release = CreateEventA(nullptr, TRUE, FALSE, event.c_str());
  WriteBytes(directory + "\\linger-event.txt", event);
  WriteFlushed(directory + "\\app.exe", program);
  WriteFlushed(directory + "\\update-finisher.exe", finisher);
  WriteFlushed(directory + "\\app.exe.new", ProgramOfSize("linger", 0));
  // Its path in full names this run's finisher among the system's processes.
  const std::string finisherPath = directory + "\\update-finisher.exe";
  const long long serverBefore = UnixProcessorMs("wineserver");
  std::vector<Process> started;
  if (handedOver) {
    started.push_back(Start(Quoted(directory + "\\app.exe") + " --hand-over " + Quoted(directory + "\\app.exe.new") +
                                (lingerMs > 0 ? " " + std::to_string(lingerMs) : std::string()),
                            directory));
  } else {
    started.push_back(Start(Quoted(directory + "\\app.exe") + " --hold " + std::to_string(lingerMs), directory));
    started.push_back(Start(Quoted(finisherPath) + " " + Quoted(directory + "\\app.exe.new") + " " + Quoted(directory + "\\app.exe"),
                            directory));
  }
  const auto records = WaitForStartRecords(directory, 1, 90000);
  Spent spent;
  if (records.size() == 1) {
    spent.finisher = static_cast<double>(UnixProcessorMs(finisherPath));
    spent.server = static_cast<double>(UnixProcessorMs("wineserver") - serverBefore);
  }
  SetEvent(release);
  for (Process& process : started) {
    WaitForExit(process, 60000);
    EndAndClose(process);
  }
  // The finisher ends once the new version has: its file goes once it has.
  const ULONGLONG deadline = GetTickCount64() + 60000;
  while (!DeleteFileA(finisherPath.c_str()) && GetTickCount64() < deadline) Sleep(20);
  CloseHandle(release);
  return spent;
}

// The wait's cost: the processor time of the finisher and of the system's server over an update
// whose program ends at once, and over one whose program lingers 5 s; by hand and through the
// header; this finisher, and 1.4.0's (with its own hand-over), whose wait retried without a pause.
int CompareIdle(const std::string& directory, int runs, const std::string& shipped) {
  constexpr int kLingerMs = 5000;
  std::printf("processor time over an update, the program ending at once or lingering %d ms, %d runs each\n", kLingerMs, runs);
  const std::string programs[2] = {WithVersionTag(ReadBytes(OwnDirectory() + "\\e2e-app.exe"), "1"),
                                   WithVersionTag(ReadBytes(shipped + "\\e2e-app.exe"), "1")};
  const std::string finishers[2] = {ReadBytes(OwnDirectory() + "\\update-finisher.exe"),
                                    ReadBytes(shipped + "\\update-finisher.exe")};
  bool failed = false;
  for (int which = 0; which < 2; ++which) {
    for (int handedOver = 0; handedOver < 2; ++handedOver) {
      std::vector<double> finisher[2], server[2];  // [lingers]
      for (int run = 0; run < runs; ++run) {
        for (int lingers = 0; lingers < 2; ++lingers) {
          const Spent spent = SpentOnce(directory, programs[which], finishers[which], handedOver != 0, lingers ? kLingerMs : 0);
          failed = failed || spent.finisher < 0 || spent.server < 0;
          finisher[lingers].push_back(spent.finisher);
          server[lingers].push_back(spent.server);
        }
      }
      const double atOnce = Median(finisher[0]) + Median(server[0]);
      const double lingering = Median(finisher[1]) + Median(server[1]);
      std::printf("%s, %s: at once %.0f ms (finisher %.0f, server %.0f); lingering %.0f ms (finisher %.0f, server %.0f): "
                  "the wait %.3f of a core\n",
                  which == 0 ? "this finisher" : "1.4.0's", handedOver ? "through the header" : "by hand", atOnce,
                  Median(finisher[0]), Median(server[0]), lingering, Median(finisher[1]), Median(server[1]),
                  (lingering - atOnce) / kLingerMs);
    }
  }
  RemoveTree(directory);
  std::printf("(Wine counts processor time in steps of 10 ms)\n");
  if (failed) std::printf("some updates did not happen\n");
  return failed ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--rename-at-once") return RenameAtOnce(argv[2], argv[3]);
  const int runs = argc > 1 ? std::atoi(argv[1]) : 11;
  char temp[MAX_PATH + 1] = {};
  GetTempPathA(MAX_PATH, temp);
  const std::string directory = std::string(temp) + "uf-reaction-" + std::to_string(GetCurrentProcessId());
  if (argc > 3 && std::string(argv[2]) == "--large") {
    return CompareSizes(directory, runs, static_cast<size_t>(std::atoi(argv[3])) << 20);
  }
  if (argc > 3 && std::string(argv[2]) == "--checks") return CompareChecks(directory, runs, argv[3]);
  if (argc > 2 && std::string(argv[2]) == "--watch") return CompareWatch(directory, runs);
  if (argc > 3 && std::string(argv[2]) == "--idle") return CompareIdle(directory, runs, argv[3]);
  if (argc > 3 && std::string(argv[2]) == "--hand-over") return CompareHandOvers(directory, runs, argv[3]);
  if (argc > 4 && std::string(argv[2]) == "--signed-call") return CompareSignedCalls(directory, runs, argv[3], argv[4]);
  const std::string finisher = FinisherCommandLine("new.exe");
  const std::string reference = Quoted(ModulePath()) + " --rename-at-once new.exe app.exe";
  const std::string script = "cmd.exe /c update.bat new.exe app.exe";

  std::printf("old version exit -> new version start, %d runs each, alternating\n", runs);
  std::vector<double> finisherTimes, referenceTimes, scriptTimes;
  bool failed = false;
  for (int run = 0; run < runs; ++run) {
    // The old version lives 0.3 to 1.3 s, different each run, so that its exit falls at a
    // different point of the script's one-second pause; every approach gets the same lifetime.
    const int lifetime = 300 + run * 1000 / runs;
    const double byFinisher = MeasureOnce(directory, finisher, lifetime);
    const double byReference = MeasureOnce(directory, reference, lifetime);
    const double byScript = MeasureOnce(directory, script, lifetime);
    std::printf("  run %2d (old version lives %4d ms): update-finisher %7.1f ms, renaming at once %7.1f ms, batch loop %7.1f ms\n",
                run + 1, lifetime, byFinisher, byReference, byScript);
    failed = failed || byFinisher < 0 || byReference < 0 || byScript < 0;
    finisherTimes.push_back(byFinisher);
    referenceTimes.push_back(byReference);
    scriptTimes.push_back(byScript);
  }
  RemoveTree(directory);
  const double finisherMedian = Median(finisherTimes);
  const double referenceMedian = Median(referenceTimes);
  const double scriptMedian = Median(scriptTimes);
  std::printf("median: update-finisher %.1f ms (runs %.1f to %.1f), renaming at once %.1f ms: %.2fx; batch loop %.1f ms: "
              "%.1fx the finisher's\n",
              finisherMedian, *std::min_element(finisherTimes.begin(), finisherTimes.end()),
              *std::max_element(finisherTimes.begin(), finisherTimes.end()), referenceMedian,
              referenceMedian > 0 ? finisherMedian / referenceMedian : 0, scriptMedian,
              finisherMedian > 0 ? scriptMedian / finisherMedian : 0);
  if (failed) std::printf("some updates did not happen (shown as negative times)\n");
  return failed ? 1 : 0;
}
