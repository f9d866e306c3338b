// The program's start, after the swap or after a refusal, and the watch of the new version's first start.
#include "main/start.h"

#include <cstdint>
#include <cstring>

#include "main/first_start.h"
#include "main/message_queue.h"
#include "main/preflight.h"
#include "main/retry.h"
#include "main/target_lock.h"

namespace {

// Whether the target's path still names `expected`, the file this run put there or checked:
// a link in the path pointed elsewhere meanwhile would start another folder's program. An
// identity all zero (some file systems have none) tells nothing.
bool TargetIsStill(const Target& target, const platform::FileIdentity& expected) {
  if (!IsKnown(expected)) return true;
  ParameterText text;
  HeldFile file;
  return file.Open(FetchTarget(target, text), platform::OpenFor::kLooking) && IsTheFile(file, expected);
}

// Whether the new version failed at its first start: it ended by itself within the bound with a
// status that means it could not live through it (the loader gave up, a fault, a fail-fast
// stop), or it did not. Any other exit, at any moment, is a program's own (one that passes its
// work to a running instance ends at once, a user may end it with Ctrl+C), and one still running
// at the bound has started; so has one that handed the next update over, whatever comes after.
// Messages are handled as they come, a few at a time so that a flood hides no end; the wait
// itself takes no processor time.
bool FailedAtItsFirstStart(const Target& target, platform::ProcessHandle process) {
  // The hand-over's finisher is the one beside the program (or this one's own file).
  HeldFile beside;
  platform::FileFacts finisher = {};
  if (!OpenBeside(beside, target, "update-finisher.exe", platform::OpenFor::kLooking) ||
      !platform::DescribeFile(beside.Handle(), &finisher)) {
    finisher = {};
  }
  beside.Close();
  const uint64_t start = platform::Milliseconds();
  for (;;) {
    // The bound's instant counts: the wake that reaches it, however late a flood makes it, still
    // tells an end before the watch gives up.
    const uint64_t elapsed = platform::Milliseconds() - start;
    const uint32_t left = elapsed >= kWatchLimitMs ? 0 : static_cast<uint32_t>(kWatchLimitMs - elapsed);
    switch (platform::WaitForProcessOrMessage(process, left)) {
      // An end is told before a raise that came with it: the raise is looked at too.
      case platform::Waited::kEnded: {
        uint32_t code = 0;
        return platform::ProcessExitCode(process, &code) && CouldNotLiveThroughItsStart(code) &&
               !(platform::FlagRaised() && platform::FinisherStartedBy(process, finisher.identity));
      }
      // Anyone may raise the flag; only a finisher the version started counts, and it raises it
      // only once it is ready: a hand-over refused before that has not ended the watch.
      case platform::Waited::kFlagRaised:
        if (platform::FinisherStartedBy(process, finisher.identity)) return false;
        break;
      case platform::Waited::kMessage:
        if (left != 0) DrainMessages(kMessagesBetweenClockReads);
        break;
      case platform::Waited::kTimedOut:
      case platform::Waited::kFailed: return false;  // what cannot be told is not undone
    }
    if (left == 0) return false;
  }
}

}  // namespace

// Its arguments are fetched once, here: a text that cannot be carried is refused, never dropped.
bool MakeRestart(const Target& target, Restart& restart) {
  ParameterText arguments;
  if (!FetchRestartArguments(arguments)) return false;
  ParameterText text;
  const char* path = FetchTarget(target, text);
  const int32_t length = static_cast<int32_t>(std::strlen(path));
  char* line = restart.commandLine.SetLength(length + 2 + (arguments.Empty() ? 0 : 1 + arguments.Length()));
  line[0] = '"';
  std::memcpy(line + 1, path, static_cast<size_t>(length));
  line[length + 1] = '"';
  if (!arguments.Empty()) {
    line[length + 2] = ' ';
    std::memcpy(line + length + 3, arguments.CString(), static_cast<size_t>(arguments.Length()));
  }
  TargetFolder(target, restart.ownFolder);
  // Counted as the program gets it, in UTF-16: a UTF-8 text takes up to three bytes for a unit.
  constexpr uint32_t kCommandLineUnits = 32767;  // what CreateProcessW takes, the NUL included
  const uint32_t units = platform::UnicodeLength(restart.commandLine.CString());
  return units != 0 && units < kCommandLineUnits;
}

