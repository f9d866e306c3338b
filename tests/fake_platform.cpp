// The platform functions, answered by the FakePlatform that the running test has set up.
#include "fake_platform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The one live fake: the constructor sets it and the destructor clears it, and every platform
// function below reaches it through Current(), so at most one FakePlatform may exist at a time.
FakePlatform* current = nullptr;

// With doubleByte_ set, NextCharacter treats a byte in either range as the first of a two-byte
// character: 0x82 leads, while 0x7F and 0xA0 do not.
bool IsLeadByte(unsigned char byte) { return (byte >= 0x81 && byte <= 0x9F) || (byte >= 0xE0 && byte <= 0xFC); }

}  // namespace

// A second fake aborts the run instead of failing the test, since both would claim `current` and
// every platform call would reach the newer one.
FakePlatform::FakePlatform() {
  if (current != nullptr) {
    std::fprintf(stderr, "FakePlatform: a second one while the first lives\n");
    std::abort();
  }
  current = this;
}

// The leak checks run as the test ends: every block, file handle and process handle the code took
// must have been given back by then.
FakePlatform::~FakePlatform() {
  EXPECT_EQ(liveBlocks_.size(), 0u) << "memory still held when the test ended";
  EXPECT_EQ(openFiles_.size(), 0u) << "a file still open when the test ended";
  EXPECT_EQ(openProcesses_.size(), 0u) << "a process still open when the test ended";
  current = nullptr;
}

// A platform call made outside a test that set up a fake has no state to answer from, so the run
// stops here.
FakePlatform& FakePlatform::Current() {
  if (current == nullptr) {
    std::fprintf(stderr, "FakePlatform: a platform call with no fake set up\n");
    std::abort();
  }
  return *current;
}

// A file added without an identity gets a new one, so Links and HeldByUs count it as a file of its
// own.
void FakePlatform::AddFile(const std::string& path, FakeFile file) {
  if (!file.identity) file.identity = FreshIdentity();
  files[path] = std::move(file);
}

// The link is a copy of the entry, identity included: Links and HeldByUs see both names as one
// file, but content changed afterwards under one key is not seen under the other. ASSERT_TRUE
// returns early when the existing name is unknown.
void FakePlatform::AddHardLink(const std::string& existing, const std::string& link) {
  ASSERT_TRUE(Exists(existing)) << existing;
  files[link] = files[Resolve(existing)];
}

// The alias maps to the resolved key, and Resolve consults aliases only after an exact key, so an
// alias never hides a file added under that same name.
void FakePlatform::AddAlias(const std::string& existing, const std::string& alias) {
  ASSERT_TRUE(Exists(existing)) << existing;
  aliases[alias] = Resolve(existing);
}

// Calls of each operation are numbered from 1: first 2 and count 3 fail calls 2, 3 and 4, and call
// 5 succeeds again.
void FakePlatform::FailCalls(Operation operation, int first, int count, uint32_t error) {
  failures_.push_back({operation, first, count, error});
}

// It goes through Remove, so a read-only, held or busy file refuses another process just as it
// refuses a replacement.
bool FakePlatform::DeleteAsAnotherProcess(const std::string& path) { return Remove(path) == 0; }

// The lookup is by exact key, without Resolve, so a file asked for under another spelling reads as
// "<missing>".
std::string FakePlatform::Content(const std::string& path) const {
  auto file = files.find(path);
  return file == files.end() ? std::string("<missing>") : file->second.content;
}

// Every call is counted, failed or not; the first scripted failure whose range holds the count
// wins, and its error becomes the last error as the real call would leave it.
FakePlatform::Failure FakePlatform::CountCall(Operation operation) {
  const int call = ++callCounts_[static_cast<int>(operation)];
  for (const ScriptedFailure& failure : failures_) {
    if (failure.operation == operation && call >= failure.first && call < failure.first + failure.count) {
      lastError_ = failure.error;
      return {true, failure.error};
    }
  }
  return {false, 0};
}

// The bytes of every block ResizeMemory handed out and ReleaseMemory has not yet taken back.
size_t FakePlatform::LiveMemoryBytes() const {
  size_t bytes = 0;
  for (const auto& block : liveBlocks_) bytes += block.second;
  return bytes;
}

// Each call gives the next indexLow under a nonzero volume serial, so an identity made here is
// never all zeros and HeldByUs treats it as known.
platform::FileIdentity FakePlatform::FreshIdentity() { return {0x1234, 0, nextIdentity_++}; }

std::string FakePlatform::FullPath(const std::string& path) const {
  auto given = fullPaths.find(path);
  if (given != fullPaths.end()) return given->second;
  const bool absolute = (path.size() > 1 && path[1] == ':') || (!path.empty() && path[0] == '\\');
  return absolute ? path : "C:\\Work\\" + path;
}

// The first entry, in the map's iteration order, whose link begins the path swaps that prefix for
// its folder: with link "C:\L" and folder "D:\F", "C:\L\x" becomes "D:\F\x".
std::string FakePlatform::ThroughLinks(const std::string& path) const {
  for (const auto& [link, folder] : folderLinks) {
    if (path.compare(0, link.size(), link) == 0) return folder + path.substr(link.size());
  }
  return path;
}

// An exact key comes first, then an alias, then any key naming the same place once both are made
// full and taken through folder links; when nothing matches, the path comes back unchanged, so
// callers still check it against files.
std::string FakePlatform::Resolve(const std::string& path) const {
  if (files.count(path) != 0) return path;
  auto alias = aliases.find(path);
  if (alias != aliases.end()) return alias->second;
  const std::string full = ThroughLinks(FullPath(path));
  for (const auto& [key, file] : files) {
    if (ThroughLinks(FullPath(key)) == full) return key;
  }
  return path;
}

// Counts the names that share the identity; Erase gives space back only when the last one goes.
uint32_t FakePlatform::Links(const platform::FileIdentity& identity) const {
  uint32_t links = 0;
  for (const auto& [path, file] : files) {
    links += file.identity->volumeSerial == identity.volumeSerial && file.identity->indexHigh == identity.indexHigh &&
             file.identity->indexLow == identity.indexLow;
  }
  return links;
}

// Removes one name; the data's bytes go back to freeBytes only with the file's last name.
void FakePlatform::Erase(const std::string& erased) {
  const std::string key = erased;  // `erased` may be the key of the entry that goes
  auto file = files.find(key);
  if (file == files.end()) return;
  // Another name keeps the data, and with it the space.
  if (Links(*file->second.identity) == 1) freeBytes += file->second.content.size();
  files.erase(file);
  // Aliases that led to the erased key are dropped, so a file added later under that key is not
  // reached through an old spelling.
  for (auto alias = aliases.begin(); alias != aliases.end();) {
    alias = alias->second == key ? aliases.erase(alias) : std::next(alias);
  }
}

