// The table of shareable mappings: which ranges it answers, and what a later
// mapping or a forget takes out of it. The table only records; the addresses
// are a reserved range nothing is mapped in.
#include <platform/shared_memory.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <sys/mman.h>
#include <unistd.h>

namespace {

constexpr uint64_t kPage = 4096;

class SharedMemory : public ::testing::Test {
 protected:
  void SetUp() override {
    region_ = static_cast<uint8_t*>(::mmap(nullptr, 16 * kPage, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(region_, MAP_FAILED);
  }
  void TearDown() override {
    for (uint64_t page = 0; page < 16; ++page) SharedMemoryForget(region_ + page * kPage);
    ::munmap(region_, 16 * kPage);
  }
  // A file of `pages` pages whose first byte is `mark`.
  static int File(uint64_t pages, uint8_t mark) {
    int fd = ::memfd_create("shared-memory-test", MFD_CLOEXEC);
    EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(pages * kPage)), 0);
    EXPECT_EQ(::pwrite(fd, &mark, 1, 0), 1);
    return fd;
  }
  static int MarkOf(int fd) {
    uint8_t mark = 0;
    return ::pread(fd, &mark, 1, 0) == 1 ? mark : -1;
  }
  uint8_t* region_ = nullptr;
};

TEST_F(SharedMemory, AnswersRangesWhollyInsideOneMapping) {
  int fd = File(8, 0x11);
  SharedMemoryRemember(region_ + 4 * kPage, 4 * kPage, fd, 2 * kPage);
  ::close(fd);  // the table keeps its own
  struct Case {
    uint64_t at, length;
    int64_t offset;  // -1: no descriptor
  } cases[] = {
      {4 * kPage, 4 * kPage, 2 * kPage},  {5 * kPage + 3, 10, 3 * kPage + 3}, {8 * kPage - 1, 1, 6 * kPage - 1},
      {7 * kPage, 2 * kPage, -1},         {4 * kPage - 1, 2, -1},             {8 * kPage, 1, -1},
      {kPage, kPage, -1},                 {4 * kPage, UINT64_MAX, -1},
  };
  for (const auto& c : cases) {
    uint64_t offset = 0;
    int opened = SharedMemoryOpen(region_ + c.at, c.length, false, &offset);
    EXPECT_EQ(opened >= 0, c.offset >= 0) << c.at << "+" << c.length;
    if (opened < 0) continue;
    EXPECT_EQ(offset, static_cast<uint64_t>(c.offset)) << c.at << "+" << c.length;
    EXPECT_EQ(MarkOf(opened), 0x11);
    ::close(opened);
  }
}

TEST_F(SharedMemory, AnOverlappingMappingOrAForgetTakesTheWholeOldOneOut) {
  int first = File(4, 0x11), second = File(4, 0x22), third = File(1, 0x33);
  SharedMemoryRemember(region_, 4 * kPage, first, 0);
  SharedMemoryRemember(region_ + 4 * kPage, 4 * kPage, second, 0);
  // Over the last page of the first and before the second: only the first goes.
  SharedMemoryRemember(region_ + 3 * kPage, kPage, third, 0);
  EXPECT_EQ(SharedMemoryOpen(region_, 1, false, nullptr), -1);
  for (auto [at, mark] : {std::pair{3 * kPage, 0x33}, {4 * kPage, 0x22}}) {
    int opened = SharedMemoryOpen(region_ + at, 1, true, nullptr);
    ASSERT_GE(opened, 0) << at;
    EXPECT_EQ(MarkOf(opened), mark);
    ::close(opened);
  }
  // Forgetting by an address inside a mapping drops that mapping only.
  SharedMemoryForget(region_ + 5 * kPage);
  EXPECT_EQ(SharedMemoryOpen(region_ + 4 * kPage, 1, false, nullptr), -1);
  int opened = SharedMemoryOpen(region_ + 3 * kPage, kPage, false, nullptr);
  EXPECT_GE(opened, 0);
  if (opened >= 0) ::close(opened);
  for (int fd : {first, second, third}) ::close(fd);
}

}  // namespace
