// Pipe requests of client handles.
#include "pipe_requests.h"

#include "com_pipe.h"
#include "sys_channel.h"

#include <classlib/errtext.h>
#include <platform/rpc.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <shared_mutex>
#include <string>

namespace {

constexpr int64_t kLargestOffset = int64_t{1} << 62;

int32_t Field(const uint8_t* record, int32_t recordSize, int32_t offset) {
  int32_t value = 0;
  if (recordSize >= offset + 4) std::memcpy(&value, record + offset, 4);
  return value;
}

// A client's time in ms: 0 and below mean none.
DWORD ClientTime(int32_t ms) { return ms > 0 ? static_cast<DWORD>(ms) : kNoTimeout; }

// Message 8: waits, without a time-out, until the board took everything the
// PC side holds. It looks every 100 ms, sleeping rather than waiting on the
// pipe's data event, which would take the signal a writer of the pipe waits
// for. The wait still ends when the data cannot go: the board stops or no
// longer answers, the server stops, the client goes, or a wake (an abort, the
// client's detach) ends the client's waits; the data is then not drained and
// the answer is not success.
DWORD OutputDrain(TPcComPipe* pipe) {
  constexpr DWORD kLookMs = 100;
  TCallerWatch watch;
  uint64_t before = UINT64_MAX;
  for (;;) {
    ServerLockEnter();
    const uint64_t held = pipe->Available();
    const bool woken = pipe->putCursor.wakeWord & kWakeBit;
    ServerLockLeave();
    if (held == 0) return 0;
    if (woken) return ZAV_W_TIMEOUT;
    if (pipe->StateGet() != kStateReady || ServiceStopFlag) return ZAV_E_TRY_LATER;
    // A board that took nothing since the last look is asked whether it still answers.
    if (held == before && pipe->board && !pipe->board->AnswerCheck()) return ZAV_E_TRY_LATER;
    before = held;
    SleepMs(kLookMs);
    if (watch.Gone()) return ZAV_E_TRY_LATER;
  }
}

}  // namespace

bool WordResultPut(int32_t* outputSize, uint8_t* output, uint32_t value, int32_t* status) {
  if (!outputSize) {
    *status = static_cast<int32_t>(ZAV_E_SIZE_POINTER_NULL);
    return false;
  }
  if (*outputSize < 4 || !output) {
    *status = static_cast<int32_t>(*outputSize < 4 ? ZAV_E_RESULT_BUFFER_SMALL : ZAV_E_RESULT_BUFFER_NULL);
    *outputSize = 0;
    return false;
  }
  std::memcpy(output, &value, 4);
  *outputSize = 4;
  *status = 0;
  return true;
}

TPcComPipe* HandlePipe(TServerHandle* handle) {
  if (!handle || handle->KindGet() != kKindPipe) return nullptr;
  return dynamic_cast<TPcComPipe*>(handle->Object());
}

uint32_t PipeReadRequest(TPcComPipe* pipe, const uint8_t* record, int32_t recordSize, int32_t* count, uint8_t* data,
                         uint32_t clientId) {
  int32_t minimum = Field(record, recordSize, 4), maximum = Field(record, recordSize, 8);
  TTransfer t;
  TransferInit(&t, &pipe->takeCursor, data, static_cast<uint32_t>(maximum));
  TransferMinSet(&t, static_cast<uint32_t>(minimum));
  DWORD total = recordSize > 12 ? ClientTime(Field(record, recordSize, 20)) : kNoTimeout;
  t.waitSlice = std::min(ClientTime(Field(record, recordSize, 16)), total);
  if (recordSize > 24) {
    int32_t multiple = Field(record, recordSize, 24);
    if (multiple > 0) {
      if (static_cast<int64_t>(multiple) > int64_t{pipe->capacity} - 1024) return ZAV_E_MULTIPLE_TOO_LARGE;
      TransferMultipleSet(&t, static_cast<uint32_t>(multiple));
    }
  }
  TimeoutStart(&t.timeout, total, 1);
  {
    TCallerWatch watch;
    t.watch = &watch;
    TransferReceive(&t);
    t.watch = nullptr;
  }
  if (t.abandoned && clientId) ClientPipesWake(clientId);
  *count = static_cast<int32_t>(t.done);
  // A read that waited in vain asks whether the board still answers: a dead
  // board gives its readers the pipe's error, not empty reads for ever.
  if (minimum > 0 && t.done < static_cast<uint32_t>(minimum) && pipe->board && !pipe->board->AnswerCheck())
    return ZAV_E_TRY_LATER;
  return 0;
}

