/* Message tables and FormatMessageA.
   A library gets its table from a message source compiled by mcgen (CMake:
   trovix_add_message_table); the table registers itself when the library loads
   and is found again by the library's module handle. */
#ifndef TROVIX_PLATFORM_MESSAGE_H
#define TROVIX_PLATFORM_MESSAGE_H

#include <platform/wintypes.h>
#include <platform/winerror.h>

#include <stdarg.h>

#define FORMAT_MESSAGE_ALLOCATE_BUFFER 0x00000100
#define FORMAT_MESSAGE_IGNORE_INSERTS 0x00000200
#define FORMAT_MESSAGE_FROM_STRING 0x00000400
#define FORMAT_MESSAGE_FROM_HMODULE 0x00000800
#define FORMAT_MESSAGE_FROM_SYSTEM 0x00001000
#define FORMAT_MESSAGE_ARGUMENT_ARRAY 0x00002000
#define FORMAT_MESSAGE_MAX_WIDTH_MASK 0x000000FF

#define LANG_NEUTRAL 0x00
#define LANG_ENGLISH 0x09
#define SUBLANG_NEUTRAL 0x00
#define SUBLANG_DEFAULT 0x01
#define SUBLANG_SYS_DEFAULT 0x02
#define MAKELANGID(p, s) ((((WORD)(s)) << 10) | (WORD)(p))
#define PRIMARYLANGID(lgid) ((WORD)(lgid) & 0x3ff)
#define SUBLANGID(lgid) ((WORD)(lgid) >> 10)

/* Formats a message. Without FORMAT_MESSAGE_ARGUMENT_ARRAY, Arguments points to a
   va_list; with it, to an array of DWORD_PTR values (pointers for %n!s!). With
   FORMAT_MESSAGE_ALLOCATE_BUFFER, lpBuffer receives a LocalAlloc'd buffer that the
   caller frees with LocalFree. Returns the characters stored without the NUL, or 0
   with the last error set. */
TROVIX_PLATFORM_API DWORD FormatMessageA(DWORD dwFlags, LPCVOID lpSource, DWORD dwMessageId, DWORD dwLanguageId,
                                         LPSTR lpBuffer, DWORD nSize, va_list* Arguments);

/* One message of a compiled table. Entries of a table are sorted by (id, language). */
typedef struct TrovixMessageEntry {
  DWORD id;
  WORD language;
  const char* text;
} TrovixMessageEntry;

typedef struct TrovixMessageTable {
  const char* moduleName; /* the library the table belongs to, e.g. "zavio32" */
  DWORD count;
  const TrovixMessageEntry* entries;
} TrovixMessageTable;

/* Ties a table to a module handle (a library's DllMain does this with its hinstDLL). */
TROVIX_PLATFORM_API BOOL TrovixRegisterMessageTable(HMODULE hModule, const TrovixMessageTable* table);
TROVIX_PLATFORM_API void TrovixUnregisterMessageTable(HMODULE hModule);

/* Called by the code mcgen writes when a module loads and unloads: makes the table
   known by its module name and by the file of the module that holds addressInModule. */
TROVIX_PLATFORM_API void TrovixAddModuleMessageTable(const TrovixMessageTable* table, const void* addressInModule);
TROVIX_PLATFORM_API void TrovixRemoveModuleMessageTable(const TrovixMessageTable* table);

/* Every library with a table exports this, so a reader can find the table of a
   message file with dlopen/dlsym. */
#define TROVIX_MESSAGE_TABLE_SYMBOL "TrovixModuleMessageTable"
typedef const TrovixMessageTable* (*TrovixModuleMessageTableProc)(void);

#ifdef __cplusplus
#include <string>

namespace trovix::platform {

// The table known for a module handle (explicit registration first, then the
// module's name or file), or null. NULL stands for the running program.
const TrovixMessageTable* MessageTableForModule(HMODULE module);

// The table of a message file named on the command line or in the registry: a
// host path or a Windows path to a library. Loads the library when needed; null
// when it has no table.
const TrovixMessageTable* MessageTableFromFile(const std::string& file);

// The system's own table of Windows error texts.
const TrovixMessageTable* SystemMessageTable();

}  // namespace trovix::platform
#endif

#endif
