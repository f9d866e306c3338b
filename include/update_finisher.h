/* update_finisher.h: hands a program's update over to update-finisher.exe. One header, for C and C++.
 *
 * Ship update-finisher.exe beside your program. Once the new version is on disk (staged) and
 * checked (its size and SHA-256, or its signature: the finisher checks that it is a whole program
 * and, for a signed program, that its publisher signed it), call
 *
 *     if (UpdateFinisherHandOver(L"C:\\Users\\me\\AppData\\Local\\MyApp\\update\\myapp.exe")) {
 *         ExitProcess(0);   (or return from main: end the process now, so that its file can be replaced)
 *     }
 *     (else tell the user why, from GetLastError(); the program goes on running as it is)
 *
 * The call starts update-finisher.exe and waits for its verdict. The finisher makes every check
 * it makes, readies the new version beside the program (a file staged in another folder is copied
 * there) and keeps the old one under a second name (app.exe.~uf and eight hex digits of the
 * file's identity, a hard link), and only then says it is ready: the call returns TRUE, and this
 * process must end. The finisher then waits until it has, puts the staged file in the program's
 * place in one rename, removes the staged file and starts the program again. Should the new
 * version fail at its first start (a crash, a missing DLL or a fail-fast stop within 15 s; not a
 * user's Ctrl+C), it puts the old one back and starts that. Refused, the finisher ends having
 * touched nothing, and the call returns FALSE with the reason: this process goes on. The call
 * takes the finisher's start and checks: for a signed program, a verification of the staged
 * file's signature, which reads it whole (a few hundred ms for 100 MiB): make it off the UI thread
 * then. It waits no longer than the finisher's bounds allow (UPDATE_FINISHER_VERDICT_LIMIT_MS).
 * The program started again, new version or old, finds the outcome, whose every value has a name
 * below, with UpdateFinisherOutcome():
 *
 *     const int outcome = UpdateFinisherOutcome();
 *     if (outcome == UPDATE_FINISHER_UPDATED || outcome == UPDATE_FINISHER_UPDATED_NOT_FLUSHED) {
 *       (updated: this is the new version)
 *     } else if (outcome == UPDATE_FINISHER_NOT_STARTED_BY_FINISHER) {
 *       (a normal start)
 *     } else {
 *       (not updated, for the reason UpdateFinisherOutcomeText(outcome) gives in a few words)
 *     }
 *
 * A process started again after a refusal (UPDATE_FINISHER_UNDONE included) cannot hand over at
 * once: UpdateFinisherHandOver refuses with ERROR_REQUEST_REFUSED, so that a program that hands
 * over at every start does not close and come back for ever. Once the cause is fixed (downloaded
 * afresh, say), hand over with UpdateFinisherHandOverEx(stagedFile, UPDATE_FINISHER_CAUSE_FIXED).
 * UPDATE_FINISHER_NOTHING_TO_HAND_OVER is no refusal: the update may well have landed. After
 * UPDATE_FINISHER_UNDONE, remember the version that was undone and do not install it again.
 *
 * The program is started again with its path in quotes on its command line, in this process's
 * current folder at the hand-over (the one a shortcut's "Start in" gave it, say), or in its own
 * folder if that one is gone by then. To give it arguments too (a document to reopen, --restore),
 * hand over with UpdateFinisherHandOverWithArguments(stagedFile, L"--open \"C:\\My Documents\\a.txt\""):
 * its command line is then its path in quotes, a blank and those arguments character for character.
 *
 * update-finisher works with paths in the ANSI code page: UTF-8 from Windows 10 version 1903 on
 * (its manifest asks for it), where it spells every path by its long name; the system's ANSI code
 * page before. There, a path that code page cannot spell exactly (a user name in another script
 * is the usual case) would reach it approximated, naming another file: this function then hands
 * over the 8.3 short form of such a path, which Windows spells in ASCII on volumes that make
 * short names, and refuses it elsewhere. A program keeps the finisher it shipped with: the call
 * reads the version record of the update-finisher.exe beside it and serves each in the way it
 * understands (before 1.4 the finisher decides only after this process has ended; before 1.3 it
 * takes two paths alone, in the system's code page everywhere).
 *
 * UpdateFinisherHandOver(stagedFile) returns TRUE once update-finisher.exe is ready and waits for
 * this process to end; FALSE, with nothing started and every file as it was (but a new finisher
 * that waited beside the old one, put in its place: UpdateFinisherReplaceFinisher, below), when
 * the update would fail, with the reason for GetLastError(), in the order met. Decided here,
 * before any finisher starts:
 *   ERROR_INVALID_PARAMETER       (87)   no staged file named (null or empty)
 *   ERROR_REQUEST_REFUSED         (4320) this process was started again after a refusal (above)
 *   ERROR_EXE_MACHINE_TYPE_MISMATCH (216) this Windows cannot run update-finisher.exe, an x64
 *                                        program: 32-bit Windows, or ARM64 Windows that
 *                                        emulates no x64 (Windows 10 on ARM)
 *   ERROR_BAD_PATHNAME            (161)  the staged path is not absolute (C:\... or \\server\...)
 *   ERROR_FILENAME_EXCED_RANGE    (206)  a path is too long: the ANSI calls take fewer than MAX_PATH
 *                                        characters (and outside UTF-8 bytes) (checked path by
 *                                        path: the finisher's, the staged file's, the program's)
 *   ERROR_NO_UNICODE_TRANSLATION  (1113) a path cannot be spelled exactly in update-finisher's code
 *                                        page, nor has it a short form that can
 *   ERROR_BAD_ARGUMENTS           (160)  for a finisher before 1.4: the restart's arguments make a
 *                                        command line longer than it passes (32,767 characters,
 *                                        65,535 bytes), or cannot be spelled in its code page
 *   ERROR_NOT_SUPPORTED           (50)   arguments, for a finisher before 1.3, which carries none
 *   ERROR_FILE_NOT_FOUND          (2)    no update-finisher.exe beside the program
 * From update-finisher's verdict, in its order:
 *   ERROR_ILLEGAL_CHARACTER       (582)  it finds a path not spelled exactly in its code page
 *   ERROR_BAD_ARGUMENTS           (160)  the restart's arguments make a command line longer than
 *                                        Windows takes (32,767 characters), or cannot be spelled
 *                                        exactly in its code page
 *   ERROR_OPERATION_IN_PROGRESS   (329)  another update-finisher is at work on the program
 *   ERROR_REQUEST_ABORTED         (1235) the version that handed this update over was undone
 *   ERROR_OPEN_FAILED             (110)  the staged file does not exist or cannot be read
 *   ERROR_BAD_EXE_FORMAT          (193)  the staged file is not a whole program (cut short, a DLL...)
 *   ERROR_CIRCULAR_DEPENDENCY     (1059) the staged file is this program's own file
 *   ERROR_BUSY                    (170)  the staged file is update-finisher.exe
 *   ERROR_ELEVATION_REQUIRED      (740)  this user cannot replace the program: its file does not
 *                                        open for deletion (a program in Program Files run
 *                                        without admin rights)
 *   ERROR_FILE_READ_ONLY          (6009) this program's file is read-only, which Windows never replaces
 *   ERROR_FILE_EXISTS             (80)   the staged file's bytes are this program's own: this version
 *                                        again (sizes compared first, then the bytes)
 *   ERROR_INVALID_IMAGE_HASH      (577)  this program is signed, and the staged file is not signed by
 *                                        its publisher (the same subject name) with a signature that
 *                                        holds; or this program's file cannot be read whole to tell
 *                                        (held by another process with no sharing for 2 s, locked)
 *   ERROR_DISK_FULL               (112)  staged in another folder, it does not fit beside the program
 *   ERROR_CANNOT_MAKE             (82)   no copy of it could be made beside the program
 * And the start: ERROR_TIMEOUT (1460), no verdict within its bounds (it is ended);
 * ERROR_PROCESS_ABORTED (1067), it ended without one; anything else from GetModuleFileNameW or
 * CreateProcessW (ERROR_INTERNAL_ERROR, 1359, once five tries failed so).
 * UpdateFinisherHandOverErrorText(code) gives a few English words for each: several are the
 * system's codes put to a narrower use, which FormatMessage would describe otherwise. The header
 * allocates from the process heap only the finisher's environment, a version record and a
 * signature it reads, and frees them before it returns; it throws nothing. It links crypt32,
 * wintrust, version and advapi32 (the CMake target update_finisher::header says so for you).
 */
#ifndef UPDATE_FINISHER_H
#define UPDATE_FINISHER_H

/* ---- What a whole program is: plain C, no system calls. update-finisher.exe checks a staged file
 * by these same rules, so a file this accepts is one it accepts. Define UPDATE_FINISHER_RULES_ONLY
 * before including this header to get only this part, on any system. ---- */

/* The rules read only the start of a file, so their cost does not grow with its size: a program's
 * headers must lie within its first UPDATE_FINISHER_HEAD_BYTES bytes (every linker puts them in
 * the first few hundred). */
#define UPDATE_FINISHER_HEAD_BYTES 4096

/* Casts that C++ compilers take without a warning about their style, and a 64-bit unsigned type
 * that C89 compilers take without one about `long long`. */
#ifdef __cplusplus
#define UPDATE_FINISHER_CAST(type, value) static_cast<type>(value)
#define UPDATE_FINISHER_POINTER_CAST(type, value) reinterpret_cast<type>(value)
#else
#define UPDATE_FINISHER_CAST(type, value) ((type)(value))
#define UPDATE_FINISHER_POINTER_CAST(type, value) ((type)(value))
#endif
#if defined(__GNUC__) && !defined(__cplusplus)
__extension__ typedef unsigned long long UpdateFinisherSize;
#else
typedef unsigned long long UpdateFinisherSize;
#endif

static __inline unsigned long UpdateFinisherLittle16(const unsigned char* at) {
  return UPDATE_FINISHER_CAST(unsigned long, at[0]) | (UPDATE_FINISHER_CAST(unsigned long, at[1]) << 8);
}

