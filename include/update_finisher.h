/* update_finisher.h: hands a program's update over to update-finisher.exe. One header, for C and C++.
 *
 * Ship update-finisher.exe beside your program. Once the new version is on disk (staged) and
 * checked (its size and SHA-256, or its signature), call
 *
 *     if (UpdateFinisherHandOver(L"C:\\Users\\me\\AppData\\Local\\MyApp\\update\\myapp.exe")) {
 *         ExitProcess(0);   (or return from main: end the process now, so that its file can be replaced)
 *     }
 *     (else tell the user why, from GetLastError() and UpdateFinisherHandOverErrorText(); the program runs on)
 *
 * The call starts update-finisher.exe and waits for its verdict. The finisher makes its checks,
 * readies the new version beside the program (a file staged in another folder is copied there)
 * and keeps the old one under a second name for an undo, and only then says it is ready: the
 * call returns TRUE, and this process must end. The finisher puts the new version in the
 * program's place the moment this process has gone and starts it; should it fail at its first
 * start (a crash, a missing DLL or a fail-fast stop within 15 s; not a user's Ctrl+C), it puts
 * the old one back and starts that. Refused, the call returns FALSE with the reason, and this
 * process goes on. The call takes the finisher's start and checks: for a signed program a
 * verification of the staged file's signature, which reads it whole (a few hundred ms for
 * 100 MiB): make it off the UI thread then. It waits no longer than UPDATE_FINISHER_VERDICT_LIMIT_MS.
 *
 * The program started again, new version or old, reads the outcome with UpdateFinisherOutcome();
 * UpdateFinisherOutcomeText() gives a few words for each value. A process started again after a
 * refusal cannot hand over at once (ERROR_REQUEST_REFUSED), so that a program that hands over at
 * every start does not close and come back for ever: once the cause is fixed (downloaded afresh,
 * say), hand over with UpdateFinisherHandOverEx(stagedFile, UPDATE_FINISHER_CAUSE_FIXED). To
 * restart the program with arguments (a document to reopen), hand over with
 * UpdateFinisherHandOverWithArguments(stagedFile, L"--open \"C:\\My Documents\\a.txt\"").
 *
 * Every code the calls set is in UpdateFinisherHandOverErrorText, at the end, in the order the
 * reasons are met, with what each means. The header allocates from the process heap only what it
 * frees before it returns, and throws nothing. It links crypt32, wintrust, version and advapi32
 * (named for MSVC's linker below; with MinGW link them yourself, or use the CMake target
 * update_finisher::header).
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

/* Nonzero when a file of `fileSize` bytes that starts with the `headBytes` bytes at `head` is, as far
 * as its head tells, a whole Windows program: "MZ"; a PE header, inside the file and within the bytes
 * given, with a PE32 or PE32+ optional header; not a DLL; every section's data inside the file; a
 * certificate table (a signature), when it has one, inside the file; and a COFF symbol table, when it
 * has one, inside the file up to the size field of the string table after it. The certificate table's
 * file offset and size go to `certificateOffset` and `certificateSize` (both 0 when it has none), the
 * string table's size field's offset to `strings` (0 when there is none). */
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

/* Reads up to `size` bytes of the open `file` at `offset` into `buffer`: the count read, fewer only
 * at the file's end or on a failure. Each side reads its own way; the rules are the same. */
typedef unsigned long (*UpdateFinisherReader)(void* file, UpdateFinisherSize offset, unsigned char* buffer,
                                              unsigned long size);

/* Whether the file of `fileSize` bytes that `read` reads is a whole Windows program: 1 when it is, by
 * its head (above) and the string table's own length, which lies at the file's end; 0 when it is not;
 * -1 when the bytes could not be read (a byte-range lock, a file changing). No rule sees bytes that
 * no table describes: data appended after the last section of an unsigned program. The certificate
 * table's place as UpdateFinisherExamineProgram gives it. */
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

/* The same from the head alone, for a program that checks its own download (say, as it arrives):
 * all but the string table's length, which UpdateFinisherExamineFile reads too. */
static __inline int UpdateFinisherIsWholeProgram(const unsigned char* head, unsigned long headBytes,
                                                 UpdateFinisherSize fileSize) {
  unsigned long certificateOffset, certificateSize;
  UpdateFinisherSize strings;
  return UpdateFinisherExamineProgram(head, headBytes, fileSize, &certificateOffset, &certificateSize, &strings);
}

/* ---- Who signed a program, and whether a file may take the place of programs so signed. ---- */

/* Subject names of signers run to a few hundred characters; their UTF-16 text's bytes fit this. */
#define UPDATE_FINISHER_SUBJECT_BYTES 2048
/* A signature takes a few KiB with its certificates: a longer one is taken as unreadable. */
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

/* Where the signature (the PKCS#7 signed data of the first entry of its certificate table) of the file
 * `read` reads lies: UPDATE_FINISHER_SIGNED with its offset and length, or what else the file is. */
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
  /* The entry's length (its 8 bytes included) and type, WIN_CERT_TYPE_PKCS_SIGNED_DATA. */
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
/* Whether a file signed as `candidate` may take the place of the `count` files signed as `anchors`
 * (the program; for a new finisher, also the finisher it replaces). When none of them carries a
 * signature, any whole program may. Otherwise only a file signed by the publisher of one that does
 * (the same certificate subject, which a renewed certificate keeps), compared exactly, unit by unit:
 * no locale's rules, so a look-alike, a soft hyphen or another composition of an accent is another
 * publisher; and only if its signature holds, which the caller checks apart as that reads the whole
 * file. An anchor that cannot be read or understood counts as signed by someone no file can match. */
