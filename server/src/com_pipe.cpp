// Communication pipes and their transfers.
#include "com_pipe.h"

#include "board_pci.h"

#include <classlib/errtext.h>
#include <platform/kernel.h>

#include <ZavDriverProtocol.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <strings.h>

namespace {

// The constructor clamps pipe numbers to this, so the index into the board's table, pipeNumber * 2
// plus 1 for PIPEDIR_IN, stays at 255 or below.
constexpr uint32_t kHighestPipeNumber = 127;
constexpr uint32_t kMaxRingBytes = 0x7FFFFFFF;

// Holds the server lock for a scope.
class TServerLock {
 public:
  TServerLock() { ServerLockEnter(); }
  ~TServerLock() { ServerLockLeave(); }
  TServerLock(const TServerLock&) = delete;
  TServerLock& operator=(const TServerLock&) = delete;
};

// Rounds before it caps: 10 with a multiple of 4 gives 8, and 3 gives 0, which callers take as
// nothing to move. A multiple of 0 or 1 leaves n as it is.
uint32_t RoundDown(uint64_t n, uint32_t multiple) {
  if (multiple > 1) n -= n % multiple;
  return static_cast<uint32_t>(std::min<uint64_t>(n, 0xFFFFFFFF));
}

// One wait on the pipe's data event with the server lock released. False
// when the transfer must stop: woken, out of time, or a slice passed without
// a signal.
bool TransferWaitStep(TTransfer* t, TPcComPipe* pipe, TPipeCursor* cursor) {
  // The caller holds the server lock once. It is released for the wait, so whatever the caller
  // knew of the ring or a lent cursor must be read again after a true result.
  if (cursor->wakeWord & kWakeBit) return false;
  DWORD remaining = TimeoutRemaining(&t->timeout);
  if (remaining == 0) return false;
  DWORD ms = std::min<DWORD>(remaining, t->waitSlice);
  ServerLockLeave();
  DWORD result = t->watch ? t->watch->Wait(pipe->dataEvent, ms) : WaitForSingleObject(pipe->dataEvent, ms);
  ServerLockEnter();
  // With kTransferSliceKeeps a slice that runs out returns true: the caller counts again and waits
  // another slice until the whole timeout is used up. Without it the first empty slice ends the
  // transfer.
  if (result == WAIT_TIMEOUT && !(t->flags & kTransferSliceKeeps)) t->flags |= kTransferSliceEnded;
  if (result == WAIT_FAILED) t->flags |= kTransferSliceEnded;
  if (result == TCallerWatch::kCallerGone) {
    // The ended flag makes later steps of this transfer stop too; abandoned records that the
    // client's going was the cause, not a time-out.
    t->abandoned = true;
    t->flags |= kTransferSliceEnded;
  }
  if (cursor->wakeWord & kWakeBit) {
    SetEvent(pipe->dataEvent);  // the event wakes one waiter; pass the wake on
    return false;
  }
  return !(t->flags & kTransferSliceEnded);
}

}  // namespace

// ---- the pipe ----

TPcComPipe::TPcComPipe(const TComPipeDef& definition)
    : TPipeRing(std::min<uint32_t>(definition.pipeNumber, kHighestPipeNumber), definition.direction, 0,
                definition.width ? definition.width : 1, (definition.flags & PIPEDEF_BINARY) != 0) {
  StateSet(kStateStarting);
  pipeFlags = definition.flags;
  width = definition.width ? definition.width : 1;
  // Multiplied in 64 bits so that a huge pcSize cannot wrap: 0x40000001 elements of 4 bytes would
  // be a 4-byte ring in 32 bits. Here the product exceeds kMaxRingBytes, the capacity becomes 0,
  // and PipeAttach refuses the pipe.
  uint64_t bytes = uint64_t{definition.pcSize} * width;
  capacity = bytes > kMaxRingBytes ? 0 : static_cast<uint32_t>(bytes);
  currentBlockSize = width;
  transferState = kIdle;
  std::snprintf(name, sizeof name, "%s", definition.name);
  StateSet(kStateReady);
}

