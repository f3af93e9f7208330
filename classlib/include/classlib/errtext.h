// The thread's last error, its insert strings and the texts of error codes.
#ifndef CLASSLIB_ERRTEXT_H
#define CLASSLIB_ERRTEXT_H

#include <platform/wintypes.h>

#include "classlib/objbase.h"

// The client library keeps each thread's six insert strings in a thread-local
// slot and tells the index through TLSErrBufIndexGet. The library asks this
// source at every use; without one (or when it answers 0xFFFFFFFF) no insert
// strings are stored.
typedef DWORD (*TErrorSlotIndexGet)(void);
void ErrorInsertSlotSourceSet(TErrorSlotIndexGet source);
DWORD ErrorInsertSlotIndex();

// The client library's module, whose message table holds the 0xE2... and
// 0xA2... texts; the server library records it when it loads.
void ClientModuleSet(HMODULE module);
HMODULE ClientModule();

constexpr int kErrorInsertCount = 6;
constexpr int kErrorInsertSize = 256;

void LastErrorSet(DWORD code, DWORD type = 0);
void ErrorInsertsSet(int count, ...);
char* ErrorTextGet(HMODULE module, DWORD code, char* buffer, DWORD size);
char* ModuleLastErrorTextGet(HMODULE module, char* buffer, DWORD size);
void ClientErrorTextGet(char* buffer, DWORD size);
void LastErrorTextInsertSet();
bool TextCopyCut(char* destination, const char* source, DWORD size);
DWORD BufferSizeErrorSet(DWORD needed);
void ExceptionErrorSet(const TXBase& exception);

#endif
