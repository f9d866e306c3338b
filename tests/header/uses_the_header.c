/* Every part of the hand-over header in use, so that a compiler looks at each of its functions; compiled as C and as C++. */
#include "update_finisher.h"

int UsesTheHeader(const WCHAR* staged) {
  static const unsigned char head[UPDATE_FINISHER_HEAD_BYTES] = {0};
  const int outcome = UpdateFinisherOutcome();
  const char* text = UpdateFinisherOutcomeText(outcome);
  if (outcome == UPDATE_FINISHER_NOT_STARTED_BY_FINISHER && text[0] != '\0' &&
      UpdateFinisherIsWholeProgram(head, sizeof head, sizeof head) == 0) {
    return UpdateFinisherHandOverEx(staged, UPDATE_FINISHER_CAUSE_FIXED) ? 1 : 0;
  }
  if (!UpdateFinisherReplaceFinisher(staged)) return UpdateFinisherHandOverErrorText(GetLastError())[0];
  return UpdateFinisherHandOver(staged) ? 1 : 0;
}
