// Communication pipes: ring and cursor arithmetic, client transfers and their
// waits, the record receive of the command channels, emptying, flushing and
// peeking, on a board whose host buffers are plain memory.
#include "com_pipe.h"
#include "memory_board.h"

#include <platform/shared_memory.h>
#include <testsupport/system_root.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using trovix::test::ScopedSystemRoot;

class TTestBoard : public TMemoryBoard {
 public:
  void OutputPipeQueue(TPcComPipe*) override { ++outputQueued; }
  void InputPipeQueue(TPcComPipe*) override { ++inputQueued; }
  uint32_t SendAbort(uint32_t) override { return abortAnswer; }

  uint32_t abortAnswer = 0;
  std::atomic<int> outputQueued{0}, inputQueued{0};
};

TComPipeDef Definition(const char* name, uint32_t number, uint8_t direction, uint32_t pcSize, uint8_t width = 1) {
  TComPipeDef d;
  d.NameSet(name);
  d.pipeNumber = number;
  d.direction = direction;
  d.width = width;
  d.pcSize = pcSize;
  d.flags = width > 1 ? static_cast<decltype(d.flags)>(PIPEDEF_BINARY) : 0;
  return d;
}

class ComPipes : public ::testing::Test {
 protected:
  TPcComPipe* Make(const char* name, uint32_t number, uint8_t direction, uint32_t pcSize, uint8_t width = 1) {
    auto* pipe = new TPcComPipe(Definition(name, number, direction, pcSize, width));
    uint32_t result = PipeAttach(pipe, &board_);
    EXPECT_EQ(result, 0u);
    if (result) delete pipe;
    return result ? nullptr : pipe;
  }
  // What a board puts into an input pipe.
  static void BoardPut(TPcComPipe* pipe, const void* data, uint32_t bytes) {
    TTransfer t;
    TransferInit(&t, &pipe->putCursor, const_cast<void*>(data), bytes);
    t.done = bytes;
    TransferPut(&t);
    pipe->DataSignal();
  }
  static void BoardPutWords(TPcComPipe* pipe, std::vector<uint32_t> words) {
    BoardPut(pipe, words.data(), static_cast<uint32_t>(words.size() * 4));
  }

  ScopedSystemRoot root_;
  TTestBoard board_;
};

TEST_F(ComPipes, AttachPlacesThePipeAndRefusesWhatCannotBeMade) {
  TPcComPipe* in = Make("Cp2In", 2, PIPEDIR_IN, 100, 4);
  TPcComPipe* out = Make("Cp2Out", 2, PIPEDIR_OUT, 100, 4);
  ASSERT_TRUE(in && out);
  EXPECT_EQ(board_.PipeGet(2, PIPEDIR_OUT), out);
  EXPECT_EQ(board_.PipeGet(2, PIPEDIR_IN), in);
  EXPECT_EQ(in->capacity, 400u);
  EXPECT_EQ(ComPipeFind(*board_.pipeList, "cp2OUT"), out);
  EXPECT_EQ(ComPipeFind(*board_.pipeList, "Cp3Out"), nullptr);
  // Sorted by number, then direction.
  EXPECT_EQ(board_.pipeList->Get(0), out);

  // The highest number keeps inside the 256-slot table.
  TPcComPipe* high = Make("Cp200Out", 200, PIPEDIR_IN, 8);
  ASSERT_TRUE(high);
  EXPECT_EQ(high->pipeNumber, 127u);
  EXPECT_EQ(board_.pipeTable[255], high);

  struct Case {
    const char* what;
    TZavInfo* board;
    uint32_t pcSize;
    uint8_t width;
    bool failAlloc;
    uint32_t code;
  } cases[] = {
      {"no board", nullptr, 8, 1, false, ZAV_E_PIPE_CREATE_PARAMETERS},
      {"no memory", &board_, 8, 1, true, ZAV_E_OUT_OF_MEMORY},
      {"empty ring", &board_, 0, 1, false, ZAV_E_PIPE_CREATE_PARAMETERS},
      {"ring above 2^31 - 1 bytes", &board_, 0x40000000, 2, false, ZAV_E_PIPE_CREATE_PARAMETERS},
      {"size times width wraps 32 bits", &board_, 0x80000000, 2, false, ZAV_E_PIPE_CREATE_PARAMETERS},
  };
  for (const Case& c : cases) {
    board_.failAlloc = c.failAlloc;
    auto* pipe = new TPcComPipe(Definition("Cp9In", 9, PIPEDIR_IN, c.pcSize, c.width));
    EXPECT_EQ(PipeAttach(pipe, c.board), c.code) << c.what;
    delete pipe;
  }
  board_.failAlloc = false;
  EXPECT_EQ(board_.PipeGet(9, PIPEDIR_IN), nullptr);

  delete in;  // leaves the table and the list
  EXPECT_EQ(board_.PipeGet(2, PIPEDIR_IN), nullptr);
  EXPECT_EQ(board_.pipeList->Count(), 2);
}