TPcComPipe::~TPcComPipe() {
  if (board) {
    TServerLock lock;
    uint32_t slot = pipeNumber * 2 + (direction == PIPEDIR_IN);
    // The list accepts pipes with equal number and direction, and the one attached last takes the
    // slot, so the slot is cleared just when it still holds this pipe.
    if (board->pipeTable[slot] == this) board->pipeTable[slot] = nullptr;
    board->PipeDetach(this);
    // The list owns its items, so the pipe is extracted, not deleted a second time. ComPipesDelete
    // has already extracted it, hence the search first.
    if (board->pipeList && board->pipeList->IndexOf(this) >= 0) board->pipeList->Extract(this);
  }
  {
    // No client reads the ring by a lent cursor once its memory goes.
    TServerLock lock;
    // lentTo points at an object that shares owns, so the cursor must come back before the map is
    // cleared.
    TakeOwn();
    shares.clear();
  }
  // The locked pages are those of the ring, so they are unlocked before the host buffer is freed.
  PagesUnlock();
  if (board && ringAddress) board->HostBufferFree(ringAddress);
  if (dataEvent) CloseHandle(dataEvent);
}

TServerHandle* TPcComPipe::Open(handle_t binding, uint32_t clientId, uint32_t openFlags) {
  return HandleCreate(&openControl, this, openFlags, kKindPipe, binding, clientId);
}

uint32_t TPcComPipe::Close(TServerHandle* handle) {
  // If this handle's client holds the take cursor, it comes back here, before the handle is
  // closed.
  RingShareForget(this, handle->id);
  return TKovexObject::Close(handle);
}

// A wake bit left from earlier would make every wait of the new handle's transfers stop at once.
void TPcComPipe::FirstDataHandleOpened() { ActiveCursor().wakeWord &= ~kWakeBit; }

bool TPcComPipe::OpenAllowed(uint32_t openFlags) {
  // An open must be free at all three levels, server, board and pipe, so an exclusive holder of
  // the server or the board also blocks its pipes.
  return ServerObject().openControl.FreeFor(openFlags) && (!board || board->openControl.FreeFor(openFlags)) &&
         openControl.FreeFor(openFlags);
}

bool TPcComPipe::OpenAllowedMode2(uint32_t) {
  return ServerObject().openControl.CompatibleMode2() && (!board || board->openControl.CompatibleMode2()) &&
         openControl.CompatibleMode2();
}

bool TPcComPipe::OpenAllowedMode1() {
  auto quiet = [](const TOpenControl& r) { return r.dataCount == 0 && r.flaggedCount == 0; };
  return quiet(ServerObject().openControl) && (!board || quiet(board->openControl)) && !IsBusy();
}

bool TPcComPipe::OpenAllowedQuery() {
  return ServerObject().openControl.openMode != 1 && (!board || board->openControl.openMode != 1) &&
         openControl.openMode != 1;
}

// A pipe serves while its board and the board's transport do.
uint16_t TPcComPipe::StateGet() {
  // The board's state hides the pipe's own: a pipe that is itself ready still reports the state of
  // a board that is not.
  if (board) {
    uint16_t s = board->StateGet();
    if (s != kStateReady) return s;
    // Its transport failed: no data moves until the board starts again.
    if (board->TransportStopped()) return kStateUnplugged;
  }
  return TKovexObject::state;
}

void TPcComPipe::Wake() {
  TServerLock lock;
  // A woken pipe gives its readers nothing until the wake is cleared.
  TakeOwn();
  // The bit stays set after the event is used up, so transfers that start later stop as well. It
  // is cleared by FirstDataHandleOpened, PipeInputFlush, PipeReadTimed and PipeWriteAll.
  ActiveCursor().wakeWord |= kWakeBit;
  if (dataEvent) SetEvent(dataEvent);
}

void TPcComPipe::Hook() {
  // Called after data moved, and before a first wait, so that the board can go on. Directions are
  // the board's view: a PIPEDIR_OUT pipe carries data to the PC and so goes to the board object's
  // input queue.
  if (!board) return;
  if (direction == PIPEDIR_OUT) {
    board->InputPipeQueue(this);
    // Read after InputPipeQueue, so the borrower of the cursor learns of the waiting state as that
    // call left it.
    if (lentTo) lentTo->RoomWantedSet(transferState == kWaitingRoom);
  } else {
    board->OutputPipeQueue(this);
  }
}