namespace {

// The real calls write up to `size` bytes at `buffer`. A block of the program's own that is
// smaller than it claims would be overrun there; a buffer that is no such block (on the stack)
// is the caller's own affair.
bool BufferHolds(const std::unordered_map<void*, size_t>& blocks, const char* buffer, uint32_t size) {
  // The size must fit between the buffer and its block's end: with a 16-byte block and a buffer at
  // offset 10, 6 bytes fit and 7 do not.
  for (const auto& [block, bytes] : blocks) {
    const char* start = static_cast<const char*>(block);
    if (buffer >= start && buffer < start + bytes) return size <= static_cast<size_t>(start + bytes - buffer);
  }
  return true;
}

// What the real calls refuse before they answer: a null buffer with a size (0, error 87), and
// a block of the program's own smaller than the size claimed, which they would overrun (here a
// failure of the test too).
bool RefusesBuffer(FakePlatform& fake, const char* buffer, uint32_t size) {
  // A null buffer with size 0 passes, as a size query; a null buffer with a size, or an overrun,
  // is refused with error 87.
  const bool overrun = buffer != nullptr && !BufferHolds(fake.liveBlocks_, buffer, size);
  if (overrun) ADD_FAILURE() << "a buffer smaller than the size claimed for it (" << size << ")";
  if (!overrun && (buffer != nullptr || size == 0)) return false;
  fake.lastError_ = platform::kErrorInvalidParameter;
  return true;
}

}  // namespace

// When the answer does not fit, the real path calls return the size needed with the NUL, and when
// it fits the length without it; asWine needs one more byte and counts the NUL. For "C:\a": size 4
// returns 5, size 5 copies and returns 4; with asWine, size 5 returns 5 and size 6 copies and
// returns 5.
uint32_t FakePlatform::AnswerPathQuery(const std::string& answer, char* buffer, uint32_t size, bool asWine) {
  if (RefusesBuffer(*this, buffer, size)) return 0;
  const size_t room = asWine ? answer.size() + 2 : answer.size() + 1;
  if (size < room) return static_cast<uint32_t>(answer.size() + 1);
  std::memcpy(buffer, answer.c_str(), answer.size() + 1);
  return static_cast<uint32_t>(asWine ? answer.size() + 1 : answer.size());
}

// Only handles that this program created, or opened to rename or copy, hold a file; handles opened
// to look, read, delete or list do not.
bool FakePlatform::HeldByUs(const std::string& key) const {
  const platform::FileIdentity& identity = *files.at(key).identity;
  for (const auto& [handle, open] : openFiles_) {
    const bool holds = open.created || open.purpose == platform::OpenFor::kHoldingToRename ||
                       open.purpose == platform::OpenFor::kHoldingToCopy;
    // Through any of its names: a hard link names the same file, by an identity that is known.
    const auto held = files.find(open.path);
    // An all-zero identity matches by its own key only, so files that share such an identity are
    // not taken for one another.
    const bool known = identity.volumeSerial != 0 || identity.indexHigh != 0 || identity.indexLow != 0;
    const bool same = open.path == key || (known && held != files.end() && held->second.identity->volumeSerial == identity.volumeSerial &&
                                          held->second.identity->indexHigh == identity.indexHigh &&
                                          held->second.identity->indexLow == identity.indexLow);
    if (holds && same) return true;
  }
  return false;
}

// The checks run in this order: no right at all (access denied), our own hold (sharing violation),
// a hold or a running process past now (the file's busy error), scripted busy attempts, and last
// another process's hold.
uint32_t FakePlatform::ReplacementRefusal(const std::string& key) {
  FakeFile& file = files.at(key);
  if (file.directory || file.readOnly || file.noDeleteRight) return platform::kErrorAccessDenied;
  if (HeldByUs(key)) return platform::kErrorSharingViolation;
  if (file.heldUntil > now ||
      std::any_of(file.runningUntil.begin(), file.runningUntil.end(), [this](uint64_t until) { return until > now; }))
    return file.busyError;
  // A positive busyAttempts refuses that many times and then lets go: with 2, the third try
  // passes. A negative one is never counted down and refuses every time.
  if (file.busyAttempts != 0) {
    if (file.busyAttempts > 0) --file.busyAttempts;
    return file.busyError;
  }
  return file.heldByAnother ? platform::kErrorAccessDenied : 0;
}

// Returns 0 once the file's name is gone, or the error that kept it.
uint32_t FakePlatform::Remove(const std::string& path) {
  const std::string key = Resolve(path);
  if (files.count(key) == 0) return platform::kErrorFileNotFound;
  if (const uint32_t refusal = ReplacementRefusal(key)) return refusal;
  Erase(key);
  return 0;
}