static __inline unsigned long UpdateFinisherLittle32(const unsigned char* at) {
  return UpdateFinisherLittle16(at) | (UpdateFinisherLittle16(at + 2) << 16);
}

/* Nonzero when a file of `fileSize` bytes that starts with the `headBytes` bytes at `head` is a
 * whole Windows program: "MZ"; a PE header, inside the file and within the bytes given, with a
 * PE32 or PE32+ optional header; not a DLL; every section's data inside the file; and a
 * certificate table (a signature) and a COFF symbol table, when it has them, inside the file too.
 * A download cut short fails the last three: its sections, signature or symbols run past its end. The certificate table's
 * file offset and size go to `certificateOffset` and `certificateSize` (both 0 when it has none). */
static __inline int UpdateFinisherExamineProgram(const unsigned char* head, unsigned long headBytes,
                                                 UpdateFinisherSize fileSize, unsigned long* certificateOffset,
                                                 unsigned long* certificateSize) {
  UpdateFinisherSize pe, optional, sections, headersEnd, symbols;
  unsigned long sectionCount, optionalSize, fixedPart, i;
  *certificateOffset = 0;
  *certificateSize = 0;
  if (headBytes > fileSize) headBytes = UPDATE_FINISHER_CAST(unsigned long, fileSize);
  if (headBytes < 64 || head[0] != 'M' || head[1] != 'Z') return 0;
  pe = UpdateFinisherLittle32(head + 60);
  if (pe + 24 > headBytes) return 0;
  if (head[pe] != 'P' || head[pe + 1] != 'E' || head[pe + 2] != 0 || head[pe + 3] != 0) return 0;
  sectionCount = UpdateFinisherLittle16(head + pe + 6);
  optionalSize = UpdateFinisherLittle16(head + pe + 20);
  if ((UpdateFinisherLittle16(head + pe + 22) & 0x2000) != 0) return 0; /* IMAGE_FILE_DLL */
  optional = pe + 24;
  sections = optional + optionalSize;
  headersEnd = sections + UPDATE_FINISHER_CAST(UpdateFinisherSize, 40) * sectionCount;
  if (headersEnd > headBytes || optionalSize < 2) return 0;
  /* The optional header up to its count of data directories, which differs in place between the two. */
  switch (UpdateFinisherLittle16(head + optional)) {
    case 0x10B: fixedPart = 96; break;  /* PE32 */
    case 0x20B: fixedPart = 112; break; /* PE32+ */
    default: return 0;
  }
  if (optionalSize < fixedPart) return 0;
  if (UpdateFinisherLittle32(head + optional + fixedPart - 4) > 4) {
    /* Directory 4, the certificate table, is the one directory given as a file offset. */
    const unsigned char* certificates = head + optional + fixedPart + 4 * 8;
    if (optionalSize < fixedPart + 5 * 8) return 0;
    *certificateSize = UpdateFinisherLittle32(certificates + 4);
    if (*certificateSize != 0) {
      *certificateOffset = UpdateFinisherLittle32(certificates);
      if (UPDATE_FINISHER_CAST(UpdateFinisherSize, *certificateOffset) + *certificateSize > fileSize) return 0;
    }
  }
  for (i = 0; i < sectionCount; ++i) {
    const unsigned char* section = head + sections + 40 * i;
    const unsigned long rawSize = UpdateFinisherLittle32(section + 16);
    if (rawSize != 0 && UPDATE_FINISHER_CAST(UpdateFinisherSize, UpdateFinisherLittle32(section + 20)) + rawSize > fileSize) {
      return 0;
    }
  }
  /* A build that was not stripped keeps a COFF symbol table, often at its very end: its symbols,
     18 bytes each, and the size of the string table right after them. */
  symbols = UpdateFinisherLittle32(head + pe + 12);
  if (symbols != 0 && symbols + UPDATE_FINISHER_CAST(UpdateFinisherSize, 18) * UpdateFinisherLittle32(head + pe + 16) + 4 > fileSize) {
    return 0;
  }
  return 1;
}

/* ---- Outcomes: update-finisher.exe's exit code, which is also what the program it starts reads
 * back with UpdateFinisherOutcome(). Every started program gets one; "Started" says which. ---- */
#define UPDATE_FINISHER_UPDATED 0                  /* the new version in place and started */
#define UPDATE_FINISHER_OUT_OF_MEMORY 3            /* the C run-time's fatal stop; a whole program in place */
#define UPDATE_FINISHER_WRONG_PARAMETER_COUNT 10   /* not exactly two paths; nothing touched, nothing started */
#define UPDATE_FINISHER_REFUSED_NOT_A_PROGRAM 11   /* the staged file unreadable or no whole program; the old
                                                      version started again */
#define UPDATE_FINISHER_REFUSED_SAME_FILE 12       /* both paths one file, or one is update-finisher's own */
#define UPDATE_FINISHER_NEVER_REPLACEABLE 13       /* the program missing, a directory, not this user's to
                                                      replace, or still running or held after 60 s */
#define UPDATE_FINISHER_REFUSED_NO_COPY 14         /* no copy of a file staged elsewhere could be made beside
                                                      the program; the old version started again */
#define UPDATE_FINISHER_NOT_STARTED 15             /* the new version in place, but it could not be started */
#define UPDATE_FINISHER_ANOTHER_FINISHER 16        /* another update-finisher is at work on the program */
#define UPDATE_FINISHER_REFUSED_SPELLING 17        /* a path not spelled exactly in the ANSI code page */
#define UPDATE_FINISHER_REFUSED_NO_ROOM 18         /* no room beside the program; the old version started again */
#define UPDATE_FINISHER_UPDATED_NOT_FLUSHED 19     /* the new version in place and started, not known on disk */
#define UPDATE_FINISHER_REFUSED_OTHER_PUBLISHER 20 /* the program signed, the staged file not by its
                                                      publisher; the old version started again */
#define UPDATE_FINISHER_UNDONE 21                  /* the new version failed at its first start: the old
                                                      version is back and started */
#define UPDATE_FINISHER_REFUSED_READ_ONLY 22       /* the program's file is read-only; the old version
                                                      started again */
#define UPDATE_FINISHER_NOTHING_TO_HAND_OVER 23    /* no staged file (the update may have landed already);
                                                      the program started as it is */
#define UPDATE_FINISHER_REFUSED_SAME_BYTES 24      /* the staged file holds the program's own bytes (this
                                                      version again); the old version started again */
#define UPDATE_FINISHER_UNDONE_NOT_STARTED 25      /* undone as 21, but the old version could not be started */
#define UPDATE_FINISHER_REFUSED_UNDONE_HAND_OVER 26 /* handed over by a version that was undone meanwhile:
                                                       nothing touched, nothing started */
#define UPDATE_FINISHER_NOT_STARTED_BY_FINISHER (-1) /* what UpdateFinisherOutcome() gives a normal start */

/* ---- The finisher's bounds, in milliseconds, which the hand-over's wait for its verdict is made of. ---- */
#define UPDATE_FINISHER_PROGRAM_READ_LIMIT_MS 2000 /* a scanner's hold on the program while its signer is read */
#define UPDATE_FINISHER_COPY_LIMIT_MS 20000        /* retrying a copy beside the program that failed */
#define UPDATE_FINISHER_WATCH_LIMIT_MS 15000       /* the new version's first start, watched for an undo */
#define UPDATE_FINISHER_UNDO_LIMIT_MS 5000         /* putting the old version back */
#define UPDATE_FINISHER_START_LIMIT_MS 5000        /* retrying a start refused while a scanner holds the file */
/* A finisher started by the version another finisher watches waits this long for the program's lock: the
 * rest of that watch, an undo and a start. */
#define UPDATE_FINISHER_WATCHED_HAND_OVER_LIMIT_MS \
  (UPDATE_FINISHER_WATCH_LIMIT_MS + UPDATE_FINISHER_UNDO_LIMIT_MS + UPDATE_FINISHER_START_LIMIT_MS)
/* The longest the finisher's checks and its readying may take, with a margin for the time that reading a
 * large file's signature and copying it take beyond their bounds: the hand-over waits no longer. */
#define UPDATE_FINISHER_VERDICT_LIMIT_MS                                                              \
  (UPDATE_FINISHER_WATCHED_HAND_OVER_LIMIT_MS + UPDATE_FINISHER_PROGRAM_READ_LIMIT_MS + UPDATE_FINISHER_COPY_LIMIT_MS + \
   30000)

/* ---- The verdict: what update-finisher tells the hand-over that started it and waits, before that one's
 * process ends. The hand-over shares this record with it in memory of its own (no name, no file),
 * passes it the handle in UPDATE_FINISHER_HAND_OVER_VARIABLE's value (decimal), inheritable only by
 * it, and waits for the event `told` names. A finisher started otherwise finds no record and works as
 * it always has. ---- */
#define UPDATE_FINISHER_VERDICT_MARK 0x56465530u /* "0UFV", written by the hand-over */
#define UPDATE_FINISHER_VERDICT_PENDING 0xFFFFFFFFu
typedef struct UpdateFinisherVerdict {
  unsigned int mark;      /* UPDATE_FINISHER_VERDICT_MARK */
  unsigned int caller;    /* the hand-over's process id: the finisher's parent */
  UpdateFinisherSize told; /* the event, an inherited handle's value, set once `error` is written */
  unsigned int error;     /* UPDATE_FINISHER_VERDICT_PENDING; then 0, ready and waiting, or the refusal's
                             GetLastError() code */
  unsigned int exitCode;  /* the finisher's exit code once it refused */
} UpdateFinisherVerdict;

