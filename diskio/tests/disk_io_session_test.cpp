// Logging and feeding sessions against an in-memory pipe: the record checks,
// exact counts, granules, a full drive and ending a session under a peek.
#include "disk_io_session.h"

#include <platform/drive_limits.h>
#include <platform/files.h>
#include <platform/root.h>
#include <testsupport/system_root.h>
#include <zavio32_messages.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <sstream>
#include <string>

namespace {

using namespace trovix::diskio;
namespace fs = std::filesystem;

// The pipe: reads take from `source` (or an endless counter), writes append
// to `sink`; "Abort" ends a waiting read at once.
struct FakePipe {
  // The three fakes that touch the pipe's data hold this lock while they do. A test that reads
  // `sink` while a session still runs has to take it too.
  std::mutex lock;
  std::condition_variable changed;
  std::string source, sink;
  // When set, `source` is ignored and every read is filled up to its iBytesGetMax.
  bool endless = false;
  size_t taken = 0;
  // Runs on across reads, so the byte at position i of the whole stream is the low eight bits of i
  // * 7: position 37 gives 259, stored as 3. Tests rebuild the expected file from the position
  // alone.
  uint64_t counter = 0;
  // Stays set until a read consumes it, so an abort that arrives just before a read begins to wait
  // is not lost.
  bool abort = false;
  // The granule FakePut checks against. It is used as a divisor, so it must not be 0.
  int32_t putMultiple = 1;
  bool putOffGranule = false;
};
// The fakes are plain functions without a context argument and reach the running test's pipe
// through this pointer. It is valid only between SetUp and TearDown.
FakePipe* g_pipe = nullptr;

// The handle is the top four bits of the open flags: 0x10000000 gives handle 1, while flags
// without any of those bits give a null handle.
HZAV FakeOpen(const char*, uint32_t flags) { return reinterpret_cast<HZAV>(static_cast<uintptr_t>(flags >> 28)); }
int32_t FakeClose(HZAV) { return 1; }
// Ignores the record's minimum and times: it waits at most 50 ms and then returns what there is,
// which may be 0 bytes or fewer than iBytesGetMin.
int32_t FakeGet(HZAV, TZavBufferGetEx* get, void* data) {
  std::unique_lock guard(g_pipe->lock);
  g_pipe->changed.wait_for(guard, std::chrono::milliseconds(50), [] {
    return g_pipe->abort || g_pipe->endless || g_pipe->taken < g_pipe->source.size();
  });
  // Cleared after each wait, whatever ended it, so one abort affects one read and the next read
  // waits normally again.
  g_pipe->abort = false;
  size_t n = static_cast<size_t>(get->iBytesGetMax);
  auto* out = static_cast<uint8_t*>(data);
  if (g_pipe->endless) {
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(g_pipe->counter++ * 7);
    return static_cast<int32_t>(n);
  }
  // After a timeout or an abort with nothing left, this is 0 and the read returns an empty result.
  // `taken` never passes the source's size, so the subtraction cannot wrap.
  n = std::min(n, g_pipe->source.size() - g_pipe->taken);
  std::memcpy(out, g_pipe->source.data() + g_pipe->taken, n);
  g_pipe->taken += n;
  return static_cast<int32_t>(n);
}
int32_t FakePut(HZAV, TZavBufferPutEx* put, const void* data) {
  std::lock_guard guard(g_pipe->lock);
  // Only noted here and checked once the session has ended. The flag is never reset, so a single
  // uneven write is enough to fail the test.
  if (put->iBytesPut % g_pipe->putMultiple) g_pipe->putOffGranule = true;
  // A full pipe takes part of a write.
  const int32_t n = std::min(put->iBytesPut, 3000 / g_pipe->putMultiple * g_pipe->putMultiple);
  g_pipe->sink.append(static_cast<const char*>(data), static_cast<size_t>(n));
  return n;
}
// Only "Abort" has an effect; any other key just reports success.
int32_t FakeConfig(HZAV, TZavHandleQueryA* record) {
  if (std::strcmp(record->pszKey, "Abort") == 0) {
    std::lock_guard guard(g_pipe->lock);
    g_pipe->abort = true;
    g_pipe->changed.notify_all();
  }
  return 1;
}
int32_t FakeOne(HZAV) { return 1; }

// Reads in binary so that no byte is translated. A file that cannot be opened gives an empty
// string, so a test has to compare the content or size to notice it.
std::string Contents(const std::string& name) {
  std::ifstream in(trovix::platform::HostPathFromWindowsPath(name), std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class DiskIoSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DiskIoTimeoutsGet() = DiskIoTimeouts{2000, 2000};
    fs::create_directories(trovix::platform::DriveFolder('E'));
    // Must be set before a test makes a session, since the fakes dereference it without a check.
    g_pipe = &pipe_;
    // The order is that of the host's call table: open, close, get, put, configure, then two calls
    // that merely succeed.
    host_.calls = {FakeOpen, FakeClose, FakeGet, FakePut, FakeConfig, FakeOne, FakeOne};
  }
  // Sessions are locals of the test bodies, so they are gone by now. Both manager counts must be
  // back at 0; a session that left one behind fails here, in the test that caused it.
  void TearDown() override {
    g_pipe = nullptr;
    EXPECT_EQ(FileIoManagerCount(ManagerKind::Write), 0u);
    EXPECT_EQ(FileIoManagerCount(ManagerKind::Read), 0u);
  }

  // A valid record that the tests then alter. Zeroing it first matters because nonzero reserved
  // words are refused. It stores only the pointer to the file names, so the text must outlive the
  // record.
  static TZavPipeDiskLogA LogRecord(const char* files, int32_t flags = 0, int64_t maxCount = 0) {
    TZavPipeDiskLogA log{};
    log.iStructSize = sizeof log;
    log.iFlags = flags;
    log.FileName = files;
    log.iShareMode = FILE_SHARE_READ;
    log.iCreationDisposition = CREATE_ALWAYS;
    log.iFlagsAndAttributes = FILE_ATTRIBUTE_NORMAL;
    log.i64MaxCount = maxCount;
    return log;
  }
  static TZavPipeDiskFeedA FeedRecord(const char* file, int32_t flags = 0, int64_t maxCount = 0, int32_t block = 0) {
    TZavPipeDiskFeedA feed{};
    feed.iStructSize = sizeof feed;
    feed.iFlags = flags;
    feed.FileName = file;
    feed.iShareMode = FILE_SHARE_READ;
    feed.iFlagsAndAttributes = FILE_ATTRIBUTE_NORMAL;
    feed.iBlockSize = block;
    feed.i64MaxCount = maxCount;
    return feed;
  }

  // The code a call raised, 0 when none.
  static DWORD Code(const std::function<void()>& call) {
    // Only TXBase becomes a code. Any other exception passes through and fails the test instead of
    // looking like a refusal.
    try {
      call();
    } catch (const TXBase& error) {
      return error.Code();
    }
    return 0;
  }

  // Polls every 2 ms for up to 20 s. The condition is tested before the clock, so one that already
  // holds returns without sleeping.
  template <class Condition>
  static bool Eventually(Condition condition) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!condition()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

  // Declared first and so destroyed last: the folder behind drive E outlasts the pipe and the
  // host.
  trovix::test::ScopedSystemRoot root_;
  FakePipe pipe_;
  TDiskIoHost host_;
};

TEST_F(DiskIoSessionTest, RecordChecksRefuseWithTheirCodes) {
  const TZavBufferGetEx read = ReadRecordComplete(nullptr);
  struct Case {
    const char* what;
    std::function<void(TZavPipeDiskLogA&, TZavBufferGetEx&)> change;
    DWORD code;
  };
  const Case logCases[] = {
      {"struct size 100", [](auto& log, auto&) { log.iStructSize = 100; }, ZAV_E_STRUCT_SIZE},
      {"no file name", [](auto& log, auto&) { log.FileName = nullptr; }, ZAV_E_FILENAME_UNSET},
      {"negative maximum", [](auto& log, auto&) { log.i64MaxCount = -2; }, ZAV_E_MAXCOUNT_INVALID},
      {"maximum off the granule", [](auto& log, auto& r) { log.i64MaxCount = 3, r.iBytesMultiple = 2; },
       ZAV_E_MAXCOUNT_INVALID},
      {"reserved word", [](auto& log, auto&) { log.iReserved[5] = 1; }, ZAV_E_RESERVED_NOT_ZERO},
      {"two files without mirror", [](auto& log, auto&) { log.FileName = "E:\\a.bin;E:\\b.bin"; },
       ZAV_E_MIRROR_NOT_ALLOWED},
      {"three files", [](auto& log, auto&) { log.FileName = "E:\\a;E:\\b;E:\\c", log.iFlags = kLogMirror; },
       ZAV_E_MIRROR_TOO_MANY},
  };
  // Each case starts from fresh valid records and breaks one rule, so the code can be traced to
  // that change. A record wrongly accepted gives 0, which matches none of the expected codes.
  for (const Case& c : logCases) {
    TZavPipeDiskLogA log = LogRecord("E:\\log.bin");
    TZavBufferGetEx record = read;
    c.change(log, record);
    EXPECT_EQ(Code([&] { TPipeDiskLog session(host_, "\\\\.\\Zav0\\Cp2Out", log, record); }), c.code) << c.what;
  }
  const std::pair<std::function<void(TZavPipeDiskFeedA&)>, DWORD> feedCases[] = {
      {[](auto& feed) { feed.iStructSize = 96; }, ZAV_E_STRUCT_SIZE},
      {[](auto& feed) { feed.FileName = "E:\\a.bin;E:\\b.bin"; }, ZAV_E_FEED_FILES_TOO_MANY},
      {[](auto& feed) { feed.i64MaxCount = 5; }, ZAV_E_MAXCOUNT_INVALID},
  };
  // The file has to exist so that a refusal comes from the record and not from a missing file. The
  // temporary stream closes it at the end of the statement.
  std::ofstream(trovix::platform::HostPathFromWindowsPath("E:\\a.bin")) << "data";
  for (const auto& [change, code] : feedCases) {
    TZavPipeDiskFeedA feed = FeedRecord("E:\\a.bin");
    change(feed);
    TZavBufferPutEx write = WriteRecordComplete(nullptr);
    // With granule 2 the maximum of 5 leaves a remainder of 1, which the last feed case needs in
    // order to be refused.
    write.iBytesMultiple = 2;
    EXPECT_EQ(Code([&] { TPipeDiskFeed session(host_, "\\\\.\\Zav0\\Cp2In", feed, write); }), code);
  }
  // The transfer records of the client's call.
  const TZavBufferPutEx shortWrite{12, 100, 0, 0, 0, 0};
  EXPECT_EQ(Code([&] { WriteRecordComplete(&shortWrite); }), ZAV_E_STRUCT_SIZE);
  const TZavBufferGetEx reservedRead{28, 0, 8, 1, 0, 0, 1};
  EXPECT_EQ(Code([&] { ReadRecordComplete(&reservedRead); }), ZAV_E_BUFFEREX_RESERVED);
  // Without a client record the defaults apply: reads of exactly 8192 bytes with granule 1. The
  // logging tests below build on them.
  const TZavBufferGetEx full = ReadRecordComplete(nullptr);
  EXPECT_EQ(full.iBytesGetMin, 8192);
  EXPECT_EQ(full.iBytesGetMax, 8192);
  EXPECT_EQ(full.iBytesMultiple, 1);
}

// i64MaxCount 1000 with reads of 8192: exactly 1000 bytes, then completed.
TEST_F(DiskIoSessionTest, MaximumCountLogsExactlyThatManyBytesThenCompletes) {
  // Set before the session is made, because the session may start reading at once.
  pipe_.endless = true;
  TPipeDiskLog session(host_, "\\\\.\\Zav0\\Cp2Out", LogRecord("E:\\max.bin", 0, 1000), ReadRecordComplete(nullptr));
  // Waits for any end, not for completion, so a session that stops with an error fails on the next
  // line instead of using up the 20 s. Index -1 asks about the session, 0 about its first file.
  ASSERT_TRUE(Eventually([&] { return session.StatusGet(-1, nullptr) != kStateActive; }));
  EXPECT_EQ(session.StatusGet(-1, nullptr), kStateCompleted);
  EXPECT_EQ(session.CountGet(-1), 1000);
  session.End();
  std::string want(1000, '\0');
  for (size_t i = 0; i < want.size(); ++i) want[i] = static_cast<char>(i * 7);
  EXPECT_EQ(Contents("E:\\max.bin"), want);
}

// A drive that fills stops the only file: the session stops with status 2 and
// the drive's text, and the file holds exactly what was written before.
TEST_F(DiskIoSessionTest, FullDriveStopsTheSessionWithItsTextAndAnExactFile) {
  trovix::platform::DriveLimits limits;
  // Not a multiple of the 8192-byte reads: two make 16384 bytes and the third would reach 24576,
  // so the limit falls inside a buffer.
  limits.capacity = 20000;
  ASSERT_TRUE(trovix::platform::DriveLimitsSet('E', limits));
  pipe_.endless = true;
  TPipeDiskLog session(host_, "\\\\.\\Zav0\\Cp2Out", LogRecord("E:\\full.bin"), ReadRecordComplete(nullptr));
  ASSERT_TRUE(Eventually([&] { return session.StatusGet(-1, nullptr) != kStateActive; }));
  std::string text;
  EXPECT_EQ(session.StatusGet(-1, &text), kStateAborted);
  EXPECT_EQ(session.StatusGet(0, nullptr), kStateError);
  EXPECT_NE(text.find("space"), std::string::npos) << text;
  session.End();
  const std::string file = Contents("E:\\full.bin");
  EXPECT_GT(file.size(), 0u);
  EXPECT_LE(file.size(), 20000u);
  // The count of file 0 is checked against the real size, so bytes the drive refused must not be
  // counted as written.
  EXPECT_EQ(static_cast<int64_t>(file.size()), session.CountGet(0));
  for (size_t i = 0; i < file.size(); ++i) ASSERT_EQ(file[i], static_cast<char>(i * 7)) << i;
}

// A session ended while a slow drive still writes: the file holds exactly the
// bytes counted, without padding, once the end returns.
TEST_F(DiskIoSessionTest, EndingDuringASlowDriveLeavesTheFileExact) {
  trovix::platform::DriveLimits limits;
  limits.writeRate = 400000;
  ASSERT_TRUE(trovix::platform::DriveLimitsSet('E', limits));
  pipe_.endless = true;
  TPipeDiskLog session(host_, "\\\\.\\Zav0\\Cp2Out", LogRecord("E:\\slow.bin"), ReadRecordComplete(nullptr));
  // Waits on the file's count, not the session's, so that writing is well under way when the end
  // comes.
  ASSERT_TRUE(Eventually([&] { return session.CountGet(0) > 50000; }));
  session.End();
  const std::string file = Contents("E:\\slow.bin");
  EXPECT_EQ(static_cast<int64_t>(file.size()), session.CountGet(0));
  // The session counts bytes read from the pipe and the file those written, so the file's count
  // may lag but never lead.
  EXPECT_LE(session.CountGet(0), session.CountGet(-1));
  for (size_t i = 0; i < file.size(); ++i) ASSERT_EQ(file[i], static_cast<char>(i * 7)) << i;
}

// Ending a session wakes a peek that waits without a time limit.
TEST_F(DiskIoSessionTest, EndingTheSessionWakesAWaitingPeek) {
  // The pipe has neither source data nor the endless counter, so nothing is ever logged and only
  // the session's end can release the peeks.
  TPipeDiskLog session(host_, "\\\\.\\Zav0\\Cp2Out", LogRecord("E:\\peek.bin"), ReadRecordComplete(nullptr));
  std::vector<uint8_t> buffer(100);
  auto peek = [&] {
    TZavBufferPeek record{};
    record.iBytesGetMin = record.iBytesGetMax = 100;
    record.iTimeWait = 1000;
    record.pvBuffer = buffer.data();
    session.Peek(record, buffer.data());
    return record.iBytesGot;
  };
  // Two peeks, since waking just one waiter would leave the other hanging. The async policy forces
  // real threads. Nothing waits for them to start, so a peek that begins only after End must
  // return 0 as well.
  auto first = std::async(std::launch::async, peek), second = std::async(std::launch::async, peek);
  session.End();
  EXPECT_EQ(first.get(), 0);
  EXPECT_EQ(second.get(), 0);
}

// A peek waiting without a time limit ends, refused, once its caller has gone;
// the session goes on.
TEST_F(DiskIoSessionTest, APeekEndsWhenItsCallerHasGone) {
  TPipeDiskLog session(host_, "\\\\.\\Zav0\\Cp2Out", LogRecord("E:\\peek.bin"), ReadRecordComplete(nullptr));
  std::vector<uint8_t> buffer(100);
  std::atomic<bool> gone{false};
  auto peek = std::async(std::launch::async, [&]() -> DWORD {
    TZavBufferPeek record{};
    record.iBytesGetMin = record.iBytesGetMax = 100;
    record.iTimeWait = 1000;
    record.pvBuffer = buffer.data();
    try {
      session.Peek(record, buffer.data(), [&] { return gone.load(); });
    } catch (const TXBase& error) {
      return error.Code();
    }
    return 0;
  });
  // Still waiting after 200 ms shows that the peek does not give up by itself while the caller is
  // present.
  EXPECT_EQ(peek.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  gone = true;
  ASSERT_EQ(peek.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(peek.get(), static_cast<DWORD>(ZAV_E_TRY_LATER));
  // The refusal concerns this one peek; the session must not be stopped by it.
  EXPECT_EQ(session.StatusGet(-1, nullptr), kStateActive);
  session.End();
}

// Peeks read logged data from its start or back from the newest, in whole granules.
TEST_F(DiskIoSessionTest, PeekReadsLoggedDataByOffsetAndFromTheNewest) {
  pipe_.source = std::string(20000, '\0');
  // The pattern repeats every 251 bytes, which does not divide 8192 (remainder 160), so data taken
  // one whole buffer off would not match.
  for (size_t i = 0; i < pipe_.source.size(); ++i) pipe_.source[i] = static_cast<char>(i % 251);
  TPipeDiskLog session(host_, "\\\\.\\Zav0\\Cp2Out", LogRecord("E:\\peek.bin"), ReadRecordComplete(nullptr));
  uint8_t data[64];
  TZavBufferPeek record{};
  record.iBytesGetMin = record.iBytesGetMax = 8;
  record.iTimeWait = 100;
  // The first peek may come before the bytes are logged, so it is given time to wait for them.
  record.iTimeTotal = 10000;
  record.iBytesMultiple = 4;
  record.i64OffsetRequested = 100;
  session.Peek(record, data);
  ASSERT_EQ(record.iBytesGot, 8);
  EXPECT_EQ(int64_t{record.i64OffsetResult}, 100);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(data), 8), pipe_.source.substr(100, 8));
  // 6 is refused because it leaves 2 over the granule of 4; the offset 100 above is a multiple.
  record.i64OffsetRequested = 6;
  EXPECT_EQ(Code([&] { session.Peek(record, data); }), ZAV_E_PEEK_NOT_MULTIPLE);
  // With this flag the offset counts back from the newest data instead of forward from the start.
  record.iFlags = 1;
  record.i64OffsetRequested = 4;  // nothing lies after the newest data
  EXPECT_EQ(Code([&] { session.Peek(record, data); }), ZAV_E_PEEK_OFFSET);
  // The newest 8 bytes once all is logged.
  ASSERT_TRUE(Eventually([&] { return session.CountGet(-1) == 20000; }));  // read, not yet written
  // Offset 0 now means the end of the data, so the 8 bytes returned start at 19992.
  record.i64OffsetRequested = 0;
  session.Peek(record, data);
  ASSERT_EQ(record.iBytesGot, 8);
  EXPECT_EQ(int64_t{record.i64OffsetResult}, 20000 - 8);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(data), 8), pipe_.source.substr(20000 - 8));
  session.End();
}