// Called with the server lock held, as every move of the cursors is.
void TPcComPipe::TakeOwn() {
  // Adopts the position the client reached, then detaches the ring from the shared cursor. Without
  // a loan it does nothing, so callers repeat it freely, above all after each wait, when the lock
  // was open and a new loan may have been made.
  if (!lentTo) return;
  TakeAdopt(lentTo->TakeBack());
  TakeShare(nullptr);
  lentTo = nullptr;
}

void TPcComPipe::PutMoved() {
  // A client that reads by the lent cursor learns here how far the data now reaches.
  if (lentTo) lentTo->PutSet(PutCursor());
}

void TPcComPipe::RoomWanted() {
  if (lentTo) lentTo->RoomWantedSet(true);
}

void RingShareForget(TPcComPipe* pipe, uint64_t handleId) {
  TServerLock lock;
  auto share = pipe->shares.find(handleId);
  if (share == pipe->shares.end()) return;
  // The cursor returns before the erase destroys the share that lentTo points at.
  if (share->second.get() == pipe->lentTo) pipe->TakeOwn();
  pipe->shares.erase(share);
}

void RingShareAfterRead(TPcComPipe* pipe, uint64_t handleId, BOOL (*attach)(int fd)) {
  TServerLock lock;
  // A ring that left its host buffer is the server's alone.
  if (pipe->direction != PIPEDIR_OUT || !pipe->board || !pipe->ringAddress) return;
  auto share = pipe->shares.find(handleId);
  if (share == pipe->shares.end()) {
    // Offered once: a client that cannot take it keeps reading through the server.
    std::unique_ptr<TRingShare> made = TRingShare::Make(reinterpret_cast<const void*>(pipe->ringAddress), pipe->capacity);
    if (made && !made->Offer(attach)) made.reset();
    // A null share is stored too. Finding that entry on the next read is what prevents a second
    // offer to the same handle.
    share = pipe->shares.emplace(handleId, std::move(made)).first;
  }
  TRingShare* lent = share->second.get();
  if (!lent || lent == pipe->lentTo) return;
  // A client with the cursor reads past the checks in TransferWait, so a woken pipe or one that is
  // not ready is not lent.
  if ((pipe->takeCursor.wakeWord & kWakeBit) || pipe->StateGet() != kStateReady) return;
  // There is one borrower at a time. The former one gives the cursor back first, so that the
  // position lent next includes what it read.
  pipe->TakeOwn();
  lent->Lend(pipe->TakeCursor(), pipe->PutCursor(), pipe->transferState == TPipeRing::kWaitingRoom);
  pipe->lentTo = lent;
  pipe->TakeShare(&lent->Take());
}

void TPcComPipe::DataSignal() {
  if (dataEvent) SetEvent(dataEvent);
}

bool TPcComPipe::PagesLock() {
  if (pipeFlags & kPipeFlagPagesLocked) return true;
  // PipeAttach builds a page list just for boards of bus kind 2; for others it is empty and the
  // lock fails here.
  if (pageList.size() < ZAV_USER_PAGES_HEADER_SIZE) return false;
  if (!UserPagesLockActive(pageList.data(), static_cast<DWORD>(pageList.size()))) {
    pages.clear();
    return false;
  }
  uint32_t count;
  // The count is the field at offset 20 that PipeAttach filled; the 8-byte page entries follow the
  // header.
  std::memcpy(&count, pageList.data() + 20, 4);
  pages.resize(count);
  std::memcpy(pages.data(), pageList.data() + ZAV_USER_PAGES_HEADER_SIZE, size_t{count} * 8);
  // Where the ring starts within its first page: an address ending in 0x2345 gives 0x345.
  pageOffset = static_cast<uint32_t>(ringAddress % 4096);
  pipeFlags |= kPipeFlagPagesLocked;
  return true;
}

void TPcComPipe::PagesUnlock() {
  if (!(pipeFlags & kPipeFlagPagesLocked)) return;
  UserPagesUnlockActive(pageList.data());
  pages.clear();
  pipeFlags &= ~kPipeFlagPagesLocked;
}

// ---- the pipe list ----

