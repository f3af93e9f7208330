// TrovixDriverUser: the USB driver built for the user-mode host, with its change
// record in the support library's shared block.
#include "driver_fixture.h"

#include <ZavDeviceUsb.h>
#include <platform/kernel.h>
#include <testsupport/system_root.h>

#include <dlfcn.h>

namespace trovix::test {
namespace {

// Checks the driver and its helper library from inside one process, by plugging boards and then
// reading the library's memory directly. The fixture loads the library, reaches the shared block
// through an exported pointer and fetches exported functions by name, so the tests see the same
// record the driver writes. Plugging a board changes that record and signals an event; control
// requests then read or reset it. One test does without the fixture, since it needs the library
// before its server side is initialised.
class UserMode : public DriverFixture {
 protected:
  void SetUp() override {
    DriverFixture::SetUp();
    // Loading a library that is already in the process yields the same copy, so block_ points at
    // the live data and not at a private duplicate.
    helper_ = ::dlopen((BinDir() / "libTrovixDriverUserHelper.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_TRUE(helper_) << ::dlerror();
    // dlsym gives the address of the exported pointer variable, so one dereference is needed to
    // get the block itself.
    block_ = static_cast<uint8_t*>(*static_cast<void**>(::dlsym(helper_, "pSharedObjects")));
    ASSERT_TRUE(block_);
  }
  void TearDown() override {
    // TearDown also runs when an assertion in SetUp failed, so the handle can still be null here.
    if (helper_) ::dlclose(helper_);
  }
  // The change record begins 4 bytes into the block; block_ is a byte pointer, so the 4 is an
  // offset in bytes.
  ZAV_CHANGE_RECORD* Record() { return reinterpret_cast<ZAV_CHANGE_RECORD*>(block_ + 4); }
  template <class T>
  T Entry(const char* name) {
    return reinterpret_cast<T>(::dlsym(helper_, name));
  }

  // Constructed before SetUp and destroyed after TearDown, so it outlasts the library handle.
  ScopedSystemRoot root_;
  void* helper_ = nullptr;
  uint8_t* block_ = nullptr;
};

TEST_F(UserMode, ArrivalsStandInTheSharedBlockAndSignalTheServersEvent) {
  auto open = Entry<HANDLE (*)()>("TrovixUtilChangeEventClientOpen");
  // The event is opened before the board is plugged, so that the wait below has a handle ready
  // when the arrival is signalled.
  HANDLE event = open();
  ASSERT_TRUE(event);
  std::string usb = Plug("usb port=2");
  EXPECT_EQ(WaitForSingleObject(event, 5000), WAIT_OBJECT_0);
  CloseHandle(event);
  ASSERT_EQ(Record()->Delivery.ArrivalCount, 1u);
  uint32_t number = Record()->Delivery.Arrivals[0].BoardNumber;
  // KindBits is a mask with one bit per kind, at the position given by the kind's value.
  EXPECT_EQ(Record()->Delivery.KindBits, 1u << ZAV_CHANGE_KIND_USB);
  EXPECT_EQ(BoardNumber(usb), number);
  EXPECT_EQ(Record()->BoardNumberCounter, number);

  // Notification and the flags word go through the library's device request.
  auto control = Entry<BOOL (*)(DWORD, void*, DWORD, void*, DWORD, DWORD)>("TrovixUtilDeviceIoControl");
  uint8_t clear = 0;
  uint32_t value = 0;
  // Enabled without the clear byte, the record keeps the arrival; with it, it is emptied.
  EXPECT_TRUE(control(IOCTL_ZAV_CHANGE_NOTIFY_ENABLE, &clear, 1, nullptr, 0, 0));
  EXPECT_EQ(Record()->Delivery.ArrivalCount, 1u);
  EXPECT_EQ(Record()->Delivery.KindBits, 1u << ZAV_CHANGE_KIND_USB);
  clear = 1;
  EXPECT_TRUE(control(IOCTL_ZAV_CHANGE_NOTIFY_ENABLE, &clear, 1, nullptr, 0, 0));
  EXPECT_EQ(Record()->Delivery.ArrivalCount, 0u);
  EXPECT_EQ(Record()->Delivery.KindBits, 0u);
  EXPECT_EQ(Record()->Delivery.EventCount, 0u);
  EXPECT_TRUE(control(ZAV_OP_CHANGE_FLAGS_GET, nullptr, 0, &value, 4, 0));
  EXPECT_EQ(value, ZAV_CHANGE_FLAG_ENABLED);
  uint32_t version = 500;
  // The caller passes its version in, and the answer comes back in value as 1 for 500.
  EXPECT_TRUE(control(ZAV_OP_VERSION_CHECK, &version, 4, &value, 4, 0));
  EXPECT_EQ(value, 1u);
  EXPECT_TRUE(control(IOCTL_ZAV_QUERY_DRIVER_TYPE, nullptr, 0, &value, 4, 0));
  EXPECT_GE(value, 4u);
  EXPECT_FALSE(control(ZAV_OP_USER_PAGES_LOCK, nullptr, 0, &value, 4, 0));
}

// The server's open of the change event finds it only once a driver
// initialised the library; the mutex serves either side from the start.
TEST(UserModeHelper, ChangeEventOpensOnlyOnceADriverMadeIt) {
  ScopedSystemRoot root;
  void* helper = ::dlopen((BinDir() / "libTrovixDriverUserHelper.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_TRUE(helper) << ::dlerror();
  auto open = reinterpret_cast<HANDLE (*)()>(::dlsym(helper, "TrovixUtilChangeEventClientOpen"));
  auto init = reinterpret_cast<BOOL (*)()>(::dlsym(helper, "TrovixUtilServerInit"));
  auto get = reinterpret_cast<void (*)()>(::dlsym(helper, "DevChangeMutexGet"));
  auto put = reinterpret_cast<void (*)()>(::dlsym(helper, "DevChangeMutexPut"));
  // All four entries are checked together, since a missing one would otherwise be called through a
  // null pointer.
  ASSERT_TRUE(open && init && get && put);
  EXPECT_EQ(open(), nullptr);
  get();
  put();
  // Taking and releasing the mutex must not create the event as a side effect, so the open still
  // fails.
  EXPECT_EQ(open(), nullptr);
  ASSERT_TRUE(init());
  HANDLE event = open();
  EXPECT_TRUE(event);
  if (event) CloseHandle(event);
  ::dlclose(helper);
}

TEST_F(UserMode, BoardNumbersGoOnFromTheSharedCounterAndAFullListKeepsIt) {
  Record()->BoardNumberCounter = 40;  // a driver loaded before left it here
  // Starting from 40, the 101 boards get the numbers 41 to 141. The list holds 100 arrivals, so
  // its last entry, index 99, has number 140, and board 141 moves the counter without being
  // listed.
  for (int port = 1; port <= 101; ++port) Plug("usb bus=2 port=" + std::to_string(port));
  EXPECT_EQ(Record()->Delivery.ArrivalCount, 100u);
  EXPECT_EQ(Record()->BoardNumberCounter, 141u);  // not overwritten by the 101st arrival
  EXPECT_EQ(Record()->Delivery.Arrivals[99].BoardNumber, 140u);
  EXPECT_EQ(Record()->Delivery.KindBits, 1u << ZAV_CHANGE_KIND_USB);
}

TEST_F(UserMode, HostBuffersAreRefusedAndPipesMoveData) {
  std::string usb = Plug("usb port=3");
  std::string path = InterfaceOf(usb);
  auto board = Open(path);
  EXPECT_EQ(Ioctl(board, IOCTL_ZAV_ALLOC_HOST_BUFFER, std::vector<uint8_t>(8), 8).status, STATUS_NO_MEMORY);
  // A 4-byte input is refused for its size, while the 8-byte one above passes that check and gets
  // the refusal proper.
  EXPECT_EQ(Ioctl(board, IOCTL_ZAV_ALLOC_HOST_BUFFER, std::vector<uint8_t>(4), 8).status, STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(Ioctl(board, IOCTL_ZAV_FREE_HOST_BUFFER, std::vector<uint8_t>(8), 0).status, STATUS_SUCCESS);
  EXPECT_EQ(U32At(Ioctl(board, IOCTL_ZAV_GET_DRIVER_VERSION, {}, 4).output, 0), 500u);
  // No control device in user mode.
  Open(ZAV_CONTROL_DEVICE_PATH, STATUS_OBJECT_NAME_NOT_FOUND);
  uint32_t number = BoardNumber(usb);
  // A pipe is opened by a path below the board's interface: the board number, then the pipe name.
  auto out = Open(path + "\\" + std::to_string(number) + "\\DataOut", STATUS_SUCCESS, GENERIC_WRITE);
  kernel::IoRequest io;
  io.type = WdfRequestTypeWrite;
  io.data = {1, 2, 3};
  EXPECT_EQ(Submit(out, std::move(io))->Wait().information, 3u);
}

}  // namespace
}  // namespace trovix::test
