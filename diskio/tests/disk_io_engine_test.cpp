#include "disk_io_engine.h"

#include "buffer_memory.h"

#include <platform/drive_limits.h>
#include <platform/files.h>
#include <platform/root.h>
#include <testsupport/system_root.h>
#include <zavio32_messages.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <sstream>
#include <vector>

#include <dlfcn.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// The process's positioned writes while a test records them.
namespace {
struct PositionedWrite {
  ino_t file;
  off_t offset;
  size_t size;
};
std::atomic<bool> writesRecorded{false};
std::mutex writesLock;
std::vector<PositionedWrite> writes;

// While held, positioned writes wait at the gate and are counted there.
struct WriteGate {
  std::atomic<bool> held{false};
  std::mutex lock;
  std::condition_variable changed;
  int waiting = 0;

  void Pass() {
    std::unique_lock guard(lock);
    ++waiting;
    changed.notify_all();
    changed.wait(guard, [&] { return !held; });
    --waiting;
  }
  bool WaitFor(int count) {
    std::unique_lock guard(lock);
    return changed.wait_for(guard, std::chrono::seconds(10), [&] { return waiting >= count; });
  }
  void Open() {
    {
      std::lock_guard guard(lock);
      held = false;
    }
    changed.notify_all();
  }
} gate;
}  // namespace

extern "C" ssize_t pwrite(int fd, const void* data, size_t size, off_t offset) {
  using Real = ssize_t (*)(int, const void*, size_t, off_t);
  static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "pwrite"));
  if (writesRecorded) {
    struct stat status {};
    fstat(fd, &status);
    std::lock_guard guard(writesLock);
    writes.push_back({status.st_ino, offset, size});
  }
  if (gate.held) gate.Pass();
  return real(fd, data, size, offset);
}

