// The README's snippets, as an integrator's program holds them: compiled by the header's build matrix, MSVC's rules among them.
#include "update_finisher.h"

#include <stdarg.h>
#include <stdio.h>

namespace {

void Log(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  vprintf(format, arguments);
  va_end(arguments);
}

}  // namespace

// Handing an update over, and learning why not.
bool HandOverTheUpdate(const WCHAR* staged) {
  if (UpdateFinisherHandOver(staged)) {
    ExitProcess(0);  // now: the program can be replaced only once this process has gone
  }
  const DWORD why = GetLastError();  // still running: the table below says what each code means
  Log("update not handed over: %s (%lu)", UpdateFinisherHandOverErrorText(why), why);
  return false;
}

// Arguments for the restart.
void HandOverWithArguments(const WCHAR* staged) {
  // Quoted as CommandLineToArgvW reads them: the restarted program gets "--open" and the path.
  if (UpdateFinisherHandOverWithArguments(staged, L"--open \"C:\\Users\\me\\My Documents\\plan.txt\"")) {
    ExitProcess(0);
  }
  if (UpdateFinisherHandOverWithArguments(staged, L"--open \"a.txt\"")) ExitProcess(0);
}

// A program installed for all users: the rights asked for where they are missing.
void HandOverAskingForTheRights(const WCHAR* staged) {
  if (UpdateFinisherHandOverEx(staged, UPDATE_FINISHER_ELEVATE_IF_NEEDED)) ExitProcess(0);
}

// Learning the outcome.
void LearnTheOutcome() {
  const int outcome = UpdateFinisherOutcome();  // from update_finisher.h
  if (outcome == UPDATE_FINISHER_UPDATED || outcome == UPDATE_FINISHER_UPDATED_NOT_FLUSHED) {
    // updated: this is the new version
  } else if (outcome == UPDATE_FINISHER_NOT_STARTED_BY_FINISHER) {
    // a normal start: update-finisher did not start this process
  } else {
    // not updated, for the reason the code names (the README's table); for a log line:
    Log("update: %s (%d)", UpdateFinisherOutcomeText(outcome), outcome);
  }
}

// Updating update-finisher.exe itself, from the new version.
bool ReplaceTheFinisher(const WCHAR* newFinisher) { return UpdateFinisherReplaceFinisher(newFinisher) != FALSE; }