int32_t ComPipeCompare(const void* slotA, const void* slotB) {
  // The list passes the addresses of its slots, so each argument points to a pipe pointer.
  auto a = *static_cast<TPcComPipe* const*>(slotA);
  auto b = *static_cast<TPcComPipe* const*>(slotB);
  if (a->pipeNumber != b->pipeNumber) return a->pipeNumber < b->pipeNumber ? -1 : 1;
  if (a->direction != b->direction) return a->direction < b->direction ? -1 : 1;
  return 0;
}

TListComPipe::TListComPipe() : GListBaseObject<TPcComPipe>(kOwnsItems | kSorted, ComPipeCompare) {
  SetDuplicates(true);
  SetCapacity(128);
}

TPcComPipe* ComPipeFind(TListComPipe& list, const char* name) {
  if (!name) return nullptr;
  // The list is sorted by number, not name, so the search is linear. Case is ignored and the first
  // match wins.
  for (int32_t i = 0; i < list.Count(); ++i) {
    TPcComPipe* pipe = list.Get(i);
    if (pipe && strcasecmp(pipe->name, name) == 0) return pipe;
  }
  return nullptr;
}

void ComPipesDelete(TZavInfo& board) {
  for (;;) {
    TPcComPipe* pipe = nullptr;
    {
      TServerLock lock;
      if (!board.pipeList || board.pipeList->Count() == 0) break;
      // Each pipe leaves the list under the lock but is deleted outside it; the destructor takes
      // the lock itself for the parts that need it. The count is read anew each round.
      pipe = board.pipeList->Extract(board.pipeList->Last());
    }
    delete pipe;
  }
  TServerLock lock;
  delete board.pipeList;
  board.pipeList = nullptr;
}

// ---- pipe life ----

uint32_t PipeAttach(TPcComPipe* pipe, TZavInfo* board) {
  // The event and the page list exist before the pipe enters the board's table,
  // where the board's I/O thread finds it.
  if (board && !pipe->dataEvent) {
    // An auto-reset event: one signal releases one waiter, which is why transfers signal it again
    // when data or room is left over.
    pipe->dataEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    if (!pipe->dataEvent) return GetLastError();
  }
  TServerLock lock;
  if (!board) return ZAV_E_PIPE_CREATE_PARAMETERS;
  // A ring of no bytes, or one whose size does not fit the 31 bits the
  // cursors and the board's counts use, cannot be made.
  if (pipe->capacity == 0) return ZAV_E_PIPE_CREATE_PARAMETERS;
  uint64_t address = board->HostBufferAlloc(pipe->capacity);
  if (!address) return ZAV_E_OUT_OF_MEMORY;
  // Set only after the ring has its memory. Up to here the destructor sees no board and leaves
  // table, list and host buffer alone, so a failed attach needs no undoing.
  pipe->board = board;
  pipe->ringAddress = address;
  pipe->RingSet(reinterpret_cast<uint8_t*>(address), pipe->capacity);
  if (board->BusKind() == 2) {
    uint32_t size = pipe->capacity;
    // Counts the pages the ring touches, not size / 4096. With a page offset of 2048 and 6144
    // bytes: (2048 + 2048 + 4095) / 4096 = 1, plus 1 whole page, gives 2. One byte further on, at
    // offset 2049, it gives 3.
    uint32_t pages = static_cast<uint32_t>(((address % 4096) + (size % 4096) + 4095) / 4096 + size / 4096);
    pipe->pageList.assign(ZAV_USER_PAGES_HEADER_SIZE + size_t{pages} * 8, 0);
    std::memcpy(pipe->pageList.data() + 8, &address, 8);
    std::memcpy(pipe->pageList.data() + 16, &size, 4);
    std::memcpy(pipe->pageList.data() + 20, &pages, 4);
  }
  PipeCursorsCreate(pipe);
  if (!board->pipeList) board->pipeList = new TListComPipe;
  board->pipeList->Add(pipe);
  return 0;
}