TEST_F(ComPipes, ReceiveWaitsForItsMinimumInWholeMultiples) {
  TPcComPipe* pipe = Make("Cp2Out", 2, PIPEDIR_OUT, 64);
  uint8_t buffer[100];

  // Minimum 0 on an empty pipe: at once, nothing.
  TTransfer t;
  TransferInit(&t, &pipe->takeCursor, buffer, 100);
  TransferMinSet(&t, 0);
  TransferReceive(&t);
  EXPECT_EQ(t.done, 0u);

  const uint8_t six[6] = {1, 2, 3, 4, 5, 6};
  BoardPut(pipe, six, 6);
  TransferInit(&t, &pipe->takeCursor, buffer, 100);
  TransferMinSet(&t, 4);
  TransferMultipleSet(&t, 4);
  TimeoutStart(&t.timeout, 5000, 1);
  TransferReceive(&t);
  EXPECT_EQ(t.done, 4u);
  EXPECT_EQ(std::memcmp(buffer, six, 4), 0);
  EXPECT_EQ(pipe->ElementCount(), 2u);
  EXPECT_GE(board_.inputQueued, 1);

  // Minimum 8 with 2 bytes there waits for 6 more, then takes 8.
  BoardPut(pipe, six, 2);
  std::thread board([&] {
    while (pipe->takeCursor.current == nullptr) std::this_thread::yield();
    BoardPut(pipe, six + 2, 4);
  });
  TransferInit(&t, &pipe->takeCursor, buffer, 100);
  TransferMinSet(&t, 8);
  TransferMultipleSet(&t, 4);
  TimeoutStart(&t.timeout, 10000, 1);
  TransferReceive(&t);
  board.join();
  EXPECT_EQ(t.done, 8u);
  const uint8_t expected[8] = {5, 6, 1, 2, 3, 4, 5, 6};
  EXPECT_EQ(std::memcmp(buffer, expected, 8), 0);
}

TEST_F(ComPipes, SendMovesWholeMultiplesAndWaitsForRoom) {
  TPcComPipe* pipe = Make("Cp2In", 2, PIPEDIR_IN, 16);
  uint8_t filler[10] = {};
  ASSERT_TRUE(PipeWriteAll(pipe, filler, 10, 1000));  // 6 bytes of room left
  const uint8_t data[10] = {10, 11, 12, 13, 14, 15, 16, 17, 18, 19};

  TTransfer t;
  TransferInit(&t, &pipe->putCursor, const_cast<uint8_t*>(data), 10);
  t.done = 10;
  TransferMultipleSet(&t, 4);
  t.waitSlice = 50;
  TimeoutStart(&t.timeout, 50, 1);
  TransferSend(&t);
  EXPECT_EQ(t.done, 6u);  // 4 copied, then no room for 4 more
  EXPECT_EQ(pipe->ElementCount(), 14u);
  EXPECT_NE(t.flags & kTransferSliceEnded, 0u);

  // Room made by the board lets the next block go.
  PipeBufferRelease(&pipe->takeCursor, 12, 0);
  TransferInit(&t, &pipe->putCursor, const_cast<uint8_t*>(data + 4), 6);
  t.done = 6;
  TransferMultipleSet(&t, 4);
  TimeoutStart(&t.timeout, 1000, 1);
  TransferSend(&t);
  EXPECT_EQ(t.done, 2u);
  uint8_t ring[6];
  ASSERT_TRUE(pipe->PeekAt(pipe->StreamCounter() - 6, ring, 6));
  const uint8_t expected[6] = {12, 13, 14, 15, 16, 17};
  EXPECT_EQ(std::memcmp(ring, expected, 6), 0);
}

