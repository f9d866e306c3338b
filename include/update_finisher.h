/* update_finisher.h: hands a program's update over to update-finisher.exe. One header, for C and C++.
 *
 * Ship update-finisher.exe beside your program. Once the new version is on disk (staged) and checked
 * (its size and SHA-256, or its signature), call
 *
 *     if (UpdateFinisherHandOver(L"C:\\Users\\me\\AppData\\Local\\MyApp\\update\\myapp.exe")) {
 *         ExitProcess(0);   (or return from main: end the process now, so that its file can be replaced)
 *     }
 *     (else the program runs on: GetLastError() says why, UpdateFinisherHandOverErrorText() in words)
 *
 * The call starts update-finisher.exe and waits for its verdict: the finisher makes its checks, readies
 * the new version beside the program and keeps the old one under a second name, and only then is it
 * ready, and the call returns TRUE. It puts the new version in the program's place the moment this
 * process has gone and starts it; should that fail at its first start (a crash, a missing DLL or a
 * fail-fast stop within 15 s), it puts the old one back and starts that. For a signed program the call
 * verifies the staged file's signature, which reads it whole: make it off the UI thread then. It waits
 * no longer than UPDATE_FINISHER_VERDICT_LIMIT_MS. The program started again reads the outcome with
 * UpdateFinisherOutcome(), in words with UpdateFinisherOutcomeText(). Every code the calls set is in
 * UpdateFinisherHandOverErrorText, at the end, in the order the reasons are met. The header allocates
 * from the process heap only what it frees before it returns, and throws nothing. It links crypt32,
 * wintrust, version and advapi32 (named for MSVC's linker below; with MinGW, link them yourself or use
 * the CMake target update_finisher::header).
 */
/* ==== Part 1, plain C, no system calls: the rules both sides apply, and what they share. The finisher
 * compiles this part (define UPDATE_FINISHER_RULES_ONLY before including the header, on any system),
 * so a file this part accepts is one the finisher accepts. ==== */
#ifndef UPDATE_FINISHER_RULES_H
#define UPDATE_FINISHER_RULES_H

/* A program's headers must lie within its first UPDATE_FINISHER_HEAD_BYTES bytes (every linker puts them
 * in the first few hundred): the rules read its start, and a few bytes where its tables say. */
#define UPDATE_FINISHER_HEAD_BYTES 4096

/* Casts that C++ compilers take without a warning about their style, and a 64-bit unsigned type that
 * C89 compilers take without one about `long long`. */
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

/* Nonzero when a file of `fileSize` bytes that starts with the `headBytes` bytes at `head` is, as far as
 * its head tells, a whole Windows program: "MZ"; a PE header within the bytes given, PE32 or PE32+; not a
 * DLL; its sections' data, its certificate table (its signature) and its COFF symbol table up to the
 * string table's size field inside the file. Out: the certificate table's offset and size (0: none), and
 * where the string table's size lies (0: none). */
static __inline int UpdateFinisherExamineProgram(const unsigned char* head, unsigned long headBytes,
                                                 UpdateFinisherSize fileSize, unsigned long* certificateOffset,
                                                 unsigned long* certificateSize, UpdateFinisherSize* strings) {
  UpdateFinisherSize pe, optional, sections, headersEnd, symbols;
  unsigned long sectionCount, optionalSize, fixedPart, i;
  *certificateOffset = 0;
  *certificateSize = 0;
  *strings = 0;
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
     18 bytes each, then the string table, which begins with its own size. */
  symbols = UpdateFinisherLittle32(head + pe + 12);
  if (symbols != 0) {
    *strings = symbols + UPDATE_FINISHER_CAST(UpdateFinisherSize, 18) * UpdateFinisherLittle32(head + pe + 16);
    if (*strings + 4 > fileSize) return 0;
  }
  return 1;
}

/* Reads up to `size` bytes of the open `file` at `offset`: the count read, fewer only at the end or on a
 * failure. Each side reads its own way; the rules are the same. */
typedef unsigned long (*UpdateFinisherReader)(void* file, UpdateFinisherSize offset, unsigned char* buffer,
                                              unsigned long size);

/* Whether the file `read` reads is a whole program: by its head (above) and the string table's own length
 * (an unstripped build's last bytes): 1, or 0; -1 when it could not be read. No rule sees bytes no table
 * describes, such as data appended after an unsigned program's last section. */
static __inline int UpdateFinisherExamineFile(UpdateFinisherReader read, void* file, UpdateFinisherSize fileSize,
                                              unsigned long* certificateOffset, unsigned long* certificateSize) {
  unsigned char head[UPDATE_FINISHER_HEAD_BYTES];
  unsigned char stringsSize[4];
  const unsigned long wanted = fileSize < UPDATE_FINISHER_HEAD_BYTES ? UPDATE_FINISHER_CAST(unsigned long, fileSize)
                                                                     : UPDATE_FINISHER_HEAD_BYTES;
  UpdateFinisherSize strings = 0;
  unsigned long length;
  *certificateOffset = 0;
  *certificateSize = 0;
  if (read(file, 0, head, wanted) != wanted) return -1;
  if (!UpdateFinisherExamineProgram(head, wanted, fileSize, certificateOffset, certificateSize, &strings)) return 0;
  if (strings == 0) return 1;
  if (read(file, strings, stringsSize, 4) != 4) return -1;
  /* The size counts its own four bytes; a table of no strings may say 0. */
  length = UpdateFinisherLittle32(stringsSize);
  return strings + (length < 4 ? 4 : length) <= fileSize ? 1 : 0;
}

/* The same from the head alone, but for the string table's length (UpdateFinisherExamineFile reads it). */
static __inline int UpdateFinisherIsWholeProgram(const unsigned char* head, unsigned long headBytes,
                                                 UpdateFinisherSize fileSize) {
  unsigned long certificateOffset, certificateSize;
  UpdateFinisherSize strings;
  return UpdateFinisherExamineProgram(head, headBytes, fileSize, &certificateOffset, &certificateSize, &strings);
}

/* ---- Who signed a program, and whether a file may take the place of programs so signed. A signer's
 * subject runs to a few hundred characters; a signature with its certificates to a few KiB. ---- */
#define UPDATE_FINISHER_SUBJECT_BYTES 2048
#define UPDATE_FINISHER_SIGNATURE_LIMIT 0x100000UL

#define UPDATE_FINISHER_UNSIGNED 0    /* read whole: a whole program with no signature (or no file at all) */
#define UPDATE_FINISHER_SIGNED 1      /* signed: `subject` holds its signer's certificate subject */
#define UPDATE_FINISHER_UNREADABLE -1 /* no whole program, or a signature that cannot be understood */
#define UPDATE_FINISHER_UNREAD -2     /* it could not be read (another process may hold it a moment) */
typedef struct UpdateFinisherSigner {
  int kind;
  unsigned long subjectBytes; /* the subject's UTF-16 text, as the certificate spells it, in bytes */
  unsigned char subject[UPDATE_FINISHER_SUBJECT_BYTES];
} UpdateFinisherSigner;

/* Where the signature (the first certificate entry's PKCS#7 data) of the file `read` reads lies:
 * UPDATE_FINISHER_SIGNED with its offset and length, or what else the file is. */
static __inline int UpdateFinisherFindSignature(UpdateFinisherReader read, void* file, UpdateFinisherSize fileSize,
                                                UpdateFinisherSize* offset, unsigned long* length) {
  unsigned char entry[8];
  unsigned long tableOffset, tableSize, entryLength;
  const int whole = UpdateFinisherExamineFile(read, file, fileSize, &tableOffset, &tableSize);
  *offset = 0;
  *length = 0;
  if (whole != 1) return whole == 0 ? UPDATE_FINISHER_UNREADABLE : UPDATE_FINISHER_UNREAD;
  if (tableSize == 0) return UPDATE_FINISHER_UNSIGNED;
  if (read(file, tableOffset, entry, sizeof entry) != sizeof entry) return UPDATE_FINISHER_UNREAD;
  /* Its length, 8 bytes of itself included, and type: WIN_CERT_TYPE_PKCS_SIGNED_DATA. */
  entryLength = UpdateFinisherLittle32(entry);
  if (UpdateFinisherLittle16(entry + 6) != 2 || entryLength <= 8 || entryLength > tableSize ||
      entryLength > UPDATE_FINISHER_SIGNATURE_LIMIT) {
    return UPDATE_FINISHER_UNREADABLE;
  }
  *offset = UPDATE_FINISHER_CAST(UpdateFinisherSize, tableOffset) + 8;
  *length = entryLength - 8;
  return UPDATE_FINISHER_SIGNED;
}

#define UPDATE_FINISHER_REFUSED 0
#define UPDATE_FINISHER_ACCEPTED 1              /* none of the files it replaces is signed */
#define UPDATE_FINISHER_ACCEPTED_IF_IT_HOLDS 2  /* signed by their publisher: if its signature holds */
/* Whether a file signed as `candidate` may take the place of the `count` files signed as `anchors` (the
 * program; for a new finisher, the finisher too). When none is signed, any whole program may; otherwise
 * only a file signed by one's publisher (the same subject, which a renewed certificate keeps), compared
 * unit by unit, no locale's rules (a look-alike, a soft hyphen, an accent composed otherwise is another),
 * and only if its signature holds, which the caller checks apart. An anchor that cannot be read or
 * understood counts as signed by someone no file can match. */