void PipeCursorsCreate(TPcComPipe* pipe) {
  for (int side = 0; side < 2; ++side) {
    // A repeated call leaves an existing cursor as it is, yet still enters the pipe in the table
    // and tells the board again.
    if (pipe->cursorsMade[side]++) continue;
    TPipeCursor& cursor = side ? pipe->putCursor : pipe->takeCursor;
    cursor.direction = pipe->direction;
    cursor.side = static_cast<uint8_t>(side);
    cursor.pipe = pipe;
  }
  if (pipe->board) {
    // Pipe 5 has slot 10 for PIPEDIR_OUT and slot 11 for PIPEDIR_IN.
    pipe->board->pipeTable[pipe->pipeNumber * 2 + (pipe->direction == PIPEDIR_IN)] = pipe;
    pipe->board->PipeAttached(pipe);
  }
}

void PipeTransferReset(TPcComPipe* pipe) {
  // Ring, header size and transfer state are reset under one hold of the lock, so no other holder
  // sees an empty ring with an old state.
  TServerLock lock;
  pipe->Empty(0);
  pipe->confirmationWord = 0;
  pipe->headSize = 0;
  pipe->transferState = TPipeRing::kIdle;
  pipe->dmaReceiving = 0;
  pipe->readyNoticed = false;
}

// ---- transfers ----

void TransferInit(TTransfer* t, TPipeCursor* cursor, void* buffer, uint32_t count) {
  *t = TTransfer{};
  t->maximum = count;
  t->requested = count;
  t->cursor = cursor;
  t->elementSize = cursor && cursor->pipe ? static_cast<uint8_t>(cursor->pipe->ElementBytes()) : 1;
  t->bufferStart = t->bufferPosition = static_cast<uint8_t*>(buffer);
  // No time limit by default. Callers that want one start it after this call, which resets the
  // whole transfer.
  TimeoutStart(&t->timeout, kNoTimeout, 0);
}

void TransferMinSet(TTransfer* t, uint32_t n) { t->minimum = n; }
// With a multiple of 0 the test for enough data would pass on an empty pipe.
void TransferMultipleSet(TTransfer* t, uint32_t n) { t->multiple = n ? n : 1; }

uint32_t TransferWait(TTransfer* t, TPcComPipe* pipe, TPipeCursor* cursor) {
  // Returns how much can move now, in whole multiples, or 0 to stop. It waits only while done is
  // below minimum; after that, too little data ends the transfer instead of blocking it.
  if (t->flags & kTransferSliceEnded) return 0;
  for (;;) {
    // What it counts stays true only while no client holds the take cursor;
    // a cursor lent while it waited is taken back here.
    if (cursor->side == 0) pipe->TakeOwn();
    if (cursor->wakeWord & kWakeBit) return 0;
    if (TimeoutRemaining(&t->timeout) == 0) return 0;
    if (PipeCursorCount(cursor) >= t->multiple) break;
    if (t->done >= t->minimum) return 0;
    if (!TransferWaitStep(t, pipe, cursor)) return 0;
  }
  // The inner min keeps the subtraction from wrapping if done passed maximum. With maximum 10,
  // multiple 4 and plenty of data, the first call gives 8; with done at 8 the rest is 2, which
  // rounds to 0 and ends the transfer.
  uint64_t n = std::min<uint64_t>(PipeCursorCount(cursor), t->maximum - std::min(t->done, t->maximum));
  return RoundDown(n, t->multiple);
}

uint32_t PipeCursorCount(TPipeCursor* cursor) {
  TPcComPipe* pipe = cursor->pipe;
  // The take side counts waiting data, the put side free room. A partial element is not counted.
  uint64_t n = cursor->side == 0 ? pipe->Available() : pipe->Room();
  return static_cast<uint32_t>(n / pipe->ElementBytes());
}

void TransferReceive(TTransfer* t) {
  t->done = 0;
  TPcComPipe* pipe = t->cursor->pipe;
  if (pipe->direction != PIPEDIR_OUT || t->maximum == 0) return;
  TServerLock lock;
  // A client reading by the lent cursor may have freed room the board waits for.
  pipe->TakeOwn();
  // Queues the pipe with the board before the first wait, even when the ring is empty.
  pipe->Hook();
  if (pipe->Available() == 0 && t->minimum == 0) return;
  t->cursor->current = t;
  while (t->done < t->maximum) {
    uint32_t n = TransferWait(t, pipe, t->cursor);
    if (!n) break;
    n = static_cast<uint32_t>(pipe->Read(t->bufferPosition, n));
    t->bufferPosition += n;
    t->done += n;
    pipe->Hook();
  }
  t->cursor->current = nullptr;
  if (pipe->Available()) SetEvent(pipe->dataEvent);  // another reader may take the rest
}