uint32_t PipeWriteRequest(TPcComPipe* pipe, const uint8_t* record, int32_t recordSize, int32_t* count,
                          const uint8_t* data, uint32_t clientId) {
  int32_t bytes = Field(record, recordSize, 4);
  TTransfer t;
  TransferInit(&t, &pipe->putCursor, const_cast<uint8_t*>(data), static_cast<uint32_t>(bytes));
  t.done = static_cast<uint32_t>(bytes);
  DWORD total = ClientTime(Field(record, recordSize, 12));
  t.waitSlice = std::min(ClientTime(Field(record, recordSize, 8)), total);
  if (recordSize > 16) {
    int32_t multiple = Field(record, recordSize, 16);
    if (multiple > 1) {
      if (static_cast<uint32_t>(multiple) > pipe->capacity) return ZAV_E_MULTIPLE_TOO_LARGE;
      TransferMultipleSet(&t, static_cast<uint32_t>(multiple));
    }
  }
  TimeoutStart(&t.timeout, total, 1);
  {
    TCallerWatch watch;
    t.watch = &watch;
    TransferSend(&t);
    t.watch = nullptr;
  }
  if (t.abandoned && clientId) ClientPipesWake(clientId);
  *count = bytes - static_cast<int32_t>(t.done);
  if (bytes > 0 && *count == 0 && pipe->board && !pipe->board->AnswerCheck()) return ZAV_E_TRY_LATER;
  return 0;
}

int32_t PipeMessage(TServerHandle* handle, int32_t code, int32_t inputSize, const uint8_t* input, int32_t* outputSize,
                    uint8_t* output) {
  TPcComPipe* pipe = HandlePipe(handle);
  int32_t status = 0;
  auto fail = [&](DWORD code) {
    if (outputSize) *outputSize = 0;
    return static_cast<int32_t>(code);
  };
  if (!pipe) return fail(ZAV_E_HANDLE_WRONG_KIND);
  switch (code) {
    case 2: {
      ServerLockEnter();
      uint32_t held = 0;
      if (pipe->direction == PIPEDIR_OUT) {
        held = pipe->ElementCount();
        // A client reading by its lease asks this when it freed room the board waits for.
        pipe->Hook();
      }
      ServerLockLeave();
      WordResultPut(outputSize, output, held, &status);
      return status;
    }
    case 3: {
      // The room the PC side still has: what a write can put without waiting.
      ServerLockEnter();
      uint32_t room = pipe->direction == PIPEDIR_IN ? PipeCursorCount(&pipe->putCursor) : 0;
      ServerLockLeave();
      WordResultPut(outputSize, output, room, &status);
      return status;
    }
    case 7: {
      if (!input) return fail(ZAV_E_INPUT_BUFFER_NULL);
      if (inputSize < 8) return fail(ZAV_E_INPUT_BUFFER_SMALL);
      uint32_t times[2];
      std::memcpy(times, input, 8);
      uint32_t discarded = 0;
      TCallerWatch watch;
      DWORD result = InputFlush(pipe, times[0], times[1], &discarded, &watch);
      if (watch.Gone() && handle->clientId) ClientPipesWake(handle->clientId);
      // A flush that did not go quiet (ZAV_W_TIMEOUT) still discarded what it
      // counted: the count goes with the warning.
      if (output && outputSize && *outputSize > 0) {
        if (*outputSize < 4) return fail(ZAV_E_RESULT_BUFFER_SMALL);
        std::memcpy(output, &discarded, 4);
        *outputSize = 4;
      } else if (outputSize) {
        *outputSize = 0;
      }
      return static_cast<int32_t>(result);
    }
    case 8:
      if (outputSize) *outputSize = 0;
      return static_cast<int32_t>(pipe->direction == PIPEDIR_IN ? OutputDrain(pipe) : 0);
    case 11: {
      if (!outputSize) return static_cast<int32_t>(ZAV_E_SIZE_POINTER_NULL);
      if (*outputSize < 10) return fail(ZAV_E_RESULT_BUFFER_SMALL);
      if (!output) return fail(ZAV_E_RESULT_BUFFER_NULL);
      uint16_t words[4] = {static_cast<uint16_t>(pipe->IsBinary() ? 1 : 0), 0,
                           static_cast<uint16_t>(pipe->pipeNumber), 0};
      std::memcpy(output, words, 8);
      *outputSize = 10;
      return 0;
    }
  }
  return fail(ZAV_E_NOT_SUPPORTED);
}