TEST_F(ComPipes, WriteAllIsOneBlockThatWaitsForRoom) {
  TPcComPipe* pipe = Make("Cp2In", 2, PIPEDIR_IN, 8192);
  std::vector<uint8_t> data(8200, 7);
  EXPECT_FALSE(PipeWriteAll(pipe, data.data(), 8200, 1000));
  EXPECT_EQ(pipe->ElementCount(), 0u);

  ASSERT_TRUE(PipeWriteAll(pipe, data.data(), 1, 1000));
  EXPECT_TRUE(PipeWriteAll(pipe, data.data(), 8192, 30));  // no room for the whole block
  EXPECT_EQ(pipe->ElementCount(), 1u);

  std::thread board([&] {
    while (pipe->putCursor.current == nullptr) std::this_thread::yield();
    ServerLockEnter();
    PipeBufferRelease(&pipe->takeCursor, 1, 0);
    pipe->DataSignal();
    ServerLockLeave();
  });
  EXPECT_TRUE(PipeWriteAll(pipe, data.data(), 8192, 10000));
  board.join();
  EXPECT_EQ(pipe->ElementCount(), 8192u);
}

TEST_F(ComPipes, WakeEndsEveryWaitWithoutTimeOut) {
  TPcComPipe* pipe = Make("Cp3Out", 3, PIPEDIR_OUT, 64);
  std::atomic<int> ended{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i)
    readers.emplace_back([&] {
      uint8_t buffer[8];
      uint32_t count = 8;
      TTransfer t;
      TransferInit(&t, &pipe->takeCursor, buffer, count);
      TransferReceive(&t);  // no time-out, no slice
      ++ended;
    });
  while (pipe->takeCursor.current == nullptr) std::this_thread::yield();
  pipe->Wake();
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(ended, 3);

  // Woken, a pipe's waits end at once until a first data handle clears it.
  uint32_t element;
  EXPECT_FALSE(PipeElementGet(&pipe->takeCursor, &element, 0xFFFFFFFF));
  pipe->FirstDataHandleOpened();
  EXPECT_FALSE(PipeElementGet(&pipe->takeCursor, &element, 20));  // ends by time
  const uint8_t byte = 0x5A;
  BoardPut(pipe, &byte, 1);
  ASSERT_TRUE(PipeElementGet(&pipe->takeCursor, &element, 20));
  EXPECT_EQ(element, 0x5Au);
  EXPECT_EQ(pipe->ElementCount(), 1u);
}

