// Pipe requests of client handles: reads and writes under the clients'
// records, the pipe messages, the peek and the wake of a client's pipes.
#include "com_pipe.h"
#include "memory_board.h"
#include "pipe_requests.h"

#include <platform/registry.h>
#include <testsupport/system_root.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <thread>
#include <vector>

namespace {

using trovix::test::ScopedSystemRoot;

class PipeRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Veltrane Laboratories\\Trovix\\Server", 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    DWORD ms = 200;
    RegSetValueExA(key, "TimeoutValueMs", 0, REG_DWORD, reinterpret_cast<BYTE*>(&ms), 4);
    RegCloseKey(key);
  }
  TPcComPipe* Make(uint32_t number, uint8_t direction, uint32_t pcSize, uint8_t width) {
    TComPipeDef d;
    d.NameSet(direction == PIPEDIR_OUT ? "CpOut" : "CpIn");
    d.pipeNumber = number;
    d.direction = direction;
    d.width = width;
    d.pcSize = pcSize;
    d.flags = width > 1 ? static_cast<decltype(d.flags)>(PIPEDEF_BINARY) : 0;
    auto* pipe = new TPcComPipe(d);
    EXPECT_EQ(PipeAttach(pipe, &board_), 0u);
    return pipe;
  }
  static void BoardPut(TPcComPipe* pipe, const std::vector<uint8_t>& bytes) {
    TTransfer t;
    TransferInit(&t, &pipe->putCursor, const_cast<uint8_t*>(bytes.data()), static_cast<uint32_t>(bytes.size()));
    t.done = static_cast<uint32_t>(bytes.size());
    TransferPut(&t);
    pipe->DataSignal();
  }
  static std::vector<uint8_t> Stream(uint32_t from, uint32_t count) {
    std::vector<uint8_t> bytes(count);
    for (uint32_t i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>(from + i);
    return bytes;
  }

  ScopedSystemRoot root_;
  TMemoryBoard board_;
};

TEST_F(PipeRequests, ReadAndWriteFollowTheClientsRecords) {
  TPcComPipe* in = Make(2, PIPEDIR_IN, 2048, 1);
  TPcComPipe* out = Make(3, PIPEDIR_OUT, 2048, 1);
  // 10 bytes with multiple 4: 8 go, the last 2 make no whole multiple.
  int32_t put[6] = {24, 10, 30, 30, 4, 0};
  std::vector<uint8_t> data = Stream(0, 10);
  int32_t count = 10;
  EXPECT_EQ(PipeWriteRequest(in, reinterpret_cast<uint8_t*>(put), 24, &count, data.data()), 0u);
  EXPECT_EQ(count, 8);  // whole multiples only
  put[4] = 2049;
  EXPECT_EQ(PipeWriteRequest(in, reinterpret_cast<uint8_t*>(put), 24, &count, data.data()), ZAV_E_MULTIPLE_TOO_LARGE);

  BoardPut(out, Stream(0, 6));
  uint8_t buffer[64];
  struct Case {
    const char* what;
    std::vector<int32_t> record;
    int32_t got;
    uint32_t code;
  } cases[] = {
      {"12-byte record: no time-out, the minimum is there", {12, 2, 2}, 2, 0},
      {"waits its whole time for a minimum never reached", {28, 8, 8, 0, 20, 40, 0}, 4, 0},
      {"multiple above the ring less 1024", {28, 4, 4, 0, 20, 40, 1025}, 0, ZAV_E_MULTIPLE_TOO_LARGE},
  };
  for (const Case& c : cases) {
    count = 64;
    EXPECT_EQ(PipeReadRequest(out, reinterpret_cast<const uint8_t*>(c.record.data()),
                              static_cast<int32_t>(c.record.size() * 4), &count, buffer),
              c.code)
        << c.what;
    if (c.code == 0) { EXPECT_EQ(count, c.got) << c.what; }
  }
}