namespace {

using namespace trovix::diskio;
using trovix::platform::DriveFolder;
using trovix::platform::DriveLimits;
using trovix::platform::DriveLimitsSet;
namespace fs = std::filesystem;

constexpr DWORD kWait = 20000;

std::string Bytes(size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (auto& byte : bytes) byte = static_cast<char>(random());
  return bytes;
}

std::string HostContents(const char* name) {
  std::ifstream in(trovix::platform::HostPathFromWindowsPath(name), std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class DiskIoEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DiskIoTimeoutsGet() = DiskIoTimeouts{2000, 2000};
    fs::create_directories(DriveFolder('E'));
    SetCurrentDirectoryA("E:\\");
  }
  void TearDown() override { EXPECT_EQ(FileIoManagerCount(ManagerKind::Write), 0u); }

  void SectorsSet(uint32_t sector, uint64_t capacity = 0) {
    DriveLimits limits;
    limits.sectorSize = sector;
    limits.capacity = capacity;
    ASSERT_TRUE(DriveLimitsSet('E', limits));
  }

  // Feeds data to a logging session in pipe-sized pieces, as the session thread does.
  static void Log(TFileWriteObject& object, const std::string& data, size_t piece) {
    TBufferObject* buffer = object.BufferGet();
    size_t at = 0;
    while (at < data.size()) {
      size_t n = std::min({piece, size_t{buffer->capacity() - buffer->count}, data.size() - at});
      std::memcpy(buffer->data() + buffer->count, data.data() + at, n);
      buffer->count += static_cast<uint32_t>(n);
      at += n;
      if (object.BufferQueue(buffer)) buffer = object.BufferGet();
    }
    object.Flush(buffer);
  }

  std::shared_ptr<TFileWriteObject> LogAll(TFileInfo& info, uint32_t mode, const std::string& data, size_t piece,
                                           uint32_t extra = 0) {
    auto manager = FileIoManagerAttach(ManagerKind::Write);
    std::unique_ptr<void, std::function<void(void*)>> detach(
        manager.get(), [&](void*) { FileIoManagerDetach(ManagerKind::Write, manager); });
    auto object = TFileWriteObject::Create(info, mode, manager.get(), extra);
    Log(*object, data, piece);
    EXPECT_TRUE(object->WaitClosed(kWait));
    return object;
  }

  // Logs with block transfer to one file, returning the positioned writes it made there. Every buffer is queued before the manager's thread takes the one
  // ahead of it, as with a feeder that keeps ahead of the disk: the thread is
  // held behind another session's writes, which wait at the gate until the data
  // is all queued. The data fits the session's buffers.
  std::vector<PositionedWrite> LogAllQueuedAhead(const char* name, int32_t bufferSize, const std::string& data,
                                                 size_t piece, std::shared_ptr<TFileWriteObject>* object = nullptr) {
    {
      std::lock_guard guard(writesLock);
      writes.clear();
    }
    auto manager = FileIoManagerAttach(ManagerKind::Write);
    gate.held = true;
    writesRecorded = true;
    // More buffers than the thread issues before it waits for the first write.
    TFileInfo aheadInfo("E:\\ahead.dat", 0);
    aheadInfo.bufferSize = 8192;
    auto ahead = TFileWriteObject::Create(aheadInfo, kModeBlockTransfer, manager.get(), 4096);
    Log(*ahead, Bytes(8 * 8192, 3), 4096);
    TFileInfo info(name, 0);
    info.bufferSize = bufferSize;
    auto logged = TFileWriteObject::Create(info, kModeBlockTransfer, manager.get(), static_cast<uint32_t>(piece));
    Log(*logged, data, piece);
    gate.Open();
    EXPECT_TRUE(ahead->WaitClosed(kWait));
    EXPECT_TRUE(logged->WaitClosed(kWait));
    writesRecorded = false;
    FileIoManagerDetach(ManagerKind::Write, manager);
    if (object) *object = logged;
    struct stat status {};
    EXPECT_EQ(stat(trovix::platform::HostPathFromWindowsPath(name).c_str(), &status), 0);
    std::lock_guard guard(writesLock);
    std::vector<PositionedWrite> seen;
    for (const PositionedWrite& write : writes)
      if (write.file == status.st_ino) seen.push_back(write);
    return seen;
  }

  // No event log writer: its thread would leave the process multi-threaded for the
  // children that a test forks, which start threads of their own.
  trovix::test::ScopedSystemRoot root_{false};
};

// How many writes start or end off multiples of `unit`, but for one ending at the file's padded end.
size_t WritesOffUnits(const std::vector<PositionedWrite>& seen, uint64_t unit, uint64_t paddedEnd) {
  size_t off = 0;
  for (const PositionedWrite& write : seen) {
    const uint64_t end = static_cast<uint64_t>(write.offset) + write.size;
    if (write.offset % unit || (end % unit && end != paddedEnd)) ++off;
  }
  return off;
}

// Plain and block-transfer logging, fresh and appended, one file and a mirror:
// every file ends exactly at its old bytes plus the bytes sent.
TEST_F(DiskIoEngineTest, LoggedFilesHoldExactlyTheBytesSent) {
  struct Case {
    uint32_t mode;
    uint32_t sector;
    size_t existing;
    size_t size;
    size_t piece;
  } cases[] = {
      {0, 0, 0, 100000, 3000},
      {kModeAppend, 0, 777, 50001, 8192},
      {kModeBlockTransfer, 4096, 0, 100003, 1000},
      {kModeBlockTransfer, 4096, 0, 8192 * 3, 8192},
      {kModeBlockTransfer | kModeAppend, 4096, 5000, 70001, 4096},
      {kModeBlockTransfer | kModeAppend, 512, 513, 10, 10},
      {kModeBlockTransfer | kModeAppend, 4096, 8192, 0, 1},
  };
  unsigned seed = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE("mode " + std::to_string(c.mode) + " size " + std::to_string(c.size));
    SectorsSet(c.sector);
    std::string old1 = Bytes(c.existing, seed++), old2 = Bytes(c.existing, seed++);
    fs::remove_all(DriveFolder('E') / "logs");
    fs::create_directories(DriveFolder('E') / "logs");
    std::ofstream(DriveFolder('E') / "logs" / "a.dat", std::ios::binary) << old1;
    std::ofstream(DriveFolder('E') / "logs" / "b.dat", std::ios::binary) << old2;
    std::string data = Bytes(c.size, seed++);
    TFileInfo info(" logs\\a.dat ; E:\\LOGS\\sub\\..\\b.dat ;", 0);
    ASSERT_EQ(info.fileCount, 2);
    auto object = LogAll(info, c.mode, data, c.piece);
    bool append = c.mode & kModeAppend;
    EXPECT_EQ(HostContents("E:\\logs\\a.dat"), (append ? old1 : "") + data);
    EXPECT_EQ(HostContents("E:\\logs\\b.dat"), (append ? old2 : "") + data);
    for (size_t i = 0; i < 2; ++i) {
      std::string text;
      EXPECT_EQ(object->StatusGet(i, &text), kStateCompleted) << text;
      EXPECT_EQ(object->CountGet(static_cast<int32_t>(i)), static_cast<int64_t>(c.size));
    }
    EXPECT_EQ(object->streamCount(), static_cast<int64_t>(c.size));
  }
}