static __inline int UpdateFinisherPublisherAccepts(const UpdateFinisherSigner* anchors, int count,
                                                   const UpdateFinisherSigner* candidate) {
  int i, anySigned = 0;
  unsigned long at;
  for (i = 0; i < count; ++i) anySigned = anySigned || anchors[i].kind != UPDATE_FINISHER_UNSIGNED;
  if (!anySigned) return UPDATE_FINISHER_ACCEPTED;
  if (candidate->kind != UPDATE_FINISHER_SIGNED) return UPDATE_FINISHER_REFUSED;
  for (i = 0; i < count; ++i) {
    if (anchors[i].kind != UPDATE_FINISHER_SIGNED || anchors[i].subjectBytes != candidate->subjectBytes) continue;
    for (at = 0; at < candidate->subjectBytes && anchors[i].subject[at] == candidate->subject[at]; ++at) {
    }
    if (at == candidate->subjectBytes && at != 0) return UPDATE_FINISHER_ACCEPTED_IF_IT_HOLDS;
  }
  return UPDATE_FINISHER_REFUSED;
}

/* ---- Outcomes: update-finisher.exe's exit code, which the program it starts reads back with
 * UpdateFinisherOutcome(); UpdateFinisherOutcomeText says what each means. ---- */
#define UPDATE_FINISHER_UPDATED 0
#define UPDATE_FINISHER_OUT_OF_MEMORY 3
#define UPDATE_FINISHER_WRONG_PARAMETER_COUNT 10
#define UPDATE_FINISHER_REFUSED_NOT_A_PROGRAM 11
#define UPDATE_FINISHER_REFUSED_SAME_FILE 12
#define UPDATE_FINISHER_NEVER_REPLACEABLE 13
#define UPDATE_FINISHER_REFUSED_NO_COPY 14
#define UPDATE_FINISHER_NOT_STARTED 15
#define UPDATE_FINISHER_ANOTHER_FINISHER 16
#define UPDATE_FINISHER_REFUSED_SPELLING 17
#define UPDATE_FINISHER_REFUSED_NO_ROOM 18
#define UPDATE_FINISHER_UPDATED_NOT_FLUSHED 19
#define UPDATE_FINISHER_REFUSED_OTHER_PUBLISHER 20
#define UPDATE_FINISHER_UNDONE 21
#define UPDATE_FINISHER_REFUSED_READ_ONLY 22
#define UPDATE_FINISHER_NOTHING_TO_HAND_OVER 23
#define UPDATE_FINISHER_REFUSED_SAME_BYTES 24
#define UPDATE_FINISHER_UNDONE_NOT_STARTED 25
#define UPDATE_FINISHER_REFUSED_UNDONE_HAND_OVER 26
#define UPDATE_FINISHER_HAND_OVER_GAVE_UP 27
#define UPDATE_FINISHER_NOT_STARTED_BY_FINISHER (-1) /* what UpdateFinisherOutcome() gives a normal start */

/* ---- The finisher's bounds, in milliseconds, which the hand-over's wait for its verdict is made of. ---- */
#define UPDATE_FINISHER_PROGRAM_READ_LIMIT_MS 2000 /* a scanner's hold on a file whose signer or record is read */
#define UPDATE_FINISHER_COPY_LIMIT_MS 20000        /* retrying a copy beside the program that failed */
#define UPDATE_FINISHER_WATCH_LIMIT_MS 15000       /* the new version's first start, watched for an undo */
#define UPDATE_FINISHER_UNDO_LIMIT_MS 5000         /* putting the old version back */
#define UPDATE_FINISHER_START_LIMIT_MS 5000        /* retrying a start refused while a scanner holds the file */
/* A watched version's own hand-over waits for the lock once ready: the rest of the watch, an undo, a start. */
#define UPDATE_FINISHER_WATCHED_HAND_OVER_LIMIT_MS \
  (UPDATE_FINISHER_WATCH_LIMIT_MS + UPDATE_FINISHER_UNDO_LIMIT_MS + UPDATE_FINISHER_START_LIMIT_MS)
/* The longest the finisher's checks and readying may take, with a margin for reading and copying a large
 * file: the hand-over waits no longer for the verdict. */
#define UPDATE_FINISHER_VERDICT_LIMIT_MS                                                              \
  (UPDATE_FINISHER_WATCHED_HAND_OVER_LIMIT_MS + UPDATE_FINISHER_PROGRAM_READ_LIMIT_MS + UPDATE_FINISHER_COPY_LIMIT_MS + \
   30000)

/* ---- The verdict, told before the hand-over's process ends: a record in memory of the hand-over's (no
 * name, no file), its handle in UPDATE_FINISHER_HAND_OVER_VARIABLE (decimal), inheritable only while the
 * finisher starts, and an event, `told`. `error` is one decision: whichever side first swaps it from
 * UPDATE_FINISHER_VERDICT_PENDING (a compare-exchange) decides, the finisher with its verdict or the
 * hand-over with giving up. A finisher started otherwise finds no record and works as it always has. ---- */
#define UPDATE_FINISHER_VERDICT_MARK 0x56465530u /* "0UFV", written by the hand-over */
#define UPDATE_FINISHER_VERDICT_PENDING 0xFFFFFFFFu
typedef struct UpdateFinisherVerdict {
  unsigned int mark;       /* UPDATE_FINISHER_VERDICT_MARK */
  unsigned int caller;     /* the hand-over's process id: the finisher's parent */
  UpdateFinisherSize told; /* the event, an inherited handle's value, set once `error` is decided */
  unsigned int error;      /* UPDATE_FINISHER_VERDICT_PENDING; then 0, ready and waiting, or the refusal's
                              GetLastError() code; or the code the hand-over gave up with */
  unsigned int asked;      /* what the hand-over asks for: UPDATE_FINISHER_ELEVATE_IF_NEEDED, or 0 (1.4
                              finishers write their exit code here at their end; nothing reads it then) */
} UpdateFinisherVerdict;

/* A flag of the hand-over (UpdateFinisherHandOverEx), told to the finisher in `asked`. For a program
 * installed for all users (Program Files), which this user may not replace: the finisher asks for
 * administrator rights through the system's consent prompt, once, and only then. Only for a signed
 * program, in a folder only administrators can change, with update-finisher.exe in it; the part with the
 * rights checks the update against the program's publisher itself, makes the copy, the second name and
 * the swap (and the undo), and starts nothing: the program is started with this user's rights. The
 * verdict comes once the prompt is answered (declined: ERROR_CANCELLED, the program runs on, nothing
 * touched), and the wait for it allows for the prompt. */
#define UPDATE_FINISHER_ELEVATE_IF_NEEDED 0x2

/* A short English text for an outcome, fit for a log line. */
static __inline const char* UpdateFinisherOutcomeText(int outcome) {
  switch (outcome) {
    case UPDATE_FINISHER_UPDATED: return "updated";
    case UPDATE_FINISHER_OUT_OF_MEMORY: return "update-finisher ran out of memory (a whole program is in place)";
    case UPDATE_FINISHER_WRONG_PARAMETER_COUNT: return "update-finisher was not given exactly two paths";
    case UPDATE_FINISHER_REFUSED_NOT_A_PROGRAM: return "update refused: the staged file is unreadable or not a whole program";
    case UPDATE_FINISHER_REFUSED_SAME_FILE: return "update refused: the staged file is the program or update-finisher itself";
    case UPDATE_FINISHER_NEVER_REPLACEABLE: return "update given up: the program's file never became replaceable (missing, not "
                                                   "this user's to replace, or still running or held past the bound)";
    case UPDATE_FINISHER_REFUSED_NO_COPY: return "update refused: no copy of the staged file could be made beside the program";
    case UPDATE_FINISHER_NOT_STARTED: return "updated, but the new version could not be started";
    case UPDATE_FINISHER_ANOTHER_FINISHER: return "another update-finisher is at work on the program";
    case UPDATE_FINISHER_REFUSED_SPELLING: return "update refused: a path or the arguments cannot be carried exactly";
    case UPDATE_FINISHER_REFUSED_NO_ROOM: return "update refused: no room for the new version beside the program";
    case UPDATE_FINISHER_UPDATED_NOT_FLUSHED: return "updated, but the new version is not known to be on the disk";
    case UPDATE_FINISHER_REFUSED_OTHER_PUBLISHER: return "update refused: the staged file is not signed by the program's publisher";
    case UPDATE_FINISHER_UNDONE: return "update undone: the new version failed at its first start";
    case UPDATE_FINISHER_REFUSED_READ_ONLY: return "update refused: the program's file is read-only";
    case UPDATE_FINISHER_NOTHING_TO_HAND_OVER: return "nothing to hand over: the staged file is gone";
    case UPDATE_FINISHER_REFUSED_SAME_BYTES: return "update refused: the staged file is the version that runs";
    case UPDATE_FINISHER_UNDONE_NOT_STARTED: return "update undone, but the old version could not be started";
    case UPDATE_FINISHER_REFUSED_UNDONE_HAND_OVER: return "update refused: the version that handed it over was undone";
    case UPDATE_FINISHER_HAND_OVER_GAVE_UP: return "the hand-over gave up waiting for update-finisher's verdict";
    case UPDATE_FINISHER_NOT_STARTED_BY_FINISHER: return "not started by update-finisher";
    default: return "an outcome this header does not know";
  }
}

