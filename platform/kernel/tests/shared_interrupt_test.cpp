// Two devices on one interrupt vector: the lines are level-triggered, so a
// device whose line rose while another device's routine claimed the vector is
// still served.
#include <kernel/kernel_host.h>
#include <kernel/wdf.h>
#include <testsupport/system_root.h>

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

 private:
  int index_;
  BusDeviceHost* host_ = nullptr;
};

std::map<WDFINTERRUPT, LineBoard*> g_boards;  // filled before any interrupt
LineBoard* g_byIndex[2] = {};

// The first deferred routine waits until the test lets it go, holding the
// kernel's interrupt thread.
std::mutex g_gateLock;
std::condition_variable g_gateChanged;
bool g_inDpc = false, g_gateOpen = false;

BOOLEAN Isr(WDFINTERRUPT interrupt, ULONG) {
  if (!g_boards.at(interrupt)->Claim()) return FALSE;
  WdfInterruptQueueDpcForIsr(interrupt);
  return TRUE;
}

void Dpc(WDFINTERRUPT, WDFOBJECT) {
  std::unique_lock<std::mutex> guard(g_gateLock);
  g_inDpc = true;
  g_gateChanged.notify_all();
  g_gateChanged.wait(guard, [] { return g_gateOpen; });
}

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
bool WaitFor(Condition condition, std::chrono::milliseconds limit = 5s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// The first device's routine comes first on the vector and claims its own
// interrupt in the pass that the second device's rise queued: the second line
// stays up and the vector is served again until it falls.
TEST(SharedInterrupt, ALineStillAssertedAfterAnotherDeviceClaimedIsServed) {
  trovix::test::ScopedSystemRoot root;
  auto first = std::make_shared<LineBoard>(0), second = std::make_shared<LineBoard>(1);
  g_byIndex[0] = first.get();
  g_byIndex[1] = second.get();
  trovix::kernel::KernelHost host;
  ASSERT_EQ(host.LoadDriver(DriverEntry, "LineTest"), STATUS_SUCCESS);
  ASSERT_EQ(host.Plug(first), STATUS_SUCCESS);
  ASSERT_EQ(host.Plug(second), STATUS_SUCCESS);

  // The first interrupt's deferred routine holds the interrupt thread while
  // both lines rise: one pass of the vector is queued for both.
  first->Interrupt();
  {
    std::unique_lock<std::mutex> guard(g_gateLock);
    ASSERT_TRUE(g_gateChanged.wait_for(guard, 5s, [] { return g_inDpc; }));
  }
  first->Interrupt();
  second->Interrupt();
  {
    std::lock_guard<std::mutex> guard(g_gateLock);
    g_gateOpen = true;
  }
  g_gateChanged.notify_all();

  EXPECT_TRUE(WaitFor([&] { return second->serviced == 1; })) << second->serviced;
  EXPECT_EQ(first->serviced, 2);
  EXPECT_FALSE(second->pending);

  host.Unplug(first->InstanceId(), true);
  host.Unplug(second->InstanceId(), true);
}

}  // namespace