static __inline int UpdateFinisherPublisherAccepts(const UpdateFinisherSigner* anchors, int count,
                                                   const UpdateFinisherSigner* candidate) {
  int i, anySigned = 0;
  unsigned long at;
  for (i = 0; i < count; ++i) anySigned = anySigned || anchors[i].kind != UPDATE_FINISHER_UNSIGNED;
  if (!anySigned) return UPDATE_FINISHER_ACCEPTED;
  if (candidate->kind != UPDATE_FINISHER_SIGNED) return UPDATE_FINISHER_REFUSED;
  for (i = 0; i < count; ++i) {
    if (anchors[i].kind != UPDATE_FINISHER_SIGNED || anchors[i].subjectBytes != candidate->subjectBytes ||
        candidate->subjectBytes == 0) {
      continue;
    }
    for (at = 0; at < candidate->subjectBytes && anchors[i].subject[at] == candidate->subject[at]; ++at) {
    }
    if (at == candidate->subjectBytes) return UPDATE_FINISHER_ACCEPTED_IF_IT_HOLDS;
  }
  return UPDATE_FINISHER_REFUSED;
}

/* ---- Outcomes: update-finisher.exe's exit code, which is also what the program it starts reads back
 * with UpdateFinisherOutcome(). ---- */
#define UPDATE_FINISHER_UPDATED 0                  /* the new version in place and started */
#define UPDATE_FINISHER_OUT_OF_MEMORY 3            /* the C run-time's fatal stop; a whole program in place */
#define UPDATE_FINISHER_WRONG_PARAMETER_COUNT 10   /* not exactly two paths; nothing touched, nothing started */
#define UPDATE_FINISHER_REFUSED_NOT_A_PROGRAM 11   /* the staged file unreadable or no whole program */
#define UPDATE_FINISHER_REFUSED_SAME_FILE 12       /* both paths one file, or one is update-finisher's own */
#define UPDATE_FINISHER_NEVER_REPLACEABLE 13       /* the program missing, a directory, not this user's to
                                                      replace, or still running or held past the bound */
#define UPDATE_FINISHER_REFUSED_NO_COPY 14         /* no copy of a file staged elsewhere beside the program */
#define UPDATE_FINISHER_NOT_STARTED 15             /* the new version in place, but it could not be started */
#define UPDATE_FINISHER_ANOTHER_FINISHER 16        /* another update-finisher is at work on the program */
#define UPDATE_FINISHER_REFUSED_SPELLING 17        /* a path or the arguments cannot be carried exactly */
#define UPDATE_FINISHER_REFUSED_NO_ROOM 18         /* no room beside the program */
#define UPDATE_FINISHER_UPDATED_NOT_FLUSHED 19     /* the new version in place and started, not known on disk */
#define UPDATE_FINISHER_REFUSED_OTHER_PUBLISHER 20 /* the program signed, the staged file not by its publisher */
#define UPDATE_FINISHER_UNDONE 21                  /* the new version failed at its first start: the old one is
                                                      back and started */
#define UPDATE_FINISHER_REFUSED_READ_ONLY 22       /* the program's file is read-only */
#define UPDATE_FINISHER_NOTHING_TO_HAND_OVER 23    /* no staged file (the update may have landed already) */
#define UPDATE_FINISHER_REFUSED_SAME_BYTES 24      /* the staged file holds the program's own bytes */
#define UPDATE_FINISHER_UNDONE_NOT_STARTED 25      /* undone as 21, but the old version could not be started */
#define UPDATE_FINISHER_REFUSED_UNDONE_HAND_OVER 26 /* handed over by a version that was undone meanwhile */
#define UPDATE_FINISHER_HAND_OVER_GAVE_UP 27       /* the hand-over gave up waiting for the verdict: nothing
                                                      touched, nothing started */
#define UPDATE_FINISHER_NOT_STARTED_BY_FINISHER (-1) /* what UpdateFinisherOutcome() gives a normal start */

/* ---- The finisher's bounds, in milliseconds, which the hand-over's wait for its verdict is made of. ---- */
#define UPDATE_FINISHER_PROGRAM_READ_LIMIT_MS 2000 /* a scanner's hold on a file whose signer or record is read */
#define UPDATE_FINISHER_COPY_LIMIT_MS 20000        /* retrying a copy beside the program that failed */
#define UPDATE_FINISHER_WATCH_LIMIT_MS 15000       /* the new version's first start, watched for an undo */
#define UPDATE_FINISHER_UNDO_LIMIT_MS 5000         /* putting the old version back */
#define UPDATE_FINISHER_START_LIMIT_MS 5000        /* retrying a start refused while a scanner holds the file */
/* A finisher started by the version another finisher watches waits this long for the program's lock once it
 * is ready: the rest of that watch, an undo and a start. */
#define UPDATE_FINISHER_WATCHED_HAND_OVER_LIMIT_MS \
  (UPDATE_FINISHER_WATCH_LIMIT_MS + UPDATE_FINISHER_UNDO_LIMIT_MS + UPDATE_FINISHER_START_LIMIT_MS)
/* The longest the finisher's checks and its readying may take, with a margin for the time that reading a
 * large file's signature and copying it take beyond their bounds: the hand-over waits no longer. */
#define UPDATE_FINISHER_VERDICT_LIMIT_MS                                                              \
  (UPDATE_FINISHER_WATCHED_HAND_OVER_LIMIT_MS + UPDATE_FINISHER_PROGRAM_READ_LIMIT_MS + UPDATE_FINISHER_COPY_LIMIT_MS + \
   30000)

/* ---- The verdict: what update-finisher tells the hand-over that started it and waits, before that one's
 * process ends. The hand-over shares this record with it in memory of its own (no name, no file),
 * passes it the handle in UPDATE_FINISHER_HAND_OVER_VARIABLE's value (decimal), inheritable only while
 * it starts the finisher, and waits for the event `told` names. `error` is one decision: whichever
 * side first swaps it from UPDATE_FINISHER_VERDICT_PENDING (a compare-exchange) has decided, the
 * finisher with its verdict or the hand-over with giving up; the other goes by it. A finisher started
 * otherwise finds no record and works as it always has. ---- */