#endif /* UPDATE_FINISHER_RULES_H */

/* ==== Part 2, Win32: what the hand-over and the finisher both do with the system (the finisher compiles
 * this part alone with UPDATE_FINISHER_SHARED_ONLY). ==== */
#if !defined(UPDATE_FINISHER_RULES_ONLY) && !defined(UPDATE_FINISHER_SHARED_H)
#define UPDATE_FINISHER_SHARED_H

#ifndef _WIN32
#error "update_finisher.h hands over on Windows only; define UPDATE_FINISHER_RULES_ONLY for the rules alone"
#endif

#include <string.h>
#include <windows.h>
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

/* Every system call a test may stand in for goes through this name; programs leave it alone. */
#ifndef UPDATE_FINISHER_CALL
#define UPDATE_FINISHER_CALL(function) function
#endif

/* The finisher's variables: the outcome it tells the program it starts, the restart's arguments, the record. */
#define UPDATE_FINISHER_OUTCOME_VARIABLE L"UPDATE_FINISHER_OUTCOME"
#define UPDATE_FINISHER_ARGUMENTS_VARIABLE L"UPDATE_FINISHER_ARGUMENTS"
#define UPDATE_FINISHER_HAND_OVER_VARIABLE L"UPDATE_FINISHER_HAND_OVER"

#ifdef __cplusplus
extern "C" {
#endif

/* An UpdateFinisherReader of an open file's handle: at offsets of its own, whatever its position. */
static __inline unsigned long UpdateFinisherReadHandle(void* file, UpdateFinisherSize offset, unsigned char* buffer,
                                                       unsigned long size) {
  OVERLAPPED at;
  DWORD read = 0;
  ZeroMemory(&at, sizeof at);
  at.Offset = UPDATE_FINISHER_CAST(DWORD, offset & 0xFFFFFFFFUL);
  at.OffsetHigh = UPDATE_FINISHER_CAST(DWORD, offset >> 32);
  return UPDATE_FINISHER_CALL(ReadFile)(UPDATE_FINISHER_POINTER_CAST(HANDLE, file), buffer, size, &read, &at) ? read : 0;
}

/* The signer's subject in `signedData` (an Authenticode signature's PKCS#7 data), into `signer`: as its
 * certificate spells it in Unicode, whatever the code page. */
static __inline void UpdateFinisherSubjectOf(unsigned char* signedData, unsigned long size, UpdateFinisherSigner* signer) {
  /* The signer is named by its certificate's issuer and serial (a few hundred bytes); the certificate
     travels with the signature. */
  union {
    CERT_INFO info;
    BYTE room[8192];
  } named;
  WCHAR subject[UPDATE_FINISHER_SUBJECT_BYTES / sizeof(WCHAR)];
  CERT_BLOB blob;
  DWORD encoding = 0, namedSize = sizeof named, needed;
  HCERTSTORE store = NULL;
  HCRYPTMSG message = NULL;
  PCCERT_CONTEXT certificate;
  signer->kind = UPDATE_FINISHER_UNREADABLE;
  signer->subjectBytes = 0;
  blob.cbData = UPDATE_FINISHER_CAST(DWORD, size);
  blob.pbData = signedData;
  if (!CryptQueryObject(CERT_QUERY_OBJECT_BLOB, &blob, CERT_QUERY_CONTENT_FLAG_PKCS7_SIGNED, CERT_QUERY_FORMAT_FLAG_BINARY,
                        0, &encoding, NULL, NULL, &store, &message, NULL)) {
    return;
  }
  if (CryptMsgGetParam(message, CMSG_SIGNER_CERT_INFO_PARAM, 0, &named, &namedSize) &&
      (certificate = CertFindCertificateInStore(store, encoding, 0, CERT_FIND_SUBJECT_CERT, &named.info, NULL)) != NULL) {
    needed = CertNameToStrW(encoding, &certificate->pCertInfo->Subject, CERT_X500_NAME_STR, NULL, 0);
    if (needed > 1 && needed <= sizeof subject / sizeof subject[0] &&
        CertNameToStrW(encoding, &certificate->pCertInfo->Subject, CERT_X500_NAME_STR, subject, needed) == needed) {
      signer->kind = UPDATE_FINISHER_SIGNED;
      signer->subjectBytes = UPDATE_FINISHER_CAST(unsigned long, (needed - 1) * sizeof(WCHAR));
      CopyMemory(signer->subject, subject, signer->subjectBytes);
    }
    CertFreeCertificateContext(certificate);
  }
  CryptMsgClose(message);
  CertCloseStore(store, 0);
}

/* Whether the Authenticode signature of the open `file` (at `path`) holds: its digest, a chain to a trusted
 * root, valid when made (or time-stamped). Nothing fetched (an offline machine never waits), nothing shown. */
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

/* Whether the open `prefix` holds the first bytes of the open `file` (all of them, when `whole` asks):
 * sizes first, then the bytes, through the two halves of `buffer`. FALSE when either cannot be read. */
static __inline BOOL UpdateFinisherBeginsWith(HANDLE file, HANDLE prefix, BOOL whole, unsigned char* buffer, DWORD size) {
  LARGE_INTEGER sizes[2];
  UpdateFinisherSize offset = 0, length;
  const unsigned long half = size / 2;
  unsigned long wanted;
  if (!UPDATE_FINISHER_CALL(GetFileSizeEx)(prefix, &sizes[0]) || !UPDATE_FINISHER_CALL(GetFileSizeEx)(file, &sizes[1]) ||
      sizes[0].QuadPart > sizes[1].QuadPart || (whole && sizes[0].QuadPart != sizes[1].QuadPart)) {
    return FALSE;
  }
  for (length = UPDATE_FINISHER_CAST(UpdateFinisherSize, sizes[0].QuadPart); offset < length; offset += wanted) {
    wanted = length - offset < half ? UPDATE_FINISHER_CAST(unsigned long, length - offset) : half;
    if (UpdateFinisherReadHandle(prefix, offset, buffer, wanted) != wanted ||
        UpdateFinisherReadHandle(file, offset, buffer + half, wanted) != wanted || memcmp(buffer, buffer + half, wanted) != 0) {
      return FALSE;
    }
  }
  return TRUE;
}

/* Writes all of the open `source` into `destination` at its position, through `buffer`: a read that
 * fails fails the copy, as a write does. */
static __inline BOOL UpdateFinisherCopyData(HANDLE source, HANDLE destination, unsigned char* buffer, DWORD size) {
  UpdateFinisherSize offset = 0;
  DWORD read, written;
  for (;; offset += read) {
    SetLastError(0);
    read = UpdateFinisherReadHandle(source, offset, buffer, size);
    /* At the end a read reads nothing, or fails with ERROR_HANDLE_EOF. */
    if (read == 0) return GetLastError() == 0 || GetLastError() == ERROR_HANDLE_EOF;
    if (!UPDATE_FINISHER_CALL(WriteFile)(destination, buffer, read, &written, NULL) || written != read) return FALSE;
  }
}

/* Renames the open `file` (opened with DELETE) to `name` in the open `folder` in one step, over a file
 * there if `replace`: the file held, into the folder held, whatever their paths name by now (a share's
 * or a \\?\ path alike). A running program's file, or one another process holds open, is not replaced.
 * Through ntdll, as SetFileInformationByHandle takes no folder; the request, FILE_RENAME_INFORMATION, is
 * spelled out (a BOOLEAN in a union with a DWORD) so that every compiler takes it. */
static __inline BOOL UpdateFinisherRenameInto(HANDLE file, HANDLE folder, const WCHAR* name, BOOL replace) {
  typedef LONG(NTAPI * UpdateFinisherSetInformation)(HANDLE, void*, void*, ULONG, int);
  typedef ULONG(NTAPI * UpdateFinisherStatusToError)(LONG);
  static UpdateFinisherSetInformation setInformation = NULL;
  static UpdateFinisherStatusToError statusToError = NULL;
  struct {
    DWORD replaceIfExists;
    HANDLE rootDirectory;
    DWORD nameBytes;
    WCHAR name[MAX_PATH];
  } request;
  struct {
    void* status;
    ULONG_PTR information;
  } io;
  LONG status;
  const int length = lstrlenW(name);
  if (setInformation == NULL) {
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    statusToError = UPDATE_FINISHER_POINTER_CAST(
        UpdateFinisherStatusToError,
        UPDATE_FINISHER_POINTER_CAST(void (*)(void), UPDATE_FINISHER_CALL(GetProcAddress)(ntdll, "RtlNtStatusToDosError")));
    setInformation = UPDATE_FINISHER_POINTER_CAST(
        UpdateFinisherSetInformation,
        UPDATE_FINISHER_POINTER_CAST(void (*)(void), UPDATE_FINISHER_CALL(GetProcAddress)(ntdll, "NtSetInformationFile")));
  }
  if (setInformation == NULL || statusToError == NULL || length <= 0 || length >= MAX_PATH) {
    SetLastError(ERROR_INVALID_FUNCTION);
    return FALSE;
  }
  request.replaceIfExists = replace ? 1 : 0;
  request.rootDirectory = folder;
  request.nameBytes = UPDATE_FINISHER_CAST(DWORD, length) * UPDATE_FINISHER_CAST(DWORD, sizeof(WCHAR));
  CopyMemory(request.name, name, request.nameBytes);
  status = setInformation(file, &io, &request, sizeof request, 10 /* FileRenameInformation */);
  if (status >= 0) return TRUE;
  SetLastError(statusToError(status));
  return FALSE;
}

/* `text` in `codePage` into `buffer` (`size` bytes; none with NULL and 0), spelled exactly: the bytes, its
 * NUL counted; 0 where the code page lacks a character (Windows would put a look-alike there, "best
 * fit") or the text does not convert (half a surrogate pair). */
static __inline int UpdateFinisherToCodePage(const WCHAR* text, UINT codePage, char* buffer, int size) {
  BOOL approximated = FALSE;
  /* UTF-8 spells every character: it takes neither the flag nor the question, and refuses half a pair. */
  const BOOL utf8 = codePage == CP_UTF8;
  const int bytes = WideCharToMultiByte(codePage, utf8 ? WC_ERR_INVALID_CHARS : WC_NO_BEST_FIT_CHARS, text, -1, buffer,
                                        size, NULL, utf8 ? NULL : &approximated);
  return approximated ? 0 : bytes;
}

/* `value` in decimal into `digits` (24 characters). */
static __inline WCHAR* UpdateFinisherDecimal(UpdateFinisherSize value, WCHAR* digits) {
  int at = 23;
  digits[at] = L'\0';
  do {
    digits[--at] = UPDATE_FINISHER_CAST(WCHAR, L'0' + UPDATE_FINISHER_CAST(int, value % 10));
  } while ((value /= 10) != 0);
  return digits + at;
}

/* Whether the entry `entry` ("NAME=value") sets the variable `name` (ASCII), in any letter case. */
static __inline BOOL UpdateFinisherSets(const WCHAR* entry, const WCHAR* name) {
  for (; *name != L'\0'; ++entry, ++name) {
    if ((*entry | 0x20) != (*name | 0x20)) return FALSE;
  }
  return *entry == L'=';
}

/* Whether `first` sorts before `second`, each a variable's name or an entry ("NAME=value"), as Windows
 * sorts a block: by name, ASCII letters in capitals ('=' ends a name but for a drive's mark, a name's
 * first character); one name twice by its place. */
static __inline BOOL UpdateFinisherSortsBefore(const WCHAR* first, const WCHAR* second) {
  int i;
  for (i = 0;; ++i) {
    WCHAR a = first[i] == L'=' && i > 0 ? L'\0' : first[i];
    WCHAR b = second[i] == L'=' && i > 0 ? L'\0' : second[i];
    if (a >= L'a' && a <= L'z') a = UPDATE_FINISHER_CAST(WCHAR, a - 0x20);
    if (b >= L'a' && b <= L'z') b = UPDATE_FINISHER_CAST(WCHAR, b - 0x20);
    if (a != b) return a < b;
    if (a == L'\0') return first < second;
  }
}

/* This process's environment for a process it starts (from the process heap; this one's left as it is):
 * its variables but the finisher's own (never taken for a hand-over's or passed on), and `added` (name,
 * value, ..., NULL); sorted by name as Windows asks (an inherited block need not be: Wine's is not), and
 * ending in two NULs. NULL when there is no memory. */
static __inline WCHAR* UpdateFinisherEnvironmentWith(const WCHAR* const* added) {
  WCHAR* const inherited = UPDATE_FINISHER_CALL(GetEnvironmentStringsW)();
  const WCHAR *entry, *last = NULL, *next, *value;
  WCHAR* block;
  SIZE_T size = 2;
  int used = 0, i;
  if (inherited == NULL) return NULL;
  for (entry = inherited; *entry != L'\0'; entry += lstrlenW(entry) + 1) size += UPDATE_FINISHER_CAST(SIZE_T, lstrlenW(entry)) + 1;
  for (i = 0; added[i] != NULL; ++i) size += UPDATE_FINISHER_CAST(SIZE_T, lstrlenW(added[i])) + 1;
  block = UPDATE_FINISHER_POINTER_CAST(WCHAR*, HeapAlloc(GetProcessHeap(), 0, size * sizeof(WCHAR)));
  /* Each turn the least after the last one taken: few variables, and no memory more. */
  for (next = block; next != NULL; last = next) {
    next = NULL;
    value = NULL;
    for (entry = inherited; *entry != L'\0'; entry += lstrlenW(entry) + 1) {
      if (!UpdateFinisherSets(entry, UPDATE_FINISHER_OUTCOME_VARIABLE) && !UpdateFinisherSets(entry, UPDATE_FINISHER_ARGUMENTS_VARIABLE) &&
          !UpdateFinisherSets(entry, UPDATE_FINISHER_HAND_OVER_VARIABLE) && (last == NULL || UpdateFinisherSortsBefore(last, entry)) &&
          (next == NULL || UpdateFinisherSortsBefore(entry, next))) {
        next = entry;
      }
    }
    for (i = 0; added[i] != NULL; i += 2) {
      if ((last == NULL || UpdateFinisherSortsBefore(last, added[i])) && (next == NULL || UpdateFinisherSortsBefore(added[i], next))) {
        next = added[i];
        value = added[i + 1];
      }
    }
    if (next == NULL) break;
    lstrcpyW(block + used, next);
    used += lstrlenW(next);
    if (value != NULL) {
      block[used++] = L'=';
      lstrcpyW(block + used, value);
      used += lstrlenW(value);
    }
    ++used;
  }
  if (block != NULL) {
    block[used] = L'\0';
    if (used == 0) block[1] = L'\0';
  }
  UPDATE_FINISHER_CALL(FreeEnvironmentStringsW)(inherited);
  return block;
}

#ifdef __cplusplus
}
#endif

