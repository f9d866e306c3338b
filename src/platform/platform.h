// The operating-system services the update finisher uses, as free functions: Win32 in the product, a fake in tests.
#pragma once

#include <cstddef>
#include <cstdint>

#define UPDATE_FINISHER_RULES_ONLY
#include "update_finisher.h"

namespace platform {

// Win32 values, so that the Win32 layer passes them through untouched.
constexpr uint32_t kErrorFileNotFound = 2;
constexpr uint32_t kErrorPathNotFound = 3;
constexpr uint32_t kErrorAccessDenied = 5;
constexpr uint32_t kErrorSharingViolation = 32;
constexpr uint32_t kErrorDiskFull = 112;
constexpr uint32_t kErrorInvalidName = 123;
constexpr uint32_t kErrorFileExists = 80;
constexpr uint32_t kErrorInvalidParameter = 87;
constexpr uint32_t kErrorAlreadyExists = 183;
constexpr uint32_t kErrorFilenameTooLong = 206;
constexpr uint32_t kErrorDirectory = 267;
constexpr uint32_t kErrorInternal = 1359;  // ERROR_INTERNAL_ERROR

constexpr uint32_t kInvalidAttributes = 0xFFFFFFFFu;
constexpr uint32_t kAttributeReadOnly = 0x1;
constexpr uint32_t kAttributeDirectory = 0x10;

// Memory for texts, with realloc's contract: a null block allocates; null comes back when memory
// cannot be had, and the old block is then still owned by the caller.
void* ResizeMemory(void* block, size_t bytes);
void ReleaseMemory(void* block);

// The process's raw command line in the ANSI code page; the same text at every call.
const char* CommandLine();
// The process's command line as it was given, in Unicode, converted to the ANSI code page without
// look-alikes ("best fit"): a character the code page lacks sets `approximated`. With a null
// `buffer`, returns the bytes the conversion needs; otherwise stores it, its NUL included, and
// returns the bytes stored. 0 on failure, with `approximated` set: nothing converted is exact.
uint32_t UnicodeCommandLineInAnsi(char* buffer, uint32_t size, bool* approximated);
// The text the program is to be started with after its quoted path (the hand-over's restart
// arguments, which update_finisher.h puts in this process's environment as
// UPDATE_FINISHER_ARGUMENTS), converted as UnicodeCommandLineInAnsi converts, with its contract
// (a text that does not convert at all, such as one with half a surrogate pair, sets
// `approximated`); 0 with `approximated` clear when there are none.
uint32_t RestartArgumentsInAnsi(char* buffer, uint32_t size, bool* approximated);
// The UTF-16 units an ANSI text takes (its NUL not counted), as a program started with it gets
// it; 0 when it does not convert.
uint32_t UnicodeLength(const char* text);
// Stores the path of the program's own file in `buffer`; returns the bytes stored (no NUL counted),
// 0 on failure.
uint32_t ModuleFileName(char* buffer, uint32_t size);
// The position of the character after the one at `position` in the ANSI code page. Never called at
// the terminating NUL.
const char* NextCharacter(const char* position);
// The path queries below share GetFullPathNameA's contract: when `size` is too small, the bytes
// needed (NUL included); else the bytes stored (no NUL counted); 0 on failure. A null `buffer`
// goes only with a `size` of 0.
// `path` made absolute against the current directory.
uint32_t FullPathName(const char* path, char* buffer, uint32_t size);
// The full `path` with every short (8.3) name in it replaced by its long name; fails when the
// file does not exist, or when the long name cannot be spelled exactly in the ANSI code page
// (the short one is then what reaches the file).
uint32_t LongPathName(const char* path, char* buffer, uint32_t size);

// Takes the lock of that name until it is let go of, or the process ends. False when some process
// already holds it, or it cannot be had at all. A process holds one lock at a time.
bool TakeNamedLock(const char* name);
// The same, waiting up to `milliseconds` for the process that holds it to let go of it or end.
bool TakeNamedLockWithin(const char* name, uint32_t milliseconds);
void LetGoOfNamedLock();
// A name other processes can see while this one shows it: shown until HideNamedFlag or the
// process's end. A process shows one at a time. Another process may raise it, once it sees it
// shown: WaitForProcessOrMessage tells the one that shows it.
bool ShowNamedFlag(const char* name);
void HideNamedFlag();
// Whether some process shows the flag of that name.
bool IsFlagShown(const char* name);
// Raises the flag of that name. False when nobody shows it.
bool RaiseNamedFlag(const char* name);
// Whether the flag this process shows has been raised since the last wait that told it; lowers it.
bool FlagRaised();

// The hand-over that started this process and waits for its verdict (update_finisher.h's two
// steps), or nobody (a finisher started by hand, or by an older hand-over, which waits for none).
// Looked for at the first call; a record that is not the hand-over's own, or not from the process
// that started this one, is nobody's.
bool CallerListens();
// The process of the hand-over that listens, opened to be waited for (its number is not given again
// while it is held); null when none listens, or it cannot be opened. Before it is told.
using ProcessHandle = void*;
ProcessHandle OpenCaller();
// Tells it, once: 0, ready and waiting; or why the update is refused. The verdict is one decision,
// which the caller may have taken first by giving up (its bound passed): false then, and this process
// is being ended. It lets go of what it shared with this process.
bool TellCaller(uint32_t error);

// The calling thread's message queue, worked through one message record in static storage.
// Takes one message off the queue into the record without waiting; false when the queue is empty.
bool PeekMessageRemove();
void TranslateMessageRecord();
void DispatchMessageRecord();

// The error code left by the most recent failed call of this layer.
uint32_t LastError();
// The file's attribute bits, or kInvalidAttributes when they cannot be read.
uint32_t FileAttributes(const char* path);

// An open file; null is none.
using FileHandle = void*;
enum class OpenFor {
  // The new file, held until the end: nobody else may write, rename or delete it meanwhile,
  // only read it. Held to be renamed into the program's place, it is opened for writing (to be
  // flushed) and deletion (to be renamed); held to be copied, for reading, deletion and its
  // attributes (to be removed once copied).
  kHoldingToRename,
  kHoldingToCopy,
  kLooking,   // no access to the contents; shared every way
  kDeletion,  // delete access only; shared every way
  kReading,   // read access; shared every way
  kFolder,    // a folder, with no access to its contents; shared every way
  // What is found at a name of the finisher's own beside the program: read and delete access,
  // shared for reading only, so that nobody changes it while it is looked at; a link at the name
  // is opened itself, never followed.
  kLeftover,
};
FileHandle OpenFileAt(const char* path, OpenFor purpose);
// The same for the file `name` (a file name, no folder) in the open `folder`, whatever its path
// names by now; `name` is converted exactly to Unicode, so the folder's own path may hold what
// the ANSI code page cannot spell. A volume that answers no final path for the folder (some
// virtual disks) is reached through `folderPath`, the path it was opened by.
FileHandle OpenFileIn(FileHandle folder, const char* folderPath, const char* name, OpenFor purpose);
// Calls `visit` with each name in the open `folder` that begins with `prefix` (a file name's
// start) but for the letter case of ASCII letters, as the file system takes names, as the ANSI
// code page spells it exactly; names it cannot spell are passed over. `folderPath` as for OpenFileIn.
using NameVisitor = void (*)(const char* name, void* context);
void VisitNamesIn(FileHandle folder, const char* folderPath, const char* prefix, NameVisitor visit, void* context);
// Creates a file at `path` for writing and renaming, shared for reading only; fails (with
// kErrorFileExists) when any name is there already, rather than writing through it.
FileHandle CreateNewFile(const char* path);
void CloseFile(FileHandle file);
// The path of the open file as the system resolves it (links, junctions, subst drives and short
// names followed, letter case as stored), in the form \\?\C:\... or \\?\UNC\server\...
uint32_t FinalPathName(FileHandle file, char* buffer, uint32_t size);
// Writes what the system still holds of the file's data to the disk.
bool FlushFile(FileHandle file);
// Clears the file's read-only attribute, if it has it.
bool ClearReadOnly(FileHandle file);
// Writes all of `source`, from its start, into `destination`.
bool CopyFileData(FileHandle source, FileHandle destination);
// Renames the open file to `name` (a file name, no folder) in the open `folder`, in one step,
// replacing the file of that name there, if any and `replace` says so: refused while a program runs
// from that file or another process holds it open. The folder is the one its handle holds, whatever
// its path names by now. `name` is converted exactly to Unicode.
bool RenameInto(FileHandle file, FileHandle folder, const char* name, bool replace);
#ifdef UPDATE_FINISHER_BENCH_HOOKS
extern void (*afterRenameAttempt)(const char* name, bool renamed);
#endif
// The file (by the name it was opened through) goes once its last handle is closed; or, after
// KeepOnClose, stays.
bool DeleteOnClose(FileHandle file);
bool KeepOnClose(FileHandle file);
// Gives the file `existing` in the open `folder` the second name `link` there (a hard link; both
// are file names). Fails where the volume has none (FAT32, exFAT, some network shares) and when
// a name is at `link` already. `folderPath` as for OpenFileIn.
bool MakeHardLinkIn(FileHandle folder, const char* folderPath, const char* link, const char* existing);

// What tells two paths to one file apart from two files: the volume and the file's index on it.
struct FileIdentity {
  uint32_t volumeSerial;
  uint32_t indexHigh;
  uint32_t indexLow;
};
struct FileFacts {
  FileIdentity identity;
  uint64_t size;
};
bool DescribeFile(FileHandle file, FileFacts* facts);
// Reads from `offset` on; returns the bytes read, 0 at the end or on failure.
uint32_t ReadFromFileAt(FileHandle file, uint64_t offset, char* buffer, uint32_t size);
// Whether every byte of `prefix` is the same as the byte at its place in `file`: `prefix` holds
// the first bytes of `file`, or all of them. False when either cannot be read.
bool BeginsWith(FileHandle file, FileHandle prefix);

// The subject of the certificate that made the signature `signedData` (an Authenticode signature's
// PKCS#7 signed data) into `signer`, as its UTF-16 text's bytes, exactly as the certificate spells
// it, whatever the code page; `signer` unreadable when it cannot be read or does not fit.
void SignerSubject(char* signedData, uint32_t size, UpdateFinisherSigner* signer);
// Whether the open file's Authenticode signature holds: its digest matches the file, and its
// certificates chain to a trusted root and were valid when it was made (or time-stamped). Nothing
// is fetched from the network and no window is shown. The file is read through its handle; `path`
// names it where the volume answers no final path for it.
bool SignatureIsValid(FileHandle file, const char* path);

// The bytes free to this user on the volume of `folder` (a folder's path ending in a backslash).
// On failure `bytes` holds nothing to go by.
bool FreeBytesForCaller(const char* folder, uint64_t* bytes);

// Makes, ahead of a start, what StartProgram needs for `outcome`: its environment, and the folder
// it runs in. A start told another outcome makes its own.
void PrepareStart(uint32_t outcome);
// Starts the program file `application` with `commandLine` as its whole command line and show
// state SW_SHOWNA, inheriting no handles, without waiting for it, in `folder`; or, when that is null,
// in the folder this process's current folder was when its start was made ready (failing with
// kErrorDirectory when that one is gone, or could not be read then). Its environment is this
// process's, with the restart arguments and the hand-over's record taken out and
// UPDATE_FINISHER_OUTCOME set to `outcome` in decimal. Every failure sets the last error.
// `process`, when given, receives the started process, to be closed with CloseProcess.
bool StartProgram(const char* application, const char* commandLine, const char* folder, uint32_t outcome,
                  ProcessHandle* process);
// Waits, using no processor time, until the process ends, a message comes to this thread's
// queue (one already there counts), the flag this process shows is raised, or `milliseconds`
// pass. A process that has ended is told before anything else.
enum class Waited { kEnded, kMessage, kFlagRaised, kTimedOut, kFailed };
Waited WaitForProcessOrMessage(ProcessHandle process, uint32_t milliseconds);
// The exit code of a process that has ended.
bool ProcessExitCode(ProcessHandle process, uint32_t* code);
// What tells a process apart from any other, numbers being used again, and the file it runs.
struct ProcessFacts {
  uint32_t id;
  uint64_t created;  // its creation time, in the system's units
  FileIdentity image;
};
bool DescribeProcess(ProcessHandle process, ProcessFacts* facts);
// The process that started this one; false when it cannot be told (it has ended, say).
bool DescribeParent(ProcessFacts* facts);
// Whether a process that runs this process's own file, or the file of `finisher` (the finisher
// beside the program), was started by `process` and runs still: the hand-over of the next update
// by a version under watch.
bool FinisherStartedBy(ProcessHandle process, const FileIdentity& finisher);
void CloseProcess(ProcessHandle process);
// Opens, to be waited for, the processes of this system that run the program file at `path`, by the
// identity of each one's image file, whatever spelling started it (neither the file's attributes nor
// another process holding it open change the answer), at most `most` of them into `processes`: how
// many; -1 when the file or the processes cannot be looked at. Processes this user may not look at
// (another user's, the system's) are not found.
int32_t OpenProcessesRunning(const char* path, ProcessHandle* processes, uint32_t most);
// Waits, using no processor time, until one of the `count` processes ends (its index in `ended`), a
// message comes to this thread's queue (one already there counts), or `milliseconds` pass.
Waited WaitForProcessesOrMessage(const ProcessHandle* processes, uint32_t count, uint32_t milliseconds, uint32_t* ended);

// --- A per-machine program, which this user may not replace: the part of its update that needs the
// rights runs elevated, through the system's consent prompt, and tells this part, which keeps the
// user's rights and makes every start. The two talk over a channel of their own, which the elevated
// part opens from this part's process (its parent), not by any name another process could use. ---
// Whether the hand-over that listens asked for those rights should the program need them.
bool ElevationAsked();
// Whether this user may change the folder or file at `path`: write to it (add a file to a folder),
// delete it, or change its permissions or owner. What cannot be told counts as changeable.
bool ChangeableByThisUser(const char* path);
// Starts this process's own file with the administrators' rights, through the consent prompt, with
// this process's two parameters and the channel's number as its command line. Null, with the
// system's error (1223: the user declined), when it did not start; else its process, to be waited for.
ProcessHandle StartElevatedPart();
// In the elevated part: the channel whose number its parent gave (its third parameter). False when
// the parent does not run this process's own file, started before this one, or holds no such
// channel. Once open, the parent is the caller that listens (CallerListens, TellCaller): a verdict
// told is answered before TellCaller returns, true to go on.
bool OpenChannelFromParent(uint32_t channel);
// What the parts tell each other, each told once, in this order: the verdict (TellCaller), then
// kGo or kAbandon; kPutInPlace (`code` the outcome, `identity` the file put in place), or kGaveUp
// (`code` how the wait ended); then kKeep or kUndo; after kUndo, kBack or kNotBack.
enum class Said : uint32_t { kVerdict, kGo, kAbandon, kPutInPlace, kPutInPlaceNoUndo, kGaveUp, kKeep, kUndo, kBack, kNotBack };
struct PartnerMessage {
  Said said;
  uint32_t code;
  FileIdentity identity;
};
void TellPartner(const PartnerMessage& message);
// Waits for the other part's next message, handling this thread's messages meanwhile and using no
// processor time. False when it ended first, or the wait failed.
bool HearPartner(PartnerMessage* message);

// A monotonic clock in milliseconds, and a pause of the calling thread.
uint64_t Milliseconds();
void Pause(uint32_t milliseconds);

}  // namespace platform
