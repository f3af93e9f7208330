// The pipe requests of client handles: reads and writes under the clients'
// transfer records, the short pipe messages, the peek, and the wake of a
// client's pipes.
#pragma once

#include "server_core.h"

#include <cstdint>

class TPcComPipe;

// The common answer of the driver messages that return a 32-bit word: the
// size and buffer checks, the word, the size 4; false (with *status) on failure.
bool WordResultPut(int32_t* outputSize, uint8_t* output, uint32_t value, int32_t* status);

// The pipe of a pipe handle, or null.
TPcComPipe* HandlePipe(TServerHandle* handle);

// Procedure 3 and 4 bodies, after the handle checks: the record as the client
// sent it (recordSize bytes), the data buffer of *count bytes. A transfer
// without time-out ends when the calling client goes, and then wakes every
// pipe of that client (its rundown can only run once the call returned).
uint32_t PipeReadRequest(TPcComPipe* pipe, const uint8_t* record, int32_t recordSize, int32_t* count, uint8_t* data,
                         uint32_t clientId = 0);
uint32_t PipeWriteRequest(TPcComPipe* pipe, const uint8_t* record, int32_t recordSize, int32_t* count,
                          const uint8_t* data, uint32_t clientId = 0);

// Driver messages 2, 3, 7, 8 and 11 on a pipe handle.
int32_t PipeMessage(TServerHandle* handle, int32_t code, int32_t inputSize, const uint8_t* input, int32_t* outputSize,
                    uint8_t* output);

// Request 19: empties the PC side of an output pipe and asks the board to
// empty its side; 0, or ZAV_W_OUTPUT_NOT_EMPTIED when the board did not.
uint32_t PipeEmptyRequest(TServerHandle* handle);

// The peek record as it travels (52 bytes; the buffer pointer is not used).
struct TPeekRecord {
  int32_t structSize;
  int32_t bytesGetMin;
  int32_t bytesGetMax;
  int32_t flags;
  int32_t timeWait;
  int32_t timeTotal;
  int32_t bytesMultiple;
  int32_t buffer;
  int64_t offsetRequested;
  int64_t offsetResult;
  int32_t bytesGot;
};
static_assert(sizeof(TPeekRecord) == 56);
constexpr int32_t kPeekWireSize = 52;

// Checks a peek record against the pipe with the multiple in effect; 0 or the record's error.
uint32_t PeekRecordCheck(const TPeekRecord& record, const TPcComPipe& pipe, uint32_t multiple);
// Request 32 on a pipe: copies into buffer (bufferSize bytes) and reports the bytes copied.
uint32_t BufferPeekRequest(TPcComPipe* pipe, TPeekRecord& record, uint8_t* buffer, int32_t bufferSize,
                           int32_t* copied);

// Ends every wait on the pipes whose data handles the client holds, where
// the calling process opened them: a caller wakes only its own client's
// pipes. 0 is no client (the server's own channels).
void ClientPipesWake(uint32_t clientId);
