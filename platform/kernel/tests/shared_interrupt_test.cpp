// Two devices on one interrupt vector: the lines are level-triggered, so a
// device whose line rose while another device's routine claimed the vector is
// still served; a device disconnected with its deferred routine queued has that
// routine run first.
#include <kernel/kernel_host.h>
#include <kernel/wdf.h>
#include <testsupport/system_root.h>
#include <testsupport/wait.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;
using trovix::kernel::BusDeviceHost;
using trovix::kernel::BusResource;

constexpr ULONG kVector = 0x3A;

// A device whose line the test raises; its memory resource names it to the driver.
class LineBoard : public trovix::kernel::BusDevice {
 public:
  explicit LineBoard(int index) : index_(index) {}
  trovix::kernel::BusKind Kind() const override { return trovix::kernel::BusKind::Pci; }
  std::string InstanceId() const override { return "PCI\\VEN_TEST&DEV_0002\\" + std::to_string(index_); }
  std::string HardwareId() const override { return "PCI\\VEN_TEST&DEV_0002"; }
  std::string Description() const override { return "line board"; }
  std::string Location() const override { return "test"; }
  uint32_t BusNumber() const override { return static_cast<uint32_t>(index_); }
  uint32_t Address() const override { return 0; }
  std::vector<BusResource> RawResources() const override {
    return {BusResource{BusResource::Memory, 0xE0000000u + 0x1000u * static_cast<uint64_t>(index_), 256},
            BusResource{BusResource::Interrupt, 0, 0, kVector - 0x30, kVector, 1}};
  }
  void Attach(BusDeviceHost* host) override { host_ = host; }

  void Interrupt() {
    pending = true;
    host_->InterruptLine(true);
  }
  // The service routine's part: claims a pending interrupt and lowers the line.
  bool Claim() {
    if (!pending.exchange(false)) return false;
    host_->InterruptLine(false);
    ++serviced;
    return true;
  }

  std::atomic<bool> pending{false};
  std::atomic<int> serviced{0};
  std::atomic<int> deferred{0};

 private:
  int index_;
  BusDeviceHost* host_ = nullptr;
};

std::map<WDFINTERRUPT, LineBoard*> g_boards;  // filled before any interrupt
LineBoard* g_byIndex[2] = {};

// Deferred routine n (from 1) waits until the test has let n go, holding the
// kernel's interrupt thread.
std::mutex g_gateLock;
std::condition_variable g_gateChanged;
int g_entered = 0, g_released = 0;
std::atomic<bool> g_surpriseRemoved{false};

BOOLEAN Isr(WDFINTERRUPT interrupt, ULONG) {
  if (!g_boards.at(interrupt)->Claim()) return FALSE;
  WdfInterruptQueueDpcForIsr(interrupt);
  return TRUE;
}

void Dpc(WDFINTERRUPT interrupt, WDFOBJECT) {
  {
    std::unique_lock<std::mutex> guard(g_gateLock);
    const int number = ++g_entered;
    g_gateChanged.notify_all();
    g_gateChanged.wait(guard, [&] { return g_released >= number; });
  }
  ++g_boards.at(interrupt)->deferred;
}

bool Entered(int count) {
  std::unique_lock<std::mutex> guard(g_gateLock);
  return g_gateChanged.wait_for(guard, std::chrono::seconds(5), [&] { return g_entered >= count; });
}

void Release(int count) {
  {
    std::lock_guard<std::mutex> guard(g_gateLock);
    g_released = count;
  }
  g_gateChanged.notify_all();
}

void SurpriseRemoval(WDFDEVICE) { g_surpriseRemoved = true; }

NTSTATUS PrepareHardware(WDFDEVICE device, WDFCMRESLIST, WDFCMRESLIST translated) {
  LineBoard* board = nullptr;
  const CM_PARTIAL_RESOURCE_DESCRIPTOR* line = nullptr;
  for (ULONG i = 0; i < WdfCmResourceListGetCount(translated); ++i) {
    auto* descriptor = WdfCmResourceListGetDescriptor(translated, i);
    if (descriptor->Type == CmResourceTypeInterrupt) line = descriptor;
    else board = g_byIndex[(descriptor->u.Memory.Start - 0xE0000000u) / 0x1000u];
  }
  if (!board || !line) return STATUS_UNSUCCESSFUL;
  WDF_INTERRUPT_CONFIG config;
  config.EvtInterruptIsr = Isr;
  config.EvtInterruptDpc = Dpc;
  config.InterruptTranslated = const_cast<CM_PARTIAL_RESOURCE_DESCRIPTOR*>(line);
  config.InterruptRaw = config.InterruptTranslated;
  WDFINTERRUPT interrupt = nullptr;
  if (!NT_SUCCESS(WdfInterruptCreate(device, &config, nullptr, &interrupt))) return STATUS_UNSUCCESSFUL;
  g_boards[interrupt] = board;
  return STATUS_SUCCESS;
}

