// Communication pipes: the PC side of a board's pipe is a ring in host memory
// with a take cursor and a put cursor, an event, and a hook into the board's
// transport. Client threads move data between their buffers and the ring with
// transfer records; the board's I/O thread moves data between the ring and the
// board. Ring, cursor and queue changes happen under the server lock; waits
// release it and wait on the pipe's data event.
#pragma once

#include "caller_watch.h"
#include "pci_transfer.h"
#include "pipe_definition.h"
#include "ring_share.h"
#include "server_core.h"

#include <classlib/lists.h>
#include <platform/rpc.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

class TPcComPipe;
struct TTransfer;

enum : uint32_t {
  kPipeFlagPendingHeld = 1u << 30,
  kPipeFlagPagesLocked = 1u << 31,
  kWakeBit = 1u << 31,
  // Transfer flags: a wait slice that passes without data does not end the
  // transfer; the transfer ended by such a slice.
  kTransferSliceKeeps = 1u << 26,
  kTransferSliceEnded = 1u << 27,
  kNoTimeout = 0xFFFFFFFF,
};

enum : uint16_t {
  kPipeIdle = 0,
  kPipeInTransfer = 2,
  kPipeWaitingNotice = 3,
  kPipeWaitingRoom = 5,
  kPipeDmaReceive = 6,
};

struct TPipeCursor {
  uint8_t direction = 0;
  uint8_t side = 0;  // 0 take cursor, 1 put cursor
  std::atomic<uint32_t> wakeWord{0};
  TPcComPipe* pipe = nullptr;
  std::atomic<TTransfer*> current{nullptr};
};

struct TTransfer {
  uint32_t minimum = 1;
  uint32_t maximum = 0;
  uint32_t multiple = 1;
  uint32_t done = 0;  // received so far (receives) or still to send (sends)
  uint8_t elementSize = 1;
  TPipeCursor* cursor = nullptr;
  uint8_t* bufferStart = nullptr;
  uint8_t* bufferPosition = nullptr;
  uint32_t requested = 0;
  uint32_t flags = 0;
  uint32_t waitSlice = kNoTimeout;
  TTimeout timeout{kNoTimeout, 0, 0};
  // The client that asked for the transfer; when it goes, the transfer ends.
  TCallerWatch* watch = nullptr;
  bool abandoned = false;
};

class TPcComPipe : public TKovexObject, public TPipeRing {
 public:
  explicit TPcComPipe(const TComPipeDef& definition);
  ~TPcComPipe() override;

  // TKovexObject
  TServerHandle* Open(handle_t binding, uint32_t clientId, uint32_t openFlags) override;
  uint32_t Close(TServerHandle* handle) override;
  void FirstDataHandleOpened() override;
  void LastDataHandleClosed(TServerHandle*) override { Wake(); }
  bool HasOpenPipes() override { return false; }
  bool IsBusy() override { return openControl.AnyHandle(); }
  bool OpenAllowedMode2(uint32_t openFlags) override;
  bool OpenAllowed(uint32_t openFlags) override;
  bool OpenAllowedMode1() override;
  bool OpenAllowedQuery() override;
  uint16_t StateGet() override;
  uint16_t Kind() const override { return kKindPipe; }
  uint32_t Direction() const override { return direction; }
  bool IsBinary() const override { return (pipeFlags & PIPEDEF_BINARY) != 0; }

  // TPipeRing: the engine's notices.
  void DataSignal() override;
  bool PagesLock() override;
  void PagesUnlock() override;
  // TPipeRing: the take cursor comes back from the client it was lent to.
  void TakeOwn() override;
  void PutMoved() override;
  void RoomWanted() override;

  // Ends every wait on the pipe.
  void Wake();
  // The cursor client transfers wait on: the take cursor of an input pipe,
  // the put cursor of an output pipe.
  TPipeCursor& ActiveCursor() { return direction == PIPEDIR_OUT ? takeCursor : putCursor; }
  // Called after a client transfer moved data: the board's queue operation.
  void Hook();
  const char* Name() const { return name; }
  void RingSet(uint8_t* memory, uint64_t bytes) { RingAttach(memory, bytes); }
  uint32_t ElementCount() const { return static_cast<uint32_t>(Available()); }