TEST_F(ComPipes, RecordReceiveKeepsThePipeOnRecordBoundaries) {
  TPcComPipe* pipe = Make("$Query", 127, PIPEDIR_OUT, 4096);
  uint32_t buffer[64];
  auto receive = [&](uint32_t expected, uint32_t room = sizeof buffer) {
    TTransfer t;
    TransferInit(&t, &pipe->takeCursor, buffer, room);
    t.waitSlice = 50;
    TimeoutStart(&t.timeout, 50, 1);
    DWORD result = RecordReceive(&t, expected);
    return std::make_pair(result, t.done);
  };
  struct Case {
    const char* what;
    std::vector<uint32_t> words;
    uint32_t room;
    DWORD code;
    uint32_t left;  // bytes the pipe keeps
  } cases[] = {
      {"good record", {3, 7, 42}, sizeof buffer, 0, 0},
      {"id 0 is accepted", {3, 0, 42}, sizeof buffer, 0, 0},
      {"no words", {0, 7, 1, 3, 7, 42}, sizeof buffer, ZAV_E_QUERY_BOARD_FAILED, 0},
      {"256 words", {256, 7, 1}, sizeof buffer, ZAV_E_QUERY_BOARD_FAILED, 0},
      {"2^30 words, 0 bytes in 32 bits", {0x40000000, 7, 1}, sizeof buffer, ZAV_E_QUERY_BOARD_FAILED, 0},
      {"stale id, record dropped", {3, 6, 1, 3, 7, 42}, sizeof buffer, EVT_STALE_PACKET, 12},
      {"larger than the buffer", {4, 7, 1, 2, 3, 7, 42}, 12, ZAV_E_RESULT_BUFFER_SMALL, 12},
  };
  for (const Case& c : cases) {
    BoardPutWords(pipe, c.words);
    auto [result, done] = receive(7, c.room);
    EXPECT_EQ(result, c.code) << c.what;
    EXPECT_EQ(pipe->ElementCount(), c.left) << c.what;
    if (c.left) {
      auto [next, bytes] = receive(7);
      EXPECT_EQ(next, 0u) << c.what;
      EXPECT_EQ(bytes, 12u) << c.what;
      EXPECT_EQ(buffer[2], 42u) << c.what;
    }
    EXPECT_EQ(pipe->ElementCount(), 0u) << c.what;
  }
  // Nothing, or a record cut short: not responding within the time-out.
  EXPECT_EQ(receive(7).first, ZAV_E_ZAVL_NOT_RESPONDING);
  BoardPutWords(pipe, {5, 7, 1});
  EXPECT_EQ(receive(7).first, ZAV_E_ZAVL_NOT_RESPONDING);
  BoardPutWords(pipe, {2, 3});
  EXPECT_EQ(receive(7), std::make_pair(DWORD{0}, 20u));
  // An output pipe's cursor is not a channel's.
  TPcComPipe* in = Make("$Config", 126, PIPEDIR_IN, 64);
  TTransfer t;
  TransferInit(&t, &in->putCursor, buffer, sizeof buffer);
  EXPECT_EQ(RecordReceive(&t, 7), ZAV_E_HANDLE_WRONG_KIND);
}

TEST_F(ComPipes, EmptyingAnOutputPipeKeepsWhatIsInFlight) {
  TPcComPipe* pipe = Make("Cp2In", 2, PIPEDIR_IN, 4096);
  std::vector<uint8_t> data(2048, 1);
  struct Case {
    const char* what;
    TPipeRing::State state;
    uint32_t boardOffered;
    uint32_t kept;
  } cases[] = {
      {"idle", TPipeRing::kIdle, 512, 0},
      {"512 in flight", TPipeRing::kSendPosted, 512, 512},
      {"board claims more than the ring holds", TPipeRing::kSendPosted, 0x7FFFFFFF, 2048},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(PipeWriteAll(pipe, data.data(), 2048, 1000));
    pipe->transferState = c.state;
    board_.abortAnswer = c.boardOffered;
    OutputPipeEmpty(pipe);
    EXPECT_EQ(pipe->ElementCount(), c.kept) << c.what;
    EXPECT_EQ(pipe->StreamCounter(), c.kept) << c.what;
    EXPECT_EQ(PipeCursorCount(&pipe->putCursor), 4096 - c.kept) << c.what;
    pipe->transferState = TPipeRing::kIdle;
    OutputPipeEmpty(pipe);
  }
}

TEST_F(ComPipes, InputFlushDiscardsUntilQuiet) {
  TPcComPipe* pipe = Make("$SysOut", 0, PIPEDIR_OUT, 256);
  uint8_t data[100] = {};
  BoardPut(pipe, data, 100);
  uint32_t discarded = 0;
  EXPECT_TRUE(PipeInputFlush(pipe, 5000, 20, &discarded));
  EXPECT_EQ(discarded, 100u);
  EXPECT_EQ(pipe->ElementCount(), 0u);

  // A quiet time longer than the whole time: timed out at once.
  BoardPut(pipe, data, 10);
  EXPECT_EQ(InputFlush(pipe, 20, 1000, &discarded), ZAV_W_TIMEOUT);
  EXPECT_EQ(discarded, 10u);

  // A board that keeps sending never lets it go quiet (the quiet time is long
  // enough that a loaded machine does not starve the sender that long).
  std::atomic<bool> stop{false};
  std::thread board([&] {
    while (!stop) {
      ServerLockEnter();
      BoardPut(pipe, data, 1);
      ServerLockLeave();
      std::this_thread::yield();
    }
  });
  EXPECT_EQ(InputFlush(pipe, 600, 300, &discarded), ZAV_W_TIMEOUT);
  stop = true;
  board.join();
  EXPECT_GT(discarded, 0u);
}