/* A short English text for an outcome, fit for a log line. */
static __inline const char* UpdateFinisherOutcomeText(int outcome) {
  switch (outcome) {
    case UPDATE_FINISHER_UPDATED: return "updated";
    case UPDATE_FINISHER_OUT_OF_MEMORY: return "update-finisher ran out of memory";
    case UPDATE_FINISHER_WRONG_PARAMETER_COUNT: return "update-finisher was not given exactly two paths";
    case UPDATE_FINISHER_REFUSED_NOT_A_PROGRAM: return "update refused: the staged file is unreadable or not a whole program";
    case UPDATE_FINISHER_REFUSED_SAME_FILE: return "update refused: the staged file is the program or update-finisher itself";
    case UPDATE_FINISHER_NEVER_REPLACEABLE: return "update given up: the program's file never became replaceable";
    case UPDATE_FINISHER_REFUSED_NO_COPY: return "update refused: no copy of the staged file could be made beside the program";
    case UPDATE_FINISHER_NOT_STARTED: return "updated, but the new version could not be started";
    case UPDATE_FINISHER_ANOTHER_FINISHER: return "another update-finisher is at work on the program";
    case UPDATE_FINISHER_REFUSED_SPELLING: return "update refused: a path is not spelled exactly in the ANSI code page";
    case UPDATE_FINISHER_REFUSED_NO_ROOM: return "update refused: no room for the new version beside the program";
    case UPDATE_FINISHER_UPDATED_NOT_FLUSHED: return "updated, but the new version is not known to be on the disk";
    case UPDATE_FINISHER_REFUSED_OTHER_PUBLISHER: return "update refused: the staged file is not signed by the program's publisher";
    case UPDATE_FINISHER_UNDONE: return "update undone: the new version failed at its first start";
    case UPDATE_FINISHER_REFUSED_READ_ONLY: return "update refused: the program's file is read-only";
    case UPDATE_FINISHER_NOTHING_TO_HAND_OVER: return "nothing to hand over: the staged file is gone";
    case UPDATE_FINISHER_REFUSED_SAME_BYTES: return "update refused: the staged file is the version that runs";
    case UPDATE_FINISHER_UNDONE_NOT_STARTED: return "update undone, but the old version could not be started";
    case UPDATE_FINISHER_REFUSED_UNDONE_HAND_OVER: return "update refused: the version that handed it over was undone";
    case UPDATE_FINISHER_NOT_STARTED_BY_FINISHER: return "not started by update-finisher";
    default: return "an outcome this header does not know";
  }
}

/* The length of the signature (PKCS#7 signed data) in the first entry of a certificate table of
 * `tableSize` bytes, from the entry's first 8 bytes at `entry`; 0 when it is none: another type, or
 * a length past the table or past 1 MiB (a signature takes a few KiB, with its certificates). */
#define UPDATE_FINISHER_SIGNATURE_LIMIT 0x100000UL
static __inline unsigned long UpdateFinisherSignatureLength(const unsigned char* entry, unsigned long tableSize) {
  const unsigned long length = UpdateFinisherLittle32(entry);
  if (UpdateFinisherLittle16(entry + 6) != 2 /* WIN_CERT_TYPE_PKCS_SIGNED_DATA */ || length <= 8 || length > tableSize ||
      length > UPDATE_FINISHER_SIGNATURE_LIMIT) {
    return 0;
  }
  return length - 8;
}

/* The same, for what a program that checks its download needs: whole or not. */
static __inline int UpdateFinisherIsWholeProgram(const unsigned char* head, unsigned long headBytes,
                                                 UpdateFinisherSize fileSize) {
  unsigned long certificateOffset, certificateSize;
  return UpdateFinisherExamineProgram(head, headBytes, fileSize, &certificateOffset, &certificateSize);
}

#ifndef UPDATE_FINISHER_RULES_ONLY
/* ---- The hand-over: Win32 only. ---- */

#ifndef _WIN32
#error "update_finisher.h hands over on Windows only; define UPDATE_FINISHER_RULES_ONLY for the rules alone"
#endif

#include <string.h>
#include <windows.h>
#include <aclapi.h>
#include <wincrypt.h>
#include <wintrust.h>
#include <softpub.h>

/* The libraries it needs, named for MSVC's linker, so that a project links without edits. */
#if defined(_MSC_VER)
#pragma comment(lib, "wintrust.lib")
#pragma comment(lib, "crypt32.lib")
#pragma comment(lib, "version.lib")
#pragma comment(lib, "advapi32.lib")
#endif

#define UPDATE_FINISHER_EXE L"update-finisher.exe"
/* What a new update-finisher.exe waits under beside the old one while a finisher runs from it. */
#define UPDATE_FINISHER_WAITING_SUFFIX L".new"
/* The variables of the finisher's environment: the outcome it tells the program it starts, the
 * restart's arguments, and the handle of the record it tells its verdict in. */
#define UPDATE_FINISHER_OUTCOME_VARIABLE L"UPDATE_FINISHER_OUTCOME"
#define UPDATE_FINISHER_ARGUMENTS_VARIABLE L"UPDATE_FINISHER_ARGUMENTS"
#define UPDATE_FINISHER_HAND_OVER_VARIABLE L"UPDATE_FINISHER_HAND_OVER"
/* Subject names of signers run to a few hundred characters. */
#define UPDATE_FINISHER_SUBJECT_CHARS 1024
/* Windows takes a command line of at most this many characters, its NUL included; CreateProcessA,
 * which finishers before 1.4 start the program with, at most this many bytes, its NUL included. */
#define UPDATE_FINISHER_COMMAND_LINE_CHARS 32767
#define UPDATE_FINISHER_ANSI_COMMAND_LINE_BYTES 65535
/* How long the hand-over waits for the finisher's verdict; the finisher's own bounds allow no more. */
#ifndef UPDATE_FINISHER_VERDICT_WAIT_MS
#define UPDATE_FINISHER_VERDICT_WAIT_MS UPDATE_FINISHER_VERDICT_LIMIT_MS
#endif

/* In the Windows SDK's winerror.h since Vista or 8; some toolchains' copies lack them. */
#ifndef ERROR_ELEVATION_REQUIRED
#define ERROR_ELEVATION_REQUIRED 740L
#endif
#ifndef ERROR_INVALID_IMAGE_HASH
#define ERROR_INVALID_IMAGE_HASH 577L
#endif
#ifndef ERROR_REQUEST_REFUSED
#define ERROR_REQUEST_REFUSED 4320L
#endif
#ifndef ERROR_FILE_READ_ONLY
#define ERROR_FILE_READ_ONLY 6009L
#endif
#ifndef ERROR_OPERATION_IN_PROGRESS
#define ERROR_OPERATION_IN_PROGRESS 329L
#endif
#ifndef ERROR_ILLEGAL_CHARACTER
#define ERROR_ILLEGAL_CHARACTER 582L
#endif

/* Every system call of the hand-over that a test may stand in for (a user without rights, a
 * finisher that answers so) goes through this name; programs leave it alone. */
#ifndef UPDATE_FINISHER_CALL
#define UPDATE_FINISHER_CALL(function) function
#endif