TEST_F(PipeRequests, MessagesAnswerFromThePcSide) {
  TPcComPipe* in = Make(2, PIPEDIR_IN, 100, 4);
  TPcComPipe* out = Make(2, PIPEDIR_OUT, 100, 2);
  TServerHandle inHandle(in, 0x40000000 | kKindPipe, 1, 1), outHandle(out, 0x80000000 | kKindPipe, 1, 1);
  BoardPut(out, Stream(0, 30));
  ASSERT_TRUE(PipeWriteAll(in, Stream(0, 40).data(), 40, 100));

  auto word = [](TServerHandle& handle, int32_t code, int32_t* status) {
    uint32_t value = 0xFFFFFFFF;
    int32_t size = 4;
    *status = PipeMessage(&handle, code, 0, nullptr, &size, reinterpret_cast<uint8_t*>(&value));
    return value;
  };
  int32_t status;
  EXPECT_EQ(word(outHandle, 2, &status), 30u);
  EXPECT_EQ(word(inHandle, 3, &status), 360u);  // the room, not what the pipe holds
  EXPECT_EQ(status, 0);
  int32_t small = 3;
  uint32_t value;
  EXPECT_EQ(PipeMessage(&outHandle, 2, 0, nullptr, &small, reinterpret_cast<uint8_t*>(&value)),
            static_cast<int32_t>(ZAV_E_RESULT_BUFFER_SMALL));
  EXPECT_EQ(small, 0);

  uint8_t info[10] = {};
  int32_t size = 10;
  ASSERT_EQ(PipeMessage(&inHandle, 11, 0, nullptr, &size, info), 0);
  uint16_t words[3];
  std::memcpy(words, info, 6);
  EXPECT_EQ(words[0], 1);
  EXPECT_EQ(words[2], 2);
  size = 9;
  EXPECT_EQ(PipeMessage(&inHandle, 11, 0, nullptr, &size, info), static_cast<int32_t>(ZAV_E_RESULT_BUFFER_SMALL));

  // Flush: two words in, the discarded count out.
  uint32_t times[2] = {2000, 10};
  size = 4;
  EXPECT_EQ(PipeMessage(&outHandle, 7, 4, reinterpret_cast<uint8_t*>(times), &size, info),
            static_cast<int32_t>(ZAV_E_INPUT_BUFFER_SMALL));
  EXPECT_EQ(PipeMessage(&outHandle, 7, 8, nullptr, &size, info), static_cast<int32_t>(ZAV_E_INPUT_BUFFER_NULL));
  size = 4;
  ASSERT_EQ(PipeMessage(&outHandle, 7, 8, reinterpret_cast<uint8_t*>(times), &size, info), 0);
  std::memcpy(&value, info, 4);
  EXPECT_EQ(value, 30u);
  EXPECT_EQ(size, 4);

}

// The flush counts what it discarded also when it did not go quiet, and the
// quiet time runs from the last data: a signal that brings none does not end
// the flush.
TEST_F(PipeRequests, FlushCountsWhatItDiscardedAndWaitsOutTheQuietTime) {
  TPcComPipe* out = Make(2, PIPEDIR_OUT, 100, 1);
  TServerHandle handle(out, 0x80000000 | kKindPipe, 1, 1);
  auto flush = [&](uint32_t totalMs, uint32_t quietMs, uint32_t* discarded) {
    uint32_t times[2] = {totalMs, quietMs};
    *discarded = 0xFFFFFFFF;
    int32_t size = 4;
    int32_t status = PipeMessage(&handle, 7, 8, reinterpret_cast<uint8_t*>(times), &size,
                                 reinterpret_cast<uint8_t*>(discarded));
    EXPECT_EQ(size, 4);
    return status;
  };
  uint32_t discarded;
  struct Case {
    const char* what;
    uint32_t totalMs, quietMs;
    int32_t status;
  } cases[] = {
      {"no time to go quiet", 0, 0, static_cast<int32_t>(ZAV_W_TIMEOUT)},
      {"a quiet time longer than the whole", 2000, 3000, static_cast<int32_t>(ZAV_W_TIMEOUT)},
      {"quiet within the time", 2000, 10, 0},
  };
  for (const Case& c : cases) {
    BoardPut(out, Stream(0, 30));
    EXPECT_EQ(flush(c.totalMs, c.quietMs, &discarded), c.status) << c.what;
    EXPECT_EQ(discarded, 30u) << c.what;
    EXPECT_EQ(out->Available(), 0u) << c.what;
  }

  // A signal without data early in the quiet time: the rest of it still fits the whole.
  std::thread signal([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    out->DataSignal();
  });
  EXPECT_EQ(flush(600, 500, &discarded), 0);
  EXPECT_EQ(discarded, 0u);
  signal.join();
}

// The drain waits, with no time-out, until the board took what the PC side
// holds; a wake ends it without success.
TEST_F(PipeRequests, DrainWaitsUntilTheBoardTookEverything) {
  TPcComPipe* in = Make(2, PIPEDIR_IN, 100, 4);
  TServerHandle handle(in, 0x40000000 | kKindPipe, 1, 1);
  auto drain = [&](std::atomic<int32_t>* status) {
    int32_t size = 0;
    status->store(PipeMessage(&handle, 8, 0, nullptr, &size, nullptr));
  };
  // What the board takes, under the server lock as the transfer threads take it.
  auto take = [&](uint32_t n) {
    ServerLockEnter();
    PipeBufferRelease(&in->takeCursor, n, 0);
    ServerLockLeave();
  };
  ASSERT_TRUE(PipeWriteAll(in, Stream(0, 40).data(), 40, 100));
  std::atomic<int32_t> status{-1};
  std::thread waiting(drain, &status);
  std::this_thread::sleep_for(std::chrono::milliseconds(700));  // the server's time-out is 200 ms
  EXPECT_EQ(status.load(), -1);
  take(20);  // a part, then the rest
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(status.load(), -1);
  take(20);
  waiting.join();
  EXPECT_EQ(status.load(), 0);

  ASSERT_TRUE(PipeWriteAll(in, Stream(0, 40).data(), 40, 100));
  std::thread woken(drain, &status);
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  in->Wake();
  woken.join();
  EXPECT_EQ(status.load(), static_cast<int32_t>(ZAV_W_TIMEOUT));
  in->FirstDataHandleOpened();
  take(40);
  drain(&status);
  EXPECT_EQ(status.load(), 0);
}