TEST_F(ComPipes, PeekAtCopiesStreamPositionsTheRingStillHolds) {
  TPcComPipe* pipe = Make("Cp4Out", 4, PIPEDIR_OUT, 16);
  uint8_t bytes[40];
  for (int i = 0; i < 40; ++i) bytes[i] = static_cast<uint8_t>(i);
  uint8_t sink[16];
  uint32_t n = 16;
  BoardPut(pipe, bytes, 12);
  ASSERT_TRUE(PipeReadTimed(pipe, sink, &n, 12, 100));
  BoardPut(pipe, bytes + 12, 12);  // stream 0..23: 12..23 unread, 8..11 read but not yet overwritten
  EXPECT_EQ(pipe->StreamCounter(), 24u);
  struct Case {
    uint64_t offset;
    uint32_t count;
    bool ok;
  } cases[] = {{12, 12, true}, {14, 8, true}, {23, 1, true}, {24, 0, true}, {8, 4, true},
               {7, 4, false}, {20, 8, false}, {0xFFFFFFFFFFFFFFF0ull, 4, false}};
  for (const Case& c : cases) {
    uint8_t out[16] = {};
    EXPECT_EQ(PipeRingPeekAt(pipe, c.offset, c.count, out), c.ok) << c.offset;
    if (c.ok) { EXPECT_EQ(std::memcmp(out, bytes + c.offset, c.count), 0) << c.offset; }
  }
  EXPECT_EQ(pipe->ElementCount(), 12u);  // peeking takes nothing
}

TEST_F(ComPipes, ClientsStreamingAtOnceLoseNothing) {
  TPcComPipe* in = Make("Cp5In", 5, PIPEDIR_IN, 64);
  TPcComPipe* out = Make("Cp5Out", 5, PIPEDIR_OUT, 64);
  constexpr uint32_t kWords = 20000;
  // The "board" loops every byte from the output pipe into the input pipe.
  std::atomic<bool> stop{false};
  std::thread board([&] {
    uint8_t chunk[16];
    while (!stop) {
      ServerLockEnter();
      uint32_t n = static_cast<uint32_t>(std::min<uint64_t>({in->Available(), out->Room(), sizeof chunk}));
      if (n) {
        in->Peek(chunk, n);
        PipeBufferRelease(&in->takeCursor, n, 0);
        in->DataSignal();
        BoardPut(out, chunk, n);
      }
      ServerLockLeave();
      if (!n) std::this_thread::yield();
    }
  });
  std::thread writer([&] {
    for (uint32_t i = 0; i < kWords; ++i) ASSERT_TRUE(PipeWriteAll(in, &i, 4, 10000));
  });
  uint32_t expected = 0;
  while (expected < kWords) {
    uint32_t word, n = 4;
    ASSERT_TRUE(PipeReadTimed(out, &word, &n, 4, 10000));
    ASSERT_EQ(word, expected++);
  }
  writer.join();
  stop = true;
  board.join();
}

// ---- rings lent to a reading client ----

struct TLock {
  TLock() { ServerLockEnter(); }
  ~TLock() { ServerLockLeave(); }
  TLock(const TLock&) = delete;
  TLock& operator=(const TLock&) = delete;
};

// Host buffers in memory of their own that can be handed out by descriptor,
// as a driver's are.
class TSharedMemoryBoard : public TTestBoard {
 public:
  uint64_t HostBufferAlloc(uint32_t size) override {
    size = (size + 4095) & ~4095u;
    int fd = memfd_create("test-host-buffer", MFD_CLOEXEC);
    if (fd < 0 || ftruncate(fd, size) != 0) return 0;
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    SharedMemoryRemember(p, size, fd, 0);
    close(fd);
    sizes_[p] = size;
    return reinterpret_cast<uint64_t>(p);
  }
  void HostBufferFree(uint64_t address) override {
    void* p = reinterpret_cast<void*>(address);
    SharedMemoryForget(p);
    munmap(p, sizes_[p]);
    sizes_.erase(p);
  }