NTSTATUS DeviceAdd(WDFDRIVER, PWDFDEVICE_INIT init) {
  WDF_PNPPOWER_EVENT_CALLBACKS pnp;
  pnp.EvtDevicePrepareHardware = PrepareHardware;
  pnp.EvtDeviceSurpriseRemoval = SurpriseRemoval;
  WdfDeviceInitSetPnpPowerEventCallbacks(init, &pnp);
  WDFDEVICE device = nullptr;
  return WdfDeviceCreate(&init, nullptr, &device);
}

NTSTATUS DriverEntry(PDRIVER_OBJECT driverObject, PCUNICODE_STRING registryPath) {
  WDF_DRIVER_CONFIG config;
  config.EvtDriverDeviceAdd = DeviceAdd;
  WDFDRIVER driver = nullptr;
  return WdfDriverCreate(driverObject, registryPath, nullptr, &config, &driver);
}

template <class Condition>
bool WaitFor(Condition&& condition) {
  return trovix::test::WaitUntil(condition, 5s, 1ms);
}

class SharedInterrupt : public ::testing::Test {
 protected:
  void SetUp() override {
    g_byIndex[0] = first_.get();
    g_byIndex[1] = second_.get();
    g_entered = g_released = 0;
    g_surpriseRemoved = false;
    ASSERT_EQ(host_.LoadDriver(DriverEntry, "LineTest"), STATUS_SUCCESS);
    ASSERT_EQ(host_.Plug(first_), STATUS_SUCCESS);
    ASSERT_EQ(host_.Plug(second_), STATUS_SUCCESS);
  }
  void TearDown() override {
    Release(1000);
    host_.Unplug(first_->InstanceId(), true);
    host_.Unplug(second_->InstanceId(), true);
  }

  // Both lines rise while the first interrupt's deferred routine holds the
  // interrupt thread: one pass of the vector is queued for both, and the
  // first device's routine, which comes first, claims it.
  void BothRiseInOnePass() {
    first_->Interrupt();
    ASSERT_TRUE(Entered(1));
    first_->Interrupt();
    second_->Interrupt();
    Release(1);
  }

  trovix::test::ScopedSystemRoot root_;
  std::shared_ptr<LineBoard> first_ = std::make_shared<LineBoard>(0), second_ = std::make_shared<LineBoard>(1);
  trovix::kernel::KernelHost host_;
};

// The second line stays up after the pass the first device claimed: the vector
// is served again until it falls.
TEST_F(SharedInterrupt, ALineStillAssertedAfterAnotherDeviceClaimedIsServed) {
  ASSERT_NO_FATAL_FAILURE(BothRiseInOnePass());
  Release(1000);
  EXPECT_TRUE(WaitFor([&] { return second_->deferred == 1; })) << second_->serviced;
  EXPECT_EQ(second_->serviced, 1);
  EXPECT_EQ(first_->serviced, 2);
  EXPECT_FALSE(second_->pending);
}

// The second device is pulled out while its deferred routine waits behind the
// first device's: the routine still runs, before the removal goes on.
TEST_F(SharedInterrupt, ADeferredRoutineQueuedWhenItsDeviceLeavesStillRuns) {
  ASSERT_NO_FATAL_FAILURE(BothRiseInOnePass());
  ASSERT_TRUE(Entered(2));  // the first device's second routine holds the thread
  ASSERT_TRUE(WaitFor([&] { return second_->serviced == 1; }));
  std::thread removal([&] { host_.Unplug(second_->InstanceId(), true); });
  ASSERT_TRUE(WaitFor([] { return g_surpriseRemoved.load(); }));
  std::this_thread::sleep_for(100ms);  // the removal reaches the disconnect
  Release(1000);
  removal.join();
  EXPECT_EQ(second_->deferred, 1);
  EXPECT_EQ(first_->deferred, 2);
}

}  // namespace
