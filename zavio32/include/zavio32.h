/* The client I/O library: handles on boards and pipes of a server, data transfer,
   queries and error texts. Plain C; every record starts with its own size.

   Names: "\\." is the local server, "\\NAME" another PC's; a board is the
   server, a backslash and the board ("\\.\Zav0"); a pipe is the board, a
   backslash and the pipe ("\\.\Zav0\$SysIn"). A board's console is its two
   system pipes "$SysIn" (lines to the board, each ended by a CR) and "$SysOut"
   (its answers). Custom pipes are "Cp2In" to "Cp31In" (PC to board) and
   "Cp2Out" to "Cp31Out" (board to PC).
   Files: a path with a drive letter lives in the system root; C:\ is the folder
   $TROVIX_ROOT/drive_c.
   Errors: a failing call returns its failure value (0, NULL or a negative
   count, as each call says) and leaves its code as the thread's last error:
   GetLastError and ZavLastErrorTextGetA (zavio32_errors.h).
   Times are in milliseconds, counts and sizes in bytes unless a comment says
   otherwise. Records are packed on 4-byte boundaries: fill them through
   ZavStructPrepare, which zeroes one and sets its iStructSize. */
#ifndef ZAVIO32_H
#define ZAVIO32_H

#include <stdint.h>

#if defined(__GNUC__)
#define ZAVAPI __attribute__((visibility("default")))
#else
#define ZAVAPI
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef void* HZAV;

/* Open flags. A handle with data access (read or write) on a pipe reserves it:
   one reader and one writer at a time, and none while a handle with data access
   is open on its board (0xE2000005). Modules and board control need a board
   handle with write access. */
#define ZAV_OPEN_READ 0x80000000u    /* read a board-to-PC pipe */
#define ZAV_OPEN_WRITE 0x40000000u   /* write a PC-to-board pipe; control a board */
#define ZAV_OPEN_CONTROL 0x20000000u /* queries only: takes no data, reserves nothing */
#define ZAV_OPEN_DISKIO 0x10000000u  /* a pipe's disk-I/O handle: ZavPipeDiskLogA/FeedA */

/* Output formats of queries. */
#define ZAV_FORMAT_DEFAULT 0
#define ZAV_FORMAT_TEXT 1
#define ZAV_FORMAT_BINARY 3
#define ZAV_FORMAT_TEXT_LIST 7
#define ZAV_FORMAT_VARIANT 64

/* The most bytes one call carries to or from a server (32 MiB). A larger put
   sends its first ZAV_TRANSFER_MAX bytes (rounded down to iBytesMultiple) and
   returns what the server moved; a larger read or peek asks for at most that
   many. A read or peek whose minimum is larger fails with 0xE2000120 or
   0xE2000452, a put whose iBytesMultiple is larger with 0xE2000123; a query
   whose answer needs more fails with 0xE200000E and that size, and a
   configuration that sends more data with 0xE200000A. */
#define ZAV_TRANSFER_MAX 0x2000000

#pragma pack(push, 4)

/* A query's key is a key word, then words and options in square brackets
   ("ServerEnumerate [transport=ncalrpc]"). Text lists (ZAV_FORMAT_TEXT_LIST)
   are names each ended by a NUL, the list by an empty name. A text needs its
   NUL (ZAV_FORMAT_TEXT), as a list a second one; an answer that does not fit
   fails with 0xE200000E and the size it needs, never as a part of it. */
typedef struct TZavHandleQueryA {
  int32_t iStructSize; /* 24 (version 1) or 28 (version 2) */
  const char* pszKey;
  void* pvResult;        /* the answer's buffer; a configuration key's data */
  int32_t iResultSize;   /* bytes of pvResult; too few: 0xE200000E, needing the count in the text */
  int32_t iResultFormat; /* version 2 only: ZAV_FORMAT_...; version 1 answers text lists */
} TZavHandleQueryA;

/* A read (ZavBufferGetEx; also how a logging session reads its pipe). The call
   returns once it has at least iBytesGetMin bytes, or when a wait ends. */
typedef struct TZavBufferGetEx {
  int32_t iStructSize;    /* 12 to 28; 28 is the whole record */
  int32_t iBytesGetMin;   /* least bytes before the call returns */
  int32_t iBytesGetMax;   /* most bytes to return; 0 returns at once */
  int32_t iReserved;      /* 0 */
  int32_t iTimeWait;      /* ms one wait for more data may last */
  int32_t iTimeTotal;     /* ms the whole read may last; 0: no limit */
  int32_t iBytesMultiple; /* granule: min and max are multiples of it when above 1 */
} TZavBufferGetEx;