 private:
  std::map<void*, uint32_t> sizes_;
};

std::vector<int> g_passed;
BOOL Pass(int fd) {
  g_passed.push_back(fd);
  return TRUE;
}
BOOL Refuse(int fd) {
  close(fd);
  return FALSE;
}

// The reading client's side, as the client library does it.
struct TLentClient {
  TKovexRingShare* record = nullptr;
  const uint8_t* ring = nullptr;
  void* ringMapping = nullptr;
  size_t ringLength = 0;

  // Maps the two descriptors a first read passed.
  bool Map() {
    if (g_passed.size() != 2) return false;
    void* r = mmap(nullptr, KOVEX_RING_SHARE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, g_passed[0], 0);
    record = static_cast<TKovexRingShare*>(r);
    ringLength = record->ringOffset % 4096 + record->ringBytes;
    ringMapping = mmap(nullptr, ringLength, PROT_READ, MAP_SHARED, g_passed[1],
                       static_cast<off_t>(record->ringOffset - record->ringOffset % 4096));
    ring = static_cast<const uint8_t*>(ringMapping) + record->ringOffset % 4096;
    // The ring's descriptor is read-only: it cannot be mapped for writing.
    bool readOnly = mmap(nullptr, 4096, PROT_WRITE, MAP_SHARED, g_passed[1], 0) == MAP_FAILED;
    for (int fd : g_passed) close(fd);
    g_passed.clear();
    return r != MAP_FAILED && ringMapping != MAP_FAILED && readOnly;
  }
  ~TLentClient() {
    if (record) munmap(record, KOVEX_RING_SHARE_SIZE);
    if (ringMapping) munmap(ringMapping, ringLength);
  }
  // A read in two steps, so a test can put the server between them: the
  // copy, then the swap that takes it. -1: the cursor is not lent.
  int64_t Copy(uint8_t* out, uint64_t max, uint64_t* take) {
    *take = record->take.load(std::memory_order_acquire);
    if (*take & KOVEX_TAKE_SERVER_HELD) return -1;
    uint64_t put = record->put.load(std::memory_order_acquire);
    uint64_t n = std::min(put - *take, max);
    for (uint64_t i = 0; i < n; ++i) out[i] = ring[(*take + i) % record->ringBytes];
    return static_cast<int64_t>(n);
  }
  bool Commit(uint64_t take, uint64_t n) {
    return record->take.compare_exchange_strong(take, take + n, std::memory_order_acq_rel);
  }
  int64_t Read(uint8_t* out, uint64_t max) {
    uint64_t take;
    int64_t n = Copy(out, max, &take);
    return n < 0 || !Commit(take, static_cast<uint64_t>(n)) ? -1 : n;
  }
  bool Held() const { return record->take.load() & KOVEX_TAKE_SERVER_HELD; }
};

class LentRings : public ::testing::Test {
 protected:
  TPcComPipe* Make(uint32_t pcSize) {
    auto* pipe = new TPcComPipe(Definition("Cp2Out", 2, PIPEDIR_OUT, pcSize));
    EXPECT_EQ(PipeAttach(pipe, &board_), 0u);
    return pipe;
  }
  // A pipe whose take cursor is lent to `client` (handle 1).
  TPcComPipe* MakeLent(TLentClient& client, uint32_t pcSize = 16) {
    TPcComPipe* pipe = Make(pcSize);
    RingShareAfterRead(pipe, 1, Pass);
    EXPECT_TRUE(client.Map());
    return pipe;
  }
  static void BoardPut(TPcComPipe* pipe, const void* data, uint32_t bytes) {
    TLock lock;
    pipe->Put(data, bytes);
    pipe->DataSignal();
  }
  static std::string ServerRead(TPcComPipe* pipe, uint32_t count) {
    std::string text(count, '\0');
    TTransfer t;
    TransferInit(&t, &pipe->takeCursor, text.data(), count);
    TransferMinSet(&t, 0);
    TransferReceive(&t);
    text.resize(t.done);
    return text;
  }
  static std::string Text(const uint8_t* data, int64_t n) {
    return n < 0 ? "(not lent)" : std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
  }