TEST_F(PipeRequests, EmptyRequestEmptiesThePcSideAndWarnsWhenTheBoardDoesNot) {
  TPcComPipe* in = Make(2, PIPEDIR_IN, 100, 1);
  ASSERT_TRUE(PipeWriteAll(in, Stream(0, 60).data(), 60, 100));
  TServerHandle handle(in, 0x40000000 | kKindPipe, 1, 1);
  // This board has no query channel to ask.
  EXPECT_EQ(PipeEmptyRequest(&handle), ZAV_W_OUTPUT_NOT_EMPTIED);
  EXPECT_EQ(in->ElementCount(), 0u);
  EXPECT_EQ(PipeCursorCount(&in->putCursor), 100u);
}

TEST_F(PipeRequests, PeekRecordChecks) {
  TPcComPipe* pipe = Make(4, PIPEDIR_OUT, 64, 2);  // 128 bytes
  auto check = [&](int32_t min, int32_t max, int32_t flags, int32_t multiple, int64_t offset) {
    TPeekRecord r{};
    r.bytesGetMin = min;
    r.bytesGetMax = max;
    r.flags = flags;
    r.bytesMultiple = multiple;
    r.offsetRequested = offset;
    uint8_t buffer[256];
    int32_t copied = 99;
    uint32_t result = BufferPeekRequest(pipe, r, buffer, max, &copied);
    if (result) { EXPECT_EQ(copied, 0); }
    return result;
  };
  constexpr int64_t kMin64 = std::numeric_limits<int64_t>::min();
  struct Case {
    const char* what;
    int32_t min, max, flags, multiple;
    int64_t offset;
    uint32_t code;
  } cases[] = {
      {"multiple not of the width", 0, 6, 0, 3, 0, ZAV_E_PEEK_MULTIPLE},
      {"offset not of the multiple", 0, 8, 0, 4, 5, ZAV_E_PEEK_NOT_MULTIPLE},
      {"count not of the multiple", 0, 6, 0, 4, 0, ZAV_E_PEEK_NOT_MULTIPLE},
      {"negative offset, offset mode", 0, 8, 0, 0, -2, ZAV_E_PEEK_OFFSET},
      {"positive offset, newest mode", 0, 8, 1, 0, 2, ZAV_E_PEEK_OFFSET},
      {"offset whose magnitude overflows", 0, 8, 1, 0, kMin64, ZAV_E_PEEK_OFFSET},
      {"span above the ring", 0, 128, 1, 0, -2, ZAV_E_PEEK_OFFSET},
      {"negative count", -2, 8, 0, 0, 0, ZAV_E_PEEK_MIN_MAX},
      {"negative multiple", 0, 8, 0, -2, 0, ZAV_E_PEEK_MULTIPLE},
      {"span that just fits", 0, 124, 1, 0, -2, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(check(c.min, c.max, c.flags, c.multiple, c.offset), c.code) << c.what;

  // A data buffer smaller than the most bytes asked for.
  TPeekRecord r{};
  r.bytesGetMax = 16;
  uint8_t buffer[8];
  int32_t copied;
  EXPECT_EQ(BufferPeekRequest(pipe, r, buffer, sizeof buffer, &copied), ZAV_E_RESULT_BUFFER_SMALL);
}

TEST_F(PipeRequests, PeekCopiesTheStreamWithoutTakingIt) {
  TPcComPipe* pipe = Make(4, PIPEDIR_OUT, 32, 2);  // 64 bytes
  auto peek = [&](int32_t min, int32_t max, int32_t flags, int32_t multiple, int64_t offset, std::vector<uint8_t>* data,
                  int32_t wait = 0, int32_t total = 0) {
    TPeekRecord r{};
    r.bytesGetMin = min;
    r.bytesGetMax = max;
    r.flags = flags;
    r.bytesMultiple = multiple;
    r.offsetRequested = offset;
    r.timeWait = wait;
    r.timeTotal = total;
    data->assign(static_cast<size_t>(max), 0);
    int32_t copied = -5;
    EXPECT_EQ(BufferPeekRequest(pipe, r, data->data(), max, &copied), 0u);
    if (r.bytesGot >= 0) { EXPECT_EQ(copied, r.bytesGot); }
    data->resize(static_cast<size_t>(std::max(r.bytesGot, 0)));
    return std::make_pair(r.offsetResult, r.bytesGot);
  };
  std::vector<uint8_t> data;
  // Never received anything: -1 at once.
  EXPECT_EQ(peek(0, 8, 0, 0, 0, &data).second, -1);

  // Stream 0..99 (the ring holds 36..99); nothing is taken.
  BoardPut(pipe, Stream(0, 64));
  uint8_t sink[36];
  uint32_t n = 36;
  PipeReadTimed(pipe, sink, &n, 36, 100);
  BoardPut(pipe, Stream(64, 36));
  EXPECT_EQ(peek(0, 8, 1, 0, 0, &data), std::make_pair(int64_t{92}, 8));
  EXPECT_EQ(data, Stream(92, 8));
  EXPECT_EQ(peek(0, 8, 1, 0, -4, &data), std::make_pair(int64_t{88}, 8));
  EXPECT_EQ(data, Stream(88, 8));
  EXPECT_EQ(peek(0, 6, 0, 0, 50, &data), std::make_pair(int64_t{50}, 6));
  EXPECT_EQ(data, Stream(50, 6));
  EXPECT_EQ(peek(0, 8, 0, 0, 96, &data), std::make_pair(int64_t{96}, 4));
  // Gone: the oldest bytes the ring holds, from a multiple of G.
  EXPECT_EQ(peek(0, 8, 0, 8, 0, &data), std::make_pair(int64_t{40}, 8));
  EXPECT_EQ(data, Stream(40, 8));
  // Beyond the stream: nothing, the newest whole position less G.
  EXPECT_EQ(peek(0, 8, 0, 0, 100, &data), std::make_pair(int64_t{98}, 0));
  EXPECT_EQ(pipe->ElementCount(), 64u);

  // A minimum not there waits for data, within its time.
  std::thread board([&] {
    while (pipe->ElementCount() != 64) std::this_thread::yield();
    ServerLockEnter();
    PipeBufferRelease(&pipe->takeCursor, 8, kNoTimeout);
    ServerLockLeave();
    BoardPut(pipe, Stream(100, 8));
  });
  EXPECT_EQ(peek(4, 4, 0, 0, 104, &data, 5000, 10000), std::make_pair(int64_t{104}, 4));
  EXPECT_EQ(data, Stream(104, 4));
  board.join();
  EXPECT_EQ(peek(4, 4, 0, 0, 200, &data, 10, 30), std::make_pair(int64_t{106}, 0));  // timed out

  // While a receive DMA runs, its bytes are not handed out as old data.
  pipe->transferState = TPipeRing::kDmaReceive;
  pipe->dmaReceiving = 16;
  EXPECT_EQ(peek(0, 8, 0, 0, 0, &data, 10, 30), std::make_pair(int64_t{60}, 8));
  EXPECT_EQ(data, Stream(60, 8));
}

// The wake ends the reads of the caller's own handles of the client id only.
TEST_F(PipeRequests, WakeOfAClientEndsItsReads) {
  TPcComPipe* out = Make(5, PIPEDIR_OUT, 64, 1);
  HANDLE mutex = CreateMutexA(nullptr, FALSE, "KOVEX_ClientIdMutex");  // the service makes it at its start
  TServerHandle* handle = out->Open(nullptr, 42, 0x80000000);
  ASSERT_NE(handle, nullptr) << std::hex << GetLastError();
  ServerHandles().Release(handle);  // the opener's use
  ASSERT_EQ(out->openControl.dataClientId, 42u);
  std::thread reader([&] {
    int32_t record[3] = {12, 4, 4};
    uint8_t buffer[4];
    int32_t count = 4;
    EXPECT_EQ(PipeReadRequest(out, reinterpret_cast<uint8_t*>(record), 12, &count, buffer), 0u);
    EXPECT_EQ(count, 0);
  });
  while (out->takeCursor.current == nullptr) std::this_thread::yield();
  ZavListAll().Lock();
  ZavListAll().Add(&board_);
  ZavListAll().Unlock();
  ClientPipesWake(41);
  ClientPipesWake(0);
  handle->ownerPid = GetCurrentProcessId() + 1;  // as if another process had opened it
  ClientPipesWake(42);
  EXPECT_EQ(out->takeCursor.wakeWord & kWakeBit, 0u);
  handle->ownerPid = GetCurrentProcessId();
  ClientPipesWake(42);
  reader.join();
  EXPECT_EQ(out->Close(handle), 0u);
  CloseHandle(mutex);
  ZavListAll().Lock();
  ZavListAll().items.clear();
  ZavListAll().Unlock();
}

}  // namespace