// The target is named as the program file itself, so no search runs a look-alike such as
// C:\Program.exe; `outcome`, what this run ends with, goes in its environment. Only the file
// `expected` is started. A scanner may hold the fresh file a moment; other refusals are final.
Start StartTarget(const Target& target, const Restart& restart, ExitCode outcome, const platform::FileIdentity& expected,
                  platform::ProcessHandle* process) {
  Start start = Start::kNotTheFile;
  Retry(platform::Milliseconds(), kStartLimitMs, [&target, &restart, outcome, &expected, process, &start] {
    if (!TargetIsStill(target, expected)) {
      start = Start::kNotTheFile;
      return Attempt::kHopeless;
    }
    ParameterText text;
    const char* application = FetchTarget(target, text);
    bool started = platform::StartProgram(application, restart.commandLine.CString(), nullptr,
                                          static_cast<uint32_t>(outcome), process);
    // The caller's folder gone (a share's server may remove it), or never read: the program's own.
    if (!started && platform::LastError() == platform::kErrorDirectory) {
      started = platform::StartProgram(application, restart.commandLine.CString(), restart.ownFolder.CString(),
                                       static_cast<uint32_t>(outcome), process);
    }
    if (started) {
      start = Start::kStarted;
      return Attempt::kDone;
    }
    // A scanner's hold on the fresh file goes in a moment; so does the internal error Wine's process
    // creation gives now and then, which a second try does not.
    const uint32_t error = platform::LastError();
    start = CannotRunHere(error) ? Start::kCannotRunHere : Start::kRefused;
    return error == platform::kErrorSharingViolation || error == platform::kErrorAccessDenied ||
                   error == platform::kErrorInternal
               ? Attempt::kTryAgain
               : Attempt::kHopeless;
  });
  return start;
}

// Most refusals come while the old version is still ending, so it is started only once no
// process runs from its file, waited for using no processor time: never a second instance beside a
// running one, nor one whose state cannot be told, and only the file that was checked.
ExitCode StartAgainAfter(ExitCode refusal, const Target& target, const Restart& restart, HeldFile& newFile,
                         const platform::FileIdentity& checked, uint32_t limitMs) {
  newFile.Close();
  const uint64_t start = platform::Milliseconds();
  for (;;) {
    DrainMessageQueue(start, limitMs);
    ParameterText text;
    platform::ProcessHandle running[kMostProcessesWaitedFor];
    const int32_t found = platform::OpenProcessesRunning(FetchTarget(target, text), running, kMostProcessesWaitedFor);
    if (found < 0) return refusal;
    if (found == 0) break;
    // Looked for again once they have ended: an instance may have started meanwhile.
    if (!WaitForProcessesToEnd(running, static_cast<uint32_t>(found), start, limitMs)) return refusal;
  }
  StartTarget(target, restart, refusal, checked);
  return refusal;
}

// The lock stays taken through the watch: no other finisher is at work on the program meanwhile,
// but for the new version's own hand-over of the next update, which ends the watch once it is ready.
ExitCode WatchFirstStart(Start start, platform::ProcessHandle process, const Target& target, const Restart& restart,
                         ExitCode outcome, const platform::FileIdentity& putInPlace,
                         const platform::FileIdentity& checked, const Undo* undo) {
  if (start == Start::kStarted) {
    bool failed = false;
    if (undo != nullptr) {
      AdmitHandOverFrom(target, process);
      failed = FailedAtItsFirstStart(target, process);
    }
    platform::CloseProcess(process);
    if (!failed) return outcome;
  } else if (start != Start::kCannotRunHere) {
    return kExitLaunchFailed;  // the version in place is not to blame
  }
  if (undo == nullptr || !TargetIsStill(target, putInPlace) || !undo->putBack(undo->keeper, target)) {
    return start == Start::kStarted ? outcome : kExitLaunchFailed;
  }
  return StartTarget(target, restart, kExitUndone, checked) == Start::kStarted ? kExitUndone : kExitUndoneNotStarted;
}