// Block transfer with buffers of a large page's size or more: they lie in
// large pages, whole ones, and the files hold exactly the bytes sent.
TEST_F(DiskIoEngineTest, BlockTransferBuffersLieInLargePages) {
  const size_t large = LargePageSize();
  SectorsSet(4096);
  std::string data = Bytes(5 * (1 << 20) + 12345, 7);
  for (uint32_t mode : {uint32_t{0}, kModeBlockTransfer}) {
    SCOPED_TRACE("mode " + std::to_string(mode));
    TFileInfo info("E:\\big.dat", 0);
    info.bufferSize = 1 << 20;
    auto manager = FileIoManagerAttach(ManagerKind::Write);
    auto object = TFileWriteObject::Create(info, mode, manager.get(), 1 << 18);
    TBufferObject* first = object->BufferGet();
    const auto address = reinterpret_cast<uintptr_t>(first->data());
    if (large && mode) {
      EXPECT_EQ(address % large, 0u);
    }
    object->BufferReturn(first);
    Log(*object, data, 1 << 18);
    EXPECT_TRUE(object->WaitClosed(kWait));
    FileIoManagerDetach(ManagerKind::Write, manager);
    EXPECT_EQ(HostContents("E:\\big.dat"), data);
  }
  // Small buffers and buffered sessions keep small pages: no large page for each.
  for (size_t size : {size_t{4096}, large ? large / 2 - 4096 : size_t{8192}}) {
    size_t mapped = 0;
    void* block = BufferMemoryAlloc(size, true, &mapped);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(mapped, size);
    BufferMemoryFree(block, mapped);
  }
  if (!large) GTEST_SKIP() << "no large pages here";
  for (size_t size : {large / 2, large + 1, 3 * large}) {
    size_t mapped = 0;
    auto* block = static_cast<uint8_t*>(BufferMemoryAlloc(size, true, &mapped));
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % large, 0u);
    EXPECT_EQ(mapped, (size + large - 1) / large * large);
    std::memset(block, 0x5A, mapped);
    BufferMemoryFree(block, mapped);
  }
}

TEST_F(DiskIoEngineTest, OpenFailuresCarryTheirCodes) {
  SectorsSet(4096);
  std::ofstream(DriveFolder('E') / "short.dat") << "abc";
  std::ofstream(DriveFolder('E') / "long.dat") << "abcdef";
  auto manager = FileIoManagerAttach(ManagerKind::Write);
  struct Case {
    const char* names;
    uint32_t mode;
    DWORD code;
  } cases[] = {
      {"short.dat;long.dat", kModeAppend | kModeBlockTransfer, ZAV_E_APPEND_SIZES},
      {nullptr, 0, ZAV_E_POINTER_NULL},
      {" ; ", 0, ZAV_E_POINTER_NULL},
  };
  for (const Case& c : cases) {
    try {
      TFileInfo info(c.names, 0);
      TFileWriteObject::Create(info, c.mode, manager.get());
      ADD_FAILURE() << "no error for " << (c.names ? c.names : "(null)");
    } catch (const TXBase& error) {
      EXPECT_EQ(error.Code(), c.code);
    }
  }
  // A list longer than a path fails rather than being cut to another name.
  std::string names(200, 'x');
  names += ";" + std::string(70, 'y');
  try {
    TFileInfo info(names.c_str(), 0);
    ADD_FAILURE();
  } catch (const TXBase& error) {
    EXPECT_EQ(error.Code(), static_cast<DWORD>(ERROR_FILENAME_EXCED_RANGE));
  }
  FileIoManagerDetach(ManagerKind::Write, manager);
}