void TransferSend(TTransfer* t) {
  TPcComPipe* pipe = t->cursor->pipe;
  // Here done counts down: the caller sets it to the amount to send, and on return it holds what
  // was not sent. TransferReceive counts it up.
  if (pipe->direction != PIPEDIR_IN || t->done == 0) return;
  TServerLock lock;
  TPipeCursor* cursor = t->cursor;
  cursor->current = t;
  while (t->done > 0 && !(t->flags & kTransferSliceEnded)) {
    bool room = false;
    for (;;) {
      if (cursor->wakeWord & kWakeBit) break;
      if (TimeoutRemaining(&t->timeout) == 0) break;
      if (pipe->Room() >= t->multiple) {
        room = true;
        break;
      }
      if (!TransferWaitStep(t, pipe, cursor)) break;
    }
    if (!room) break;
    // With 10 left, a multiple of 4 and ample room, 8 go out; the last 2 round to 0 and stay in
    // done.
    uint32_t n = RoundDown(std::min<uint64_t>(pipe->Room(), t->done), t->multiple);
    if (!n) break;
    pipe->Put(t->bufferPosition, n);
    t->bufferPosition += n;
    t->done -= n;
    pipe->Hook();
  }
  cursor->current = nullptr;
  if (pipe->Room()) SetEvent(pipe->dataEvent);
}

void TransferPut(TTransfer* t) {
  TPcComPipe* pipe = t->cursor->pipe;
  if (pipe->direction != PIPEDIR_OUT) return TransferSend(t);
  TServerLock lock;
  // This side does not wait. With 100 to put and room for 60, 60 are copied and done still becomes
  // 0; bufferPosition shows how far it got.
  uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(t->done, pipe->Room()));
  pipe->Put(t->bufferPosition, n);
  t->bufferPosition += n;
  t->done = 0;
}

void InputAdvance(TPipeCursor* cursor, uint32_t n) {
  TPcComPipe* pipe = cursor->pipe;
  if (pipe->direction == PIPEDIR_OUT && n > 0) pipe->Advance(n);
}

uint32_t PipeDiscard(TPipeCursor* cursor, uint32_t n, DWORD timeoutMs) {
  TPcComPipe* pipe = cursor->pipe;
  TTransfer t;
  TransferInit(&t, cursor, nullptr, n);
  // A minimum of the full n keeps TransferWait waiting for more until all is dropped or the time
  // ends. Nothing is copied, so the buffer is null.
  t.minimum = n;
  t.waitSlice = timeoutMs;
  TimeoutStart(&t.timeout, timeoutMs, 1);
  TServerLock lock;
  while (t.done < n) {
    uint32_t m = TransferWait(&t, pipe, cursor);
    if (!m) break;
    pipe->Release(m);
    t.done += m;
    pipe->Hook();
  }
  return t.done;
}

uint32_t PipeBufferRelease(TPipeCursor* cursor, uint32_t n, DWORD timeoutMs) {
  TPcComPipe* pipe = cursor->pipe;
  // For a PIPEDIR_OUT pipe the data may still be on its way, so this can wait; for the other
  // direction the release is immediate and timeoutMs plays no part.
  if (pipe->direction == PIPEDIR_OUT) return PipeDiscard(cursor, n, timeoutMs);
  pipe->Release(n);
  return n;
}

// ---- pipe requests ----

void OutputPipeEmpty(TPcComPipe* pipe) {
  TServerLock lock;
  // Anything but a posted send can be withdrawn whole: pages, the board's hold on the pipe, and
  // the data.
  if (pipe->transferState != TPipeRing::kSendPosted) {
    pipe->PagesUnlock();
    if (pipe->board) pipe->board->PipeDetach(pipe);
    pipe->transferState = TPipeRing::kIdle;
    pipe->Empty(0);
  } else {
    // What the board was offered stays: the board may still take it. The
    // board's answer is bounded by what the ring holds.
    uint32_t offered = pipe->board ? pipe->board->SendAbort(pipe->pipeNumber) : 0;
    pipe->Empty(offered);
  }
}