#ifdef __cplusplus
extern "C" {
#endif

#ifndef PROCESSOR_ARCHITECTURE_ARM64
#define PROCESSOR_ARCHITECTURE_ARM64 12
#endif

/* ---- What the hand-over decides itself, before any finisher can start. ---- */

static __inline BOOL UpdateFinisherFail(DWORD reason) {
  SetLastError(reason);
  return FALSE;
}

/* The exit code of the update-finisher that started this process: 0 (or 19) when it is the new
 * version, a refusal's code when it is the old version started again; -1 when no update-finisher
 * started it. The finisher puts it in the started program's environment only. */
static __inline int UpdateFinisherOutcome(void) {
  WCHAR value[8];
  const DWORD length = GetEnvironmentVariableW(UPDATE_FINISHER_OUTCOME_VARIABLE, value, 8);
  int outcome = 0;
  DWORD i;
  if (length == 0 || length >= 8) return -1;
  for (i = 0; i < length; ++i) {
    if (value[i] < L'0' || value[i] > L'9') return -1;
    outcome = outcome * 10 + (value[i] - L'0');
  }
  return outcome;
}

/* Whether this Windows can run update-finisher.exe, an x64 program: x64 Windows can, whatever
 * this process's own bitness; 32-bit Windows cannot; ARM64 Windows can where it emulates x64 for
 * programs (Windows 11; Windows 10 on ARM emulates 32-bit x86 alone), as GetMachineTypeAttributes,
 * which only such a Windows has, tells. */
static __inline BOOL UpdateFinisherMachineRunsX64(void) {
  typedef HRESULT(WINAPI * UpdateFinisherGetAttributes)(USHORT, int*);
  SYSTEM_INFO system;
  FARPROC found;
  int attributes = 0;
  UPDATE_FINISHER_CALL(GetNativeSystemInfo)(&system);
  if (system.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_AMD64) return TRUE;
  if (system.wProcessorArchitecture != PROCESSOR_ARCHITECTURE_ARM64) return FALSE;
  found = UPDATE_FINISHER_CALL(GetProcAddress)(GetModuleHandleW(L"kernel32.dll"), "GetMachineTypeAttributes");
  /* MACHINE_ATTRIBUTES' UserEnabled (1): user-mode x64 code runs. */
  return found != NULL &&
         UPDATE_FINISHER_POINTER_CAST(UpdateFinisherGetAttributes, UPDATE_FINISHER_POINTER_CAST(void (*)(void), found))(
             IMAGE_FILE_MACHINE_AMD64, &attributes) == S_OK &&
         (attributes & 1) != 0;
}

/* C:\... or \\server\share\...: a path that does not depend on the current directory or drive. */
static __inline BOOL UpdateFinisherIsAbsolute(const WCHAR* path) {
  const BOOL letter = (path[0] >= L'A' && path[0] <= L'Z') || (path[0] >= L'a' && path[0] <= L'z');
  return (letter && path[1] == L':' && (path[2] == L'\\' || path[2] == L'/')) || (path[0] == L'\\' && path[1] == L'\\');
}

/* Appends `text` to `out` at `*used` (in characters), in double quotes when `quoted`. */
static __inline void UpdateFinisherAppend(WCHAR* out, int* used, const WCHAR* text, BOOL quoted) {
  if (quoted) out[(*used)++] = L'"';
  while (*text != L'\0') out[(*used)++] = *text++;
  if (quoted) out[(*used)++] = L'"';
  out[*used] = L'\0';
}

/* This program's file by its long name (the name its shortcuts point at) in `self` (MAX_PATH
 * characters), and update-finisher.exe's path beside it in `finisher` (MAX_PATH + 32). 0, or the
 * reason. */
static __inline DWORD UpdateFinisherFindSelf(WCHAR* self, WCHAR* finisher) {
  WCHAR module[MAX_PATH];
  DWORD length = UPDATE_FINISHER_CALL(GetModuleFileNameW)(NULL, module, MAX_PATH);
  int folderLength = 0;
  int i;
  if (length == 0) return GetLastError() != 0 ? GetLastError() : ERROR_INVALID_FUNCTION;
  if (length >= MAX_PATH) return ERROR_FILENAME_EXCED_RANGE;
  length = UPDATE_FINISHER_CALL(GetLongPathNameW)(module, self, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) lstrcpyW(self, module);
  for (i = 0; self[i] != L'\0'; ++i) {
    if (self[i] == L'\\') folderLength = i + 1;
  }
  for (i = 0; i < folderLength; ++i) finisher[i] = self[i];
  finisher[folderLength] = L'\0';
  UpdateFinisherAppend(finisher, &folderLength, UPDATE_FINISHER_EXE, FALSE);
  return 0;
}

/* How the update-finisher.exe beside the program takes a hand-over, told by its version record:
 * a program keeps the finisher it shipped with until it replaces it, so every shipped one is
 * served in the way it understands. */
#define UPDATE_FINISHER_ROUTE_PATHS 0     /* before 1.3: two paths alone, in the system's code page on every Windows */
#define UPDATE_FINISHER_ROUTE_ARGUMENTS 1 /* 1.3: the restart's arguments too, UTF-8 from Windows 10 version 1903 */
#define UPDATE_FINISHER_ROUTE_VERDICT 2   /* 1.4 on: the same, and its verdict before this process ends */
static __inline int UpdateFinisherRoute(const WCHAR* finisher) {
  DWORD ignored = 0;
  const DWORD size = UPDATE_FINISHER_CALL(GetFileVersionInfoSizeW)(finisher, &ignored);
  void* record = size == 0 ? NULL : HeapAlloc(GetProcessHeap(), 0, size);
  VS_FIXEDFILEINFO* fixed = NULL;
  UINT fixedSize = 0;
  int route = UPDATE_FINISHER_ROUTE_PATHS;
  if (record != NULL && UPDATE_FINISHER_CALL(GetFileVersionInfoW)(finisher, 0, size, record) &&
      UPDATE_FINISHER_CALL(VerQueryValueW)(record, L"\\", UPDATE_FINISHER_POINTER_CAST(void**, &fixed), &fixedSize) &&
      fixed != NULL && fixedSize >= sizeof *fixed) {
    const DWORD version = fixed->dwFileVersionMS; /* major, then minor */
    if (version >= 0x00010004UL) {
      route = UPDATE_FINISHER_ROUTE_VERDICT;
    } else if (version >= 0x00010003UL) {
      route = UPDATE_FINISHER_ROUTE_ARGUMENTS;
    }
  }
  if (record != NULL) HeapFree(GetProcessHeap(), 0, record);
  return route;
}

/* The code page the finisher on `route` works in on this system. From 1.3 on its manifest asks for
 * UTF-8, which Windows honours from Windows 10 version 1903 (build 18362) on; before, it works in
 * the system's ANSI code page, which is this process's too then (a manifest's code page counts
 * from 1903 on alone). The build comes from RtlGetVersion: GetVersionEx tells a program without a
 * manifest of its own that it runs on Windows 8. A finisher before 1.3 has no manifest, and works
 * in the system's code page everywhere, which this process's own manifest may have changed. */
static __inline UINT UpdateFinisherCodePage(int route) {
  typedef LONG(WINAPI * UpdateFinisherGetVersion)(OSVERSIONINFOW*);
  OSVERSIONINFOW version;
  DWORD systems = 0;
  const FARPROC found = UPDATE_FINISHER_CALL(GetProcAddress)(GetModuleHandleW(L"ntdll.dll"), "RtlGetVersion");
  /* Through the function type that matches every other, as a compiler asks of such casts. */
  const UpdateFinisherGetVersion getVersion = UPDATE_FINISHER_POINTER_CAST(
      UpdateFinisherGetVersion, UPDATE_FINISHER_POINTER_CAST(void (*)(void), found));
  ZeroMemory(&version, sizeof version);
  version.dwOSVersionInfoSize = sizeof version;
  if (route == UPDATE_FINISHER_ROUTE_PATHS) {
    return GetLocaleInfoW(LOCALE_SYSTEM_DEFAULT, LOCALE_IDEFAULTANSICODEPAGE | LOCALE_RETURN_NUMBER,
                          UPDATE_FINISHER_POINTER_CAST(LPWSTR, &systems), sizeof systems / sizeof(WCHAR)) != 0
               ? UPDATE_FINISHER_CAST(UINT, systems)
               : GetACP();
  }
  if (getVersion != NULL && getVersion(&version) == 0 &&
      (version.dwMajorVersion > 10 || (version.dwMajorVersion == 10 && version.dwBuildNumber >= 18362))) {
    return CP_UTF8;
  }
  return GetACP();
}

/* The bytes of `text` in `codePage`, or -1 when that code page cannot spell it exactly. */
static __inline int UpdateFinisherAnsiLength(const WCHAR* text, UINT codePage) {
  BOOL approximated = FALSE;
  /* A UTF-8 code page spells every character; it takes neither the flag nor the question, and
     refuses a broken surrogate instead. */
  const BOOL utf8 = codePage == CP_UTF8;
  const int bytes = WideCharToMultiByte(codePage, utf8 ? WC_ERR_INVALID_CHARS : WC_NO_BEST_FIT_CHARS, text, -1, NULL,
                                        0, NULL, utf8 ? NULL : &approximated);
  return bytes == 0 || approximated ? -1 : bytes - 1;
}

/* Whether `path` (a buffer of MAX_PATH characters) can be handed over: spelled exactly in
 * update-finisher's code page, and short enough for the ANSI calls, which take fewer than
 * MAX_PATH characters whatever their bytes (in UTF-8 a character may take up to three). A path
 * the code page cannot spell is replaced by its 8.3 short form, which the volume spells in ASCII
 * when it makes short names: where the code page is not UTF-8, which spells every path.
 * 0, or the reason. */
static __inline DWORD UpdateFinisherSpellExactly(WCHAR* path, UINT codePage) {
  int bytes = UpdateFinisherAnsiLength(path, codePage);
  if (bytes < 0) {
    const DWORD length = UPDATE_FINISHER_CALL(GetShortPathNameW)(path, path, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return ERROR_NO_UNICODE_TRANSLATION;
    bytes = UpdateFinisherAnsiLength(path, codePage);
    if (bytes < 0) return ERROR_NO_UNICODE_TRANSLATION;
  }
  /* Outside UTF-8 a path's bytes count too, as they always have. */
  if (codePage != CP_UTF8 && bytes >= MAX_PATH) return ERROR_FILENAME_EXCED_RANGE;
  return lstrlenW(path) >= MAX_PATH ? ERROR_FILENAME_EXCED_RANGE : 0;
}

/* Whether the finisher on `route` can carry `arguments` (NULL or empty: none) after the program's
 * quoted path `self` on the restart's command line, as it will really pass them. From 1.4 the
 * finisher checks them itself and says so in its verdict. 1.3 decides once this process has gone,
 * and starts the program with CreateProcessA: within the 32,767 characters Windows takes and the
 * 65,535 bytes of its code page, and spelled exactly there. 0, or the reason: before 1.3 a finisher
 * carries none (ERROR_NOT_SUPPORTED: replace the finisher first). */
static __inline DWORD UpdateFinisherArgumentsFit(const WCHAR* self, const WCHAR* arguments, UINT codePage, int route) {
  int argumentBytes;
  if (route == UPDATE_FINISHER_ROUTE_VERDICT || arguments == NULL || arguments[0] == L'\0') return 0;
  if (route == UPDATE_FINISHER_ROUTE_PATHS) return ERROR_NOT_SUPPORTED;
  argumentBytes = UpdateFinisherAnsiLength(arguments, codePage);
  return argumentBytes < 0 || lstrlenW(self) + 3 + lstrlenW(arguments) >= UPDATE_FINISHER_COMMAND_LINE_CHARS ||
                 UpdateFinisherAnsiLength(self, codePage) + 3 + argumentBytes >= UPDATE_FINISHER_ANSI_COMMAND_LINE_BYTES
             ? ERROR_BAD_ARGUMENTS
             : 0;
}

/* ---- A new update-finisher.exe, checked as strictly as a new program: held open from its check
 * to its use, and read only through that handle. ---- */

/* Reads up to `size` bytes of the open `file` at `offset` into `buffer`, whatever its position. */
static __inline BOOL UpdateFinisherReadAt(HANDLE file, UpdateFinisherSize offset, void* buffer, DWORD size, DWORD* read) {
  OVERLAPPED at;
  ZeroMemory(&at, sizeof at);
  at.Offset = UPDATE_FINISHER_CAST(DWORD, offset & 0xFFFFFFFFUL);
  at.OffsetHigh = UPDATE_FINISHER_CAST(DWORD, offset >> 32);
  *read = 0;
  return UPDATE_FINISHER_CALL(ReadFile)(file, buffer, size, read, &at) || GetLastError() == ERROR_HANDLE_EOF;
}

/* The first bytes of the open `file` into `head`, all of them when it is shorter, and its size.
 * FALSE when they cannot be read whole (a byte-range lock, a file changing). */
static __inline BOOL UpdateFinisherReadHead(HANDLE file, unsigned char* head, DWORD* read, UpdateFinisherSize* size) {
  LARGE_INTEGER bytes;
  bytes.QuadPart = 0;
  if (!UPDATE_FINISHER_CALL(GetFileSizeEx)(file, &bytes)) return FALSE;
  *size = UPDATE_FINISHER_CAST(UpdateFinisherSize, bytes.QuadPart);
  return UpdateFinisherReadAt(file, 0, head, UPDATE_FINISHER_HEAD_BYTES, read) &&
         *read == (*size < UPDATE_FINISHER_HEAD_BYTES ? UPDATE_FINISHER_CAST(DWORD, *size) : UPDATE_FINISHER_HEAD_BYTES);
}

/* Who signed the open `file`: 0 when it was read whole, is a whole program and carries no
 * signature; 1 with the subject name of its signer's certificate in `subject`; -1 when it is no
 * whole program or its signature cannot be read; -2 when it cannot be read (another process may
 * hold it a moment). The signature is read from its certificate table, as the finisher reads it. */
static __inline int UpdateFinisherSigner(HANDLE file, WCHAR* subject) {
  unsigned char head[UPDATE_FINISHER_HEAD_BYTES];
  unsigned char entry[8];
  DWORD read = 0, encoding = 0, signerSize;
  UpdateFinisherSize size = 0;
  unsigned long certificateOffset, certificateSize, length;
  BYTE* data;
  CERT_BLOB blob;
  HCERTSTORE store = NULL;
  HCRYPTMSG message = NULL;
  PCCERT_CONTEXT certificate;
  union {
    CERT_INFO info;
    BYTE room[8192];
  } signer;
  int named = -1;
  if (!UpdateFinisherReadHead(file, head, &read, &size)) return -2;
  if (!UpdateFinisherExamineProgram(head, read, size, &certificateOffset, &certificateSize)) return -1;
  if (certificateSize == 0) return 0;
  if (!UpdateFinisherReadAt(file, certificateOffset, entry, sizeof entry, &read) || read != sizeof entry) return -2;
  length = UpdateFinisherSignatureLength(entry, certificateSize);
  data = length == 0 ? NULL : UPDATE_FINISHER_POINTER_CAST(BYTE*, HeapAlloc(GetProcessHeap(), 0, length));
  if (data == NULL) return -1;
  if (!UpdateFinisherReadAt(file, UPDATE_FINISHER_CAST(UpdateFinisherSize, certificateOffset) + 8, data,
                            UPDATE_FINISHER_CAST(DWORD, length), &read) ||
      read != length) {
    HeapFree(GetProcessHeap(), 0, data);
    return -2;
  }
  blob.cbData = UPDATE_FINISHER_CAST(DWORD, length);
  blob.pbData = data;
  if (CryptQueryObject(CERT_QUERY_OBJECT_BLOB, &blob, CERT_QUERY_CONTENT_FLAG_PKCS7_SIGNED, CERT_QUERY_FORMAT_FLAG_BINARY,
                       0, &encoding, NULL, NULL, &store, &message, NULL)) {
    signerSize = sizeof signer;
    if (CryptMsgGetParam(message, CMSG_SIGNER_CERT_INFO_PARAM, 0, &signer, &signerSize)) {
      certificate = CertFindCertificateInStore(store, encoding, 0, CERT_FIND_SUBJECT_CERT, &signer.info, NULL);
      if (certificate != NULL) {
        /* In Unicode, compared exactly: a look-alike is another publisher. */
        const DWORD needed = CertNameToStrW(encoding, &certificate->pCertInfo->Subject, CERT_X500_NAME_STR, NULL, 0);
        if (needed > 1 && needed <= UPDATE_FINISHER_SUBJECT_CHARS &&
            CertNameToStrW(encoding, &certificate->pCertInfo->Subject, CERT_X500_NAME_STR, subject,
                           UPDATE_FINISHER_SUBJECT_CHARS) == needed) {
          named = 1;
        }
        CertFreeCertificateContext(certificate);
      }
    }
    CryptMsgClose(message);
    CertCloseStore(store, 0);
  }
  HeapFree(GetProcessHeap(), 0, data);
  return named;
}

/* Who signed the program file at `path`, opened shared every way (it may be running), as
 * UpdateFinisherSigner tells; a scanner's brief hold has two seconds to pass. 2 when there is no
 * such file. */
static __inline int UpdateFinisherSignerAt(const WCHAR* path, WCHAR* subject) {
  int signer = -2;
  int i;
  for (i = 0; signer == -2 && i <= UPDATE_FINISHER_PROGRAM_READ_LIMIT_MS / 100; ++i) {
    const HANDLE file = UPDATE_FINISHER_CALL(CreateFileW)(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                                          NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE && GetLastError() == ERROR_FILE_NOT_FOUND) return 2;
    if (file != INVALID_HANDLE_VALUE) {
      signer = UpdateFinisherSigner(file, subject);
      UPDATE_FINISHER_CALL(CloseHandle)(file);
    }
    if (signer == -2) Sleep(100);
  }
  return signer;
}

/* Whether the Authenticode signature of the open `file` (at `path`) holds, with nothing fetched
 * and nothing shown. */
static __inline BOOL UpdateFinisherSignatureHolds(HANDLE file, const WCHAR* path) {
  WINTRUST_FILE_INFO fileInfo;
  WINTRUST_DATA trust;
  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  ZeroMemory(&fileInfo, sizeof fileInfo);
  ZeroMemory(&trust, sizeof trust);
  fileInfo.cbStruct = sizeof fileInfo;
  fileInfo.pcwszFilePath = path;
  fileInfo.hFile = file;
  trust.cbStruct = sizeof trust;
  trust.dwUIChoice = WTD_UI_NONE;
  trust.fdwRevocationChecks = WTD_REVOKE_NONE;
  trust.dwUnionChoice = WTD_CHOICE_FILE;
  trust.pFile = &fileInfo;
  trust.dwStateAction = WTD_STATEACTION_IGNORE;
  trust.dwProvFlags = WTD_CACHE_ONLY_URL_RETRIEVAL | WTD_REVOCATION_CHECK_NONE;
  return WinVerifyTrust(UPDATE_FINISHER_POINTER_CAST(HWND, INVALID_HANDLE_VALUE), &action, &trust) == 0;
}

/* Whether the open `file` (opened with READ_CONTROL) is owned by this process's user, by the
 * Administrators or by SYSTEM: a file of another user's, in a folder where users may create files
 * (ProgramData's default rights), would be run with this program's rights. */
static __inline BOOL UpdateFinisherOwnedByTrusted(HANDLE file) {
  PSID owner = NULL;
  PSECURITY_DESCRIPTOR descriptor = NULL;
  HANDLE token;
  DWORD size = 0;
  BOOL trusted;
  union {
    TOKEN_USER user;
    BYTE room[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
  } self;
  if (UPDATE_FINISHER_CALL(GetSecurityInfo)(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, NULL, NULL, NULL,
                                            &descriptor) != ERROR_SUCCESS) {
    return FALSE;
  }
  trusted = IsWellKnownSid(owner, WinBuiltinAdministratorsSid) || IsWellKnownSid(owner, WinLocalSystemSid);
  if (!trusted && OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
    trusted = GetTokenInformation(token, TokenUser, &self, sizeof self, &size) && EqualSid(owner, self.user.User.Sid);
    CloseHandle(token);
  }
  LocalFree(descriptor);
  return trusted;
}

/* Whether the open `candidate` (at `path`) may serve as the finisher beside the program `self`:
 * a whole program; and when the program or the finisher it replaces (`finisher`, if there is one)
 * is signed, signed by one of their publishers with a signature that holds. 0, or the reason:
 * ERROR_OPEN_FAILED, ERROR_BAD_EXE_FORMAT, ERROR_INVALID_IMAGE_HASH. */
static __inline DWORD UpdateFinisherMayServe(HANDLE candidate, const WCHAR* path, const WCHAR* finisher, const WCHAR* self) {
  unsigned char head[UPDATE_FINISHER_HEAD_BYTES];
  WCHAR publishers[2][UPDATE_FINISHER_SUBJECT_CHARS];
  WCHAR signer[UPDATE_FINISHER_SUBJECT_CHARS];
  DWORD read = 0;
  UpdateFinisherSize size = 0;
  int signers[2];
  int i;
  if (!UpdateFinisherReadHead(candidate, head, &read, &size)) return ERROR_OPEN_FAILED;
  if (!UpdateFinisherIsWholeProgram(head, read, size)) return ERROR_BAD_EXE_FORMAT;
  signers[0] = UpdateFinisherSignerAt(self, publishers[0]);
  signers[1] = UpdateFinisherSignerAt(finisher, publishers[1]);
  /* Neither signed (a missing finisher is none): any whole program serves. One that cannot be read
     whole counts as signed by someone no file can match. */
  if ((signers[0] == 0 || signers[0] == 2) && (signers[1] == 0 || signers[1] == 2)) return 0;
  if (UpdateFinisherSigner(candidate, signer) != 1) return ERROR_INVALID_IMAGE_HASH;
  for (i = 0; i < 2; ++i) {
    if (signers[i] == 1 && lstrcmpW(publishers[i], signer) == 0) {
      return UpdateFinisherSignatureHolds(candidate, path) ? 0 : ERROR_INVALID_IMAGE_HASH;
    }
  }
  return ERROR_INVALID_IMAGE_HASH;
}

/* The path a new update-finisher.exe waits under beside `finisher`, in `waiting` (MAX_PATH + 40). */
static __inline void UpdateFinisherWaitingPath(const WCHAR* finisher, WCHAR* waiting) {
  int used = 0;
  UpdateFinisherAppend(waiting, &used, finisher, FALSE);
  UpdateFinisherAppend(waiting, &used, UPDATE_FINISHER_WAITING_SUFFIX, FALSE);
}

/* Renames the open `file` (opened with DELETE) to `destination` (a full path), replacing what is
 * there: the file renamed is the one held, whatever its path names by now. The request is the
 * system's FILE_RENAME_INFO, spelled out so that every compiler takes it: its first member a
 * BOOLEAN in a union with a DWORD, then the root folder's handle (none: the name is a full path,
 * in the system's own form \??\C:\...), the name's length in bytes, and the name. */
static __inline BOOL UpdateFinisherRenameHeld(HANDLE file, const WCHAR* destination) {
  struct {
    DWORD replaceIfExists;
    HANDLE rootDirectory;
    DWORD nameBytes;
    WCHAR name[MAX_PATH + 48];
  } request;
  int used = 0;
  ZeroMemory(&request, sizeof request);
  request.replaceIfExists = TRUE;
  UpdateFinisherAppend(request.name, &used, L"\\??\\", FALSE);
  UpdateFinisherAppend(request.name, &used, destination, FALSE);
  request.nameBytes = UPDATE_FINISHER_CAST(DWORD, used) * UPDATE_FINISHER_CAST(DWORD, sizeof(WCHAR));
  return UPDATE_FINISHER_CALL(SetFileInformationByHandle)(file, FileRenameInfo, &request, sizeof request);
}

/* A new update-finisher.exe waiting beside the old one takes its place in one rename, when it is
 * owned by this user, the Administrators or SYSTEM, may serve, and no finisher runs from that
 * file now. Otherwise nothing changes: the old one serves, and a waiting file refused stays. */
static __inline void UpdateFinisherPutWaitingInPlace(const WCHAR* finisher, const WCHAR* self) {
  WCHAR waiting[MAX_PATH + 40];
  HANDLE file;
  UpdateFinisherWaitingPath(finisher, waiting);
  file = UPDATE_FINISHER_CALL(CreateFileW)(waiting, GENERIC_READ | DELETE | READ_CONTROL, FILE_SHARE_READ, NULL,
                                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
  if (file == INVALID_HANDLE_VALUE) return;
  if (UpdateFinisherOwnedByTrusted(file) && UpdateFinisherMayServe(file, waiting, finisher, self) == 0) {
    UpdateFinisherRenameHeld(file, finisher);
  }
  UPDATE_FINISHER_CALL(CloseHandle)(file);
}

/* Whether the open `first` and `second` hold the same bytes: sizes first, then the bytes. */
static __inline BOOL UpdateFinisherSameBytes(HANDLE first, HANDLE second) {
  unsigned char bytes[2][4096];
  LARGE_INTEGER sizes[2];
  UpdateFinisherSize offset = 0;
  DWORD read[2];
  BOOL same = UPDATE_FINISHER_CALL(GetFileSizeEx)(first, &sizes[0]) && UPDATE_FINISHER_CALL(GetFileSizeEx)(second, &sizes[1]) &&
              sizes[0].QuadPart == sizes[1].QuadPart;
  while (same) {
    same = UpdateFinisherReadAt(first, offset, bytes[0], sizeof bytes[0], &read[0]) &&
           UpdateFinisherReadAt(second, offset, bytes[1], sizeof bytes[1], &read[1]) && read[0] == read[1] &&
           memcmp(bytes[0], bytes[1], read[0]) == 0;
    if (same && read[0] == 0) break;
    offset += read[0];
  }
  return same;
}

/* Writes all of the open `source`, from its start, to a new file at `destination`, flushed; it is
 * marked to go until then, so that a stop half-way leaves nothing. The new file, held open with no
 * sharing, or INVALID_HANDLE_VALUE with nothing left at `destination` (GetLastError() says why):
 * a read that fails fails the copy, as a write does. */
static __inline HANDLE UpdateFinisherCopyWhole(HANDLE source, const WCHAR* destination) {
  unsigned char bytes[4096];
  /* Each initialised by the place of its one member: whether the file goes when it is closed. */
  FILE_DISPOSITION_INFO goes = {TRUE};
  FILE_DISPOSITION_INFO stays = {FALSE};
  UpdateFinisherSize offset = 0;
  DWORD read = 0;
  DWORD written = 0;
  DWORD error;
  BOOL ended = FALSE;
  const HANDLE to = UPDATE_FINISHER_CALL(CreateFileW)(destination, GENERIC_WRITE | DELETE, 0, NULL, CREATE_NEW,
                                                      FILE_ATTRIBUTE_NORMAL, NULL);
  if (to == INVALID_HANDLE_VALUE) return to;
  if (UPDATE_FINISHER_CALL(SetFileInformationByHandle)(to, FileDispositionInfo, &goes, sizeof goes)) {
    for (;;) {
      if (!UpdateFinisherReadAt(source, offset, bytes, sizeof bytes, &read)) break;
      if (read == 0) {
        ended = TRUE;
        break;
      }
      if (!UPDATE_FINISHER_CALL(WriteFile)(to, bytes, read, &written, NULL) || written != read) break;
      offset += read;
    }
    ended = ended && UPDATE_FINISHER_CALL(FlushFileBuffers)(to) &&
            UPDATE_FINISHER_CALL(SetFileInformationByHandle)(to, FileDispositionInfo, &stays, sizeof stays);
  }
  if (ended) return to;
  error = GetLastError();
  /* Marked to go, it goes now; one that could not be marked is removed by its name, which nobody
     else can have opened (no sharing). */
  UPDATE_FINISHER_CALL(SetFileInformationByHandle)(to, FileDispositionInfo, &goes, sizeof goes);
  UPDATE_FINISHER_CALL(CloseHandle)(to);
  UPDATE_FINISHER_CALL(DeleteFileW)(destination);
  SetLastError(error != 0 ? error : ERROR_READ_FAULT);
  return INVALID_HANDLE_VALUE;
}

/* Puts `stagedFinisher` (an absolute path: the update-finisher.exe your update ships, downloaded
 * and verified like the update) in the place of the update-finisher.exe beside this program,
 * without a moment in which no whole finisher stands there. Call it in the new version, whenever
 * it likes: at its first start the finisher that started it still runs from its file, which no
 * file can replace then; the new finisher then waits beside it (update-finisher.exe.new) and
 * takes its place at the next hand-over, before that starts anything. Each step is one rename of
 * a whole, flushed file. The staged file is held open, shared for reading only, from its check
 * to its copy, and copied through that handle: what is checked is what is copied. It is left as
 * it is.
 *
 * Returns TRUE once the new finisher is in place or waits beside it; FALSE, with the old finisher
 * as it was, when it may not serve, with GetLastError():
 *   ERROR_INVALID_PARAMETER (87), ERROR_BAD_PATHNAME (161), ERROR_FILENAME_EXCED_RANGE (206): as
 *       for UpdateFinisherHandOver
 *   ERROR_OPEN_FAILED (110), ERROR_BAD_EXE_FORMAT (193): it cannot be read, or is no whole program
 *   ERROR_CIRCULAR_DEPENDENCY (1059): it is this program's own file
 *   ERROR_INVALID_OWNER (1307): it is owned by another user than this one, the Administrators or
 *       SYSTEM
 *   ERROR_INVALID_IMAGE_HASH (577): this program or the old finisher is signed, and the new one is
 *       not signed by either's publisher with a signature that holds
 *   anything else: writing it beside the program failed (ERROR_DISK_FULL, say)
 * It cannot tell an update-finisher.exe from another program: pass only the one your update ships. */
static __inline BOOL UpdateFinisherReplaceFinisher(const WCHAR* stagedFinisher) {
  static const WCHAR kDigits[] = L"0123456789abcdef";
  WCHAR self[MAX_PATH];
  WCHAR finisher[MAX_PATH + 32];
  WCHAR waiting[MAX_PATH + 40];
  WCHAR trial[MAX_PATH + 50];
  DWORD id = GetCurrentProcessId();
  DWORD reason;
  HANDLE staged, written, old;
  BOOL inPlace = FALSE;
  int used = 0;
  int i;
  if (stagedFinisher == NULL || stagedFinisher[0] == L'\0') return UpdateFinisherFail(ERROR_INVALID_PARAMETER);
  if (!UpdateFinisherIsAbsolute(stagedFinisher)) return UpdateFinisherFail(ERROR_BAD_PATHNAME);
  if (lstrlenW(stagedFinisher) >= MAX_PATH) return UpdateFinisherFail(ERROR_FILENAME_EXCED_RANGE);
  reason = UpdateFinisherFindSelf(self, finisher);
  if (reason != 0) return UpdateFinisherFail(reason);
  if (lstrlenW(finisher) >= MAX_PATH - 16) return UpdateFinisherFail(ERROR_FILENAME_EXCED_RANGE);
  staged = UPDATE_FINISHER_CALL(CreateFileW)(stagedFinisher, GENERIC_READ | READ_CONTROL, FILE_SHARE_READ, NULL,
                                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
  if (staged == INVALID_HANDLE_VALUE) return UpdateFinisherFail(ERROR_OPEN_FAILED);
  {
    BY_HANDLE_FILE_INFORMATION facts[2];
    const HANDLE program = UPDATE_FINISHER_CALL(CreateFileW)(self, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                                             NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
    if (program != INVALID_HANDLE_VALUE) {
      if (UPDATE_FINISHER_CALL(GetFileInformationByHandle)(program, &facts[0]) &&
          UPDATE_FINISHER_CALL(GetFileInformationByHandle)(staged, &facts[1]) &&
          facts[0].dwVolumeSerialNumber == facts[1].dwVolumeSerialNumber &&
          facts[0].nFileIndexHigh == facts[1].nFileIndexHigh && facts[0].nFileIndexLow == facts[1].nFileIndexLow) {
        reason = ERROR_CIRCULAR_DEPENDENCY;
      }
      UPDATE_FINISHER_CALL(CloseHandle)(program);
    }
  }
  if (reason == 0 && !UpdateFinisherOwnedByTrusted(staged)) reason = ERROR_INVALID_OWNER;
  if (reason == 0) reason = UpdateFinisherMayServe(staged, stagedFinisher, finisher, self);
  if (reason == 0) {
    old = UPDATE_FINISHER_CALL(CreateFileW)(finisher, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                            NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
    if (old != INVALID_HANDLE_VALUE) {
      inPlace = UpdateFinisherSameBytes(old, staged);
      UPDATE_FINISHER_CALL(CloseHandle)(old);
    }
  }
  if (reason != 0 || inPlace) {
    UPDATE_FINISHER_CALL(CloseHandle)(staged);
    return reason == 0 ? TRUE : UpdateFinisherFail(reason);
  }
  UpdateFinisherWaitingPath(finisher, waiting);
  /* Written whole under a name of this process's own, then named as waiting in one rename of the
     file written: a stop half-way never leaves a part of a finisher where the next hand-over looks. */
  UpdateFinisherAppend(trial, &used, waiting, FALSE);
  trial[used++] = L'.';
  for (i = 0; i < 8; ++i, id >>= 4) trial[used++] = kDigits[id & 0xF];
  trial[used] = L'\0';
  written = UpdateFinisherCopyWhole(staged, trial);
  reason = GetLastError();
  UPDATE_FINISHER_CALL(CloseHandle)(staged);
  if (written == INVALID_HANDLE_VALUE) return UpdateFinisherFail(reason);
  if (!UpdateFinisherRenameHeld(written, waiting)) {
    FILE_DISPOSITION_INFO goes = {TRUE};
    reason = GetLastError();
    UPDATE_FINISHER_CALL(SetFileInformationByHandle)(written, FileDispositionInfo, &goes, sizeof goes);
    UPDATE_FINISHER_CALL(CloseHandle)(written);
    return UpdateFinisherFail(reason);
  }
  UPDATE_FINISHER_CALL(CloseHandle)(written);
  UpdateFinisherPutWaitingInPlace(finisher, self);
  return TRUE;
}

/* ---- The start, and the wait for the verdict. ---- */

/* Whether the environment entry `entry` ("NAME=value") sets the variable `name` (ASCII), whose
 * letter case does not count. */
static __inline BOOL UpdateFinisherSets(const WCHAR* entry, const WCHAR* name) {
  for (; *name != L'\0'; ++entry, ++name) {
    if ((*entry | 0x20) != (*name | 0x20)) return FALSE;
  }
  return *entry == L'=';
}

/* This process's environment for the finisher, from the process heap, this process's own left as
 * it is: its variables, but for the finisher's own it may have inherited (one such is never taken
 * for this hand-over's), and after them the restart's `arguments` and the verdict's `record` (its
 * handle's value), when there are any. NULL when there is no memory. */
static __inline WCHAR* UpdateFinisherEnvironment(const WCHAR* arguments, UpdateFinisherSize record) {
  WCHAR* const inherited = GetEnvironmentStringsW();
  const WCHAR* entry;
  WCHAR* block;
  WCHAR digits[24];
  int used = 0;
  int count = 0;
  SIZE_T size = 64;
  if (inherited == NULL) return NULL;
  for (entry = inherited; *entry != L'\0'; entry += lstrlenW(entry) + 1) size += UPDATE_FINISHER_CAST(SIZE_T, lstrlenW(entry)) + 1;
  if (arguments != NULL) size += UPDATE_FINISHER_CAST(SIZE_T, lstrlenW(arguments)) + 32;
  block = UPDATE_FINISHER_POINTER_CAST(WCHAR*, HeapAlloc(GetProcessHeap(), 0, size * sizeof(WCHAR)));
  if (block != NULL) {
    for (entry = inherited; *entry != L'\0'; entry += lstrlenW(entry) + 1) {
      if (UpdateFinisherSets(entry, UPDATE_FINISHER_ARGUMENTS_VARIABLE) || UpdateFinisherSets(entry, UPDATE_FINISHER_HAND_OVER_VARIABLE)) {
        continue;
      }
      UpdateFinisherAppend(block, &used, entry, FALSE);
      ++used;
    }
    if (arguments != NULL) {
      UpdateFinisherAppend(block, &used, UPDATE_FINISHER_ARGUMENTS_VARIABLE L"=", FALSE);
      UpdateFinisherAppend(block, &used, arguments, FALSE);
      ++used;
    }
    if (record != 0) {
      UpdateFinisherAppend(block, &used, UPDATE_FINISHER_HAND_OVER_VARIABLE L"=", FALSE);
      do {
        digits[count++] = UPDATE_FINISHER_CAST(WCHAR, L'0' + UPDATE_FINISHER_CAST(int, record % 10));
        record /= 10;
      } while (record != 0);
      while (count > 0) block[used++] = digits[--count];
      block[used++] = L'\0';
    }
    block[used] = L'\0';
  }
  FreeEnvironmentStringsW(inherited);
  return block;
}

/* Starts the finisher, named as the program file itself so that nothing is searched for, with
 * `environment` and, when `inherited` is given, those `count` handles of this process's and no other.
 * Wine's process creation fails now and then with ERROR_INTERNAL_ERROR, which a second try does
 * not: it is tried again, a few times. */
static __inline BOOL UpdateFinisherStart(const WCHAR* finisher, WCHAR* commandLine, WCHAR* environment,
                                         HANDLE* inherited, DWORD count, PROCESS_INFORMATION* process) {
  STARTUPINFOEXW startup;
  SIZE_T listSize = 0;
  LPPROC_THREAD_ATTRIBUTE_LIST list = NULL;
  BOOL started = FALSE;
  DWORD error = ERROR_INTERNAL_ERROR;
  int attempt;
  ZeroMemory(&startup, sizeof startup);
  startup.StartupInfo.cb = sizeof startup.StartupInfo;
  if (inherited != NULL) {
    startup.StartupInfo.cb = sizeof startup;
    InitializeProcThreadAttributeList(NULL, 1, 0, &listSize);
    list = UPDATE_FINISHER_POINTER_CAST(LPPROC_THREAD_ATTRIBUTE_LIST, HeapAlloc(GetProcessHeap(), 0, listSize));
    if (list == NULL || !InitializeProcThreadAttributeList(list, 1, 0, &listSize)) {
      if (list != NULL) HeapFree(GetProcessHeap(), 0, list);
      return UpdateFinisherFail(ERROR_NOT_ENOUGH_MEMORY);
    }
    if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, count * sizeof *inherited, NULL,
                                   NULL)) {
      error = GetLastError();
    }
    startup.lpAttributeList = list;
  }
  for (attempt = 0; attempt < 5 && error == ERROR_INTERNAL_ERROR; ++attempt) {
    if (attempt > 0) Sleep(50);
    started = UPDATE_FINISHER_CALL(CreateProcessW)(
        finisher, commandLine, NULL, NULL, inherited != NULL,
        CREATE_UNICODE_ENVIRONMENT | (inherited != NULL ? EXTENDED_STARTUPINFO_PRESENT : 0), environment, NULL,
        &startup.StartupInfo, process);
    error = started ? 0 : GetLastError();
  }
  if (list != NULL) {
    DeleteProcThreadAttributeList(list);
    HeapFree(GetProcessHeap(), 0, list);
  }
  return started ? TRUE : UpdateFinisherFail(error);
}

/* Starts the finisher with a record to tell its verdict in (memory of this process's without a
 * name, inherited by the finisher alone), and waits for the verdict: TRUE once it is ready and
 * waits for this process to end; FALSE with the reason it gives, once it has ended. Nobody else
 * holds the record or its event: no other process can answer for the finisher. A finisher that
 * gives no verdict within the bound is ended (ERROR_TIMEOUT), as it has touched nothing yet
 * that does not go with it; one that ends without a verdict gives ERROR_PROCESS_ABORTED. */
static __inline BOOL UpdateFinisherStartAndHear(const WCHAR* finisher, WCHAR* commandLine, const WCHAR* arguments) {
  SECURITY_ATTRIBUTES inheritable;
  PROCESS_INFORMATION process;
  UpdateFinisherVerdict* verdict = NULL;
  HANDLE memory, told = NULL, waited[2], inherited[2];
  WCHAR* environment = NULL;
  DWORD error = ERROR_NOT_ENOUGH_MEMORY;
  BOOL started = FALSE;
  inheritable.nLength = sizeof inheritable;
  inheritable.lpSecurityDescriptor = NULL;
  inheritable.bInheritHandle = TRUE;
  memory = UPDATE_FINISHER_CALL(CreateFileMappingW)(INVALID_HANDLE_VALUE, &inheritable, PAGE_READWRITE, 0,
                                                    sizeof(UpdateFinisherVerdict), NULL);
  if (memory == NULL) return FALSE;
  verdict = UPDATE_FINISHER_POINTER_CAST(UpdateFinisherVerdict*,
                                         MapViewOfFile(memory, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, sizeof(UpdateFinisherVerdict)));
  told = verdict == NULL ? NULL : CreateEventW(&inheritable, TRUE, FALSE, NULL);
  if (told != NULL) {
    verdict->mark = UPDATE_FINISHER_VERDICT_MARK;
    verdict->caller = GetCurrentProcessId();
    verdict->told = UPDATE_FINISHER_CAST(UpdateFinisherSize, UPDATE_FINISHER_POINTER_CAST(ULONG_PTR, told));
    verdict->error = UPDATE_FINISHER_VERDICT_PENDING;
    verdict->exitCode = 0;
    environment = UpdateFinisherEnvironment(arguments, UPDATE_FINISHER_CAST(UpdateFinisherSize,
                                                                           UPDATE_FINISHER_POINTER_CAST(ULONG_PTR, memory)));
  }
  if (environment != NULL) {
    /* The record and its event: the two handles the finisher inherits. */
    inherited[0] = memory;
    inherited[1] = told;
    started = UpdateFinisherStart(finisher, commandLine, environment, inherited, 2, &process);
    error = GetLastError();
    HeapFree(GetProcessHeap(), 0, environment);
  }
  if (started) {
    UPDATE_FINISHER_CALL(CloseHandle)(process.hThread);
    waited[0] = told;
    waited[1] = process.hProcess;
    /* The event set, or the finisher ended: either way the record tells, when it was written. */
    if (UPDATE_FINISHER_CALL(WaitForMultipleObjects)(2, waited, FALSE, UPDATE_FINISHER_VERDICT_WAIT_MS) == WAIT_TIMEOUT) {
      UPDATE_FINISHER_CALL(TerminateProcess)(process.hProcess, ERROR_TIMEOUT);
      error = ERROR_TIMEOUT;
    } else {
      error = verdict->error == UPDATE_FINISHER_VERDICT_PENDING ? ERROR_PROCESS_ABORTED : verdict->error;
    }
    /* Refused, it ends at once: nothing of it is left when this returns. */
    if (error != 0) UPDATE_FINISHER_CALL(WaitForSingleObject)(process.hProcess, 10000);
    UPDATE_FINISHER_CALL(CloseHandle)(process.hProcess);
  }
  if (told != NULL) CloseHandle(told);
  if (verdict != NULL) UnmapViewOfFile(verdict);
  CloseHandle(memory);
  return error == 0 ? TRUE : UpdateFinisherFail(error);
}

/* The flag to hand over in a process that was started again after a refusal, once the cause is
 * fixed (downloaded afresh, say): without it, such a process is refused, so that a program that
 * hands over at every start does not close and come back for ever. */
#define UPDATE_FINISHER_CAUSE_FIXED 0x1

/* The hand-over, with `arguments` (NULL or empty: none) for every start update-finisher makes of
 * the program: after the update, after a refusal and after an undo, the program's command line
 * is its path in quotes, a blank, then `arguments` character for character (in the quoting
 * CommandLineToArgvW reads: blanks, quotes and backslashes as you want them to arrive). */
static __inline BOOL UpdateFinisherHandOverWithArgumentsEx(const WCHAR* stagedFile, const WCHAR* arguments,
                                                          DWORD flags) {
  WCHAR self[MAX_PATH];
  WCHAR staged[MAX_PATH];
  WCHAR finisher[MAX_PATH + 32];
  /* Three paths of fewer than MAX_PATH characters each, in quotes, two blanks, the NUL. */
  WCHAR commandLine[3 * (MAX_PATH + 2) + 3];
  WCHAR* paths[3];
  PROCESS_INFORMATION process;
  WCHAR* environment;
  DWORD reason;
  BOOL started;
  UINT codePage;
  int route;
  int used = 0;
  int i;
  const int outcome = UpdateFinisherOutcome();

  if (stagedFile == NULL || stagedFile[0] == L'\0') return UpdateFinisherFail(ERROR_INVALID_PARAMETER);
  /* Started again after a refusal: any code but "updated" and "nothing to hand over", which a
     stop between the swap and the start leaves behind an update that landed. */
  if (outcome > 0 && outcome != UPDATE_FINISHER_UPDATED_NOT_FLUSHED && outcome != UPDATE_FINISHER_NOTHING_TO_HAND_OVER &&
      (flags & UPDATE_FINISHER_CAUSE_FIXED) == 0) {
    return UpdateFinisherFail(ERROR_REQUEST_REFUSED);
  }
  /* Else CreateProcessW would fail with ERROR_BAD_EXE_FORMAT, which reads like a bad staged file. */
  if (!UpdateFinisherMachineRunsX64()) return UpdateFinisherFail(ERROR_EXE_MACHINE_TYPE_MISMATCH);
  /* Relative, it would be taken against whatever folder is current, where another file of the
     same name may wait. */
  if (!UpdateFinisherIsAbsolute(stagedFile)) return UpdateFinisherFail(ERROR_BAD_PATHNAME);
  if (lstrlenW(stagedFile) >= MAX_PATH) return UpdateFinisherFail(ERROR_FILENAME_EXCED_RANGE);
  lstrcpyW(staged, stagedFile);
  reason = UpdateFinisherFindSelf(self, finisher);
  if (reason != 0) return UpdateFinisherFail(reason);
  /* A new finisher that waits beside the old one (UpdateFinisherReplaceFinisher) serves now. */
  UpdateFinisherPutWaitingInPlace(finisher, self);
  {
    const DWORD attributes = UPDATE_FINISHER_CALL(GetFileAttributesW)(finisher);
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      return UpdateFinisherFail(ERROR_FILE_NOT_FOUND);
    }
  }
  route = UpdateFinisherRoute(finisher);
  codePage = UpdateFinisherCodePage(route);
  /* Checked in the finisher's code page, as it will use them. */
  paths[0] = finisher;
  paths[1] = staged;
  paths[2] = self;
  for (i = 0; i < 3; ++i) {
    reason = UpdateFinisherSpellExactly(paths[i], codePage);
    if (reason != 0) return UpdateFinisherFail(reason);
  }
  reason = UpdateFinisherArgumentsFit(self, arguments, codePage, route);
  if (reason != 0) return UpdateFinisherFail(reason);
  if (arguments != NULL && arguments[0] == L'\0') arguments = NULL;
  /* Every path in quotes, as any of them may hold blanks. */
  for (i = 0; i < 3; ++i) {
    if (i > 0) UpdateFinisherAppend(commandLine, &used, L" ", FALSE);
    UpdateFinisherAppend(commandLine, &used, paths[i], TRUE);
  }
  /* The finisher checks all else, readies the update and says whether it will do it, before this
     process ends. */
  if (route == UPDATE_FINISHER_ROUTE_VERDICT) return UpdateFinisherStartAndHear(finisher, commandLine, arguments);
  /* A finisher before 1.4 decides once this process has gone: started, it holds nothing of this
     process's open, and runs in its current folder, where it starts the program again. */
  environment = UpdateFinisherEnvironment(route == UPDATE_FINISHER_ROUTE_ARGUMENTS ? arguments : NULL, 0);
  if (environment == NULL) return UpdateFinisherFail(ERROR_NOT_ENOUGH_MEMORY);
  started = UpdateFinisherStart(finisher, commandLine, environment, NULL, 0, &process);
  reason = GetLastError();
  HeapFree(GetProcessHeap(), 0, environment);
  if (!started) return UpdateFinisherFail(reason);
  UPDATE_FINISHER_CALL(CloseHandle)(process.hThread);
  UPDATE_FINISHER_CALL(CloseHandle)(process.hProcess);
  return TRUE;
}

static __inline BOOL UpdateFinisherHandOverEx(const WCHAR* stagedFile, DWORD flags) {
  return UpdateFinisherHandOverWithArgumentsEx(stagedFile, NULL, flags);
}

static __inline BOOL UpdateFinisherHandOverWithArguments(const WCHAR* stagedFile, const WCHAR* arguments) {
  return UpdateFinisherHandOverWithArgumentsEx(stagedFile, arguments, 0);
}

static __inline BOOL UpdateFinisherHandOver(const WCHAR* stagedFile) { return UpdateFinisherHandOverEx(stagedFile, 0); }

/* A few English words, fit for a log line, for what the header means by each code that
 * UpdateFinisherHandOver, UpdateFinisherHandOverEx and UpdateFinisherReplaceFinisher set: some are
 * the system's codes put to a narrower use, which FormatMessage would describe otherwise. Any
 * other code came from the system as it is (FormatMessage tells). */
static __inline const char* UpdateFinisherHandOverErrorText(DWORD error) {
  switch (error) {
    case ERROR_INVALID_PARAMETER: return "no staged file was named";
    case ERROR_REQUEST_REFUSED: return "this process was started again after a refused or undone update: hand over with "
                                       "UPDATE_FINISHER_CAUSE_FIXED once the cause is fixed";
    case ERROR_BAD_PATHNAME: return "the staged file's path is not absolute";
    case ERROR_EXE_MACHINE_TYPE_MISMATCH: return "this Windows cannot run update-finisher.exe, an x64 program (32-bit "
                                                 "Windows, or Windows 10 on ARM)";
    case ERROR_NO_UNICODE_TRANSLATION: return "a path cannot be spelled in update-finisher's code page, nor has it a short name that can";
    case ERROR_BAD_ARGUMENTS: return "the restart's arguments are longer than a command line takes, or cannot be spelled in "
                                     "update-finisher's code page";
    case ERROR_NOT_SUPPORTED: return "the update-finisher.exe beside the program (before 1.3) cannot carry the restart's "
                                     "arguments: replace it first (UpdateFinisherReplaceFinisher)";
    case ERROR_FILENAME_EXCED_RANGE: return "a path is too long for update-finisher";
    case ERROR_FILE_NOT_FOUND: return "update-finisher.exe is not beside the program";
    case ERROR_OPEN_FAILED: return "the staged file does not exist or cannot be read";
    case ERROR_BAD_EXE_FORMAT: return "the staged file is not a whole program (cut short, a DLL, no program at all)";
    case ERROR_CIRCULAR_DEPENDENCY: return "the staged file is this program's own file";
    case ERROR_BUSY: return "the staged file is update-finisher.exe itself";
    case ERROR_FILE_EXISTS: return "the staged file is the version that runs, downloaded again";
    case ERROR_INVALID_IMAGE_HASH: return "the program (or, for a new update-finisher.exe, the old one) is signed, and the "
                                          "staged file is not signed by its publisher (or the program cannot be read to tell)";
    case ERROR_DISK_FULL: return "no room beside the program for a copy of the staged file";
    case ERROR_FILE_READ_ONLY: return "the program's file is read-only";
    case ERROR_ELEVATION_REQUIRED: return "this user cannot replace the program (it needs administrator rights)";
    case ERROR_OPERATION_IN_PROGRESS: return "another update-finisher is at work on the program";
    case ERROR_CANNOT_MAKE: return "no copy of the staged file could be made beside the program, or a file that is not "
                                   "update-finisher's stands where the copy goes";
    case ERROR_ILLEGAL_CHARACTER: return "update-finisher found a path not spelled exactly in its code page";
    case ERROR_REQUEST_ABORTED: return "the version that handed this update over was undone meanwhile";
    case ERROR_INVALID_OWNER: return "the new update-finisher.exe, or one waiting beside the program (left alone then), is "
                                     "owned by another user than this one, the Administrators or SYSTEM";
    case ERROR_TIMEOUT: return "update-finisher gave no verdict within its bounds, and was ended; nothing was touched";
    case ERROR_PROCESS_ABORTED: return "update-finisher ended without a verdict (killed, or out of memory); nothing was touched";
    case ERROR_INTERNAL_ERROR: return "the system could not start update-finisher.exe (an internal error, not gone when tried again)";
    default: return "a system error (FormatMessage tells which)";
  }
}

#ifdef __cplusplus
}
#endif

#endif /* UPDATE_FINISHER_RULES_ONLY */

#endif /* UPDATE_FINISHER_H */