// A client session's names become full paths from the current directory; a
// list that would outgrow its buffer fails instead of being cut.
TEST_F(DiskIoEngineTest, PathListExpandMakesFullPaths) {
  fs::create_directories(DriveFolder('E') / "Work");
  ASSERT_TRUE(SetCurrentDirectoryA("E:\\Work"));
  struct Case {
    const char* list;
    size_t capacity;
    std::string expected;
  } cases[] = {
      {"a.dat", 260, "E:\\Work\\a.dat"},
      {"a.dat; ..\\b.dat ;F:\\c.dat;", 260, "E:\\Work\\a.dat;E:\\b.dat;F:\\c.dat"},
      {"\\x\\y.dat", 260, "E:\\x\\y.dat"},
      {"a.dat", 14, "E:\\Work\\a.dat"},
      {"a.dat", 13, "!CE"},
      {"a.dat;b.dat", 20, "!CE"},
  };
  for (const Case& c : cases) {
    std::vector<char> buffer(std::max<size_t>(c.capacity, strlen(c.list) + 1), '\0');
    std::memcpy(buffer.data(), c.list, strlen(c.list) + 1);
    std::string result;
    try {
      PathListExpand(buffer.data(), c.capacity);
      result = buffer.data();
    } catch (const TXBase& error) {
      char text[16];
      snprintf(text, sizeof text, "!%X", error.Code());
      result = text;
      EXPECT_STREQ(buffer.data(), c.list);  // a failure leaves the list as it was
    }
    EXPECT_EQ(result, c.expected) << c.list;
  }
  try {
    PathListExpand(nullptr, 10);
    ADD_FAILURE();
  } catch (const TXBase& error) {
    EXPECT_EQ(error.Code(), ZAV_E_POINTER_NULL);
  }
}

// A full drive stops its file at what fits, with the reason; the mirror on
// another drive stays whole.
TEST_F(DiskIoEngineTest, FullDriveStopsOneMirrorFileExactly) {
  for (uint32_t mode : {0u, kModeBlockTransfer}) {
    SCOPED_TRACE(mode);
    fs::remove_all(DriveFolder('E'));
    fs::create_directories(DriveFolder('E'));
    fs::create_directories(DriveFolder('F'));
    SectorsSet(4096, 40000);
    DriveLimits mirror;
    mirror.sectorSize = 4096;
    ASSERT_TRUE(DriveLimitsSet('F', mirror));
    std::string data = Bytes(100000, 7 + mode);
    TFileInfo info("E:\\full.dat;F:\\whole.dat", 0);
    std::shared_ptr<TFileWriteObject> object;
    try {
      object = LogAll(info, mode, data, 5000);
    } catch (const TXBase& error) {
      FAIL() << std::hex << error.Code();
    }
    std::string text;
    EXPECT_EQ(object->StatusGet(0, &text), kStateError);
    EXPECT_FALSE(text.empty());
    std::string partial = HostContents("E:\\full.dat");
    EXPECT_EQ(static_cast<int64_t>(partial.size()), object->CountGet(0));
    EXPECT_LE(partial.size(), 40000u);
    EXPECT_EQ(partial, data.substr(0, partial.size()));
    EXPECT_EQ(object->StatusGet(1, &text), kStateCompleted);
    EXPECT_EQ(HostContents("F:\\whole.dat"), data);
    EXPECT_FALSE(object->AllFilesFailed());
  }
}