DWORD InputFlush(TPcComPipe* pipe, DWORD totalMs, DWORD quietMs, uint32_t* discarded, TCallerWatch* watch) {
  // Two clocks run: 0 is returned once quietMs pass without data, ZAV_W_TIMEOUT for every other
  // end, a wake or a lost client included. With totalMs 1000 and quietMs 100, data at 50 ms
  // restarts the quiet clock and success comes at about 150 ms.
  TTimeout timeout;
  TimeoutStart(&timeout, totalMs, 1);
  // The quiet time runs from the last data discarded: a signal of the data
  // event that brings no data neither ends nor restarts it.
  TTimeout silence;
  TimeoutStart(&silence, quietMs, 1);
  uint32_t count = 0;
  bool quiet = false;
  TPipeCursor& cursor = pipe->takeCursor;
  ServerLockEnter();
  for (DWORD remaining; (remaining = TimeoutRemaining(&timeout)) != 0;) {
    pipe->TakeOwn();
    if (pipe->Available()) {
      count += static_cast<uint32_t>(pipe->Available());
      pipe->Release(pipe->Available());
      pipe->Hook();
      TimeoutStart(&silence, quietMs, 1);
      // A board that keeps sending must not hold the request past its client.
      if (watch && watch->Gone()) break;
      continue;
    }
    const DWORD rest = TimeoutRemaining(&silence);
    if (rest == 0) {
      quiet = true;
      break;
    }
    // When less total time is left than the quiet time still needs, success is out of reach, so it
    // gives up without waiting: 40 ms left against 100 ms of quiet.
    if (remaining < rest || (cursor.wakeWord & kWakeBit)) break;
    ServerLockLeave();
    DWORD result = watch ? watch->Wait(pipe->dataEvent, rest) : WaitForSingleObject(pipe->dataEvent, rest);
    ServerLockEnter();
    if (result == WAIT_TIMEOUT) {
      quiet = true;
      break;
    }
    if (result != WAIT_OBJECT_0) break;
  }
  // The lock was open during the wait, so data may have arrived since. It is dropped and counted
  // as well, without changing the result.
  pipe->TakeOwn();
  if (pipe->Available()) {
    count += static_cast<uint32_t>(pipe->Available());
    pipe->Release(pipe->Available());
    pipe->Hook();
  }
  ServerLockLeave();
  if (discarded) *discarded = count;
  return quiet ? 0 : ZAV_W_TIMEOUT;
}

bool PipeInputFlush(TPcComPipe* pipe, DWORD totalMs, DWORD quietMs, uint32_t* discarded) {
  pipe->ActiveCursor().wakeWord &= ~kWakeBit;
  return InputFlush(pipe, totalMs, quietMs, discarded) == 0;
}

bool PipeReadTimed(TPcComPipe* pipe, void* buffer, uint32_t* count, uint32_t minimum, DWORD timeoutMs) {
  TTransfer t;
  TransferInit(&t, &pipe->takeCursor, buffer, *count);
  TransferMinSet(&t, minimum);
  // A count larger than the ring is not tried at all. Otherwise the read waits for minimum and
  // then takes what is there, up to count.
  if (*count <= pipe->capacity) {
    pipe->takeCursor.wakeWord &= ~kWakeBit;
    t.waitSlice = timeoutMs;
    TimeoutStart(&t.timeout, timeoutMs, 1);
    TransferReceive(&t);
  }
  *count = t.done;
  return t.done > 0;
}

bool PipeWriteAll(TPcComPipe* pipe, const void* data, uint32_t count, DWORD timeoutMs) {
  if (count > pipe->capacity) return false;
  TTransfer t;
  TransferInit(&t, &pipe->putCursor, const_cast<void*>(data), count);
  pipe->putCursor.wakeWord &= ~kWakeBit;
  t.done = count;
  // With the whole count as the multiple, the data enters the ring in one piece or not at all. A
  // count above the capacity could never fit, hence the check at the top.
  TransferMultipleSet(&t, count);
  t.waitSlice = timeoutMs;
  TimeoutStart(&t.timeout, timeoutMs, 1);
  TransferSend(&t);
  return true;
}