struct FeedCase {
  const char* what;
  int32_t flags;
  int64_t maxCount;
  int32_t block;
  int32_t multiple;
  size_t repeats;  // the file's bytes the pipe gets, in whole files
  uint64_t readRate = 0;  // of the drive, bytes per second
};

class DiskFeedTest : public DiskIoSessionTest, public ::testing::WithParamInterface<FeedCase> {};

// The file reaches the pipe whole, in whole granules even where the file's
// buffers split them; repeat mode starts over until the maximum.
TEST_P(DiskFeedTest, TheFileReachesThePipeInWholeGranules) {
  const FeedCase& c = GetParam();
  trovix::platform::DriveLimits limits;
  limits.readRate = c.readRate;
  ASSERT_TRUE(trovix::platform::DriveLimitsSet('E', limits));
  // 10000 divides evenly by the granules used (1, 2 and 4), so no remainder is left at the file's
  // end. Buffers of 1001 bytes do not: with granule 4 the first one ends one byte into a granule,
  // which has to be joined with the next buffer.
  std::string file(10000, '\0');
  for (size_t i = 0; i < file.size(); ++i) file[i] = static_cast<char>(i * 13 + 1);
  std::ofstream(trovix::platform::HostPathFromWindowsPath("E:\\feed.bin"), std::ios::binary) << file;
  pipe_.putMultiple = c.multiple;
  TZavBufferPutEx write = WriteRecordComplete(nullptr);
  // More than the fake accepts at once, so partial writes are exercised too.
  write.iBytesPut = 4096;
  write.iBytesMultiple = c.multiple;
  TPipeDiskFeed session(host_, "\\\\.\\Zav0\\Cp2In", FeedRecord("E:\\feed.bin", c.flags, c.maxCount, c.block), write);
  const size_t want = file.size() * c.repeats;
  ASSERT_TRUE(Eventually([&] {
    // The session may be appending to `sink` on its own thread at this moment.
    std::lock_guard guard(pipe_.lock);
    return pipe_.sink.size() >= want;
  })) << c.what;
  // Repeat mode has no end of its own, so its case sets a maximum of 30000, three times the file,
  // and the session itself completes.
  if (c.maxCount) {
    ASSERT_TRUE(Eventually([&] { return session.StatusGet(-1, nullptr) == kStateCompleted; })) << c.what;
  } else {
    // The whole file went: the file completes, the session stays active until closed.
    ASSERT_TRUE(Eventually([&] { return session.StatusGet(0, nullptr) == kStateCompleted; })) << c.what;
    EXPECT_EQ(session.StatusGet(-1, nullptr), kStateActive) << c.what;
  }
  session.End();
  std::string expected;
  for (size_t r = 0; r < c.repeats; ++r) expected += file;
  // Read without the lock, which is fine only after End. The wait above asked for at least `want`
  // bytes; this comparison also catches any surplus.
  EXPECT_EQ(pipe_.sink, expected) << c.what;
  EXPECT_FALSE(pipe_.putOffGranule) << c.what;
}

// Tests are named by index because the `what` texts contain spaces, which test names may not. The
// slow drive, at 40000 bytes per second, needs about a quarter of a second for the file.
INSTANTIATE_TEST_SUITE_P(
    Cases, DiskFeedTest,
    ::testing::Values(FeedCase{"once", 0, 0, 0, 1, 1},
                      FeedCase{"granule 4 over 1001-byte buffers", 0, 0, 1001, 4, 1},
                      FeedCase{"repeat three times", kFeedRepeat, 30000, 1001, 4, 3},
                      FeedCase{"slow drive", 0, 0, 1001, 2, 1, 40000}),
    [](const auto& info) { return std::to_string(info.index); });

}  // namespace
