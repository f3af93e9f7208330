/* The client I/O library: handles on boards and pipes of a server, data transfer,
   queries and error texts. Plain C; every record starts with its own size. */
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

/* Open flags. */
#define ZAV_OPEN_READ 0x80000000u
#define ZAV_OPEN_WRITE 0x40000000u
#define ZAV_OPEN_CONTROL 0x20000000u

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

typedef struct TZavHandleQueryA {
  int32_t iStructSize; /* 24 (version 1) or 28 (version 2) */
  const char* pszKey;
  void* pvResult;
  int32_t iResultSize;
  int32_t iResultFormat; /* version 2 only */
} TZavHandleQueryA;

typedef struct TZavBufferGetEx {
  int32_t iStructSize; /* 12 to 28 */
  int32_t iBytesGetMin;
  int32_t iBytesGetMax;
  int32_t iReserved;
  int32_t iTimeWait;
  int32_t iTimeTotal;
  int32_t iBytesMultiple;
} TZavBufferGetEx;

typedef struct TZavBufferPutEx {
  int32_t iStructSize; /* 16 to 24 */
  int32_t iBytesPut;
  int32_t iTimeWait;
  int32_t iTimeTotal;
  int32_t iBytesMultiple;
  int32_t iReserved;
} TZavBufferPutEx;

typedef struct TZavBufferPeek {
  int32_t iStructSize; /* 56 or more */
  int32_t iBytesGetMin;
  int32_t iBytesGetMax;
  int32_t iFlags; /* bit 0: the newest data of the pipe */
  int32_t iTimeWait;
  int32_t iTimeTotal;
  int32_t iBytesMultiple;
  void* pvBuffer;
  int64_t i64OffsetRequested;
  int64_t i64OffsetResult;
  int32_t iBytesGot;
} TZavBufferPeek;

typedef struct TZavCommandDownloadA {
  int32_t iStructSize; /* 40 */
  HZAV hZav;
  HZAV hZavReply;
  const char* pszFileName;
  const char* pszCommandName;
  int32_t iSize;
} TZavCommandDownloadA;

typedef struct TZavPipeDiskLogA {
  int32_t iStructSize; /* at least 104 */
  int32_t iFlags;
  const char* FileName;
  int32_t iShareMode;
  int32_t iCreationDisposition;
  int32_t iFlagsAndAttributes;
  int64_t i64MaxCount;
  int32_t iBlockSize;
  int32_t iReserved[16];
} TZavPipeDiskLogA;

typedef struct TZavPipeDiskFeedA {
  int32_t iStructSize; /* at least 100 */
  int32_t iFlags;
  const char* FileName;
  int32_t iShareMode;
  int32_t iFlagsAndAttributes;
  int32_t iBlockSize;
  int64_t i64MaxCount;
  int32_t iReserved[16];
} TZavPipeDiskFeedA;

#pragma pack(pop)

/* Handles. */
ZAVAPI HZAV ZavHandleOpenA(const char* name, uint32_t openFlags);
ZAVAPI int32_t ZavHandleClose(HZAV handle);
ZAVAPI HZAV ZavHandleOpenReadWriteA(const char* name, uint32_t openFlags);

/* Binary transfer. */
ZAVAPI int32_t ZavBufferGetEx(HZAV handle, TZavBufferGetEx* control, void* buffer);
ZAVAPI int32_t ZavBufferPutEx(HZAV handle, TZavBufferPutEx* control, const void* data);
ZAVAPI int32_t ZavBufferPeek(HZAV handle, TZavBufferPeek* control);
ZAVAPI int32_t ZavBufferGet(HZAV handle, int32_t count, void* buffer);
ZAVAPI int32_t ZavBufferPut(HZAV handle, int32_t count, const void* data);

/* Pipe state. */
ZAVAPI int32_t ZavInputAvail(HZAV handle);
ZAVAPI int32_t ZavOutputSpace(HZAV handle);
ZAVAPI int32_t ZavInputFlush(HZAV handle);
ZAVAPI int32_t ZavInputFlushEx(HZAV handle, int32_t totalMs, int32_t quietMs, int32_t* discarded);
ZAVAPI int32_t ZavOutputEmpty(HZAV handle);

/* Text and numbers. */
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

/* Queries and configuration. */
ZAVAPI int32_t ZavHandleQueryA(HZAV handle, TZavHandleQueryA* query);
ZAVAPI int32_t ZavHandleConfigA(HZAV handle, TZavHandleQueryA* config);
ZAVAPI int32_t ZavHandleQueryInt32A(HZAV handle, const char* key, int32_t* result);
ZAVAPI int32_t ZavHandleQueryInt64A(HZAV handle, const char* key, int64_t* result);

/* Board control. */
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

/* Modules. */
ZAVAPI int32_t ZavModuleInstallA(HZAV handle, const char* moduleFile, int32_t options, const char* targets);
ZAVAPI int32_t ZavModuleUninstallA(HZAV handle, const char* moduleName, int32_t options, const char* targets);
ZAVAPI int32_t ZavModuleLoadA(HZAV handle, const char* moduleFile, int32_t options, const char* targets);
ZAVAPI int32_t ZavModuleUnloadA(HZAV handle, const char* moduleName, int32_t options, const char* targets);
ZAVAPI int32_t ZavDoModuleInstallA(void);
ZAVAPI int32_t ZavDoModuleUninstallA(void);

/* Disk logging and feeding. */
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
