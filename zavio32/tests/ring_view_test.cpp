// A pipe ring mapped beside the server: what the client accepts as a ring,
// and reads by the lent take cursor.
#include "ring_view.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

namespace {

using zavio32::TRingView;

constexpr uint64_t kRingBytes = 2048;
constexpr uint64_t kRingOffset = 4096 + 100;  // the ring need not start a page

// A record and a ring as a server makes them; the test keeps its own views.
struct TServerSide {
  int record = -1, ring = -1;
  TKovexRingShare* view = nullptr;
  uint8_t* bytes = nullptr;

  explicit TServerSide(bool sealed = true) {
    record = memfd_create("test-record", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    EXPECT_EQ(ftruncate(record, KOVEX_RING_SHARE_SIZE), 0);
    if (sealed) { EXPECT_EQ(fcntl(record, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW), 0); }
    view = new (mmap(nullptr, KOVEX_RING_SHARE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, record, 0)) TKovexRingShare{};
    view->magic = KOVEX_RING_SHARE_MAGIC;
    view->recordSize = sizeof(TKovexRingShare);
    view->ringBytes = kRingBytes;
    view->ringOffset = kRingOffset;
    ring = memfd_create("test-ring", MFD_CLOEXEC);
    EXPECT_EQ(ftruncate(ring, 3 * 4096), 0);
    bytes = static_cast<uint8_t*>(mmap(nullptr, 3 * 4096, PROT_READ | PROT_WRITE, MAP_SHARED, ring, 0)) + kRingOffset;
  }
  ~TServerSide() {
    munmap(view, KOVEX_RING_SHARE_SIZE);
    munmap(bytes - kRingOffset, 3 * 4096);
    close(record);
    close(ring);
  }
  std::unique_ptr<TRingView> Map() { return std::unique_ptr<TRingView>(TRingView::Map(dup(record), dup(ring))); }
  void Lend(uint64_t take, uint64_t put) {
    view->put = put;
    view->take = take;
  }
};

TEST(RingView, OnlyARecordAndRingThatFitEachOtherAreMapped) {
  struct Case {
    const char* what;
    bool sealed;
    void (*spoil)(TServerSide&);
    bool maps;
  } cases[] = {
      {"as a server makes them", true, [](TServerSide&) {}, true},
      {"a record whose size is not sealed", false, [](TServerSide&) {}, false},
      {"another record", true, [](TServerSide& s) { s.view->magic = 1; }, false},
      {"a record of another layout", true, [](TServerSide& s) { s.view->recordSize = 8; }, false},
      {"a ring past its file's end", true, [](TServerSide& s) { s.view->ringOffset = 3 * 4096 - 100; }, false},
      {"no ring", true, [](TServerSide& s) { s.view->ringBytes = 0; }, false},
  };
  for (const Case& c : cases) {
    TServerSide server(c.sealed);
    c.spoil(server);
    EXPECT_EQ(server.Map() != nullptr, c.maps) << c.what;
  }
}

TEST(RingView, ReadsTakeWhatTheLentCursorCoversAndElseGoToTheServer) {
  TServerSide server;
  auto view = server.Map();
  ASSERT_TRUE(view);
  for (uint64_t i = 0; i < kRingBytes; ++i) server.bytes[i] = static_cast<uint8_t>(i * 7);
  struct Case {
    const char* what;
    uint64_t take, put;
    int32_t minimum, maximum, multiple;
    int32_t result;
  } cases[] = {
      {"what is there, up to the maximum", 10, 110, 1, 64, 1, 64},
      {"less than the maximum", 10, 40, 1, 64, 1, 30},
      {"rounded down to the multiple", 10, 40, 8, 64, 8, 24},
      {"nothing with minimum 0", 10, 10, 0, 64, 1, 0},
      {"below the minimum: the server waits", 10, 13, 4, 64, 1, -1},
      {"below the multiple with minimum 0", 10, 13, 0, 64, 4, 0},
      {"across the ring's end", kRingBytes - 5, kRingBytes + 20, 1, 64, 1, 25},
      {"the server holds the cursor", 10 | KOVEX_TAKE_SERVER_HELD, 110, 1, 64, 1, -1},
      {"more than a ring's worth", 10, 10 + kRingBytes + 1, 1, 64, 1, -1},
      {"a multiple the server refuses", 10, 110, 1, 64, int32_t{kRingBytes}, -1},
  };
  for (const Case& c : cases) {
    server.Lend(c.take, c.put);
    uint8_t got[64];
    bool roomWanted = true;
    EXPECT_EQ(view->Read(got, c.minimum, c.maximum, c.multiple, &roomWanted), c.result) << c.what;
    const uint64_t taken = c.result > 0 ? static_cast<uint64_t>(c.result) : 0;
    EXPECT_EQ(server.view->take.load(), c.take + taken) << c.what;
    for (uint64_t i = 0; i < taken; ++i)
      ASSERT_EQ(got[i], static_cast<uint8_t>(((c.take + i) % kRingBytes) * 7)) << c.what << " byte " << i;
    EXPECT_FALSE(roomWanted) << c.what;
  }

  // The board waits for room: a read that took some says so.
  server.Lend(0, 100);
  server.view->roomWanted = 1;
  uint8_t got[64];
  bool roomWanted = false;
  EXPECT_EQ(view->Read(got, 1, 64, 1, &roomWanted), 64);
  EXPECT_TRUE(roomWanted);
}

}  // namespace