#endif /* UPDATE_FINISHER_SHARED_H */

/* ==== Part 3, the hand-over: what it decides itself, a new update-finisher.exe, the start and the wait for
 * the verdict. ==== */
#if !defined(UPDATE_FINISHER_RULES_ONLY) && !defined(UPDATE_FINISHER_SHARED_ONLY) && !defined(UPDATE_FINISHER_HAND_OVER_H)
#define UPDATE_FINISHER_HAND_OVER_H

#include <aclapi.h>

#define UPDATE_FINISHER_EXE L"update-finisher.exe"
#define UPDATE_FINISHER_WAITING L"update-finisher.exe.new" /* a new one, while a finisher runs from the old */
/* What a command line takes, its NUL included: in characters; in bytes for CreateProcessA (before 1.4). */
#define UPDATE_FINISHER_COMMAND_LINE_CHARS 32767
#define UPDATE_FINISHER_ANSI_COMMAND_LINE_BYTES 65535
/* How long a person may take over the consent prompt, on top of the verdict's bound. */
#define UPDATE_FINISHER_CONSENT_LIMIT_MS 120000
#ifndef UPDATE_FINISHER_VERDICT_WAIT_MS
#define UPDATE_FINISHER_VERDICT_WAIT_MS UPDATE_FINISHER_VERDICT_LIMIT_MS
#endif
/* The system's codes the header gives that some toolchains' winerror.h lack go by number, named beside. */

