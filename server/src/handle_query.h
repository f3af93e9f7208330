// Request 15: one piece of information about the object behind a client
// handle (a pipe, a board or the server), as a number, a text or a text list.
#pragma once

#include "server_core.h"

enum : uint32_t {
  kQueryHandleName = 3,
  kQueryZavEnumerate = 8,
  kQueryPipeEnumerate = 11,
  kQueryKnlStatistics = 25,
  kQueryKnlStatisticsReset = 26,
  kQueryKnlStatisticsAbsolute = 42,
};

// size: in the buffer's capacity, out the answer's bytes (0 on failure);
// needed: the size a too-small buffer would need.
uint32_t QueryRequest(TServerHandle* handle, uint32_t kind, uint8_t* buffer, int32_t* size, int32_t* needed,
                      const char* option);
// A 32-bit number.
uint32_t NumberAnswer(uint32_t value, uint8_t* buffer, int32_t* size, int32_t* needed);
// A text as a list of one string: the text, its NUL and one more NUL.
uint32_t StringAnswerCopy(const char* text, uint8_t* buffer, int32_t* size, int32_t* needed);
// Ends an answer whose first length bytes are written with one more NUL.
uint32_t ResultStringTerminate(uint8_t* buffer, int32_t length, int32_t* size, int32_t* needed);
// True on a server product (not on a domain controller).
bool IsServerProduct();
// The Windows version's name, from Kernel32's version record.
const char* OsNameText();
const char* PlatformText();
bool NativeIsX64();