/* A write (ZavBufferPutEx; also how a feeding session writes its pipe). */
typedef struct TZavBufferPutEx {
  int32_t iStructSize;    /* 16 to 24; 24 is the whole record */
  int32_t iBytesPut;      /* bytes to write, not negative; 0 returns at once */
  int32_t iTimeWait;      /* ms one wait for room may last */
  int32_t iTimeTotal;     /* ms the whole write may last; 0: no limit */
  int32_t iBytesMultiple; /* iBytesPut is a multiple of it when above 1 */
  int32_t iReserved;      /* 0 */
} TZavBufferPutEx;

/* A look at a board-to-PC pipe's data that leaves it in the pipe. Offsets count
   the pipe's bytes since it was made. */
typedef struct TZavBufferPeek {
  int32_t iStructSize;        /* 56 or more */
  int32_t iBytesGetMin;       /* least bytes wanted; not negative */
  int32_t iBytesGetMax;       /* most bytes to copy; not below iBytesGetMin */
  int32_t iFlags;             /* bit 0: i64OffsetRequested counts back from the newest data (0 or negative) */
  int32_t iTimeWait;          /* ms one wait may last */
  int32_t iTimeTotal;         /* ms the whole peek may last; 0: no limit */
  int32_t iBytesMultiple;     /* granule of offsets and counts; 0: the pipe's element width */
  void* pvBuffer;             /* iBytesGetMax bytes; NULL only when that is 0 */
  int64_t i64OffsetRequested; /* where to look */
  int64_t i64OffsetResult;    /* 0 on entry; where the copied data starts */
  int32_t iBytesGot;          /* bytes copied; -1 when the pipe never had data */
} TZavBufferPeek;

typedef struct TZavCommandDownloadA {
  int32_t iStructSize; /* 40 */
  HZAV hZav;
  HZAV hZavReply;
  const char* pszFileName;
  const char* pszCommandName;
  int32_t iSize;
} TZavCommandDownloadA;

/* Option bits of a logging session's iFlags. */
#define zpdl_InServer 0x01      /* the service runs the session, else this program's threads */
#define zpdl_FlushFirst 0x02    /* discard what the pipe holds before the first read */
#define zpdl_FlushAtEnd 0x04    /* discard what the pipe holds when the session ends */
#define zpdl_Mirror 0x08        /* two files, the same data in each */
#define zpdl_AppendData 0x10    /* append to the files, else they are written anew */
#define zpdl_BlockTransfer 0x20 /* whole sectors, the files opened without buffering */

/* Disk logging: everything arriving in a board-to-PC pipe goes into one file,
   or two with zpdl_Mirror, while the session runs. Open the pipe with
   ZAV_OPEN_DISKIO; closing that handle ends the session. The handle's keys
   "ZavDiskIoStatus" (0 completed, 1 running, 2 stopped by an error, 3 a file's
   error, whose text is then the last error's) and "ZavDiskIoCount" (bytes so
   far, 64-bit) report on the session with the option "[zavio]", on one file
   with "[file=N]" (without either: file 0); ZavBufferPeek looks into the
   logged data. A session in the
   service writes only inside the server's logging folder (value DataPath of
   ...\Trovix\Server\DiskLog) unless its caller is an administrator. */
typedef struct TZavPipeDiskLogA {
  int32_t iStructSize;          /* at least 104 */
  int32_t iFlags;               /* zpdl_... */
  const char* FileName;         /* the file, or two separated by ";" */
  int32_t iShareMode;           /* as CreateFile's: 1 lets others read the file meanwhile */
  int32_t iCreationDisposition; /* as CreateFile's: 2 a new or emptied file, 4 open or create */
  int32_t iFlagsAndAttributes;  /* as CreateFile's: 0x80 a normal file */
  int64_t i64MaxCount;          /* bytes to log, then the session completes; 0: until closed */
  int32_t iBlockSize;           /* bytes of a file buffer; 0: 8192 */
  int32_t iReserved[16];        /* 0 */
} TZavPipeDiskLogA;

/* Disk feeding: one file into a PC-to-board pipe, on a ZAV_OPEN_DISKIO handle
   as for logging. Option bits of iFlags: 0x01 the service runs the session (as
   zpdl_InServer); 0x02 drain the pipe's output (ZavOutputEmpty) before feeding;
   0x04 whole sectors, the file opened without buffering; 0x08 repeat: the file
   starts again at its end. */
typedef struct TZavPipeDiskFeedA {
  int32_t iStructSize;         /* at least 100 */
  int32_t iFlags;              /* the option bits above */
  const char* FileName;        /* one file */
  int32_t iShareMode;          /* as CreateFile's */
  int32_t iFlagsAndAttributes; /* as CreateFile's; the files must exist */
  int32_t iBlockSize;          /* bytes of a file buffer; 0: 8192 */
  int64_t i64MaxCount;         /* bytes to feed; 0: no limit (the file once, or repeated until closed) */
  int32_t iReserved[16];       /* 0 */
} TZavPipeDiskFeedA;