#ifdef __cplusplus
extern "C" {
#endif

static __inline BOOL UpdateFinisherFail(DWORD reason) {
  SetLastError(reason);
  return FALSE;
}

/* The exit code of the update-finisher that started this process (0 or 19: the new version; else a
 * refusal's), which it puts in that process's environment alone; -1 when none started it. */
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

/* Whether this Windows runs update-finisher.exe, an x64 program: x64 Windows, whatever this process's
 * bitness; ARM64 Windows where it emulates x64 (Windows 11, whose GetMachineTypeAttributes tells). */
static __inline BOOL UpdateFinisherMachineRunsX64(void) {
  typedef HRESULT(WINAPI * UpdateFinisherGetAttributes)(USHORT, int*);
  SYSTEM_INFO system;
  FARPROC found;
  int attributes = 0;
  UPDATE_FINISHER_CALL(GetNativeSystemInfo)(&system);
  if (system.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_AMD64) return TRUE;
  if (system.wProcessorArchitecture != 12 /* PROCESSOR_ARCHITECTURE_ARM64 */) return FALSE;
  found = UPDATE_FINISHER_CALL(GetProcAddress)(GetModuleHandleW(L"kernel32.dll"), "GetMachineTypeAttributes");
  /* MACHINE_ATTRIBUTES' UserEnabled (1): user-mode x64 code runs. */
  return found != NULL &&
         UPDATE_FINISHER_POINTER_CAST(UpdateFinisherGetAttributes, UPDATE_FINISHER_POINTER_CAST(void (*)(void), found))(
             IMAGE_FILE_MACHINE_AMD64, &attributes) == S_OK &&
         (attributes & 1) != 0;
}

/* C:\... or \\server\share\... (or \\?\...): a path that does not depend on the current directory or drive. */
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

/* This program's file by its long name (its shortcuts') in `self` (MAX_PATH), its folder with its last
 * backslash in `folder`, and update-finisher.exe beside it in `finisher` (both MAX_PATH + 32). 0, or why. */
static __inline DWORD UpdateFinisherFindSelf(WCHAR* self, WCHAR* finisher, WCHAR* folder) {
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
  for (i = 0; i < folderLength; ++i) folder[i] = self[i];
  folder[folderLength] = L'\0';
  lstrcpyW(finisher, folder);
  UpdateFinisherAppend(finisher, &folderLength, UPDATE_FINISHER_EXE, FALSE);
  return 0;
}

/* The version of update-finisher the file at `path` is, by its version record (major, minor in the words),
 * into `version`: 0 for a file with no record of update-finisher's (none before 1.3; another product's).
 * 0, or why the record could not be read: a scanner's hold or low memory, past two seconds of retries,
 * is no "no record", which only a missing resource is. */
static __inline DWORD UpdateFinisherVersionOf(const WCHAR* path, DWORD* version) {
  static const WCHAR kProduct[] = L"update-finisher";
  DWORD ignored = 0, size = 0, error = ERROR_INVALID_DATA;
  void* record = NULL;
  VS_FIXEDFILEINFO* fixed = NULL;
  WCHAR* product = NULL;
  UINT fixedSize = 0, productSize = 0;
  int attempt;
  *version = 0;
  for (attempt = 0; record == NULL && attempt <= UPDATE_FINISHER_PROGRAM_READ_LIMIT_MS / 100; ++attempt) {
    if (attempt > 0) Sleep(100);
    size = UPDATE_FINISHER_CALL(GetFileVersionInfoSizeW)(path, &ignored);
    error = size == 0 ? GetLastError() : ERROR_NOT_ENOUGH_MEMORY;
    if (size == 0 && error >= ERROR_RESOURCE_DATA_NOT_FOUND && error <= ERROR_RESOURCE_LANG_NOT_FOUND) return 0;
    record = size == 0 ? NULL : HeapAlloc(GetProcessHeap(), 0, size);
    if (record != NULL && !UPDATE_FINISHER_CALL(GetFileVersionInfoW)(path, 0, size, record)) {
      error = GetLastError() != 0 ? GetLastError() : ERROR_INVALID_DATA;
      HeapFree(GetProcessHeap(), 0, record);
      record = NULL;
    }
  }
  if (record == NULL) return error;
  if (UPDATE_FINISHER_CALL(VerQueryValueW)(record, L"\\", UPDATE_FINISHER_POINTER_CAST(void**, &fixed), &fixedSize) &&
      fixed != NULL && fixedSize >= sizeof *fixed &&
      UPDATE_FINISHER_CALL(VerQueryValueW)(record, L"\\StringFileInfo\\040904B0\\ProductName",
                                           UPDATE_FINISHER_POINTER_CAST(void**, &product), &productSize) &&
      product != NULL && productSize >= sizeof kProduct / sizeof kProduct[0] - 1 &&
      memcmp(product, kProduct, sizeof kProduct) == 0) { /* exactly, as the record spells it */
    *version = fixed->dwFileVersionMS;
  }
  HeapFree(GetProcessHeap(), 0, record);
  return 0;
}

/* How the finisher beside the program takes a hand-over, by its version: a program keeps the finisher it
 * shipped with until it replaces it, and every shipped one is served the way it understands. */
#define UPDATE_FINISHER_ROUTE_PATHS 0     /* before 1.3 (no record): two paths alone, in the system's code page */
#define UPDATE_FINISHER_ROUTE_ARGUMENTS 1 /* 1.3: the restart's arguments too, UTF-8 from Windows 10 version 1903 */
#define UPDATE_FINISHER_ROUTE_VERDICT 2   /* 1.4 on: the same, and its verdict before this process ends */
static __inline int UpdateFinisherRoute(DWORD version) {
  return version >= 0x00010004UL ? UPDATE_FINISHER_ROUTE_VERDICT
         : version >= 0x00010003UL ? UPDATE_FINISHER_ROUTE_ARGUMENTS
                                   : UPDATE_FINISHER_ROUTE_PATHS;
}

/* The code page the finisher on `route` works in here. From 1.3 its manifest asks for UTF-8, which
 * Windows honours from 10 version 1903 (build 18362, by RtlGetVersion, which does not lie as
 * GetVersionEx does); before, the system's ANSI code page, this process's too then. Before 1.3 it has no
 * manifest: the system's code page everywhere, which this process's own manifest may have changed. */
static __inline UINT UpdateFinisherCodePage(int route) {
  typedef LONG(WINAPI * UpdateFinisherGetVersion)(OSVERSIONINFOW*);
  OSVERSIONINFOW version;
  DWORD systems = 0;
  const FARPROC found = UPDATE_FINISHER_CALL(GetProcAddress)(GetModuleHandleW(L"ntdll.dll"), "RtlGetVersion");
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

/* Whether `path` (MAX_PATH characters) can be handed over: spelled exactly in the finisher's code page
 * (else by its 8.3 short form, in ASCII where the volume makes short names), and of fewer than MAX_PATH
 * characters, as the ANSI calls take (outside UTF-8 bytes count too). 0, or why. */
static __inline DWORD UpdateFinisherSpellExactly(WCHAR* path, UINT codePage) {
  int bytes = UpdateFinisherToCodePage(path, codePage, NULL, 0);
  if (bytes == 0) {
    const DWORD length = UPDATE_FINISHER_CALL(GetShortPathNameW)(path, path, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return ERROR_NO_UNICODE_TRANSLATION;
    bytes = UpdateFinisherToCodePage(path, codePage, NULL, 0);
    if (bytes == 0) return ERROR_NO_UNICODE_TRANSLATION;
  }
  if (codePage != CP_UTF8 && bytes > MAX_PATH) return ERROR_FILENAME_EXCED_RANGE;
  return lstrlenW(path) >= MAX_PATH ? ERROR_FILENAME_EXCED_RANGE : 0;
}

/* Whether the finisher on `route` can carry `arguments` (NULL or empty: none) after the program's quoted
 * path `self`. From 1.4 it checks them itself, in its verdict. 1.3 decides once this process has gone and
 * starts the program with CreateProcessA: within 32,767 characters and 65,535 bytes, spelled exactly.
 * Before 1.3 a finisher carries none (ERROR_NOT_SUPPORTED: replace it first). 0, or why. */
static __inline DWORD UpdateFinisherArgumentsFit(const WCHAR* self, const WCHAR* arguments, UINT codePage, int route) {
  int argumentBytes;
  if (route == UPDATE_FINISHER_ROUTE_VERDICT || arguments == NULL || arguments[0] == L'\0') return 0;
  if (route == UPDATE_FINISHER_ROUTE_PATHS) return ERROR_NOT_SUPPORTED;
  argumentBytes = UpdateFinisherToCodePage(arguments, codePage, NULL, 0);
  return argumentBytes == 0 || lstrlenW(self) + 3 + lstrlenW(arguments) >= UPDATE_FINISHER_COMMAND_LINE_CHARS ||
                 UpdateFinisherToCodePage(self, codePage, NULL, 0) + 2 + argumentBytes > UPDATE_FINISHER_ANSI_COMMAND_LINE_BYTES
             ? ERROR_BAD_ARGUMENTS
             : 0;
}

/* ---- A new update-finisher.exe, checked as strictly as a new program, held from its check to its use:
 * on this side, as the finisher beside the program may be one from before these checks. ---- */

/* Who signed the open `file`, or else the program file at `path`, opened shared every way (it may run),
 * which a scanner's hold has two seconds to leave; no file there is unsigned (a finisher missing). */
static __inline void UpdateFinisherSignerOf(HANDLE file, const WCHAR* path, UpdateFinisherSigner* signer) {
  LARGE_INTEGER size;
  UpdateFinisherSize offset = 0;
  unsigned long length = 0;
  unsigned char* data = NULL;
  HANDLE opened;
  int i;
  for (i = 0, signer->kind = UPDATE_FINISHER_UNREAD; signer->kind == UPDATE_FINISHER_UNREAD && i <= 20; ++i) {
    if (i > 0) Sleep(UPDATE_FINISHER_PROGRAM_READ_LIMIT_MS / 20);
    opened = file != NULL ? file : UPDATE_FINISHER_CALL(CreateFileW)(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE |
                                                                     FILE_SHARE_DELETE, NULL, OPEN_EXISTING, 0, NULL);
    if (opened == INVALID_HANDLE_VALUE && GetLastError() == ERROR_FILE_NOT_FOUND) signer->kind = UPDATE_FINISHER_UNSIGNED;
    if (opened == INVALID_HANDLE_VALUE) continue;
    signer->kind = UPDATE_FINISHER_CALL(GetFileSizeEx)(opened, &size)
                       ? UpdateFinisherFindSignature(UpdateFinisherReadHandle, opened, UPDATE_FINISHER_CAST(UpdateFinisherSize, size.QuadPart),
                                                     &offset, &length)
                       : UPDATE_FINISHER_UNREAD;
    data = signer->kind == UPDATE_FINISHER_SIGNED ? UPDATE_FINISHER_POINTER_CAST(unsigned char*, HeapAlloc(GetProcessHeap(), 0, length)) : NULL;
    if (data != NULL && UpdateFinisherReadHandle(opened, offset, data, length) == length) {
      UpdateFinisherSubjectOf(data, length, signer);
    } else if (signer->kind == UPDATE_FINISHER_SIGNED) {
      signer->kind = data == NULL ? UPDATE_FINISHER_UNREADABLE : UPDATE_FINISHER_UNREAD;
    }
    if (data != NULL) HeapFree(GetProcessHeap(), 0, data);
    if (file == NULL) UPDATE_FINISHER_CALL(CloseHandle)(opened);
    if (file != NULL) break;
  }
}

/* Whether the open `file` (READ_CONTROL) is owned by this user, the Administrators or SYSTEM: another
 * user's, where users may create files (ProgramData's rights), would run with this program's rights. */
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

/* Whether the open `candidate` (at `path`, READ_CONTROL) may serve beside the program `self`: a trusted
 * owner's; a whole program; an update-finisher by its version record; and where the program or the
 * finisher it replaces is signed, signed by one of their publishers, its signature holding. 0, or why. */
static __inline DWORD UpdateFinisherMayServe(HANDLE candidate, const WCHAR* path, const WCHAR* finisher, const WCHAR* self) {
  UpdateFinisherSigner signers[3];
  LARGE_INTEGER size;
  WCHAR held[MAX_PATH + 8];
  unsigned long certificateOffset, certificateSize;
  DWORD version = 0, error;
  int whole, accepted;
  if (!UpdateFinisherOwnedByTrusted(candidate)) return ERROR_INVALID_OWNER;
  whole = UPDATE_FINISHER_CALL(GetFileSizeEx)(candidate, &size)
              ? UpdateFinisherExamineFile(UpdateFinisherReadHandle, candidate, UPDATE_FINISHER_CAST(UpdateFinisherSize, size.QuadPart),
                                          &certificateOffset, &certificateSize)
              : -1;
  if (whole != 1) return whole == 0 ? ERROR_BAD_EXE_FORMAT : ERROR_OPEN_FAILED;
  /* The record of the file held, by its path now. */
  error = GetFinalPathNameByHandleW(candidate, held, MAX_PATH + 8, FILE_NAME_NORMALIZED);
  error = UpdateFinisherVersionOf(error > 0 && error < MAX_PATH + 8 ? held : path, &version);
  if (error != 0) return error;
  if (version == 0) return ERROR_RESOURCE_TYPE_NOT_FOUND;
  UpdateFinisherSignerOf(NULL, self, &signers[0]);
  UpdateFinisherSignerOf(NULL, finisher, &signers[1]);
  /* Its own signer matters only where one of them is signed. */
  signers[2].kind = UPDATE_FINISHER_UNREAD;
  if (signers[0].kind != UPDATE_FINISHER_UNSIGNED || signers[1].kind != UPDATE_FINISHER_UNSIGNED) {
    UpdateFinisherSignerOf(candidate, path, &signers[2]);
  }
  accepted = UpdateFinisherPublisherAccepts(signers, 2, &signers[2]);
  return accepted == UPDATE_FINISHER_ACCEPTED ||
                 (accepted == UPDATE_FINISHER_ACCEPTED_IF_IT_HOLDS && UpdateFinisherSignatureHolds(candidate, path))
             ? 0
             : 577; /* ERROR_INVALID_IMAGE_HASH */
}

/* The folder `folder` held, to rename into whatever its path names later; or the file at that path. */
static __inline HANDLE UpdateFinisherOpen(const WCHAR* path, DWORD flags) {
  return UPDATE_FINISHER_CALL(CreateFileW)(path, flags == 0 ? GENERIC_READ : 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                           NULL, OPEN_EXISTING, flags, NULL);
}

/* A new update-finisher.exe waiting beside the old one takes its place in one rename, when it may serve
 * and no finisher runs from that file now; otherwise the old one serves, and a file refused stays. */
static __inline void UpdateFinisherPutWaitingInPlace(HANDLE folder, const WCHAR* folderPath, const WCHAR* finisher,
                                                     const WCHAR* self) {
  WCHAR waiting[MAX_PATH + 32];
  HANDLE file;
  int used = 0;
  UpdateFinisherAppend(waiting, &used, folderPath, FALSE);
  UpdateFinisherAppend(waiting, &used, UPDATE_FINISHER_WAITING, FALSE);
  file = UPDATE_FINISHER_CALL(CreateFileW)(waiting, GENERIC_READ | DELETE | READ_CONTROL, FILE_SHARE_READ, NULL,
                                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
  if (file == INVALID_HANDLE_VALUE) return;
  if (UpdateFinisherMayServe(file, waiting, finisher, self) == 0) UpdateFinisherRenameInto(file, folder, UPDATE_FINISHER_EXE, TRUE);
  UPDATE_FINISHER_CALL(CloseHandle)(file);
}

/* Puts `stagedFinisher` (absolute: the update-finisher.exe your update ships, verified like the update)
 * in the place of the one beside this program, a whole finisher there at every instant. Call it from the
 * new version whenever it likes: while a finisher runs from the old file (watching that version's first
 * start) the new one waits beside it (update-finisher.exe.new) until the next hand-over puts it in place.
 * Each step is one rename of a whole, flushed file; the staged file is held (shared for reading only)
 * from its check to its copy, which is made through that handle, and left as it is. TRUE once the new
 * finisher is in place or waits; FALSE, the old one as it was, with the reason. */
static __inline BOOL UpdateFinisherReplaceFinisher(const WCHAR* stagedFinisher) {
  static const WCHAR kDigits[] = L"0123456789abcdef";
  /* Each initialised by the place of its one member: whether the file goes when it is closed. */
  FILE_DISPOSITION_INFO goes = {TRUE};
  FILE_DISPOSITION_INFO stays = {FALSE};
  WCHAR self[MAX_PATH], folderPath[MAX_PATH + 32], finisher[MAX_PATH + 32], trial[MAX_PATH + 64];
  unsigned char buffer[4096];
  DWORD id = GetCurrentProcessId();
  DWORD reason;
  HANDLE staged, program, folder, written;
  BOOL done;
  int used = 0;
  int i;
  if (stagedFinisher == NULL || stagedFinisher[0] == L'\0') return UpdateFinisherFail(ERROR_INVALID_PARAMETER);
  if (!UpdateFinisherIsAbsolute(stagedFinisher)) return UpdateFinisherFail(ERROR_BAD_PATHNAME);
  if (lstrlenW(stagedFinisher) >= MAX_PATH) return UpdateFinisherFail(ERROR_FILENAME_EXCED_RANGE);
  reason = UpdateFinisherFindSelf(self, finisher, folderPath);
  if (reason != 0) return UpdateFinisherFail(reason);
  staged = UPDATE_FINISHER_CALL(CreateFileW)(stagedFinisher, GENERIC_READ | READ_CONTROL, FILE_SHARE_READ, NULL,
                                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
  if (staged == INVALID_HANDLE_VALUE) return UpdateFinisherFail(ERROR_OPEN_FAILED);
  /* This program's own file, or any but a finisher, is refused by its version record. */
  reason = UpdateFinisherMayServe(staged, stagedFinisher, finisher, self);
  /* The one in place already (each new version may pass on the finisher it shipped with). */
  program = reason == 0 ? UpdateFinisherOpen(finisher, 0) : INVALID_HANDLE_VALUE;
  done = program != INVALID_HANDLE_VALUE && UpdateFinisherBeginsWith(program, staged, TRUE, buffer, sizeof buffer);
  if (program != INVALID_HANDLE_VALUE) UPDATE_FINISHER_CALL(CloseHandle)(program);
  folder = reason == 0 && !done ? UpdateFinisherOpen(folderPath, FILE_FLAG_BACKUP_SEMANTICS) : INVALID_HANDLE_VALUE;
  if (reason == 0 && !done && folder == INVALID_HANDLE_VALUE) reason = GetLastError();
  if (reason != 0 || done) {
    UPDATE_FINISHER_CALL(CloseHandle)(staged);
    return reason == 0 ? TRUE : UpdateFinisherFail(reason);
  }
  /* Written whole under a name of this process's own, marked to go until it is (a stop half-way leaves
     nothing), then renamed into place, or, while a finisher runs from that file, to wait beside it. */
  UpdateFinisherAppend(trial, &used, folderPath, FALSE);
  UpdateFinisherAppend(trial, &used, UPDATE_FINISHER_WAITING L".", FALSE);
  for (i = 0; i < 8; ++i, id >>= 4) trial[used++] = kDigits[id & 0xF];
  trial[used] = L'\0';
  written = UPDATE_FINISHER_CALL(CreateFileW)(trial, GENERIC_WRITE | DELETE, 0, NULL, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, NULL);
  reason = GetLastError();
  done = written != INVALID_HANDLE_VALUE &&
         UPDATE_FINISHER_CALL(SetFileInformationByHandle)(written, FileDispositionInfo, &goes, sizeof goes) &&
         UpdateFinisherCopyData(staged, written, buffer, sizeof buffer) && UPDATE_FINISHER_CALL(FlushFileBuffers)(written) &&
         (UpdateFinisherRenameInto(written, folder, UPDATE_FINISHER_EXE, TRUE) ||
          UpdateFinisherRenameInto(written, folder, UPDATE_FINISHER_WAITING, TRUE)) &&
         UPDATE_FINISHER_CALL(SetFileInformationByHandle)(written, FileDispositionInfo, &stays, sizeof stays);
  if (written != INVALID_HANDLE_VALUE) {
    reason = done ? 0 : GetLastError() != 0 ? GetLastError() : ERROR_WRITE_FAULT;
    if (!done) UPDATE_FINISHER_CALL(SetFileInformationByHandle)(written, FileDispositionInfo, &goes, sizeof goes);
    UPDATE_FINISHER_CALL(CloseHandle)(written);
  }
  UPDATE_FINISHER_CALL(CloseHandle)(staged);
  UPDATE_FINISHER_CALL(CloseHandle)(folder);
  return done ? TRUE : UpdateFinisherFail(reason);
}

/* ---- The start, and the wait for the verdict. ---- */

/* The flags the finisher starts with to outlive this process, or why it cannot. In a job that ends its
 * processes with its last handle (a launcher's, a runner's) it would end with this process, the update
 * never done: it leaves the job where the job allows it, and is not started where it does not. In any
 * other job it stays, as the program it restarts does. */
static __inline DWORD UpdateFinisherJobFlags(DWORD* flags) {
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION job;
  BOOL inJob = FALSE;
  DWORD size = 0, limits;
  *flags = 0;
  ZeroMemory(&job, sizeof job);
  if (!UPDATE_FINISHER_CALL(IsProcessInJob)(GetCurrentProcess(), NULL, &inJob) || !inJob ||
      !UPDATE_FINISHER_CALL(QueryInformationJobObject)(NULL, JobObjectExtendedLimitInformation, &job, sizeof job, &size)) {
    return 0;
  }
  limits = job.BasicLimitInformation.LimitFlags;
  if ((limits & JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE) == 0 || (limits & JOB_OBJECT_LIMIT_SILENT_BREAKAWAY_OK) != 0) return 0;
  if ((limits & JOB_OBJECT_LIMIT_BREAKAWAY_OK) == 0) return 760; /* ERROR_PROCESS_IN_JOB */
  *flags = CREATE_BREAKAWAY_FROM_JOB;
  return 0;
}

/* Starts the finisher on `route` by its file (nothing is searched for), with `flags` and the restart's
 * `arguments` where it takes them. From 1.4 it gets the verdict's record too, its two handles inheritable
 * by it alone and for its start alone, and the verdict is waited for: TRUE once the finisher is ready and
 * waits for this process to end; FALSE with the reason it gives, once it has ended. On any other end of
 * the wait (the bound passed, the finisher gone, the wait failed) this side decides, and ends the
 * finisher, which has not begun its wait then. One before 1.4 decides once this process has gone. Wine's
 * process creation fails now and then with ERROR_INTERNAL_ERROR, which a second try does not. */
static __inline BOOL UpdateFinisherStartAndHear(const WCHAR* finisher, WCHAR* commandLine, DWORD flags, const WCHAR* arguments,
                                                int route, unsigned int asked) {
  STARTUPINFOEXW startup;
  PROCESS_INFORMATION process;
  SIZE_T listSize = 0;
  UpdateFinisherVerdict* verdict = NULL;
  HANDLE memory = NULL, told = NULL, handles[2];
  WCHAR* environment = NULL;
  WCHAR record[24];
  const WCHAR* added[5];
  const BOOL hears = route == UPDATE_FINISHER_ROUTE_VERDICT;
  DWORD error = ERROR_NOT_ENOUGH_MEMORY, waited, decided;
  BOOL started = FALSE;
  int count = 0, attempt;
  ZeroMemory(&startup, sizeof startup);
  startup.StartupInfo.cb = hears ? sizeof startup : sizeof startup.StartupInfo;
  /* The variables it gets, in the order they sort in. */
  if (route != UPDATE_FINISHER_ROUTE_PATHS && arguments != NULL) {
    added[count++] = UPDATE_FINISHER_ARGUMENTS_VARIABLE;
    added[count++] = arguments;
  }
  if (hears) memory = UPDATE_FINISHER_CALL(CreateFileMappingW)(INVALID_HANDLE_VALUE, NULL, PAGE_READWRITE, 0, sizeof *verdict, NULL);
  if (memory != NULL) {
    verdict = UPDATE_FINISHER_POINTER_CAST(UpdateFinisherVerdict*, MapViewOfFile(memory, FILE_MAP_WRITE, 0, 0, sizeof *verdict));
    told = verdict == NULL ? NULL : CreateEventW(NULL, TRUE, FALSE, NULL);
  }
  if (told != NULL) {
    handles[0] = memory;
    handles[1] = told;
    InitializeProcThreadAttributeList(NULL, 1, 0, &listSize);
    startup.lpAttributeList = UPDATE_FINISHER_POINTER_CAST(LPPROC_THREAD_ATTRIBUTE_LIST, HeapAlloc(GetProcessHeap(), 0, listSize));
    if (startup.lpAttributeList != NULL &&
        (!InitializeProcThreadAttributeList(startup.lpAttributeList, 1, 0, &listSize) ||
         !UpdateProcThreadAttribute(startup.lpAttributeList, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles, sizeof handles, NULL, NULL))) {
      HeapFree(GetProcessHeap(), 0, startup.lpAttributeList);
      startup.lpAttributeList = NULL;
    }
    verdict->mark = UPDATE_FINISHER_VERDICT_MARK;
    verdict->caller = GetCurrentProcessId();
    verdict->told = UPDATE_FINISHER_CAST(UpdateFinisherSize, UPDATE_FINISHER_POINTER_CAST(ULONG_PTR, told));
    verdict->error = UPDATE_FINISHER_VERDICT_PENDING;
    verdict->asked = asked;
    added[count++] = UPDATE_FINISHER_HAND_OVER_VARIABLE;
    added[count++] = UpdateFinisherDecimal(UPDATE_FINISHER_CAST(UpdateFinisherSize, UPDATE_FINISHER_POINTER_CAST(ULONG_PTR, memory)), record);
  }
  added[count] = NULL;
  if (!hears || startup.lpAttributeList != NULL) environment = UpdateFinisherEnvironmentWith(added);
  if (environment != NULL) {
    if (hears) SetHandleInformation(memory, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    if (hears) SetHandleInformation(told, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    for (error = ERROR_INTERNAL_ERROR, attempt = 0; attempt < 5 && error == ERROR_INTERNAL_ERROR; ++attempt) {
      if (attempt > 0) Sleep(50);
      started = UPDATE_FINISHER_CALL(CreateProcessW)(finisher, commandLine, NULL, NULL, hears,
                                                     flags | CREATE_UNICODE_ENVIRONMENT | (hears ? EXTENDED_STARTUPINFO_PRESENT : 0),
                                                     environment, NULL, &startup.StartupInfo, &process);
      error = started ? 0 : GetLastError();
    }
    if (hears) SetHandleInformation(memory, HANDLE_FLAG_INHERIT, 0);
    if (hears) SetHandleInformation(told, HANDLE_FLAG_INHERIT, 0);
    /* Refused by a job around this one that lets nothing leave. */
    if (error == ERROR_ACCESS_DENIED && (flags & CREATE_BREAKAWAY_FROM_JOB) != 0) error = 760; /* ERROR_PROCESS_IN_JOB */
    HeapFree(GetProcessHeap(), 0, environment);
  }
  if (started) UPDATE_FINISHER_CALL(CloseHandle)(process.hThread);
  if (started && hears) {
    handles[0] = told;
    handles[1] = process.hProcess;
    waited = UPDATE_FINISHER_CALL(WaitForMultipleObjects)(
        2, handles, FALSE, UPDATE_FINISHER_VERDICT_WAIT_MS + (asked != 0 ? UPDATE_FINISHER_CONSENT_LIMIT_MS : 0));
    error = waited == WAIT_TIMEOUT ? ERROR_TIMEOUT
            : waited == WAIT_FAILED ? (GetLastError() != 0 ? GetLastError() : ERROR_INVALID_HANDLE)
                                    : ERROR_PROCESS_ABORTED;
    /* This side's to say only if the finisher has not decided. */
    decided = UPDATE_FINISHER_CAST(DWORD, InterlockedCompareExchange(UPDATE_FINISHER_POINTER_CAST(LONG volatile*, &verdict->error),
                                                                    UPDATE_FINISHER_CAST(LONG, error),
                                                                    UPDATE_FINISHER_CAST(LONG, UPDATE_FINISHER_VERDICT_PENDING)));
    if (decided != UPDATE_FINISHER_VERDICT_PENDING) error = decided;
    /* Ready, but gone before this process: nobody waits for it. */
    if (error == 0 && UPDATE_FINISHER_CALL(WaitForSingleObject)(process.hProcess, 0) == WAIT_OBJECT_0) error = ERROR_PROCESS_ABORTED;
    if (decided == UPDATE_FINISHER_VERDICT_PENDING) UPDATE_FINISHER_CALL(TerminateProcess)(process.hProcess, ERROR_TIMEOUT);
    /* Refused or ended, nothing of it is left when this returns. */
    if (error != 0) UPDATE_FINISHER_CALL(WaitForSingleObject)(process.hProcess, 10000);
  }
  if (started) UPDATE_FINISHER_CALL(CloseHandle)(process.hProcess);
  if (startup.lpAttributeList != NULL) {
    DeleteProcThreadAttributeList(startup.lpAttributeList);
    HeapFree(GetProcessHeap(), 0, startup.lpAttributeList);
  }
  if (told != NULL) CloseHandle(told);
  if (verdict != NULL) UnmapViewOfFile(verdict);
  if (memory != NULL) CloseHandle(memory);
  return error == 0 ? TRUE : UpdateFinisherFail(error);
}

/* A process started again after a refusal is refused (ERROR_REQUEST_REFUSED), so that a program that hands
 * over at every start does not close and come back for ever: this flag says the cause is fixed. */
#define UPDATE_FINISHER_CAUSE_FIXED 0x1

/* The hand-over, with `arguments` (NULL or empty: none) for every start of the program update-finisher
 * makes (after the update, a refusal or an undo): its path in quotes, a blank, then `arguments` as given
 * (quoted as CommandLineToArgvW reads them). */
static __inline BOOL UpdateFinisherHandOverWithArgumentsEx(const WCHAR* stagedFile, const WCHAR* arguments, DWORD flags) {
  WCHAR self[MAX_PATH], staged[MAX_PATH], folderPath[MAX_PATH + 32], finisher[MAX_PATH + 32];
  /* Three paths of fewer than MAX_PATH characters each, in quotes, two blanks, the NUL. */
  WCHAR commandLine[3 * (MAX_PATH + 2) + 3];
  WCHAR* paths[3];
  HANDLE folder;
  DWORD reason, version = 0, startFlags = 0, attributes;
  UINT codePage;
  int route, used = 0, i;
  const int outcome = UpdateFinisherOutcome();

  if (stagedFile == NULL || stagedFile[0] == L'\0') return UpdateFinisherFail(ERROR_INVALID_PARAMETER);
  /* Any code but "updated" and "nothing to hand over", which a stop leaves behind an update that landed. */
  if (outcome > 0 && outcome != UPDATE_FINISHER_UPDATED_NOT_FLUSHED && outcome != UPDATE_FINISHER_NOTHING_TO_HAND_OVER &&
      (flags & UPDATE_FINISHER_CAUSE_FIXED) == 0) {
    return UpdateFinisherFail(4320 /* ERROR_REQUEST_REFUSED */);
  }
  /* Else CreateProcessW fails with ERROR_BAD_EXE_FORMAT, which reads like a bad staged file. */
  if (!UpdateFinisherMachineRunsX64()) return UpdateFinisherFail(ERROR_EXE_MACHINE_TYPE_MISMATCH);
  /* Relative, it would name whatever the current folder holds under that name. */
  if (!UpdateFinisherIsAbsolute(stagedFile)) return UpdateFinisherFail(ERROR_BAD_PATHNAME);
  if (lstrlenW(stagedFile) >= MAX_PATH) return UpdateFinisherFail(ERROR_FILENAME_EXCED_RANGE);
  lstrcpyW(staged, stagedFile);
  reason = UpdateFinisherFindSelf(self, finisher, folderPath);
  if (reason != 0) return UpdateFinisherFail(reason);
  /* A new finisher that waits beside the old one (UpdateFinisherReplaceFinisher) serves now. */
  folder = UpdateFinisherOpen(folderPath, FILE_FLAG_BACKUP_SEMANTICS);
  if (folder != INVALID_HANDLE_VALUE) {
    UpdateFinisherPutWaitingInPlace(folder, folderPath, finisher, self);
    UPDATE_FINISHER_CALL(CloseHandle)(folder);
  }
  attributes = UPDATE_FINISHER_CALL(GetFileAttributesW)(finisher);
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return UpdateFinisherFail(ERROR_FILE_NOT_FOUND);
  }
  reason = UpdateFinisherVersionOf(finisher, &version);
  if (reason != 0) return UpdateFinisherFail(reason);
  route = UpdateFinisherRoute(version);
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
  if (reason == 0) reason = UpdateFinisherJobFlags(&startFlags);
  if (reason != 0) return UpdateFinisherFail(reason);
  if (arguments != NULL && arguments[0] == L'\0') arguments = NULL;
  /* Every path in quotes, as any of them may hold blanks. */
  for (i = 0; i < 3; ++i) {
    if (i > 0) UpdateFinisherAppend(commandLine, &used, L" ", FALSE);
    UpdateFinisherAppend(commandLine, &used, paths[i], TRUE);
  }
  /* From 1.4 the finisher checks all else, readies the update and says whether it will do it. */
  return UpdateFinisherStartAndHear(finisher, commandLine, startFlags, arguments, route, flags & UPDATE_FINISHER_ELEVATE_IF_NEEDED);
}

static __inline BOOL UpdateFinisherHandOverEx(const WCHAR* stagedFile, DWORD flags) {
  return UpdateFinisherHandOverWithArgumentsEx(stagedFile, NULL, flags);
}

static __inline BOOL UpdateFinisherHandOverWithArguments(const WCHAR* stagedFile, const WCHAR* arguments) {
  return UpdateFinisherHandOverWithArgumentsEx(stagedFile, arguments, 0);
}

static __inline BOOL UpdateFinisherHandOver(const WCHAR* stagedFile) { return UpdateFinisherHandOverEx(stagedFile, 0); }

/* A few English words, fit for a log line, for each code the calls above set, as the header means it
 * (several are the system's codes put to a narrower use); any other is the system's own (FormatMessage
 * tells). In the order the reasons are met: */
static __inline const char* UpdateFinisherHandOverErrorText(DWORD error) {
  switch (error) {
    /* Decided by the hand-over, before anything starts. */
    case ERROR_INVALID_PARAMETER: return "no staged file was named";
    case 4320: /* ERROR_REQUEST_REFUSED */ return "this process was started again after a refused or undone update: hand over with "
                                       "UPDATE_FINISHER_CAUSE_FIXED once the cause is fixed";
    case ERROR_EXE_MACHINE_TYPE_MISMATCH: return "this Windows cannot run update-finisher.exe, an x64 program (32-bit "
                                                 "Windows, or Windows 10 on ARM)";
    case ERROR_BAD_PATHNAME: return "the staged file's path is not absolute";
    case ERROR_FILENAME_EXCED_RANGE: return "a path is too long for update-finisher";
    case ERROR_FILE_NOT_FOUND: return "update-finisher.exe is not beside the program";
    case ERROR_NO_UNICODE_TRANSLATION: return "a path cannot be spelled in update-finisher's code page, nor has it a short name that can";
    case ERROR_NOT_SUPPORTED: return "the update-finisher.exe beside the program (before 1.3) cannot carry the restart's "
                                     "arguments: replace it first (UpdateFinisherReplaceFinisher)";
    case 760: /* ERROR_PROCESS_IN_JOB */ return "this process is in a job that would end update-finisher with it and lets no process "
                                      "leave it: update from outside that job";
    /* From update-finisher's verdict; nothing started, nothing left beside the program. */
    case 582: /* ERROR_ILLEGAL_CHARACTER */ return "update-finisher found a path not spelled exactly in its code page";
    case ERROR_BAD_ARGUMENTS: return "the restart's arguments are longer than a command line takes, or cannot be spelled in "
                                     "update-finisher's code page";
    case 329: /* ERROR_OPERATION_IN_PROGRESS */ return "another update-finisher is at work on the program";
    case ERROR_REQUEST_ABORTED: return "the version that handed this update over was undone meanwhile";
    case ERROR_OPEN_FAILED: return "the staged file does not exist or cannot be read";
    case ERROR_BAD_EXE_FORMAT: return "the staged file is not a whole program (cut short, a DLL, no program at all)";
    case ERROR_CIRCULAR_DEPENDENCY: return "the staged file is this program's own file";
    case ERROR_BUSY: return "the staged file is update-finisher.exe itself";
    case 740: /* ERROR_ELEVATION_REQUIRED */ return "this user cannot replace the program (it needs administrator rights): "
                                         "UPDATE_FINISHER_ELEVATE_IF_NEEDED asks for them, for a signed program in a folder "
                                         "only administrators can change, with update-finisher.exe in it";
    case ERROR_CANCELLED: return "the user declined the consent prompt for administrator rights: nothing touched";
    case 6009: /* ERROR_FILE_READ_ONLY */ return "the program's file is read-only";
    case ERROR_FILE_EXISTS: return "the staged file is the version that runs, downloaded again";
    case 577: /* ERROR_INVALID_IMAGE_HASH */ return "the program (or, for a new update-finisher.exe, the old one) is signed, and the "
                                          "staged file is not signed by its publisher (or the program cannot be read to tell)";
    case ERROR_DISK_FULL: return "no room beside the program for a copy of the staged file";
    case ERROR_CANNOT_MAKE: return "no copy of the staged file could be made beside the program, or a file that is not "
                                   "update-finisher's stands where the copy goes";
    /* The start and the wait for the verdict. */
    case ERROR_INTERNAL_ERROR: return "the system could not start update-finisher.exe (an internal error, not gone when tried again)";
    case ERROR_TIMEOUT: return "update-finisher gave no verdict within its bounds and was ended; the old version's second name "
                               "(app.exe.~uf...) may stay beside the program until the next hand-over removes it";
    case ERROR_PROCESS_ABORTED: return "update-finisher ended without a verdict, or after it (killed, out of memory, or not the "
                                       "version it claims); the old version's second name (app.exe.~uf...) may stay beside the "
                                       "program until the next hand-over removes it";
    /* UpdateFinisherReplaceFinisher alone. */
    case ERROR_INVALID_OWNER: return "the new update-finisher.exe, or one waiting beside the program (left alone then), is "
                                     "owned by another user than this one, the Administrators or SYSTEM";
    case ERROR_RESOURCE_TYPE_NOT_FOUND: return "the new update-finisher.exe carries no update-finisher version record: it is "
                                               "another program";
    default: return "a system error (FormatMessage tells which)";
  }
}

#ifdef __cplusplus
}
#endif

#endif /* UPDATE_FINISHER_HAND_OVER_H */