// A write the host cuts short without an error (here the process's file size
// limit) is a full disk: the file fails with the drive's text and its count is
// what the file holds, also with block transfer's writes in flight behind the
// short one. Run in a child, whose limit stays its own.
TEST_F(DiskIoEngineTest, AShortWriteFailsTheFile) {
  const std::string data = Bytes(100000, 11);
  for (uint32_t mode : {0u, kModeBlockTransfer}) {
    SCOPED_TRACE(mode);
    const pid_t child = fork();
    if (child == 0) {
      signal(SIGXFSZ, SIG_IGN);
      const rlimit limit{50000, 50000};
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(10);
      TFileInfo info("E:\\short.dat", 0);
      std::shared_ptr<TFileWriteObject> object;
      try {
        object = LogAll(info, mode, data, 3000);
      } catch (const TXBase&) {
        _exit(11);
      }
      std::string text;
      if (object->StatusGet(0, &text) != kStateError) _exit(12);
      if (text.find("space") == std::string::npos) _exit(13);
      const std::string written = HostContents("E:\\short.dat");
      if (static_cast<int64_t>(written.size()) != object->CountGet(0)) _exit(14);
      if (written.empty() || written != data.substr(0, written.size())) _exit(15);
      _exit(0);
    }
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

// The file system's block on a drive, 0 when it is no more than a sector.
uint32_t BlockBeyondSector(const char* root) {
  DWORD perCluster = 0, perSector = 0, free = 0, clusters = 0;
  if (!GetDiskFreeSpaceA(root, &perCluster, &perSector, &free, &clusters) || perCluster < 2) return 0;
  return perCluster * perSector;
}

// Block transfer on sectors smaller than the file system's block, where a
// write takes the next buffer's first bytes along: across many buffers of
// sizes that do and do not divide a block, fresh and appended behind a partial
// last sector, on a drive as fast as the host's (two writes at a time) and on a
// slow one (one at a time, the next buffers always queued), each file of a
// mirror holds exactly its old bytes plus the bytes sent, cut back behind the
// padded last block.
TEST_F(DiskIoEngineTest, BlockTransferFilesHoldExactBytesAcrossBuffers) {
  struct Case {
    int32_t bufferSize;
    uint32_t extra;
    size_t piece;
    size_t existing;
    size_t size;
  } cases[] = {
      {8192, 4096, 4096, 0, 300123},
      {5000, 3000, 3000, 0, 250001},
      {12345, 1000, 777, 0, 200000},
      {1 << 16, 1 << 14, 1 << 14, 0, (1 << 20) + 511},
      {4096, 512, 512, 0, 64 * 1024},
      {8192, 4096, 4096, 1000, 150003},
      {5000, 3000, 1000, 3 * 4096 + 100, 99999},
  };
  unsigned seed = 100;
  for (uint64_t rate : {uint64_t{0}, uint64_t{64} << 20}) {
    DriveLimits limits;
    limits.writeRate = rate;
    ASSERT_TRUE(DriveLimitsSet('E', limits));
    for (const Case& c : cases) {
      SCOPED_TRACE("rate " + std::to_string(rate) + " buffer " + std::to_string(c.bufferSize) + " existing " +
                   std::to_string(c.existing) + " size " + std::to_string(c.size));
      fs::remove_all(DriveFolder('E') / "logs");
      fs::create_directories(DriveFolder('E') / "logs");
      std::string old1 = Bytes(c.existing, seed++), old2 = Bytes(c.existing, seed++);
      std::ofstream(DriveFolder('E') / "logs" / "a.dat", std::ios::binary) << old1;
      std::ofstream(DriveFolder('E') / "logs" / "b.dat", std::ios::binary) << old2;
      std::string data = Bytes(c.size, seed++);
      TFileInfo info("E:\\logs\\a.dat;E:\\logs\\b.dat", 0);
      info.bufferSize = c.bufferSize;
      auto object = LogAll(info, kModeBlockTransfer | (c.existing ? kModeAppend : 0), data, c.piece, c.extra);
      EXPECT_EQ(HostContents("E:\\logs\\a.dat"), old1 + data);
      EXPECT_EQ(HostContents("E:\\logs\\b.dat"), old2 + data);
      for (size_t i = 0; i < 2; ++i) {
        std::string text;
        EXPECT_EQ(object->StatusGet(i, &text), kStateCompleted) << text;
        EXPECT_EQ(object->CountGet(static_cast<int32_t>(i)), static_cast<int64_t>(c.size));
      }
    }
  }
}

// With its next buffers queued, block transfer on sectors smaller than the
// file system's block writes whole blocks: the writes start and end on block
// boundaries, but for the file's end.
TEST_F(DiskIoEngineTest, BlockTransferWritesCoverWholeBlocks) {
  DriveLimits limits;
  limits.writeRate = 8 << 20;
  ASSERT_TRUE(DriveLimitsSet('E', limits));
  const uint32_t block = BlockBeyondSector("E:\\");
  if (!block) GTEST_SKIP() << "the file system's blocks are sectors here";
  const std::string data = Bytes(60007, 21);
  const std::vector<PositionedWrite> seen = LogAllQueuedAhead("E:\\whole.dat", 5000, data, 3000);
  EXPECT_EQ(HostContents("E:\\whole.dat"), data);
  ASSERT_GT(seen.size(), 10u);
  const uint64_t paddedEnd = (data.size() + 511) / 512 * 512;
  // The write ahead of the short last buffer takes along no more than that
  // holds, and the last write starts behind it.
  const size_t partial = WritesOffUnits(seen, block, paddedEnd);
  EXPECT_LE(partial, 2u) << partial << " of " << seen.size() << " writes cover part of a block";
}

// Where the sectors are the file system's blocks, the writes still take the
// carried sector along, so that, as a plain writer's of the buffer size, they
// start and end at multiples of it, but for the file's padded end. The file
// holds exactly the bytes sent.
TEST_F(DiskIoEngineTest, BlockTransferWritesKeepToTheBufferSize) {
  DriveLimits limits;
  limits.sectorSize = 4096;
  limits.writeRate = 8 << 20;
  ASSERT_TRUE(DriveLimitsSet('E', limits));
  if (BlockBeyondSector("E:\\")) GTEST_SKIP() << "the file system's blocks are larger than 4096 bytes here";
  constexpr int32_t kBuffer = 16384;
  const std::string data = Bytes(12 * kBuffer + 5000, 22);
  std::shared_ptr<TFileWriteObject> object;
  // Pieces that overrun the buffer, as a pipe's reads behind the carried sector do.
  const std::vector<PositionedWrite> seen = LogAllQueuedAhead("E:\\sized.dat", kBuffer, data, kBuffer / 2, &object);
  EXPECT_EQ(HostContents("E:\\sized.dat"), data);
  EXPECT_EQ(object->CountGet(0), static_cast<int64_t>(data.size()));
  ASSERT_GT(seen.size(), 10u);
  const uint64_t paddedEnd = (data.size() + 4095) / 4096 * 4096;
  const size_t off = WritesOffUnits(seen, kBuffer, paddedEnd);
  EXPECT_EQ(off, 0u) << off << " of " << seen.size() << " writes leave the buffer size's multiples";
}

// A drive that fails writes past a number of bytes, amid writes that take the
// next buffer's bytes along: the file ends exactly at its count, the data's
// start, with the error; the mirror on another drive holds everything.
TEST_F(DiskIoEngineTest, AFailingWriteAmidBlocksCutsTheFileBack) {
  for (char drive : {'F', 'G'}) fs::create_directories(DriveFolder(drive));
  DriveLimits failing;
  failing.writeErrorAfter = 101234;
  failing.writeRate = 8 << 20;
  ASSERT_TRUE(DriveLimitsSet('G', failing));
  const std::string data = Bytes(300000, 31);
  TFileInfo info("G:\\fail.dat;F:\\whole.dat", 0);
  info.bufferSize = 5000;
  auto object = LogAll(info, kModeBlockTransfer, data, 3000, 3000);
  std::string text;
  EXPECT_EQ(object->StatusGet(0, &text), kStateError);
  EXPECT_FALSE(text.empty());
  const std::string partial = HostContents("G:\\fail.dat");
  EXPECT_EQ(static_cast<int64_t>(partial.size()), object->CountGet(0));
  EXPECT_GT(partial.size(), 0u);
  EXPECT_LE(partial.size(), 101234u);
  EXPECT_EQ(partial, data.substr(0, partial.size()));
  EXPECT_EQ(object->StatusGet(1, &text), kStateCompleted) << text;
  EXPECT_EQ(HostContents("F:\\whole.dat"), data);
}

// A buffer queued while the write before it is still at the disk goes to the
// disk beside it, not after it: the disk is never left waiting for a write to
// end before it gets the next one.
TEST_F(DiskIoEngineTest, ABufferQueuedWhileAWriteIsUnderWayGoesToTheDiskBesideIt) {
  SectorsSet(4096);
  constexpr uint32_t kBuffer = 8192;
  const std::string data = Bytes(2 * kBuffer + 300, 23);
  TFileInfo info("E:\\beside.dat", 0);
  info.bufferSize = kBuffer;
  auto manager = FileIoManagerAttach(ManagerKind::Write);
  auto object = TFileWriteObject::Create(info, kModeBlockTransfer, manager.get(), kBuffer);
  gate.held = true;
  size_t at = 0;
  auto fill = [&](TBufferObject* buffer, size_t bytes) {
    std::memcpy(buffer->data() + buffer->count, data.data() + at, bytes);
    buffer->count += static_cast<uint32_t>(bytes);
    at += bytes;
  };
  TBufferObject* buffer = object->BufferGet();
  fill(buffer, kBuffer + 100);
  ASSERT_TRUE(object->BufferQueue(buffer));
  EXPECT_TRUE(gate.WaitFor(1));
  buffer = object->BufferGet();
  fill(buffer, kBuffer);
  ASSERT_TRUE(object->BufferQueue(buffer));
  EXPECT_TRUE(gate.WaitFor(2)) << "the second write waited for the first to end";
  gate.Open();
  buffer = object->BufferGet();
  fill(buffer, data.size() - at);
  object->Flush(buffer);
  EXPECT_TRUE(object->WaitClosed(kWait));
  FileIoManagerDetach(ManagerKind::Write, manager);
  EXPECT_EQ(HostContents("E:\\beside.dat"), data);
}

// Four objects share a write thread; the fifth starts another.
TEST_F(DiskIoEngineTest, FifthSessionStartsASecondWriteManager) {
  std::vector<std::shared_ptr<TFileIoManager>> managers;
  for (int i = 0; i < 5; ++i) managers.push_back(FileIoManagerAttach(ManagerKind::Write));
  EXPECT_EQ(FileIoManagerCount(ManagerKind::Write), 2u);
  EXPECT_EQ(managers[0], managers[3]);
  EXPECT_NE(managers[0], managers[4]);
  for (int i = 0; i < 4; ++i) FileIoManagerDetach(ManagerKind::Write, managers[i]);
  EXPECT_EQ(FileIoManagerCount(ManagerKind::Write), 1u);
  FileIoManagerDetach(ManagerKind::Write, managers[4]);
}

std::string Feed(TFileReadObject& object, size_t limit) {
  std::string got;
  object.Start();
  while (got.size() < limit) {
    TBufferObject* buffer = object.BufferGet(kWait);
    if (!buffer) break;
    got.append(reinterpret_cast<char*>(buffer->data()), buffer->count);
    object.BufferReturn(buffer);
  }
  object.Close();
  EXPECT_TRUE(object.WaitClosed(kWait));
  return got;
}

// Feeding delivers the file once, or again and again in repeat mode up to the
// maximum count, plain or in whole sectors.
TEST_F(DiskIoEngineTest, FeedingDeliversTheFile) {
  std::string file = Bytes(10000, 3);
  std::ofstream(DriveFolder('E') / "feed.dat", std::ios::binary) << file;
  struct Case {
    uint32_t mode;
    uint32_t sector;
    int64_t maxCount;
    int32_t bufferSize;
    std::string expected;
  } cases[] = {
      {0, 0, 0, 4096, file},
      {kModeBlockTransfer, 4096, 0, 4096, file},
      {0, 0, 2500, 1000, file.substr(0, 2500)},
      {kModeRepeat, 0, 35000, 3000, file + file + file + file.substr(0, 5000)},
      {kModeRepeat | kModeBlockTransfer, 512, 25000, 0, file + file + file.substr(0, 5000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    SectorsSet(c.sector);
    auto manager = FileIoManagerAttach(ManagerKind::Read);
    TFileInfo info("feed.dat", c.maxCount);
    info.bufferSize = c.bufferSize;
    auto object = TFileReadObject::Create(info, c.mode, manager.get());
    std::string got = Feed(*object, c.expected.size() + 1);
    EXPECT_EQ(got.size(), c.expected.size());
    EXPECT_TRUE(got == c.expected);
    EXPECT_EQ(object->StatusGet(0, nullptr), kStateCompleted);
    EXPECT_EQ(object->CountGet(0), static_cast<int64_t>(c.expected.size()));
    FileIoManagerDetach(ManagerKind::Read, manager);
  }
  EXPECT_EQ(FileIoManagerCount(ManagerKind::Read), 0u);
}

// A slow drive still delivers the whole file, and a close while reads are
// queued ends the session with every buffer back.
TEST_F(DiskIoEngineTest, SlowDriveFeedsWholeAndCloseMidway) {
  std::string file = Bytes(64 * 1024, 5);
  std::ofstream(DriveFolder('E') / "slow.dat", std::ios::binary) << file;
  DriveLimits limits;
  limits.readRate = 2 * 1024 * 1024;
  ASSERT_TRUE(DriveLimitsSet('E', limits));
  auto manager = FileIoManagerAttach(ManagerKind::Read);
  TFileInfo info("slow.dat", 0);
  info.bufferSize = 4096;
  auto object = TFileReadObject::Create(info, 0, manager.get());
  EXPECT_TRUE(Feed(*object, file.size() + 1) == file);

  TFileInfo repeat("slow.dat", 0);
  auto endless = TFileReadObject::Create(repeat, kModeRepeat, manager.get());
  EXPECT_EQ(Feed(*endless, 20000).size() >= 20000, true);
  EXPECT_TRUE(endless->closed());
  FileIoManagerDetach(ManagerKind::Read, manager);
}

}  // namespace