uint32_t PipeEmptyRequest(TServerHandle* handle) {
  TPcComPipe* pipe = HandlePipe(handle);
  if (!pipe || !pipe->board) return ZAV_E_HANDLE_WRONG_KIND;
  OutputPipeEmpty(pipe);
  std::string text = std::string("ZavlCPEmpty_sys ") + pipe->Name();
  char answer[64] = {};
  uint32_t size = sizeof answer, type = 0;
  if (BoardQuery(*pipe->board, text.c_str(), &size, answer, &type, false)) return ZAV_W_OUTPUT_NOT_EMPTIED;
  return 0;
}

// ---- peek ----

uint32_t PeekRecordCheck(const TPeekRecord& r, const TPcComPipe& pipe, uint32_t multiple) {
  if (multiple == 0 || multiple % pipe.width) return ZAV_E_PEEK_MULTIPLE;
  if (r.bytesGetMin < 0 || r.bytesGetMax < 0 || r.bytesGetMin > r.bytesGetMax) return ZAV_E_PEEK_MIN_MAX;
  // Offsets beyond any stream are refused before their magnitude is taken.
  if (r.offsetRequested > kLargestOffset || r.offsetRequested < -kLargestOffset) return ZAV_E_PEEK_OFFSET;
  if (multiple > 1 && (r.bytesGetMin % multiple || r.bytesGetMax % multiple || r.offsetRequested % multiple))
    return ZAV_E_PEEK_NOT_MULTIPLE;
  int64_t span;
  if (r.flags & 1) {
    if (r.offsetRequested > 0) return ZAV_E_PEEK_OFFSET;
    span = int64_t{r.bytesGetMax} - r.offsetRequested;
  } else {
    if (r.offsetRequested < 0) return ZAV_E_PEEK_OFFSET;
    span = r.bytesGetMax;
  }
  if (span > int64_t{pipe.capacity} - multiple + 1) return ZAV_E_PEEK_OFFSET;
  return 0;
}