  ScopedSystemRoot root_;
  TSharedMemoryBoard board_;
};

TEST_F(LentRings, AClientReadsByTheLentCursorUntilTheServerTakesItBackAndNothingIsTakenTwice) {
  TLentClient client;
  TPcComPipe* pipe = MakeLent(client);
  BoardPut(pipe, "0123456789", 10);
  uint8_t got[32];
  EXPECT_EQ(Text(got, client.Read(got, 4)), "0123");
  {
    TLock lock;
    EXPECT_EQ(pipe->ElementCount(), 6u);  // the server counts what the client took
  }

  // The server reads while the client copies: the client's copy is not taken.
  uint64_t take;
  EXPECT_EQ(Text(got, client.Copy(got, 4, &take)), "4567");
  EXPECT_EQ(ServerRead(pipe, 3), "456");
  EXPECT_FALSE(client.Commit(take, 4));
  EXPECT_EQ(client.Read(got, 4), -1);

  // Lent again after the next read through the server; the ring wraps.
  RingShareAfterRead(pipe, 1, Pass);
  EXPECT_TRUE(g_passed.empty());  // offered once per handle
  BoardPut(pipe, "abcdefghij", 10);
  EXPECT_EQ(Text(got, client.Read(got, 32)), "789abcdefghij");

  // What the client puts in the record counts only where it lies within the ring's contents.
  BoardPut(pipe, "KLMN", 4);
  TLock lock;
  const uint64_t start = pipe->TakeCursor();
  for (uint64_t wrong : {start - 1, pipe->PutCursor() + 1, uint64_t{1} << 62}) {
    client.record->take = wrong;
    EXPECT_EQ(pipe->ElementCount(), 4u) << wrong;
  }
  client.record->take = start + 2;
  EXPECT_EQ(pipe->ElementCount(), 2u);
  delete pipe;
}

TEST_F(LentRings, EmptyingWakeCloseAndDeleteTakeTheCursorBackAndCursorsNeverGoBack) {
  TLentClient client;
  TPcComPipe* pipe = MakeLent(client);
  BoardPut(pipe, "abc", 3);

  PipeTransferReset(pipe);  // a board reset empties the ring
  EXPECT_TRUE(client.Held());
  EXPECT_EQ(pipe->TakeCursor(), 3u);  // emptied by moving the take cursor on
  EXPECT_EQ(pipe->PutCursor(), 3u);

  RingShareAfterRead(pipe, 1, Pass);
  EXPECT_FALSE(client.Held());
  pipe->Wake();
  EXPECT_TRUE(client.Held());
  RingShareAfterRead(pipe, 1, Pass);  // a woken pipe is not lent until its wake is cleared
  EXPECT_TRUE(client.Held());
  pipe->takeCursor.wakeWord &= ~kWakeBit;
  RingShareAfterRead(pipe, 1, Pass);
  EXPECT_FALSE(client.Held());

  RingShareForget(pipe, 1);  // the handle closed
  EXPECT_TRUE(client.Held());
  EXPECT_TRUE(pipe->shares.empty());

  // A handle whose reply cannot carry descriptors is never lent the cursor.
  RingShareAfterRead(pipe, 2, Refuse);
  ASSERT_EQ(pipe->shares.count(2), 1u);
  EXPECT_EQ(pipe->shares[2], nullptr);
  EXPECT_EQ(pipe->lentTo, nullptr);

  TLentClient other;
  RingShareAfterRead(pipe, 3, Pass);
  ASSERT_TRUE(other.Map());
  EXPECT_FALSE(other.Held());
  delete pipe;
  EXPECT_TRUE(other.Held());
}