#define UPDATE_FINISHER_VERDICT_MARK 0x56465530u /* "0UFV", written by the hand-over */
#define UPDATE_FINISHER_VERDICT_PENDING 0xFFFFFFFFu
typedef struct UpdateFinisherVerdict {
  unsigned int mark;       /* UPDATE_FINISHER_VERDICT_MARK */
  unsigned int caller;     /* the hand-over's process id: the finisher's parent */
  UpdateFinisherSize told; /* the event, an inherited handle's value, set once `error` is decided */
  unsigned int error;      /* UPDATE_FINISHER_VERDICT_PENDING; then 0, ready and waiting, or the refusal's
                              GetLastError() code; or the code the hand-over gave up with */
  unsigned int unused;     /* 1.4 finishers write their exit code here; nothing reads it */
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

/* ==== Part 2, Win32: what the hand-over and the finisher both do with the system, compiled by both (the
 * finisher defines UPDATE_FINISHER_SHARED_ONLY for this part alone). ==== */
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

/* Every system call a test may stand in for (a user without rights, a finisher that answers so) goes
 * through this name; programs leave it alone. */
#ifndef UPDATE_FINISHER_CALL
#define UPDATE_FINISHER_CALL(function) function
#endif

/* The variables of the finisher's environment: the outcome it tells the program it starts, the restart's
 * arguments, and the handle of the record it tells its verdict in. */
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

/* The signer's subject in the signature `signedData` (an Authenticode signature's PKCS#7 signed data),
 * into `signer`: exactly as its certificate spells it in Unicode, whatever the code page. */
static __inline void UpdateFinisherSubjectOf(unsigned char* signedData, unsigned long size, UpdateFinisherSigner* signer) {
  /* The signer is named by its certificate's issuer and serial number, which take a few hundred bytes;
     its certificate travels with the signature. */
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

/* Whether the Authenticode signature of the open `file` (at `path`) holds: its digest matches the file,
 * its certificates chain to a trusted root and were valid when it was made (or time-stamped). Nothing is
 * fetched from the network (an offline machine never waits) and nothing is shown. */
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

/* Whether every byte of the open `prefix` is the byte at its place in the open `file`: `prefix` holds the
 * first bytes of `file`, or, when `whole` asks, all of them. Sizes first, then the bytes, through the two
 * halves of `buffer`. FALSE when either cannot be read. */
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

/* Writes all of the open `source`, from its start, into `destination` at its position, through
 * `buffer`: a read that fails fails the copy, as a write does. */
static __inline BOOL UpdateFinisherCopyData(HANDLE source, HANDLE destination, void* buffer, DWORD size) {
  OVERLAPPED at;
  UpdateFinisherSize offset = 0;
  DWORD read, written;
  for (;;) {
    ZeroMemory(&at, sizeof at);
    at.Offset = UPDATE_FINISHER_CAST(DWORD, offset & 0xFFFFFFFFUL);
    at.OffsetHigh = UPDATE_FINISHER_CAST(DWORD, offset >> 32);
    read = 0;
    /* At the end a read fails with ERROR_HANDLE_EOF, or reads nothing. */
    if (!UPDATE_FINISHER_CALL(ReadFile)(source, buffer, size, &read, &at)) return GetLastError() == ERROR_HANDLE_EOF;
    if (read == 0) return TRUE;
    if (!UPDATE_FINISHER_CALL(WriteFile)(destination, buffer, read, &written, NULL) || written != read) return FALSE;
    offset += read;
  }
}

/* Renames the open `file` (opened with DELETE) to `name` (a file name, no folder) in the open `folder`, in
 * one step, replacing a file there when `replace` says so: the file renamed is the one held, into the
 * folder held, whatever their paths name by now, and any form of the folder's path (a share's, a \\?\
 * one) serves. A running program's file, or one another process holds open, is not replaced. Through
 * ntdll, as SetFileInformationByHandle takes no folder (Wine's takes a bare name against the current
 * folder); the request is the system's FILE_RENAME_INFORMATION, spelled out so that every compiler takes
 * it: a BOOLEAN in a union with a DWORD, the folder's handle, the name's length in bytes, the name. */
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
    /* Through the function type that matches every other, as a compiler asks of such casts. */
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

/* `text` in `codePage` into `buffer` (`size` bytes; none with NULL and 0), spelled exactly: the bytes the
 * text takes, its NUL counted; 0 when that code page cannot spell it (Windows would put a look-alike in
 * a missing character's place, "best fit") or it does not convert at all (half a surrogate pair). */
static __inline int UpdateFinisherToCodePage(const WCHAR* text, UINT codePage, char* buffer, int size) {
  BOOL approximated = FALSE;
  /* A UTF-8 code page spells every character; it takes neither the flag nor the question, and refuses a
     broken surrogate instead. */
  const BOOL utf8 = codePage == CP_UTF8;
  const int bytes = WideCharToMultiByte(codePage, utf8 ? WC_ERR_INVALID_CHARS : WC_NO_BEST_FIT_CHARS, text, -1, buffer,
                                        size, NULL, utf8 ? NULL : &approximated);
  return approximated ? 0 : bytes;
}

/* Whether the environment entry `entry` ("NAME=value") sets the variable `name` (ASCII), whose letter
 * case does not count. */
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

/* This process's environment for a process it starts, from the process heap, this process's own left as
 * it is: its variables but the finisher's own (one this process inherited is never taken for a hand-over's
 * or passed on), and the variables `added` names and gives values (name, value, ..., NULL), sorted by name
 * as Windows asks (the block a process inherits need not be: Wine's is not), ending in two NULs. NULL when
 * there is no memory. */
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
  /* Each turn the least that sorts after the last one taken: few variables, and no memory more. */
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

/* ==== Part 3: the hand-over: what it decides itself, a new update-finisher.exe put in place, the start,
 * and the wait for the verdict. ==== */
#if !defined(UPDATE_FINISHER_RULES_ONLY) && !defined(UPDATE_FINISHER_SHARED_ONLY) && !defined(UPDATE_FINISHER_HAND_OVER_H)
#define UPDATE_FINISHER_HAND_OVER_H

#include <aclapi.h>

#define UPDATE_FINISHER_EXE L"update-finisher.exe"
/* What a new update-finisher.exe waits under beside the old one while a finisher runs from it. */
#define UPDATE_FINISHER_WAITING L"update-finisher.exe.new"
/* Windows takes a command line of at most this many characters, its NUL included; CreateProcessA, which
 * finishers before 1.4 start the program with, at most this many bytes, its NUL included. */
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
#ifndef ERROR_PROCESS_IN_JOB
#define ERROR_PROCESS_IN_JOB 760L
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
#ifndef PROCESSOR_ARCHITECTURE_ARM64
#define PROCESSOR_ARCHITECTURE_ARM64 12
#endif

#ifdef __cplusplus
extern "C" {
#endif

static __inline BOOL UpdateFinisherFail(DWORD reason) {
  SetLastError(reason);
  return FALSE;
}

/* The exit code of the update-finisher that started this process: 0 (or 19) when it is the new version,
 * a refusal's code when it is the old version started again; -1 when no update-finisher started it. The
 * finisher puts it in the started program's environment only. */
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

/* Whether this Windows can run update-finisher.exe, an x64 program: x64 Windows can, whatever this
 * process's own bitness; 32-bit Windows cannot; ARM64 Windows can where it emulates x64 for programs
 * (Windows 11; Windows 10 on ARM emulates 32-bit x86 alone), as GetMachineTypeAttributes, which only
 * such a Windows has, tells. */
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

/* This program's file by its long name (the name its shortcuts point at) in `self` (MAX_PATH characters),
 * update-finisher.exe's path beside it in `finisher` (MAX_PATH + 32), and the folder in `folder` (the same),
 * with its last backslash. 0, or the reason. */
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

/* The version of update-finisher the file at `path` is, by its version record (major in the high word,
 * minor in the low), into `version`: 0 for a file that carries no record of update-finisher's (a finisher
 * before 1.3 carries none at all; another program another product's). 0, or the reason the record could
 * not be read: a scanner's hold or low memory, past a short bound of retries, is no "no record". */
static __inline DWORD UpdateFinisherVersionOf(const WCHAR* path, DWORD* version) {
  static const WCHAR kProduct[] = L"update-finisher";
  DWORD ignored = 0, size = 0, error = 0;
  void* record = NULL;
  VS_FIXEDFILEINFO* fixed = NULL;
  WCHAR* product = NULL;
  UINT fixedSize = 0, productSize = 0;
  int attempt, i;
  *version = 0;
  for (attempt = 0; attempt <= UPDATE_FINISHER_PROGRAM_READ_LIMIT_MS / 100; ++attempt) {
    if (attempt > 0) Sleep(100);
    size = UPDATE_FINISHER_CALL(GetFileVersionInfoSizeW)(path, &ignored);
    error = size == 0 ? GetLastError() : 0;
    /* The one answer that means no record: the file has no such resource. */
    if (size == 0 && error >= ERROR_RESOURCE_DATA_NOT_FOUND && error <= ERROR_RESOURCE_LANG_NOT_FOUND) return 0;
    record = size == 0 ? NULL : HeapAlloc(GetProcessHeap(), 0, size);
    if (size != 0 && record == NULL) error = ERROR_NOT_ENOUGH_MEMORY;
    if (record != NULL && !UPDATE_FINISHER_CALL(GetFileVersionInfoW)(path, 0, size, record)) {
      error = GetLastError() != 0 ? GetLastError() : ERROR_INVALID_DATA;
      HeapFree(GetProcessHeap(), 0, record);
      record = NULL;
    }
    if (record != NULL || error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) break;
  }
  if (record == NULL) return error != 0 ? error : ERROR_INVALID_DATA;
  if (UPDATE_FINISHER_CALL(VerQueryValueW)(record, L"\\", UPDATE_FINISHER_POINTER_CAST(void**, &fixed), &fixedSize) &&
      fixed != NULL && fixedSize >= sizeof *fixed &&
      UPDATE_FINISHER_CALL(VerQueryValueW)(record, L"\\StringFileInfo\\040904B0\\ProductName",
                                           UPDATE_FINISHER_POINTER_CAST(void**, &product), &productSize) &&
      product != NULL && productSize >= sizeof kProduct / sizeof kProduct[0] - 1) {
    /* Exactly, unit by unit, as the record spells it. */
    for (i = 0; kProduct[i] != L'\0' && product[i] == kProduct[i]; ++i) {
    }
    if (kProduct[i] == L'\0' && product[i] == L'\0') *version = fixed->dwFileVersionMS;
  }
  HeapFree(GetProcessHeap(), 0, record);
  return 0;
}

/* How the update-finisher.exe beside the program takes a hand-over, told by its version: a program keeps
 * the finisher it shipped with until it replaces it, so every shipped one is served the way it understands. */
#define UPDATE_FINISHER_ROUTE_PATHS 0     /* before 1.3 (no record): two paths alone, in the system's code page */
#define UPDATE_FINISHER_ROUTE_ARGUMENTS 1 /* 1.3: the restart's arguments too, UTF-8 from Windows 10 version 1903 */
#define UPDATE_FINISHER_ROUTE_VERDICT 2   /* 1.4 on: the same, and its verdict before this process ends */
static __inline int UpdateFinisherRoute(DWORD version) {
  return version >= 0x00010004UL ? UPDATE_FINISHER_ROUTE_VERDICT
         : version >= 0x00010003UL ? UPDATE_FINISHER_ROUTE_ARGUMENTS
                                   : UPDATE_FINISHER_ROUTE_PATHS;
}

/* The code page the finisher on `route` works in on this system. From 1.3 on its manifest asks for UTF-8,
 * which Windows honours from Windows 10 version 1903 (build 18362) on; before, it works in the system's
 * ANSI code page, which is this process's too then (a manifest's code page counts from 1903 on alone). The
 * build comes from RtlGetVersion: GetVersionEx tells a program without a manifest of its own that it runs
 * on Windows 8. A finisher before 1.3 has no manifest, and works in the system's code page everywhere,
 * which this process's own manifest may have changed. */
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

/* Whether `path` (a buffer of MAX_PATH characters) can be handed over: spelled exactly in the finisher's
 * code page, and short enough for the ANSI calls, which take fewer than MAX_PATH characters whatever
 * their bytes. A path the code page cannot spell is replaced by its 8.3 short form, which the volume
 * spells in ASCII when it makes short names (outside UTF-8, which spells every path). 0, or the reason. */
static __inline DWORD UpdateFinisherSpellExactly(WCHAR* path, UINT codePage) {
  int bytes = UpdateFinisherToCodePage(path, codePage, NULL, 0);
  if (bytes == 0) {
    const DWORD length = UPDATE_FINISHER_CALL(GetShortPathNameW)(path, path, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return ERROR_NO_UNICODE_TRANSLATION;
    bytes = UpdateFinisherToCodePage(path, codePage, NULL, 0);
    if (bytes == 0) return ERROR_NO_UNICODE_TRANSLATION;
  }
  /* Outside UTF-8 a path's bytes count too, as they always have. */
  if (codePage != CP_UTF8 && bytes > MAX_PATH) return ERROR_FILENAME_EXCED_RANGE;
  return lstrlenW(path) >= MAX_PATH ? ERROR_FILENAME_EXCED_RANGE : 0;
}

/* Whether the finisher on `route` can carry `arguments` (NULL or empty: none) after the program's quoted
 * path `self` on the restart's command line. From 1.4 the finisher checks them itself and says so in its
 * verdict. 1.3 decides once this process has gone, and starts the program with CreateProcessA: within the
 * 32,767 characters Windows takes and the 65,535 bytes of its code page, and spelled exactly there. 0, or
 * the reason: before 1.3 a finisher carries none (ERROR_NOT_SUPPORTED: replace the finisher first). */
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

/* ---- A new update-finisher.exe: checked as strictly as a new program, held open from its check to its
 * use and read only through that handle. Only this side can make these checks: the finisher beside the
 * program may be one from before they existed. ---- */

/* Who signed the open `file`, into `signer`. */
static __inline void UpdateFinisherReadSigner(HANDLE file, UpdateFinisherSigner* signer) {
  LARGE_INTEGER size;
  UpdateFinisherSize offset = 0;
  unsigned long length = 0;
  unsigned char* data;
  signer->subjectBytes = 0;
  signer->kind = UPDATE_FINISHER_CALL(GetFileSizeEx)(file, &size)
                     ? UpdateFinisherFindSignature(UpdateFinisherReadHandle, file, UPDATE_FINISHER_CAST(UpdateFinisherSize, size.QuadPart),
                                                   &offset, &length)
                     : UPDATE_FINISHER_UNREAD;
  if (signer->kind != UPDATE_FINISHER_SIGNED) return;
  data = UPDATE_FINISHER_POINTER_CAST(unsigned char*, HeapAlloc(GetProcessHeap(), 0, length));
  signer->kind = UPDATE_FINISHER_UNREADABLE;
  if (data == NULL) return;
  if (UpdateFinisherReadHandle(file, offset, data, length) == length) {
    UpdateFinisherSubjectOf(data, length, signer);
  } else {
    signer->kind = UPDATE_FINISHER_UNREAD;
  }
  HeapFree(GetProcessHeap(), 0, data);
}

/* Who signed the program file at `path`, opened shared every way (it may be running); a scanner's brief
 * hold has two seconds to pass. No file there counts as unsigned: a finisher missing from its place. */
static __inline void UpdateFinisherSignerAt(const WCHAR* path, UpdateFinisherSigner* signer) {
  int i;
  signer->kind = UPDATE_FINISHER_UNREAD;
  for (i = 0; signer->kind == UPDATE_FINISHER_UNREAD && i <= UPDATE_FINISHER_PROGRAM_READ_LIMIT_MS / 100; ++i) {
    const HANDLE file = UPDATE_FINISHER_CALL(CreateFileW)(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                                          NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE && GetLastError() == ERROR_FILE_NOT_FOUND) {
      signer->kind = UPDATE_FINISHER_UNSIGNED;
      return;
    }
    if (file != INVALID_HANDLE_VALUE) {
      UpdateFinisherReadSigner(file, signer);
      UPDATE_FINISHER_CALL(CloseHandle)(file);
    }
    if (signer->kind == UPDATE_FINISHER_UNREAD) Sleep(100);
  }
}

/* Whether the open `file` (opened with READ_CONTROL) is owned by this process's user, the Administrators
 * or SYSTEM: a file of another user's, in a folder where users may create files (ProgramData's default
 * rights), would be run with this program's rights. */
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

/* Whether the open `candidate` (at `path`, opened with READ_CONTROL) may serve as the finisher beside the
 * program `self`: owned by a trusted owner; a whole program; an update-finisher.exe by its version record;
 * and when the program or the finisher it replaces (`finisher`, if there is one) is signed, signed by one of
 * their publishers with a signature that holds. 0, or the reason. */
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
  /* The record of the file held, by the path it has now. */
  error = GetFinalPathNameByHandleW(candidate, held, MAX_PATH + 8, FILE_NAME_NORMALIZED);
  error = UpdateFinisherVersionOf(error > 0 && error < MAX_PATH + 8 ? held : path, &version);
  if (error != 0) return error;
  if (version == 0) return ERROR_RESOURCE_TYPE_NOT_FOUND;
  UpdateFinisherSignerAt(self, &signers[0]);
  UpdateFinisherSignerAt(finisher, &signers[1]);
  /* Its own signer matters only where one of them is signed. */
  signers[2].kind = UPDATE_FINISHER_UNREAD;
  if (signers[0].kind != UPDATE_FINISHER_UNSIGNED || signers[1].kind != UPDATE_FINISHER_UNSIGNED) {
    UpdateFinisherReadSigner(candidate, &signers[2]);
  }
  accepted = UpdateFinisherPublisherAccepts(signers, 2, &signers[2]);
  return accepted == UPDATE_FINISHER_ACCEPTED ||
                 (accepted == UPDATE_FINISHER_ACCEPTED_IF_IT_HOLDS && UpdateFinisherSignatureHolds(candidate, path))
             ? 0
             : ERROR_INVALID_IMAGE_HASH;
}

/* The folder `folder` (with its last backslash) held, to rename into, whatever its path names later. */
static __inline HANDLE UpdateFinisherOpenFolder(const WCHAR* folder) {
  return UPDATE_FINISHER_CALL(CreateFileW)(folder, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, NULL);
}

/* A new update-finisher.exe waiting beside the old one takes its place in one rename, when it may serve and
 * no finisher runs from that file now. Otherwise nothing changes: the old one serves, a waiting file
 * refused stays. */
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

/* Puts `stagedFinisher` (an absolute path: the update-finisher.exe your update ships, downloaded and
 * verified like the update) in the place of the update-finisher.exe beside this program, without a moment
 * in which no whole finisher stands there. Call it in the new version, whenever it likes: at its first
 * start the finisher that started it still runs from its file, which no file can replace then; the new
 * finisher then waits beside it (update-finisher.exe.new) and takes its place at the next hand-over,
 * before that starts anything. Each step is one rename of a whole, flushed file. The staged file is held
 * open, shared for reading only, from its check to its copy, and copied through that handle: what is
 * checked is what is copied. It is left as it is. TRUE once the new finisher is in place or waits beside
 * it; FALSE, with the old finisher as it was, and the reason (UpdateFinisherHandOverErrorText). */
static __inline BOOL UpdateFinisherReplaceFinisher(const WCHAR* stagedFinisher) {
  static const WCHAR kDigits[] = L"0123456789abcdef";
  /* Each initialised by the place of its one member: whether the file goes when it is closed. */
  FILE_DISPOSITION_INFO goes = {TRUE};
  FILE_DISPOSITION_INFO stays = {FALSE};
  WCHAR self[MAX_PATH], folderPath[MAX_PATH + 32], finisher[MAX_PATH + 32], trial[MAX_PATH + 64];
  BY_HANDLE_FILE_INFORMATION facts[2];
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
  program = UPDATE_FINISHER_CALL(CreateFileW)(self, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
  if (program != INVALID_HANDLE_VALUE) {
    if (UPDATE_FINISHER_CALL(GetFileInformationByHandle)(program, &facts[0]) &&
        UPDATE_FINISHER_CALL(GetFileInformationByHandle)(staged, &facts[1]) &&
        facts[0].dwVolumeSerialNumber == facts[1].dwVolumeSerialNumber &&
        facts[0].nFileIndexHigh == facts[1].nFileIndexHigh && facts[0].nFileIndexLow == facts[1].nFileIndexLow) {
      reason = ERROR_CIRCULAR_DEPENDENCY;
    }
    UPDATE_FINISHER_CALL(CloseHandle)(program);
  }
  if (reason == 0) reason = UpdateFinisherMayServe(staged, stagedFinisher, finisher, self);
  /* The one in place already (each new version may pass on the finisher it shipped with). */
  program = reason == 0 ? UPDATE_FINISHER_CALL(CreateFileW)(finisher, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                                            NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL)
                        : INVALID_HANDLE_VALUE;
  done = program != INVALID_HANDLE_VALUE && UpdateFinisherBeginsWith(program, staged, TRUE, buffer, sizeof buffer);
  if (program != INVALID_HANDLE_VALUE) UPDATE_FINISHER_CALL(CloseHandle)(program);
  folder = reason == 0 && !done ? UpdateFinisherOpenFolder(folderPath) : INVALID_HANDLE_VALUE;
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

/* The flags the finisher starts with so that it outlives this process, or the reason it cannot. In a job
 * that ends its processes when its last handle closes (a launcher's, a runner's), the finisher would be
 * ended with this process, the update never done: it leaves the job where the job allows it, and is not
 * started where it does not. In any other job it stays, as the program it restarts does. */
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
  if ((limits & JOB_OBJECT_LIMIT_BREAKAWAY_OK) == 0) return ERROR_PROCESS_IN_JOB;
  *flags = CREATE_BREAKAWAY_FROM_JOB;
  return 0;
}

/* Starts the finisher, named as the program file itself so that nothing is searched for, with `flags`,
 * `environment` and, when `inherited` is given, those `count` handles of this process's and no other,
 * inheritable for this start alone. Wine's process creation fails now and then with ERROR_INTERNAL_ERROR,
 * which a second try does not: it is tried again, a few times. */
static __inline BOOL UpdateFinisherStart(const WCHAR* finisher, WCHAR* commandLine, DWORD flags, WCHAR* environment,
                                         HANDLE* inherited, DWORD count, PROCESS_INFORMATION* process) {
  STARTUPINFOEXW startup;
  SIZE_T listSize = 0;
  LPPROC_THREAD_ATTRIBUTE_LIST list = NULL;
  BOOL started = FALSE;
  DWORD error = ERROR_INTERNAL_ERROR, i;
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
    for (i = 0; i < count; ++i) SetHandleInformation(inherited[i], HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  }
  for (attempt = 0; attempt < 5 && error == ERROR_INTERNAL_ERROR; ++attempt) {
    if (attempt > 0) Sleep(50);
    started = UPDATE_FINISHER_CALL(CreateProcessW)(
        finisher, commandLine, NULL, NULL, inherited != NULL,
        flags | CREATE_UNICODE_ENVIRONMENT | (inherited != NULL ? EXTENDED_STARTUPINFO_PRESENT : 0), environment, NULL,
        &startup.StartupInfo, process);
    error = started ? 0 : GetLastError();
  }
  /* Left the job is refused by a job around this one that allows no such thing. */
  if (!started && error == ERROR_ACCESS_DENIED && (flags & CREATE_BREAKAWAY_FROM_JOB) != 0) error = ERROR_PROCESS_IN_JOB;
  if (list != NULL) {
    for (i = 0; i < count; ++i) SetHandleInformation(inherited[i], HANDLE_FLAG_INHERIT, 0);
    DeleteProcThreadAttributeList(list);
    HeapFree(GetProcessHeap(), 0, list);
  }
  return started ? TRUE : UpdateFinisherFail(error);
}

/* Starts the finisher with a record to tell its verdict in (memory of this process's without a name, and
 * an event, inherited by the finisher alone), and waits for the verdict: TRUE once it is ready and waits
 * for this process to end; FALSE with the reason it gives, once it has ended. On any other end of the wait
 * (the bound passed, the finisher gone, the wait failed) this side decides, and the finisher, which has
 * then not started its wait, is ended. */
static __inline BOOL UpdateFinisherStartAndHear(const WCHAR* finisher, WCHAR* commandLine, DWORD flags, const WCHAR* arguments) {
  PROCESS_INFORMATION process;
  UpdateFinisherVerdict* verdict = NULL;
  HANDLE memory, told = NULL, handles[2];
  WCHAR* environment = NULL;
  WCHAR record[24];
  /* The variables it gets, in the order they sort in. */
  const WCHAR* added[5] = {UPDATE_FINISHER_ARGUMENTS_VARIABLE, NULL, UPDATE_FINISHER_HAND_OVER_VARIABLE, NULL, NULL};
  DWORD error = ERROR_NOT_ENOUGH_MEMORY, waited, decided;
  UpdateFinisherSize value;
  int digits = 0;
  BOOL started = FALSE;
  memory = UPDATE_FINISHER_CALL(CreateFileMappingW)(INVALID_HANDLE_VALUE, NULL, PAGE_READWRITE, 0, sizeof(UpdateFinisherVerdict), NULL);
  if (memory == NULL) return FALSE;
  verdict = UPDATE_FINISHER_POINTER_CAST(UpdateFinisherVerdict*,
                                         MapViewOfFile(memory, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, sizeof(UpdateFinisherVerdict)));
  told = verdict == NULL ? NULL : CreateEventW(NULL, TRUE, FALSE, NULL);
  if (told != NULL) {
    verdict->mark = UPDATE_FINISHER_VERDICT_MARK;
    verdict->caller = GetCurrentProcessId();
    verdict->told = UPDATE_FINISHER_CAST(UpdateFinisherSize, UPDATE_FINISHER_POINTER_CAST(ULONG_PTR, told));
    verdict->error = UPDATE_FINISHER_VERDICT_PENDING;
    verdict->unused = 0;
    /* The record's handle in decimal. */
    for (value = UPDATE_FINISHER_CAST(UpdateFinisherSize, UPDATE_FINISHER_POINTER_CAST(ULONG_PTR, memory)); value >= 10; value /= 10) ++digits;
    record[digits + 1] = L'\0';
    for (value = UPDATE_FINISHER_CAST(UpdateFinisherSize, UPDATE_FINISHER_POINTER_CAST(ULONG_PTR, memory)); digits >= 0; value /= 10) {
      record[digits--] = UPDATE_FINISHER_CAST(WCHAR, L'0' + UPDATE_FINISHER_CAST(int, value % 10));
    }
    added[1] = arguments;
    added[3] = record;
    environment = UpdateFinisherEnvironmentWith(arguments != NULL ? added : added + 2);
  }
  if (environment != NULL) {
    handles[0] = memory;
    handles[1] = told;
    started = UpdateFinisherStart(finisher, commandLine, flags, environment, handles, 2, &process);
    error = GetLastError();
    HeapFree(GetProcessHeap(), 0, environment);
  }
  if (started) {
    UPDATE_FINISHER_CALL(CloseHandle)(process.hThread);
    handles[0] = told;
    handles[1] = process.hProcess;
    waited = UPDATE_FINISHER_CALL(WaitForMultipleObjects)(2, handles, FALSE, UPDATE_FINISHER_VERDICT_WAIT_MS);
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
    UPDATE_FINISHER_CALL(CloseHandle)(process.hProcess);
  }
  if (told != NULL) CloseHandle(told);
  if (verdict != NULL) UnmapViewOfFile(verdict);
  CloseHandle(memory);
  return error == 0 ? TRUE : UpdateFinisherFail(error);
}

/* The flag to hand over in a process that was started again after a refusal, once the cause is fixed
 * (downloaded afresh, say): without it, such a process is refused, so that a program that hands over at
 * every start does not close and come back for ever. */
#define UPDATE_FINISHER_CAUSE_FIXED 0x1

/* The hand-over, with `arguments` (NULL or empty: none) for every start update-finisher makes of the
 * program: after the update, after a refusal and after an undo, the program's command line is its path in
 * quotes, a blank, then `arguments` character for character (in the quoting CommandLineToArgvW reads). */
static __inline BOOL UpdateFinisherHandOverWithArgumentsEx(const WCHAR* stagedFile, const WCHAR* arguments, DWORD flags) {
  WCHAR self[MAX_PATH], staged[MAX_PATH], folderPath[MAX_PATH + 32], finisher[MAX_PATH + 32];
  /* Three paths of fewer than MAX_PATH characters each, in quotes, two blanks, the NUL. */
  WCHAR commandLine[3 * (MAX_PATH + 2) + 3];
  WCHAR* paths[3];
  const WCHAR* added[3] = {UPDATE_FINISHER_ARGUMENTS_VARIABLE, NULL, NULL};
  PROCESS_INFORMATION process;
  WCHAR* environment;
  HANDLE folder;
  DWORD reason, version = 0, startFlags = 0, attributes;
  BOOL started;
  UINT codePage;
  int route, used = 0, i;
  const int outcome = UpdateFinisherOutcome();

  if (stagedFile == NULL || stagedFile[0] == L'\0') return UpdateFinisherFail(ERROR_INVALID_PARAMETER);
  /* Started again after a refusal: any code but "updated" and "nothing to hand over", which a stop
     between the swap and the start leaves behind an update that landed. */
  if (outcome > 0 && outcome != UPDATE_FINISHER_UPDATED_NOT_FLUSHED && outcome != UPDATE_FINISHER_NOTHING_TO_HAND_OVER &&
      (flags & UPDATE_FINISHER_CAUSE_FIXED) == 0) {
    return UpdateFinisherFail(ERROR_REQUEST_REFUSED);
  }
  /* Else CreateProcessW would fail with ERROR_BAD_EXE_FORMAT, which reads like a bad staged file. */
  if (!UpdateFinisherMachineRunsX64()) return UpdateFinisherFail(ERROR_EXE_MACHINE_TYPE_MISMATCH);
  /* Relative, it would be taken against whatever folder is current, where another file of the same
     name may wait. */
  if (!UpdateFinisherIsAbsolute(stagedFile)) return UpdateFinisherFail(ERROR_BAD_PATHNAME);
  if (lstrlenW(stagedFile) >= MAX_PATH) return UpdateFinisherFail(ERROR_FILENAME_EXCED_RANGE);
  lstrcpyW(staged, stagedFile);
  reason = UpdateFinisherFindSelf(self, finisher, folderPath);
  if (reason != 0) return UpdateFinisherFail(reason);
  /* A new finisher that waits beside the old one (UpdateFinisherReplaceFinisher) serves now. */
  folder = UpdateFinisherOpenFolder(folderPath);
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
  /* The finisher checks all else, readies the update and says whether it will do it, before this process
     ends. */
  if (route == UPDATE_FINISHER_ROUTE_VERDICT) return UpdateFinisherStartAndHear(finisher, commandLine, startFlags, arguments);
  /* A finisher before 1.4 decides once this process has gone: started, it holds nothing of this
     process's open, and runs in its current folder, where it starts the program again. */
  added[1] = arguments;
  environment = UpdateFinisherEnvironmentWith(route == UPDATE_FINISHER_ROUTE_ARGUMENTS && arguments != NULL ? added : added + 2);
  if (environment == NULL) return UpdateFinisherFail(ERROR_NOT_ENOUGH_MEMORY);
  started = UpdateFinisherStart(finisher, commandLine, startFlags, environment, NULL, 0, &process);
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

/* A few English words, fit for a log line, for each code the calls above set, as the header means it:
 * several are the system's codes put to a narrower use, which FormatMessage would describe otherwise. Any
 * other code came from the system as it is (FormatMessage tells). In the order the reasons are met: */
static __inline const char* UpdateFinisherHandOverErrorText(DWORD error) {
  switch (error) {
    /* Decided by the hand-over, before anything starts. */
    case ERROR_INVALID_PARAMETER: return "no staged file was named";
    case ERROR_REQUEST_REFUSED: return "this process was started again after a refused or undone update: hand over with "
                                       "UPDATE_FINISHER_CAUSE_FIXED once the cause is fixed";
    case ERROR_EXE_MACHINE_TYPE_MISMATCH: return "this Windows cannot run update-finisher.exe, an x64 program (32-bit "
                                                 "Windows, or Windows 10 on ARM)";
    case ERROR_BAD_PATHNAME: return "the staged file's path is not absolute";
    case ERROR_FILENAME_EXCED_RANGE: return "a path is too long for update-finisher";
    case ERROR_FILE_NOT_FOUND: return "update-finisher.exe is not beside the program";
    case ERROR_NO_UNICODE_TRANSLATION: return "a path cannot be spelled in update-finisher's code page, nor has it a short name that can";
    case ERROR_NOT_SUPPORTED: return "the update-finisher.exe beside the program (before 1.3) cannot carry the restart's "
                                     "arguments: replace it first (UpdateFinisherReplaceFinisher)";
    case ERROR_PROCESS_IN_JOB: return "this process is in a job that would end update-finisher with it and lets no process "
                                      "leave it: update from outside that job";
    /* From update-finisher's verdict; nothing started, nothing left beside the program. */
    case ERROR_ILLEGAL_CHARACTER: return "update-finisher found a path not spelled exactly in its code page";
    case ERROR_BAD_ARGUMENTS: return "the restart's arguments are longer than a command line takes, or cannot be spelled in "
                                     "update-finisher's code page";
    case ERROR_OPERATION_IN_PROGRESS: return "another update-finisher is at work on the program";
    case ERROR_REQUEST_ABORTED: return "the version that handed this update over was undone meanwhile";
    case ERROR_OPEN_FAILED: return "the staged file does not exist or cannot be read";
    case ERROR_BAD_EXE_FORMAT: return "the staged file is not a whole program (cut short, a DLL, no program at all)";
    case ERROR_CIRCULAR_DEPENDENCY: return "the staged file is this program's own file";
    case ERROR_BUSY: return "the staged file is update-finisher.exe itself";
    case ERROR_ELEVATION_REQUIRED: return "this user cannot replace the program (it needs administrator rights)";
    case ERROR_FILE_READ_ONLY: return "the program's file is read-only";
    case ERROR_FILE_EXISTS: return "the staged file is the version that runs, downloaded again";
    case ERROR_INVALID_IMAGE_HASH: return "the program (or, for a new update-finisher.exe, the old one) is signed, and the "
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