#pragma pack(pop)

/* Handles. An open answers NULL on failure: 0xE2000001 a name it cannot read,
   0xE2000002 a board the server does not know (or not yet: a board just plugged
   opens once the server serves it), 1722 no server. */
ZAVAPI HZAV ZavHandleOpenA(const char* name, uint32_t openFlags);
ZAVAPI int32_t ZavHandleClose(HZAV handle);
ZAVAPI HZAV ZavHandleOpenReadWriteA(const char* name, uint32_t openFlags);

/* Binary transfer: the get and put calls answer the bytes moved, -1 on failure;
   ZavBufferPeek answers 1 (iBytesGot: the bytes copied), 0 on failure. ZavBufferGet and
   ZavBufferPut move exactly `count` bytes, waiting up to 20000 ms; fewer leave
   0xA2000101 as the last error. A board unplugged under a read ends it with an
   error (then 0xE2000031). */
ZAVAPI int32_t ZavBufferGetEx(HZAV handle, TZavBufferGetEx* control, void* buffer);
ZAVAPI int32_t ZavBufferPutEx(HZAV handle, TZavBufferPutEx* control, const void* data);
ZAVAPI int32_t ZavBufferPeek(HZAV handle, TZavBufferPeek* control);
ZAVAPI int32_t ZavBufferGet(HZAV handle, int32_t count, void* buffer);
ZAVAPI int32_t ZavBufferPut(HZAV handle, int32_t count, const void* data);

/* Pipe state. ZavInputAvail and ZavOutputSpace answer bytes, -1 on failure.
   ZavInputFlushEx discards what a board-to-PC pipe holds until no data came
   for quietMs, within totalMs: 1 when it went quiet, else 0 with 0xA2000101
   (at once when quietMs does not fit the time left); *discarded, when given,
   gets the bytes discarded either way. ZavInputFlush is ZavInputFlushEx with
   20000 ms and 100 ms and answers the bytes discarded, -1 on failure. */
ZAVAPI int32_t ZavInputAvail(HZAV handle);
ZAVAPI int32_t ZavOutputSpace(HZAV handle);
ZAVAPI int32_t ZavInputFlush(HZAV handle);
ZAVAPI int32_t ZavInputFlushEx(HZAV handle, int32_t totalMs, int32_t quietMs, int32_t* discarded);
ZAVAPI int32_t ZavOutputEmpty(HZAV handle);

/* Text and numbers. ZavLinePutA sends the line and a CR (a console line ends
   with CR); it answers the bytes sent, 0 on failure. ZavLineGetA takes one line
   up to its CR (LFs are skipped), waiting up to waitMs for each character: it
   answers the characters stored plus 1 for a whole line, the characters alone
   when a wait ended first (0: nothing came), -1 on failure. */
ZAVAPI int32_t ZavCharGetA(HZAV handle, char* c);
ZAVAPI int32_t ZavCharPutA(HZAV handle, char c);
ZAVAPI int32_t ZavInt16Get(HZAV handle, int16_t* value);
ZAVAPI int32_t ZavInt16Put(HZAV handle, int16_t value);
ZAVAPI int32_t ZavInt32Get(HZAV handle, int32_t* value);
ZAVAPI int32_t ZavInt32Put(HZAV handle, int32_t value);
ZAVAPI int32_t ZavLineGetA(HZAV handle, int32_t size, char* buffer, int32_t waitMs);
ZAVAPI int32_t ZavLinePutA(HZAV handle, const char* line);
ZAVAPI int32_t ZavStringGetA(HZAV handle, int32_t size, char* buffer);
ZAVAPI int32_t ZavStringPutA(HZAV handle, const char* text);
ZAVAPI int32_t ZavStringFormatA(HZAV handle, const char* format, ...);

/* Queries and configuration: 1 on success, 0 on failure. Keys of a board handle
   include "ZavName", "ZavModel", "ZavSerial", "ZavOs", "ZavIfType_sys" (byte 0:
   2 PCI, 3 USB; byte 1 bus or hub; byte 2 shifted right by 3 slot or port) and
   "PipeEnumerate"; of a server handle "ZavEnumerate" and "ServerVersion"; with a
   NULL handle "ServerEnumerate" and the library's own keys. */
ZAVAPI int32_t ZavHandleQueryA(HZAV handle, TZavHandleQueryA* query);
ZAVAPI int32_t ZavHandleConfigA(HZAV handle, TZavHandleQueryA* config);
ZAVAPI int32_t ZavHandleQueryInt32A(HZAV handle, const char* key, int32_t* result);
ZAVAPI int32_t ZavHandleQueryInt64A(HZAV handle, const char* key, int64_t* result);