namespace platform {

// Follows realloc: a null block allocates, and every live block is tracked by its size so that
// leaks, overruns and double releases show up in the test.
void* ResizeMemory(void* block, size_t bytes) {
  FakePlatform& fake = FakePlatform::Current();
  if (block != nullptr && fake.liveBlocks_.count(block) == 0) {
    ADD_FAILURE() << "resize of a block that is not live";
    return nullptr;
  }
  // A scripted failure first lets the test react, for instance by failing more calls, and then
  // reports that no memory is left.
  if (fake.CountCall(Operation::kResizeMemory).fails) {
    if (fake.onOutOfMemory) fake.onOutOfMemory();
    return nullptr;
  }
  // No text the finisher makes comes near this: a length taken from an answer it should have refused.
  if (bytes > (size_t{1} << 30)) {
    ADD_FAILURE() << "a block of " << bytes << " bytes asked for";
    return nullptr;
  }
  // The old size marks where new bytes begin, so only those get the fill pattern and the kept
  // bytes stay as they were.
  const size_t before = block == nullptr ? 0 : fake.liveBlocks_[block];
  void* resized = std::realloc(block, bytes);
  // When realloc fails, the old block stays live and tracked under its old size.
  if (resized == nullptr) return nullptr;
  // What a heap gives is not zeroed: a debug heap's pattern, so that a byte read before it is
  // written shows.
  if (bytes > before) std::memset(static_cast<char*>(resized) + before, 0xCD, bytes - before);
  // The old entry goes before the new one is added, so a block realloc leaves in place keeps a
  // single entry with its new size.
  fake.liveBlocks_.erase(block);
  fake.liveBlocks_[resized] = bytes;
  return resized;
}

// A null block is ignored, as free does; a block that is not live fails the test and is not freed.
void ReleaseMemory(void* block) {
  if (block == nullptr) return;
  FakePlatform& fake = FakePlatform::Current();
  if (fake.liveBlocks_.erase(block) == 0) {
    ADD_FAILURE() << "release of a block that is not live";
    return;
  }
  std::free(block);
}

// With no command line set, an empty string lets the code under test carry on after the failure is
// recorded.
const char* CommandLine() {
  FakePlatform& fake = FakePlatform::Current();
  if (!fake.commandLine_) {
    ADD_FAILURE() << "the command line was read but the test set none";
    return "";
  }
  return fake.commandLine_->c_str();
}

// A failed conversion sets approximated and returns 0. Otherwise the size counts the NUL: for "a
// b", size 0 returns 4, size 3 returns 0 with error 122, and size 4 copies and returns 4.
uint32_t UnicodeCommandLineInAnsi(char* buffer, uint32_t size, bool* approximated) {
  FakePlatform& fake = FakePlatform::Current();
  if (fake.CountCall(Operation::kConvertCommandLine).fails) {
    *approximated = true;
    return 0;
  }
  const std::string converted = fake.unicodeInAnsi_ ? *fake.unicodeInAnsi_ : CommandLine();
  // Set when a character was approximated, and only then.
  if (fake.approximated_) *approximated = true;
  const uint32_t needed = static_cast<uint32_t>(converted.size() + 1);
  // WideCharToMultiByte's contract: a size of 0 asks for the size.
  if (size == 0) return needed;
  if (RefusesBuffer(fake, buffer, size)) return 0;
  if (size < needed) {
    fake.lastError_ = 122;  // ERROR_INSUFFICIENT_BUFFER
    return 0;
  }
  std::memcpy(buffer, converted.c_str(), needed);
  return needed;
}

// Empty restart arguments return 0 with no error set, and a buffer too small also returns 0
// without setting one.
uint32_t RestartArgumentsInAnsi(char* buffer, uint32_t size, bool* approximated) {
  FakePlatform& fake = FakePlatform::Current();
  if (fake.restartArgumentsUnconvertible) {
    *approximated = true;
    return 0;
  }
  if (fake.restartArguments.empty()) return 0;
  if (fake.restartArgumentsApproximated) *approximated = true;
  const uint32_t needed = static_cast<uint32_t>(fake.restartArguments.size() + 1);
  if (size == 0) return needed;
  if (RefusesBuffer(fake, buffer, size) || size < needed) return 0;
  std::memcpy(buffer, fake.restartArguments.c_str(), needed);
  return needed;
}

// As a program gets it: a character in UTF-8 past the basic plane takes two units, a double-byte
// character one.
uint32_t UnicodeLength(const char* text) {
  // The walk goes through NextCharacter, so a double-byte pair counts once, and a UTF-8 sequence
  // whose first byte is 0xF0 or above counts twice: in UTF-8, "a" followed by a two-byte letter
  // gives 2.
  FakePlatform& fake = FakePlatform::Current();
  if (fake.restartLineUnconvertible) return 0;
  uint32_t units = 0;
  for (const char* c = text; *c != '\0';) {
    const unsigned char byte = static_cast<unsigned char>(*c);
    units += fake.utf8_ && byte >= 0xF0 ? 2 : 1;
    c = NextCharacter(c);
  }
  return units;
}

// No buffer check here: the whole path, or its first `size` bytes, is copied.
uint32_t ModuleFileName(char* buffer, uint32_t size) {
  FakePlatform& fake = FakePlatform::Current();
  if (fake.CountCall(Operation::kModuleFileName).fails) return 0;
  if (!fake.modulePath_) {
    ADD_FAILURE() << "the module path was asked for but the test set none";
    return 0;
  }
  // Like the real call: a path that does not fit is cut at the buffer's size, and that is reported.
  const size_t stored = std::min<size_t>(fake.modulePath_->size(), size);
  std::memcpy(buffer, fake.modulePath_->data(), stored);
  if (stored < size) buffer[stored] = '\0';
  return static_cast<uint32_t>(stored);
}

// The double-byte rule is tried before UTF-8, and a lead byte just before the NUL steps one byte,
// so the walk never passes the terminator.
const char* NextCharacter(const char* position) {
  FakePlatform& fake = FakePlatform::Current();
  if (*position == '\0') {
    ADD_FAILURE() << "NextCharacter called at the terminating NUL";
    return position;
  }
  if (fake.recordSteps) fake.steppedAt.push_back(position);
  if (fake.doubleByte_ && IsLeadByte(static_cast<unsigned char>(position[0])) && position[1] != '\0') {
    return position + 2;
  }
  // From any byte 0x80 or above, continuation bytes (10xxxxxx) are skipped, so a three-byte UTF-8
  // character is one step of 3.
  if (fake.utf8_ && static_cast<unsigned char>(position[0]) >= 0x80) {
    do {
      ++position;
    } while ((static_cast<unsigned char>(*position) & 0xC0) == 0x80);
    return position;
  }
  return position + 1;
}

// Answered from FullPath, so "a.exe" gives "C:\Work\a.exe" unless the test gave another spelling.
uint32_t FullPathName(const char* path, char* buffer, uint32_t size) {
  FakePlatform& fake = FakePlatform::Current();
  if (fake.CountCall(Operation::kFullPathName).fails) return 0;
  return fake.AnswerPathQuery(fake.FullPath(path), buffer, size);
}

// A path with no long form given comes back unchanged, as it would for a name already long.
uint32_t LongPathName(const char* path, char* buffer, uint32_t size) {
  FakePlatform& fake = FakePlatform::Current();
  if (fake.CountCall(Operation::kLongPathName).fails) return 0;
  auto given = fake.longPaths.find(path);
  return fake.AnswerPathQuery(given == fake.longPaths.end() ? path : given->second, buffer, size);
}

// A name taken once cannot be taken again until it is let go; only the last name taken is
// remembered for LetGoOfNamedLock.
bool TakeNamedLock(const char* name) {
  FakePlatform& fake = FakePlatform::Current();
  fake.Log("Lock(", name, ")");
  if (fake.CountCall(Operation::kTakeLock).fails) return false;
  if (!fake.locks.insert(name).second) {
    fake.lastError_ = kErrorAlreadyExists;
    return false;
  }
  fake.heldLock_ = name;
  return true;
}

// A lock held elsewhere is taken if others let go within the wait, with the clock moved to that
// moment: with now 100 and 50 ms, othersLetGoAt 120 takes it at 120, while 200 moves now to 150
// and fails with no error set.
bool TakeNamedLockWithin(const char* name, uint32_t milliseconds) {
  FakePlatform& fake = FakePlatform::Current();
  fake.Log("LockWithin(", name, ", ", std::to_string(milliseconds), ")");
  if (fake.CountCall(Operation::kTakeLock).fails) return false;
  if (fake.locks.count(name) != 0) {
    if (fake.othersLetGoAt > fake.now + milliseconds) {
      fake.now += milliseconds;
      return false;
    }
    fake.now = std::max(fake.now, fake.othersLetGoAt);
  }
  fake.locks.insert(name);
  fake.heldLock_ = name;
  return true;
}

// Lets go of the name taken last, the one in heldLock_.
void LetGoOfNamedLock() {
  FakePlatform& fake = FakePlatform::Current();
  fake.Log("LetGo(lock)");
  fake.locks.erase(fake.heldLock_);
  fake.heldLock_.clear();
}

// Showing a second flag fails the test but still goes on, so later checks still run; a scripted
// failure comes after that check.
bool ShowNamedFlag(const char* name) {
  FakePlatform& fake = FakePlatform::Current();
  fake.Log("ShowFlag(", name, ")");
  if (!fake.shownFlag_.empty()) ADD_FAILURE() << "a second flag shown while " << fake.shownFlag_ << " is";
  if (fake.CountCall(Operation::kShowFlag).fails) return false;
  fake.shownFlag_ = name;
  fake.flags.insert(name);
  return true;
}

// Clears the one shown flag; a flag the test put in flags by other means stays.
void HideNamedFlag() {
  FakePlatform& fake = FakePlatform::Current();
  fake.Log("HideFlag");
  fake.flags.erase(fake.shownFlag_);
  fake.shownFlag_.clear();
}

// True for the flag this process shows and for any the test put in flags.
bool IsFlagShown(const char* name) {
  FakePlatform& fake = FakePlatform::Current();
  fake.Log("FlagShown(", name, ")");
  return fake.flags.count(name) != 0;
}

// Raising succeeds only for a flag that is shown; the raise is recorded for the test, while the
// time it reaches the shower comes from flagRaisedAt.
bool RaiseNamedFlag(const char* name) {
  FakePlatform& fake = FakePlatform::Current();
  fake.Log("RaiseFlag(", name, ")");
  if (fake.flags.count(name) == 0) return false;
  fake.raisedFlags.push_back(name);
  return true;
}

// Raised by the time now: the wait that tells a raise lowers it.
bool FlagRaised() {
  // Once reported, flagRaisedAt goes to UINT64_MAX, so the same raise is told once and later calls
  // see none until the test sets a new time.
  FakePlatform& fake = FakePlatform::Current();
  if (fake.shownFlag_.empty() || fake.flagRaisedAt > fake.now) return false;
  fake.flagRaisedAt = UINT64_MAX;
  return true;
}

bool CallerListens() { return FakePlatform::Current().callerListens; }

// The caller hears at most once: listening ends here even when the caller has given up, and only a
// delivered error is recorded.
bool TellCaller(uint32_t error) {
  FakePlatform& fake = FakePlatform::Current();
  fake.Log("TellCaller(", std::to_string(error), ")");
  if (!fake.callerListens) ADD_FAILURE() << "told a caller that does not listen";
  fake.callerListens = false;  // once
  if (fake.callerGaveUp) return false;
  fake.toldCaller.push_back(error);
  return true;
}

// A request for elevation counts only while the caller still listens.
bool ElevationAsked() {
  FakePlatform& fake = FakePlatform::Current();
  return fake.callerListens && fake.elevationAsked;
}

// The path must match an entry exactly; no Resolve or full path is applied.
bool ChangeableByThisUser(const char* path) {
  FakePlatform& fake = FakePlatform::Current();
  fake.Log("Changeable(", path, ")");
  return fake.changeableByUser.count(path) != 0;
}

// The elevated part has ended by the time it starts (endsAt is now), so a wait on it reports
// kEnded with elevatedExitCode at once. Its handle takes a number from the counter shared with
// files.
ProcessHandle StartElevatedPart() {
  FakePlatform& fake = FakePlatform::Current();
  fake.Log("StartElevatedPart");
  if (fake.CountCall(Operation::kStartElevatedPart).fails) return nullptr;
  const uintptr_t handle = fake.nextHandle_++;
  // It has ended by the time it is asked about.
  fake.openProcesses_[handle] = {fake.now, fake.elevatedExitCode, 0x600, fake.now, {}};
  return reinterpret_cast<ProcessHandle>(handle);
}

// A channel of 0 in the fake means none, so no channel opens then; a match makes the caller
// listen, which TellCaller needs.
bool OpenChannelFromParent(uint32_t channel) {
  FakePlatform& fake = FakePlatform::Current();
  fake.Log("OpenChannel(", std::to_string(channel), ")");
  if (fake.channelFromParent == 0 || channel != fake.channelFromParent) return false;
  fake.callerListens = true;  // the user part hears the verdict
  return true;
}

// The names are indexed by the Said value, so their order follows the enum's.
static std::string SaidName(Said said) {
  static const char* const kNames[] = {"verdict", "go", "abandon", "put in place", "put in place, no undo",
                                       "gave up", "keep", "undo", "back", "not back"};
  return kNames[static_cast<int>(said)];
}

void TellPartner(const PartnerMessage& message) {
  FakePlatform& fake = FakePlatform::Current();
  fake.Log("TellPartner(", SaidName(message.said), ", ", std::to_string(message.code), ")");
  fake.toldPartner.push_back(message);
}

// Messages the test queued come out in order, one per call; false once the queue is empty.
bool HearPartner(PartnerMessage* message) {
  FakePlatform& fake = FakePlatform::Current();
  fake.Log("HearPartner");
  if (fake.partnerSays.empty()) return false;
  *message = fake.partnerSays.front();
  fake.partnerSays.pop_front();
  return true;
}

// In flood mode each peek returns a user message and moves the clock 1 ms, so code reading
// Milliseconds sees time pass while it drains an endless queue.
bool PeekMessageRemove() {
  FakePlatform& fake = FakePlatform::Current();
  fake.Log("Peek");
  if (fake.flood) {
    fake.currentMessage_ = kUserMessage;
    fake.now += 1;
    return true;
  }
  if (fake.messages_.empty()) return false;
  fake.currentMessage_ = fake.messages_.front();
  fake.messages_.pop_front();
  return true;
}

void TranslateMessageRecord() {
  FakePlatform& fake = FakePlatform::Current();
  fake.Log("Translate(", std::to_string(fake.currentMessage_), ")");
}

void DispatchMessageRecord() {
  FakePlatform& fake = FakePlatform::Current();
  fake.Log("Dispatch(", std::to_string(fake.currentMessage_), ")");
}

uint32_t LastError() { return FakePlatform::Current().lastError_; }

namespace {

// The file `path` names, by any of its spellings; null, with "file not found" as the last error,
// when it names none.
FakeFile* Find(FakePlatform& fake, const char* path) {
  // Found by any spelling Resolve accepts: exact key, alias, or the same full path through folder
  // links.
  auto file = fake.files.find(fake.Resolve(path));
  if (file != fake.files.end()) return &file->second;
  fake.lastError_ = kErrorFileNotFound;
  return nullptr;
}

}  // namespace

// A directory's attribute replaces the archive bit instead of joining it, and read-only is added
// to either.
uint32_t FileAttributes(const char* path) {
  FakePlatform& fake = FakePlatform::Current();
  fake.Log("Attributes(", path, ")");
  if (fake.CountCall(Operation::kFileAttributes).fails) return kInvalidAttributes;
  const FakeFile* file = Find(fake, path);
  if (file == nullptr) return kInvalidAttributes;
  uint32_t attributes = 0x20;  // FILE_ATTRIBUTE_ARCHIVE, as a fresh file has it
  if (file->directory) attributes = kAttributeDirectory;
  if (file->readOnly) attributes |= kAttributeReadOnly;
  return attributes;
}

namespace {

// Indexed by OpenFor, so the order follows the enum's.
const char* const kPurposes[] = {"rename", "copy", "look", "delete", "read", "folder", "leftover"};

// Handles come from one counter shared with process handles, so no two open handles of either kind
// share a value.
FileHandle NewHandle(FakePlatform& fake, const std::string& key, OpenFor purpose, bool created,
                     const std::string& folder = "") {
  const uintptr_t handle = fake.nextHandle_++;
  fake.openFiles_[handle] = {key, purpose, created, 0, false, folder};
  return reinterpret_cast<FileHandle>(handle);
}

// Opens the file `path` names, by the file system's rules.
FileHandle Open(FakePlatform& fake, const std::string& path, OpenFor purpose) {
  // The scripted failure is counted first, before any lookup, so it fails even an open that would
  // be refused.
  fake.Log("Open(", path, ", ", kPurposes[static_cast<int>(purpose)], ")");
  if (fake.CountCall(Operation::kOpenFile).fails) return nullptr;
  // A folder opens without being looked for in files; only a path in missingFolders fails, and the
  // handle keeps the folder's full path through links for the names looked for in it.
  if (purpose == OpenFor::kFolder) {
    if (fake.missingFolders.count(path) != 0) {
      fake.lastError_ = kErrorPathNotFound;
      return nullptr;
    }
    return NewHandle(fake, path, purpose, false, fake.ThroughLinks(fake.FullPath(path)));
  }
  auto file = fake.files.find(fake.Resolve(path));
  if (file == fake.files.end()) {
    fake.lastError_ = kErrorFileNotFound;
    return nullptr;
  }
  // The test's hook sees the path as given and can refuse any open of an existing file with an
  // error of its choosing.
  if (const uint32_t refusal = fake.openRefusal ? fake.openRefusal(path, purpose) : 0) {
    fake.lastError_ = refusal;
    return nullptr;
  }
  // Without backup semantics a directory does not open as a file at all; Windows opens no
  // read-only file for writing.
  const bool reading = purpose == OpenFor::kHoldingToRename || purpose == OpenFor::kHoldingToCopy ||
                       purpose == OpenFor::kReading || purpose == OpenFor::kLeftover;
  // A read-only file still opens to copy, to look or to read, but not to rename; without the right
  // to delete, only looking and reading open.
  const bool refused = file->second.directory || (reading && file->second.unreadable) ||
                       (purpose != OpenFor::kLooking && purpose != OpenFor::kReading && file->second.noDeleteRight) ||
                       (purpose == OpenFor::kHoldingToRename && file->second.readOnly);
  if (refused) {
    fake.lastError_ = kErrorAccessDenied;
    return nullptr;
  }
  // Held, it is shared for reading only.
  if (purpose != OpenFor::kLooking && purpose != OpenFor::kReading && fake.HeldByUs(file->first)) {
    fake.lastError_ = kErrorSharingViolation;
    return nullptr;
  }
  // The handle carries the resolved key, so every later call through it reaches the same entry
  // whatever spelling opened it.
  return NewHandle(fake, file->first, purpose, false);
}

}  // namespace

FileHandle OpenFileAt(const char* path, OpenFor purpose) { return Open(FakePlatform::Current(), path, purpose); }

// The file is added under the path as given, empty and with a new identity; its handle opens to
// look, but the created flag gives it rights to write, rename and delete it.
FileHandle CreateNewFile(const char* path) {
  FakePlatform& fake = FakePlatform::Current();
  fake.Log("Create(", path, ")");
  if (fake.CountCall(Operation::kCreateFile).fails) return nullptr;
  if (fake.Exists(path)) {
    fake.lastError_ = kErrorFileExists;  // never written through
    return nullptr;
  }
  fake.files[path] = FakeFile{"", fake.FreshIdentity()};
  return NewHandle(fake, path, OpenFor::kLooking, true);
}

namespace {

// What `handles` holds for an open handle; null, and the test failed, for one that is not open.
template <typename Handles>
typename Handles::mapped_type* OpenEntry(Handles& handles, const void* handle) {
  auto open = handles.find(reinterpret_cast<uintptr_t>(handle));
  if (open == handles.end()) {
    ADD_FAILURE() << "a handle that is not open";
    return nullptr;
  }
  return &open->second;
}

FakePlatform::OpenedFile* Opened(FakePlatform& fake, FileHandle file) { return OpenEntry(fake.openFiles_, file); }

// The folder an open folder's handle holds, with its last backslash; null, and the test failed,
// for a handle that is no folder's.
const std::string* HeldFolder(FakePlatform& fake, FileHandle folder) {
  FakePlatform::OpenedFile* into = Opened(fake, folder);
  if (into == nullptr) return nullptr;
  if (into->purpose != OpenFor::kFolder) {
    ADD_FAILURE() << "a name looked for in a handle that is no folder's";
    return nullptr;
  }
  return &into->folder;
}

// Only a file of our own making, or one opened to rename, may be written through its handle.
bool MayWrite(const FakePlatform::OpenedFile& open) {
  return open.created || open.purpose == OpenFor::kHoldingToRename;
}

}  // namespace

namespace {

// The folder a name beside the program is looked for in: the one the handle holds, or where the
// volume answers no final path, the one its path names now.
const std::string* FolderOfName(FakePlatform& fake, FileHandle folder, const char* folderPath) {
  // Where final paths are answered, the handle's own folder is used, so a folder renamed or moved
  // since it was opened is still the one searched.
  const std::string* held = HeldFolder(fake, folder);
  if (held == nullptr || !fake.noFinalPaths) return held;
  // The static string is overwritten on each such call, so the returned pointer is good only until
  // the next one.
  static std::string named;
  named = fake.ThroughLinks(fake.FullPath(folderPath));
  if (named.empty() || named.back() != '\\') named += '\\';
  return &named;
}

// ASCII letters in capitals, as the file system compares names.
std::string Folded(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

}  // namespace

// The name is joined to the folder and opened by the usual rules, so a folder that did not open
// gives null with no further step.
FileHandle OpenFileIn(FileHandle folder, const char* folderPath, const char* name, OpenFor purpose) {
  FakePlatform& fake = FakePlatform::Current();
  const std::string* in = FolderOfName(fake, folder, folderPath);
  return in == nullptr ? nullptr : Open(fake, *in + name, purpose);
}

void VisitNamesIn(FileHandle folder, const char* folderPath, const char* prefix, NameVisitor visit, void* context) {
  FakePlatform& fake = FakePlatform::Current();
  const std::string* in = FolderOfName(fake, folder, folderPath);
  if (in == nullptr) return;
  fake.Log("List(", *in, prefix, "*)");
  if (fake.CountCall(Operation::kListNames).fails) return;
  // Taken first: a visit may remove a file.
  std::vector<std::string> names;
  for (const auto& [key, file] : fake.files) {
    const std::string path = fake.ThroughLinks(fake.FullPath(key));
    if (path.compare(0, in->size(), *in) != 0) continue;
    const std::string name = path.substr(in->size());
    if (name.find('\\') == std::string::npos && Folded(name).compare(0, std::strlen(prefix), Folded(prefix)) == 0) {
      names.push_back(name);
    }
  }
  // Names are given as the key's full path spells them, not folded.
  for (const std::string& name : names) visit(name.c_str(), context);
}

void CloseFile(FileHandle file) {
  FakePlatform& fake = FakePlatform::Current();
  FakePlatform::OpenedFile* open = Opened(fake, file);
  if (open == nullptr) return;
  // The entry is copied first because erasing the handle frees what `open` points to; a deletion
  // marked on it happens after the handle is gone, so HeldByUs no longer sees it.
  const FakePlatform::OpenedFile closed = *open;
  fake.openFiles_.erase(reinterpret_cast<uintptr_t>(file));
  if (closed.deleteOnClose) fake.Erase(closed.path);
  fake.Log("Close(", closed.path, ")");
}

// Wine's form of the answer is copied: it needs one more byte and counts the NUL.
uint32_t FinalPathName(FileHandle file, char* buffer, uint32_t size) {
  FakePlatform& fake = FakePlatform::Current();
  FakePlatform::OpenedFile* open = Opened(fake, file);
  if (open == nullptr || fake.CountCall(Operation::kFinalPathName).fails) return 0;
  if (fake.noFinalPaths) {
    fake.lastError_ = 1;  // ERROR_INVALID_FUNCTION
    return 0;
  }
  auto given = fake.finalPaths.find(open->path);
  std::string full = fake.FullPath(open->path);
  // A folder's path loses its trailing backslash unless it is a drive's root of three characters:
  // "C:\App\" gives "\\?\C:\App", and "C:\" stays.
  if (full.size() > 3 && full.back() == '\\') full.pop_back();  // a folder's, but for a drive's root
  return fake.AnswerPathQuery(given == fake.finalPaths.end() ? "\\\\?\\" + full : given->second, buffer, size,
                              /*asWine=*/true);
}

bool FlushFile(FileHandle file) {
  FakePlatform& fake = FakePlatform::Current();
  FakePlatform::OpenedFile* open = Opened(fake, file);
  if (open == nullptr) return false;
  fake.Log("Flush(", open->path, ")");
  if (!MayWrite(*open)) ADD_FAILURE() << "flushed a file not opened for writing";
  return !fake.CountCall(Operation::kFlushFile).fails;
}

// A handle without the access fails the test, but the flag is still cleared so that later steps
// can be checked.
bool ClearReadOnly(FileHandle file) {
  FakePlatform& fake = FakePlatform::Current();
  FakePlatform::OpenedFile* open = Opened(fake, file);
  if (open == nullptr) return false;
  fake.Log("ClearReadOnly(", open->path, ")");
  if (!open->created && (open->purpose == OpenFor::kLooking || open->purpose == OpenFor::kDeletion)) {
    ADD_FAILURE() << "attributes changed through a handle without the access";
  }
  if (fake.CountCall(Operation::kClearReadOnly).fails) return false;
  fake.files.at(open->path).readOnly = false;
  return true;
}

bool CopyFileData(FileHandle source, FileHandle destination) {
  FakePlatform& fake = FakePlatform::Current();
  FakePlatform::OpenedFile* from = Opened(fake, source);
  FakePlatform::OpenedFile* to = Opened(fake, destination);
  if (from == nullptr || to == nullptr) return false;
  fake.Log("CopyData(", from->path, " -> ", to->path, ")");
  if (!to->created) ADD_FAILURE() << "copied into a file that is not a copy of our own";
  // The source's bytes are taken at the call; the destination's content is replaced, not appended
  // to, and free space drops by what was written.
  const std::string content = fake.files.at(from->path).content;
  std::string& written = fake.files.at(to->path).content;
  // What fitted, or what a failure part-way left, stays written.
  auto write = [&](size_t bytes) {
    written = content.substr(0, bytes);
    fake.freeBytes -= bytes;
  };
  if (fake.CountCall(Operation::kCopyData).fails) {
    if (fake.copyFailuresLeavePartialFiles) write(content.size() / 2);
    return false;
  }
  // With 10 bytes and 4 free, 4 bytes stay written, free space ends at 0 and the error is disk
  // full; a scripted failure with partial files set leaves 5 of the 10.
  if (content.size() > fake.freeBytes) {
    write(fake.freeBytes);
    fake.lastError_ = kErrorDiskFull;
    return false;
  }
  write(content.size());
  return true;
}

bool RenameInto(FileHandle file, FileHandle folder, const char* name, bool replace) {
  FakePlatform& fake = FakePlatform::Current();
  FakePlatform::OpenedFile* open = Opened(fake, file);
  const std::string* into = HeldFolder(fake, folder);
  if (open == nullptr || into == nullptr) return false;
  const std::string from = open->path;
  const std::string destination = *into + name;
  fake.Log("Rename(", from, " -> ", destination, replace ? ")" : ", not over a file)");
  if (!open->created && open->purpose != OpenFor::kHoldingToRename && open->purpose != OpenFor::kLeftover) {
    ADD_FAILURE() << "renamed without delete access";
  }
  bool renamed = false;
  if (!fake.CountCall(Operation::kRename).fails) {
    // The file found at the name keeps its key (the spelling the test added it under).
    const std::string replaced = fake.Resolve(destination);
    const bool exists = fake.files.count(replaced) != 0;
    // With no file at the name the last error is 0; with one, replace asks ReplacementRefusal
    // (which may count down busyAttempts), and without replace it is already-exists.
    fake.lastError_ = !exists ? 0 : replace ? fake.ReplacementRefusal(replaced) : kErrorAlreadyExists;
    if (fake.lastError_ == 0) {
      // The file found at the name goes with every spelling of it; a hard link elsewhere keeps
      // its data. The renamed file takes the name, and its old spellings go.
      FakeFile moved = fake.files.at(from);
      fake.Erase(replaced);
      fake.files.erase(from);
      for (auto alias = fake.aliases.begin(); alias != fake.aliases.end();) {
        alias = alias->second == from ? fake.aliases.erase(alias) : std::next(alias);
      }
      fake.files[replaced] = moved;
      // Open handles on the old key follow the file, so they keep reaching it under its new name.
      for (auto& [handle, opened] : fake.openFiles_) {
        if (opened.path == from) opened.path = replaced;
      }
      renamed = true;
    }
  }
  // The hook runs on every attempt, a refused or scripted failure included, so a test can change
  // the files between tries.
  if (fake.afterRename) fake.afterRename(destination, renamed);
  return renamed;
}

bool DeleteOnClose(FileHandle file) {
  FakePlatform& fake = FakePlatform::Current();
  FakePlatform::OpenedFile* open = Opened(fake, file);
  if (open == nullptr) return false;
  fake.Log("DeleteOnClose(", open->path, ")");
  // The access check only records a failure; the mark is still set so that the steps after it can
  // be checked.
  if (!open->created && open->purpose != OpenFor::kHoldingToRename && open->purpose != OpenFor::kHoldingToCopy &&
      open->purpose != OpenFor::kLeftover) {
    ADD_FAILURE() << "marked for deletion without delete access";
  }
  if (fake.CountCall(Operation::kDeleteOnClose).fails) return false;
  // A read-only file refuses deletion, and the handle stays unmarked.
  if (fake.files.at(open->path).readOnly) {
    fake.lastError_ = kErrorAccessDenied;
    return false;
  }
  // Deletion happens only when CloseFile sees this mark; KeepOnClose can clear it before then.
  open->deleteOnClose = true;
  return true;
}

bool KeepOnClose(FileHandle file) {
  FakePlatform& fake = FakePlatform::Current();
  FakePlatform::OpenedFile* open = Opened(fake, file);
  if (open == nullptr) return false;
  fake.Log("KeepOnClose(", open->path, ")");
  if (fake.CountCall(Operation::kKeepOnClose).fails) return false;
  open->deleteOnClose = false;
  return true;
}

// Both names are joined to the same folder; with hard links off the call fails with error 1, and
// otherwise the link becomes a copy of the existing entry, identity included.
bool MakeHardLinkIn(FileHandle folder, const char* folderPath, const char* linkName, const char* existingName) {
  FakePlatform& fake = FakePlatform::Current();
  const std::string* in = FolderOfName(fake, folder, folderPath);
  if (in == nullptr) return false;
  const std::string link = *in + linkName;
  const std::string existing = *in + existingName;
  fake.Log("Link(", link, " -> ", existing, ")");
  if (fake.CountCall(Operation::kMakeLink).fails) return false;
  if (!fake.hardLinks) {
    fake.lastError_ = 1;  // ERROR_INVALID_FUNCTION, as FAT32 answers
    return false;
  }
  if (fake.Exists(link)) {
    fake.lastError_ = kErrorAlreadyExists;
    return false;
  }
  if (!fake.Exists(existing)) {
    fake.lastError_ = kErrorFileNotFound;
    return false;
  }
  fake.files[link] = fake.files.at(fake.Resolve(existing));
  return true;
}

bool DescribeFile(FileHandle file, FileFacts* facts) {
  FakePlatform& fake = FakePlatform::Current();
  FakePlatform::OpenedFile* open = Opened(fake, file);
  if (open == nullptr) return false;
  // A failure fills in values that look real, so code that reads facts after a failed call gets a
  // wrong answer.
  if (fake.CountCall(Operation::kDescribeFile).fails) {
    // As a real call may: what it wrote before it failed is no answer.
    facts->identity = {0xBAD, 0xBAD, 0xBAD};
    facts->size = uint64_t{1} << 40;
    return false;
  }
  const FakeFile& described = fake.files.at(open->path);
  facts->identity = *described.identity;
  facts->size = described.content.size();
  return true;
}

uint32_t ReadFromFileAt(FileHandle file, uint64_t offset, char* buffer, uint32_t size) {
  FakePlatform& fake = FakePlatform::Current();
  FakePlatform::OpenedFile* open = Opened(fake, file);
  if (open == nullptr || fake.CountCall(Operation::kReadFile).fails) return 0;
  if (open->purpose == OpenFor::kLooking || open->purpose == OpenFor::kDeletion) {
    ADD_FAILURE() << "read through a handle without read access";
  }
  const FakeFile& source = fake.files.at(open->path);
  const std::string& content = source.content;
  // An offset past the end reads nothing: content of 10 bytes read at offset 4 with size 100 gives
  // 6 bytes, or 5 with shortReads.
  const size_t from = static_cast<size_t>(std::min<uint64_t>(offset, content.size()));
  size_t read = std::min<size_t>(size, content.size() - from);
  // shortReads holds back one byte on every read that has any, so a reader must loop until it
  // reads 0.
  if (source.shortReads && read > 0) --read;
  std::memcpy(buffer, content.data() + from, read);
  return static_cast<uint32_t>(read);
}

bool BeginsWith(FileHandle file, FileHandle prefix) {
  FakePlatform& fake = FakePlatform::Current();
  FakePlatform::OpenedFile* whole = Opened(fake, file);
  FakePlatform::OpenedFile* start = Opened(fake, prefix);
  if (whole == nullptr || start == nullptr) return false;
  fake.Log("BeginsWith(", whole->path, ", ", start->path, ")");
  // Either handle without read access fails the test, but the comparison still runs.
  for (const FakePlatform::OpenedFile* open : {whole, start}) {
    if (open->purpose == OpenFor::kLooking || open->purpose == OpenFor::kDeletion) {
      ADD_FAILURE() << "compared through a handle without read access";
    }
  }
  if (fake.CountCall(Operation::kCompare).fails) return false;
  const std::string& content = fake.files.at(whole->path).content;
  const std::string& first = fake.files.at(start->path).content;
  // An empty prefix file matches any file, and a prefix longer than the file does not match.
  return content.compare(0, first.size(), first) == 0;
}

void SignerSubject(char* signedData, uint32_t size, UpdateFinisherSigner* signer) {
  FakePlatform& fake = FakePlatform::Current();
  // Unreadable with no bytes is what the caller sees on any early return below.
  signer->kind = UPDATE_FINISHER_UNREADABLE;
  signer->subjectBytes = 0;
  if (RefusesBuffer(fake, signedData, size) || fake.CountCall(Operation::kSignerSubject).fails) return;
  // The subject runs to the end of the data, or to a NUL: what follows it (other certificates,
  // a time stamp) is not the signer's name. Its bytes stand for the UTF-16 text's.
  const std::string data(signedData, size);
  const std::string kPrefix = "signed-by:";
  if (data.compare(0, kPrefix.size(), kPrefix) != 0) return;
  // The length runs from the prefix to the first NUL, or to the end when there is none (npos less
  // 10 stays past the end): "signed-by:XY" then a NUL gives "XY".
  const std::string name = data.substr(kPrefix.size(), data.find('\0') - std::min(data.find('\0'), kPrefix.size()));
  // An empty name, or one longer than the subject field, leaves the signer unreadable.
  if (name.empty() || name.size() > sizeof signer->subject) return;
  std::memcpy(signer->subject, name.data(), name.size());
  signer->subjectBytes = static_cast<unsigned long>(name.size());
  signer->kind = UPDATE_FINISHER_SIGNED;
}

bool SignatureIsValid(FileHandle file, const char* path) {
  FakePlatform& fake = FakePlatform::Current();
  FakePlatform::OpenedFile* open = Opened(fake, file);
  if (open == nullptr) return false;
  fake.Log("VerifySignature(", open->path, ")");
  // A path for the file is needed, the handle's own or the one given.
  if (fake.noFinalPaths && fake.Resolve(path) != open->path) return false;
  if (fake.CountCall(Operation::kVerifySignature).fails) return false;
  const Trust trust = fake.files.at(open->path).trust;
  // A signature that holds, or one whose certificate expired but was time-stamped, counts as
  // valid; any other trust does not.
  return trust == Trust::kHolds || trust == Trust::kExpiredTimeStamped;
}

bool FreeBytesForCaller(const char* folder, uint64_t* bytes) {
  FakePlatform& fake = FakePlatform::Current();
  fake.Log("FreeBytes(", folder, ")");
  if (fake.CountCall(Operation::kFreeBytes).fails) {
    *bytes = 0;  // what a failed call leaves is no answer
    return false;
  }
  *bytes = fake.freeBytes;
  return true;
}

// One handle per process of this file still running past now, up to `most`; the rest are skipped.
// Each handle carries the file's identity as its image.
int32_t OpenProcessesRunning(const char* path, ProcessHandle* processes, uint32_t most) {
  FakePlatform& fake = FakePlatform::Current();
  fake.Log("Processes(", path, ")");
  if (fake.CountCall(Operation::kProgramsRunning).fails) return -1;
  FakeFile* file = Find(fake, path);
  if (file == nullptr) return -1;
  uint32_t found = 0;
  // -1 reports a scripted failure or a missing file; 0 means none running.
  for (const uint64_t until : file->runningUntil) {
    if (until <= fake.now || found == most) continue;
    const uintptr_t handle = fake.nextHandle_++;
    fake.openProcesses_[handle] = {until, 0, 0x500 + found, 0, *file->identity};
    processes[found++] = reinterpret_cast<ProcessHandle>(handle);
  }
  return static_cast<int32_t>(found);
}

ProcessHandle OpenCaller() {
  FakePlatform& fake = FakePlatform::Current();
  fake.Log("OpenCaller");
  // Only a caller that still listens can be opened, and the test can make it unopenable.
  if (!fake.callerListens || fake.callerUnopenable) return nullptr;
  const uintptr_t handle = fake.nextHandle_++;
  // UINT64_MAX means the caller never ends; any other value counts from now, so 500 ms at now 100
  // ends at 600.
  const uint64_t endsAt = fake.callerEndsAfterMs == UINT64_MAX ? UINT64_MAX : fake.now + fake.callerEndsAfterMs;
  fake.openProcesses_[handle] = {endsAt, 0, fake.parent.id, fake.parent.created, fake.parent.image};
  return reinterpret_cast<ProcessHandle>(handle);
}

void PrepareStart(uint32_t outcome) {
  FakePlatform::Current().Log("PrepareStart(", std::to_string(outcome), ")");
}

bool StartProgram(const char* application, const char* commandLine, const char* folder, uint32_t outcome,
                  ProcessHandle* process) {
  FakePlatform& fake = FakePlatform::Current();
  fake.Log("StartProgram(", application, " | ", commandLine, " | ", std::to_string(outcome),
           folder == nullptr ? "" : std::string(" | in ") + folder, ")");
  // Without a folder the child starts in the current one, so a current folder that is gone fails
  // before anything else.
  if (folder == nullptr && fake.currentFolderGone) {
    fake.lastError_ = kErrorDirectory;
    return false;
  }
  if (fake.CountCall(Operation::kStartProgram).fails) return false;
  // A missing file or a folder is not found; then our own hold refuses the start, and content not
  // beginning with "MZ" is a bad format.
  auto file = fake.files.find(fake.Resolve(application));
  if (file == fake.files.end() || file->second.directory) {
    fake.lastError_ = kErrorFileNotFound;
    return false;
  }
  if (fake.HeldByUs(file->first)) {
    fake.lastError_ = kErrorSharingViolation;  // held without sharing writing or deletion
    return false;
  }
  if (file->second.content.compare(0, 2, "MZ") != 0) {
    fake.lastError_ = kErrorBadExeFormat;
    return false;
  }
  fake.started.push_back({application, commandLine, outcome, folder == nullptr ? "" : folder});
  // The hook may change the record just added, such as its end time or exit code, before the
  // handle below is made from it.
  if (fake.onStart) fake.onStart(fake.started.back());
  if (process != nullptr) {
    const StartedProgram& program = fake.started.back();
    const uintptr_t handle = fake.nextHandle_++;
    const uint64_t endsAt = program.endsAfterMs == UINT64_MAX ? UINT64_MAX : fake.now + program.endsAfterMs;
    // Started programs get process ids counted from kFirstStartedProcessId in the order they
    // started.
    fake.openProcesses_[handle] = {endsAt, program.exitCode,
                                   FakePlatform::kFirstStartedProcessId + static_cast<uint32_t>(fake.started.size() - 1),
                                   fake.now, *file->second.identity};
    *process = reinterpret_cast<ProcessHandle>(handle);
  }
  return true;
}

namespace {

FakePlatform::Process* OpenedProcess(FakePlatform& fake, ProcessHandle process) {
  return OpenEntry(fake.openProcesses_, process);
}

}  // namespace

// With the process ending at 500, a flag raised at 300 and now 0, a wait of 1000 ms moves now to
// 300 and reports the flag; a wait of 200 moves now to 200 and times out.
Waited WaitForProcessOrMessage(ProcessHandle process, uint32_t milliseconds) {
  FakePlatform& fake = FakePlatform::Current();
  FakePlatform::Process* waited = OpenedProcess(fake, process);
  fake.Log("WaitForProcess(", std::to_string(milliseconds), ")");
  if (waited == nullptr || fake.CountCall(Operation::kWaitForProcess).fails) return Waited::kFailed;
  // An end first, then a raised flag (lowered by the wait that tells it), then a message; else
  // whichever comes first within the time.
  const uint64_t raisedAt = fake.shownFlag_.empty() ? UINT64_MAX : fake.flagRaisedAt;
  if (waited->endsAt <= fake.now) return Waited::kEnded;
  if (raisedAt <= fake.now) {
    fake.flagRaisedAt = UINT64_MAX;
    return Waited::kFlagRaised;
  }
  // A pending message is reported before the clock moves, so queued messages are seen at once.
  if (fake.flood || !fake.messages_.empty()) return Waited::kMessage;
  const uint64_t next = std::min(waited->endsAt, raisedAt);
  if (next > fake.now + milliseconds) {
    fake.now += milliseconds;
    return Waited::kTimedOut;
  }
  fake.now = next;
  if (waited->endsAt <= fake.now) return Waited::kEnded;
  fake.flagRaisedAt = UINT64_MAX;
  return Waited::kFlagRaised;
}

// Flags are not waited for here; only ends and messages are.
Waited WaitForProcessesOrMessage(const ProcessHandle* processes, uint32_t count, uint32_t milliseconds, uint32_t* ended) {
  FakePlatform& fake = FakePlatform::Current();
  fake.Log("WaitForProcesses(", std::to_string(count), ", ", std::to_string(milliseconds), ")");
  if (fake.CountCall(Operation::kWaitForProcess).fails) return Waited::kFailed;
  // An end first (the first in order, as the system tells), then a message; else whichever comes
  // first within the time.
  uint32_t first = 0;
  for (uint32_t i = 0; i < count; ++i) {
    FakePlatform::Process* waited = OpenedProcess(fake, processes[i]);
    if (waited == nullptr) return Waited::kFailed;
    // The earliest end wins, ties going to the lower index: with ends at 700, 400 and 400 and now
    // 0, a wait of 1000 ms moves now to 400 and reports index 1.
    if (waited->endsAt < OpenedProcess(fake, processes[first])->endsAt) first = i;
  }
  const uint64_t endsAt = OpenedProcess(fake, processes[first])->endsAt;
  if (endsAt <= fake.now) {
    *ended = first;
    return Waited::kEnded;
  }
  if (fake.flood || !fake.messages_.empty()) return Waited::kMessage;
  if (endsAt > fake.now + milliseconds) {
    fake.now += milliseconds;
    return Waited::kTimedOut;
  }
  fake.now = endsAt;
  *ended = first;
  return Waited::kEnded;
}

bool ProcessExitCode(ProcessHandle process, uint32_t* code) {
  FakePlatform& fake = FakePlatform::Current();
  FakePlatform::Process* ended = OpenedProcess(fake, process);
  if (ended == nullptr || fake.CountCall(Operation::kProcessExitCode).fails) return false;
  // 259 while the process runs past now, as the real call gives for a process that has not ended.
  if (ended->endsAt > fake.now) {
    *code = 259;  // STILL_ACTIVE
    return true;
  }
  *code = ended->exitCode;
  return true;
}

void CloseProcess(ProcessHandle process) {
  FakePlatform& fake = FakePlatform::Current();
  // Closing a handle that is not open fails the test and changes nothing.
  if (OpenedProcess(fake, process) != nullptr) fake.openProcesses_.erase(reinterpret_cast<uintptr_t>(process));
}

// The facts are the ones given when the handle was made: id, start time and image identity.
bool DescribeProcess(ProcessHandle process, ProcessFacts* facts) {
  FakePlatform::Process* started = OpenedProcess(FakePlatform::Current(), process);
  if (started == nullptr) return false;
  *facts = {started->id, started->created, started->image};
  return true;
}

bool DescribeParent(ProcessFacts* facts) {
  FakePlatform& fake = FakePlatform::Current();
  fake.Log("DescribeParent");
  // With parentKnown false the parent is not described, and the test decides which answer the code
  // gets.
  if (!fake.parentKnown) return false;
  *facts = fake.parent;
  return true;
}

// startedAFinisher is keyed by process id, so only a process the test listed can have started a
// finisher; its image must be the finisher given or this program's own file.
bool FinisherStartedBy(ProcessHandle process, const FileIdentity& finisher) {
  FakePlatform& fake = FakePlatform::Current();
  FakePlatform::Process* started = OpenedProcess(fake, process);
  fake.Log("FinisherStartedBy(", std::to_string(started == nullptr ? 0 : started->id), ")");
  if (started == nullptr) return false;
  const auto found = fake.startedAFinisher.find(started->id);
  if (found == fake.startedAFinisher.end()) return false;
  // This process's own file, or the finisher beside the program it was told of.
  const FileIdentity& image = found->second;
  // The module path is resolved like any other, so its file is found under any spelling; with no
  // module path, the empty key normally matches no file.
  const auto own = fake.files.find(fake.Resolve(fake.modulePath_.value_or("")));
  const auto same = [&image](const FileIdentity& other) {
    return image.volumeSerial == other.volumeSerial && image.indexHigh == other.indexHigh && image.indexLow == other.indexLow;
  };
  return same(finisher) || (own != fake.files.end() && same(*own->second.identity));
}

uint64_t Milliseconds() {
  FakePlatform& fake = FakePlatform::Current();
  // A scripted failure moves the clock an hour forward, so code that measures time sees a jump.
  if (fake.CountCall(Operation::kMilliseconds).fails) fake.now += 3600000;
  const uint64_t now = fake.now;
  // The time is read, then moved by tickPerRead, so each read sees a later time than the one
  // before when that step is not 0.
  fake.now += fake.tickPerRead;
  return now;
}

// Pausing only moves the clock; nothing else runs in between.
void Pause(uint32_t milliseconds) {
  FakePlatform& fake = FakePlatform::Current();
  fake.Log("Pause(", std::to_string(milliseconds), ")");
  fake.now += milliseconds;
}

}  // namespace platform