  // The definition's flags, bit 30 pending held, bit 31 pages locked. Atomic:
  // the engine moves bit 31 under the server lock while requests read the
  // definition's bits without it.
  std::atomic<uint32_t> pipeFlags = 0;
  uint32_t capacity = 0;
  uint32_t width = 1;
  TZavInfo* board = nullptr;
  uint64_t ringAddress = 0;  // the host buffer of the ring
  std::vector<uint8_t> pageList;  // the driver's page-lock record; empty for other buses
  HANDLE dataEvent = nullptr;
  TPipeCursor takeCursor, putCursor;
  uint16_t cursorsMade[2] = {};
  uint32_t confirmationWord = 0;
  uint32_t headSize = 0;
  uint32_t currentBlockSize = 0;
  uint32_t pendingCount = 0;
  char name[24] = {};
  // Reading clients' views of the ring by server handle id (nullptr: the
  // handle's client cannot map it), and the one the take cursor is lent to.
  std::map<uint64_t, std::unique_ptr<TRingShare>> shares;
  TRingShare* lentTo = nullptr;
};

// The pipes of one board, owned and sorted by pipe number, then direction.
class TListComPipe : public GListBaseObject<TPcComPipe> {
 public:
  TListComPipe();
};
int32_t ComPipeCompare(const void* slotA, const void* slotB);
TPcComPipe* ComPipeFind(TListComPipe& list, const char* name);

// Pipe life.
uint32_t PipeAttach(TPcComPipe* pipe, TZavInfo* board);
void PipeCursorsCreate(TPcComPipe* pipe);
void PipeTransferReset(TPcComPipe* pipe);
// Deletes every pipe of a board (the board goes).
void ComPipesDelete(TZavInfo& board);

// Transfers.
void TransferInit(TTransfer* transfer, TPipeCursor* cursor, void* buffer, uint32_t count);
void TransferMinSet(TTransfer* transfer, uint32_t n);
void TransferMultipleSet(TTransfer* transfer, uint32_t n);
void TransferReceive(TTransfer* transfer);
void TransferSend(TTransfer* transfer);
void TransferPut(TTransfer* transfer);
uint32_t TransferWait(TTransfer* transfer, TPcComPipe* pipe, TPipeCursor* cursor);
uint32_t PipeBufferRelease(TPipeCursor* cursor, uint32_t n, DWORD timeoutMs);
uint32_t PipeDiscard(TPipeCursor* cursor, uint32_t n, DWORD timeoutMs);
void InputAdvance(TPipeCursor* cursor, uint32_t n);
uint32_t PipeCursorCount(TPipeCursor* cursor);

// Pipe requests and helpers.
void OutputPipeEmpty(TPcComPipe* pipe);
// Discards what the input side holds until it stays quiet for `quietMs`
// within `totalMs`: 0 when it went quiet, else ZAV_W_TIMEOUT. It ends early
// when the client `watch` watches goes.
DWORD InputFlush(TPcComPipe* pipe, DWORD totalMs, DWORD quietMs, uint32_t* discarded,
                 TCallerWatch* watch = nullptr);
bool PipeInputFlush(TPcComPipe* pipe, DWORD totalMs, DWORD quietMs, uint32_t* discarded);
bool PipeReadTimed(TPcComPipe* pipe, void* buffer, uint32_t* count, uint32_t minimum, DWORD timeoutMs);
bool PipeWriteAll(TPcComPipe* pipe, const void* data, uint32_t count, DWORD timeoutMs);
DWORD RecordReceive(TTransfer* transfer, uint32_t expectedId);
// After a client's read through the server: the first read of a handle offers
// the client the ring (with the reply), later ones lend it the take cursor again.
// `attach` hands a descriptor to the reply (the RPC run time's, by default).
void RingShareAfterRead(TPcComPipe* pipe, uint64_t handleId, BOOL (*attach)(int fd) = RpcServerReplyFileAttach);
// The handle closes: its view of the ring goes, the cursor comes back.
void RingShareForget(TPcComPipe* pipe, uint64_t handleId);
bool PipeRingPeekAt(TPcComPipe* pipe, uint64_t offset, uint32_t count, void* destination);
// The element at the take cursor, not consumed; false when none came within
// `timeoutMs` or the pipe was woken.
bool PipeElementGet(TPipeCursor* cursor, uint32_t* element, DWORD timeoutMs);