DWORD RecordReceive(TTransfer* t, uint32_t expectedId) {
  TPipeCursor* cursor = t->cursor;
  TPcComPipe* pipe = cursor ? cursor->pipe : nullptr;
  if (!pipe || pipe->direction != PIPEDIR_OUT || cursor->side != 0) return ZAV_E_HANDLE_WRONG_KIND;
  t->done = 0;
  // Nothing is examined before 12 are there, which covers the 8 header bytes peeked below. Whether
  // the call waits for them depends on the caller's minimum.
  t->multiple = 12;
  uint32_t discard = 0;
  DWORD result = 0;
  {
    TServerLock lock;
    if (!TransferWait(t, pipe, cursor)) return ZAV_E_ZAVL_NOT_RESPONDING;
    uint32_t header[2];
    // Peeked, not read: the header belongs to the record and is copied with it, so a word count of
    // 5 means 20 bytes in all.
    pipe->Peek(header, sizeof header);
    uint32_t words = header[0], id = header[1];
    // The word count comes first: 4 x words in 32 bits would pass the length
    // check for counts of 2^30 and above.
    if (words == 0 || words > 255) {
      // Without a usable word count the end of the record is unknown, so everything waiting is
      // dropped.
      discard = static_cast<uint32_t>(pipe->Available());
      result = ZAV_E_QUERY_BOARD_FAILED;
    } else if (id != 0 && id != expectedId) {
      // An id of 0 is accepted for any expectedId. For another id just this record is dropped,
      // which leaves the next one at the front of the ring.
      char got[16], wanted[16];
      std::snprintf(got, sizeof got, "%u", id);
      std::snprintf(wanted, sizeof wanted, "%u", expectedId);
      EventReport(EVT_STALE_PACKET, got, wanted);
      discard = words * 4;
      result = EVT_STALE_PACKET;
    } else if (words * 4 > t->maximum) {
      // Reports the size needed, 120 for 30 words. The record is dropped as well, so a second call
      // with a larger buffer does not find it again.
      BufferSizeErrorSet(words * 4);
      discard = words * 4;
      result = ZAV_E_RESULT_BUFFER_SMALL;
    } else {
      uint32_t length = words * 4;
      // The rest of the record follows within the transfer's time.
      t->multiple = length;
      t->minimum = length;
      // The result may span several multiples: with 52 bytes waiting, room for 100 and a length of
      // 20 it is 40, but just 20 are read. If the rest does not come, the part in the ring stays
      // there.
      if (TransferWait(t, pipe, cursor) < length) return ZAV_E_ZAVL_NOT_RESPONDING;
      pipe->Read(t->bufferStart, length);
      pipe->Hook();
      t->done = length;
      return 0;
    }
  }
  // A record that is cut short is dropped as far as it came within the
  // transfer's time, so a silent board cannot hold the caller.
  if (discard) {
    // The block above has let go of the lock, which PipeDiscard takes itself. At least 1 ms is
    // given, because TransferWait with no time left would drop nothing, not even data already
    // there.
    DWORD remaining = TimeoutRemaining(&t->timeout);
    PipeDiscard(cursor, discard, remaining ? remaining : 1);
  }
  return result;
}

bool PipeRingPeekAt(TPcComPipe* pipe, uint64_t offset, uint32_t count, void* destination) {
  return pipe->PeekAt(offset, destination, count);
}

bool PipeElementGet(TPipeCursor* cursor, uint32_t* element, DWORD timeoutMs) {
  TPcComPipe* pipe = cursor->pipe;
  *element = 0;
  TTransfer t;
  TransferInit(&t, cursor, nullptr, 1);
  t.waitSlice = timeoutMs;
  TimeoutStart(&t.timeout, timeoutMs, 1);
  TServerLock lock;
  // Only this direction waits for data; the other answers at once. The byte is peeked, so it stays
  // in the pipe for the next read.
  if (pipe->direction == PIPEDIR_OUT) {
    pipe->TakeOwn();
    while (pipe->Available() == 0) {
      if (!TransferWaitStep(&t, pipe, cursor)) return false;
      pipe->TakeOwn();
    }
  } else if (pipe->Available() == 0) {
    return false;
  }
  uint8_t byte = 0;
  pipe->Peek(&byte, 1);
  *element = byte;
  return true;
}