uint32_t BufferPeekRequest(TPcComPipe* pipe, TPeekRecord& r, uint8_t* buffer, int32_t bufferSize, int32_t* copied) {
  *copied = 0;
  uint32_t multiple = r.bytesMultiple > 0 ? static_cast<uint32_t>(r.bytesMultiple) : pipe->width;
  if (r.bytesMultiple < 0) return ZAV_E_PEEK_MULTIPLE;
  if (uint32_t error = PeekRecordCheck(r, *pipe, multiple)) return error;
  if (r.bytesGetMax > 0 && (!buffer || bufferSize < r.bytesGetMax)) {
    BufferSizeErrorSet(static_cast<DWORD>(r.bytesGetMax));
    return ZAV_E_RESULT_BUFFER_SMALL;
  }
  uint64_t distance = static_cast<uint64_t>(r.offsetRequested < 0 ? -r.offsetRequested : r.offsetRequested);
  uint64_t target = distance + static_cast<uint64_t>(r.bytesGetMin);
  TTimeout timeout;
  TimeoutStart(&timeout, r.timeTotal > 0 ? static_cast<DWORD>(r.timeTotal) : kNoTimeout, 1);
  // A receive DMA into the ring ends with a signal of the data event; one
  // that does not end is waited for no longer than the server's time-out, as
  // the copy below leaves out what it overwrites. The time-out is a registry
  // read: only a peek that meets a running DMA makes it.
  TTimeout dmaLimit;
  bool dmaLimited = false;
  TPipeCursor& cursor = pipe->ActiveCursor();
  TCallerWatch watch;
  ServerLockEnter();
  uint64_t seen = pipe->StreamCounter();
  for (;;) {
    bool receiving = pipe->transferState == TPipeRing::kDmaReceive;
    if (receiving && !dmaLimited) {
      ServerLockLeave();
      TimeoutStart(&dmaLimit, TimeoutValueMsGet(), 1);
      dmaLimited = true;
      ServerLockEnter();
      continue;
    }
    bool dma = receiving && TimeoutRemaining(&dmaLimit) != 0;
    seen = pipe->StreamCounter();
    if (!dma && (seen >= target || r.bytesGetMin == 0 || r.timeWait == 0)) break;
    DWORD remaining = TimeoutRemaining(&timeout);
    if (remaining == 0) break;
    DWORD slice = dma ? std::min<DWORD>(remaining, 50) : std::min<DWORD>(remaining, ClientTime(r.timeWait));
    ServerLockLeave();
    DWORD waited = watch.Wait(pipe->dataEvent, slice);
    ServerLockEnter();
    if (cursor.wakeWord & kWakeBit || waited == TCallerWatch::kCallerGone) break;
    if (waited != WAIT_OBJECT_0 && !dma) break;
  }
  uint64_t end = multiple > 1 ? seen - seen % multiple : seen;
  int64_t available = static_cast<int64_t>(end) - static_cast<int64_t>(distance);
  uint32_t result = 0;
  if (available < 1) {
    if (end != 0) {
      r.offsetResult = static_cast<int64_t>(end) - multiple;
      r.bytesGot = 0;
    } else {
      r.bytesGot = -1;
    }
  } else if (r.flags & 1) {
    int64_t n = std::min<int64_t>(available, r.bytesGetMax);
    if (!PipeRingPeekAt(pipe, static_cast<uint64_t>(available - n), static_cast<uint32_t>(n), buffer)) n = 0;
    r.offsetResult = n ? available - n : available - multiple;
    r.bytesGot = static_cast<int32_t>(n);
    *copied = r.bytesGot;
  } else {
    // The oldest byte the ring still holds, leaving out what a running
    // receive DMA is overwriting.
    uint64_t stream = pipe->StreamCounter();
    uint64_t held = pipe->Capacity() - std::min<uint64_t>(pipe->dmaReceiving, pipe->Capacity());
    int64_t oldest = static_cast<int64_t>(stream) - static_cast<int64_t>(held);
    if (oldest > r.offsetRequested) {
      if (multiple > 1) oldest += (multiple - oldest % multiple) % multiple;
      uint32_t n = static_cast<uint32_t>(std::min<int64_t>(r.bytesGetMax, static_cast<int64_t>(stream) - oldest));
      if (!PipeRingPeekAt(pipe, static_cast<uint64_t>(oldest), n, buffer)) n = 0;
      r.offsetResult = oldest;
      r.bytesGot = static_cast<int32_t>(n);
    } else {
      int64_t n = std::min<int64_t>(available, r.bytesGetMax);
      if (!PipeRingPeekAt(pipe, static_cast<uint64_t>(r.offsetRequested), static_cast<uint32_t>(n), buffer)) n = 0;
      r.offsetResult = r.offsetRequested;
      r.bytesGot = static_cast<int32_t>(n);
    }
    *copied = r.bytesGot;
  }
  ServerLockLeave();
  return result;
}

void ClientPipesWake(uint32_t clientId) {
  uint32_t caller = CallerProcessId();
  if (clientId == 0 || caller == 0) return;
  // The objects the caller's own handles of the client id hold. Compared by
  // address only: a pipe is used below only as the board list still holds it.
  std::set<const TKovexObject*> own;
  {
    std::shared_lock lock(ServerHandles().mutex);
    for (const TServerHandle* handle : ServerHandles().items)
      if (handle->clientId == clientId && handle->ownerPid == caller) own.insert(handle->Object());
  }
  if (own.empty()) return;
  ZavListAll().Lock();
  for (TZavInfo* board : ZavListAll().items) {
    // A board's pipe list changes under the server lock (a pipe that goes
    // takes itself out of it).
    ServerLockEnter();
    for (int32_t i = 0; board->pipeList && i < board->pipeList->Count(); ++i) {
      TPcComPipe* pipe = board->pipeList->Get(i);
      if (pipe && pipe->openControl.dataClientId == clientId && own.count(pipe)) pipe->Wake();
    }
    ServerLockLeave();
  }
  ZavListAll().Unlock();
}