TEST_F(LentRings, RoomTheBoardWaitsForIsAnnouncedUntilTheBoardHearsOfIt) {
  TLentClient client;
  TPcComPipe* pipe = MakeLent(client);
  BoardPut(pipe, "0123456789abcdef", 16);
  {
    TLock lock;
    pipe->RoomWait();
  }
  EXPECT_EQ(client.record->roomWanted, 1u);
  uint8_t got[16];
  EXPECT_EQ(client.Read(got, 8), 8);
  int queued = board_.inputQueued;
  {
    // What request 2 does when the client tells the server.
    TLock lock;
    EXPECT_EQ(pipe->ElementCount(), 8u);
    pipe->transferState = TPipeRing::kIdle;  // the board was told
    pipe->Hook();
  }
  EXPECT_EQ(board_.inputQueued, queued + 1);
  EXPECT_EQ(client.record->roomWanted, 0u);
  delete pipe;
}

// A client reading by the lent cursor and a reader through the server share
// one stream: every word reaches exactly one of them, in order.
TEST_F(LentRings, AClientAndAServerReaderShareOneStreamWithoutLossOrDuplicates) {
  TLentClient client;
  TPcComPipe* pipe = MakeLent(client, 256);
  constexpr uint32_t kWords = 30000, kServerWords = 200;
  std::atomic<uint32_t> serverGot{0};
  std::atomic<bool> boardDone{false};
  std::thread boardThread([&] {
    for (uint32_t next = 0; next < kWords;) {
      uint32_t words[8];
      uint32_t n = 0;
      {
        TLock lock;
        n = std::min<uint32_t>({static_cast<uint32_t>(pipe->Room() / 4), 8, kWords - next});
        for (uint32_t i = 0; i < n; ++i) words[i] = next + i;
        if (n) pipe->Put(words, n * 4);
      }
      next += n;
      if (n) pipe->DataSignal();
      else std::this_thread::yield();
    }
    boardDone = true;
  });
  std::vector<uint32_t> byClient, byServer;
  std::atomic<bool> serverDone{false};
  std::thread serverReader([&] {
    while (byServer.size() < kServerWords && !boardDone) {
      uint32_t word;
      TTransfer t;
      TransferInit(&t, &pipe->takeCursor, &word, 4);
      TransferMinSet(&t, 4);
      TransferMultipleSet(&t, 4);
      t.waitSlice = 5;
      TimeoutStart(&t.timeout, 5, 1);
      TransferReceive(&t);
      if (t.done == 4) {
        byServer.push_back(word);
        ++serverGot;
      }
    }
    serverDone = true;
  });
  // Until the last word came and the server reader stopped. Halfway through
  // the stream the client leaves it (for a while) to the server reader until
  // that had its share: a client that reads without pause may take every word
  // first, and the sharing must be exercised however the threads are scheduled.
  const auto holdUntil = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!serverDone || byClient.empty() || byClient.back() != kWords - 1) {
    if (!byClient.empty() && byClient.back() >= kWords / 2 && serverGot < kServerWords && !serverDone &&
        std::chrono::steady_clock::now() < holdUntil) {
      std::this_thread::yield();
      continue;
    }
    uint32_t words[16];
    int64_t n = client.Read(reinterpret_cast<uint8_t*>(words), sizeof words);
    if (n < 0) {
      RingShareAfterRead(pipe, 1, Pass);  // as the client's next read through the server would
    } else {
      ASSERT_EQ(n % 4, 0);
      byClient.insert(byClient.end(), words, words + n / 4);
    }
    if (serverDone && !byServer.empty() && byServer.back() == kWords - 1) break;
  }
  serverReader.join();
  boardThread.join();
  EXPECT_TRUE(std::is_sorted(byClient.begin(), byClient.end()));
  EXPECT_TRUE(std::is_sorted(byServer.begin(), byServer.end()));
  std::vector<uint32_t> all(byClient);
  all.insert(all.end(), byServer.begin(), byServer.end());
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), kWords);
  for (uint32_t i = 0; i < kWords; ++i) ASSERT_EQ(all[i], i);
  EXPECT_FALSE(byClient.empty());
  EXPECT_FALSE(byServer.empty());
  delete pipe;
}

}  // namespace