/* Board control, on a board handle with write access: 1 on success, 0 on
   failure. ZavReset resets the board's ZAVL ("ZavlReset": its running commands end);
   ZavReinitialize loads its ZAVL again ("ZavlReload").
   ZavComPipeCreateA makes a custom pipe on the board and keeps it in the board's
   key: the pipe's full name, a blank and its specification in brackets,
   "\\.\Zav0\Cp2In [type=word maxsize=65536]". Items: type=byte|word|long|
   float|double|text, or width=1|2|4|8 with text or binary; maxsize=N, the PC
   buffer in elements, then after "|" the board's: maxsize=N blocking=N. Make
   pipes while no handle with data access is open on the board.
   ZavComPipeDeleteA takes the pipe's name. */
ZAVAPI int32_t ZavReset(HZAV handle);
ZAVAPI int32_t ZavReinitialize(HZAV handle);
ZAVAPI int32_t ZavComPipeCreateA(const char* pipeText);
ZAVAPI int32_t ZavComPipeDeleteA(const char* pipeText);

/* Server control. */
ZAVAPI int32_t ZavServerControlA(const char* server, const char* command);

/* Command download and configuration files. */
ZAVAPI int32_t ZavCommandDownloadA(TZavCommandDownloadA* download);
ZAVAPI int32_t ZavConfigA(HZAV handle, const char* fileName);
ZAVAPI int32_t ZavConfigParamsClear(void);
ZAVAPI int32_t ZavConfigParamSetA(int32_t id, const char* value);
ZAVAPI int32_t ZavConfigRedirectA(const char* fileName);
ZAVAPI int32_t ZavConfigSubstA(int32_t size, char* text);

/* Modules: 1 on success, 0 on failure. ZavModuleInstallA registers a module
   file (.zlm) with the server, copies it into the module folder and loads it on
   the target boards: `targets` lists board names, each ended by a NUL and the
   list by an empty name; NULL on a board handle means that board. Option bits:
   0x001 register the file where it is, 0x002 register only (load nothing),
   0x004 repair (reload a board's ZAVL for missing dependencies), 0x008 keep
   what is there, 0x010 ignore dependencies, 0x020 with dependent modules,
   0x040 leave the module registry alone, 0x100 for ZAVL 2000, 0x200 for ZAVL
   3000 (on a board handle: that board's ZAVL). A request done in part answers
   1 with a warning (ZAV_W_...) as the last error, such as a board that did not
   load the module: set the last error to 0 before the call and look at it after. */
ZAVAPI int32_t ZavModuleInstallA(HZAV handle, const char* moduleFile, int32_t options, const char* targets);
ZAVAPI int32_t ZavModuleUninstallA(HZAV handle, const char* moduleName, int32_t options, const char* targets);
ZAVAPI int32_t ZavModuleLoadA(HZAV handle, const char* moduleFile, int32_t options, const char* targets);
ZAVAPI int32_t ZavModuleUnloadA(HZAV handle, const char* moduleName, int32_t options, const char* targets);
ZAVAPI int32_t ZavDoModuleInstallA(void);
ZAVAPI int32_t ZavDoModuleUninstallA(void);

/* Disk logging and feeding, on a ZAV_OPEN_DISKIO handle: 1 once the session
   runs, 0 on failure. A NULL read (write) record moves up to 8192 bytes at a
   time, each wait up to 1000 ms. */
ZAVAPI int32_t ZavPipeDiskLogA(HZAV handle, TZavPipeDiskLogA* log, TZavBufferGetEx* read);
ZAVAPI int32_t ZavPipeDiskFeedA(HZAV handle, TZavPipeDiskFeedA* feed, TZavBufferPutEx* write);

/* Errors and records. */
ZAVAPI char* ZavLastErrorTextGetA(char* buffer, int32_t size);
ZAVAPI void* ZavStructPrepare(void* record, int32_t size);
ZAVAPI int32_t TLSErrBufIndexGet(void);

/* DOS bridge and resources. */
/* A DOS handle number (0 to 127: the KOVEX device of Ulon.ini's active section;
   4095: "\\.") on handles of this library. Only the 32-bit build serves them: the
   regular one returns 0. */
ZAVAPI int32_t DosZavHandleClose(int32_t dosHandle);
ZAVAPI int32_t DosZavHandleOpen(int32_t dosHandle);
ZAVAPI int32_t DosSendDriverMessage(int32_t dosHandle, int32_t code, int32_t inputSize, const void* input,
                                    int32_t* outputSize, void* output);
ZAVAPI int32_t ServerResourceImport(void* buffer, uint32_t size);

#ifdef __cplusplus
}
#endif

#endif
