// Both hosts' I/O managers against minimal Plug and Play drivers whose create
// requests wait at a gate, so a removal can land in the middle of one.
#include <kernel/kernel_host.h>
#include <kernel/wdf.h>
#include <kernel/wdm.h>
#include <kernel/wdm_host.h>
#include <sim_board.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>

namespace trovix::test {
namespace {

// Both versions of the driver register this interface on their device, and the path the host then
// lists for it is what the test opens.
const GUID kGateInterface = {0x6c1e2f10, 0x3a4b, 0x4c5d, {0x8e, 0x9f, 0xa0, 0xb1, 0xc2, 0xd3, 0xe4, 0xf5}};

// The driver's callbacks and the test meet here. The create sets createEntered and waits; the test
// waits for that, does its removal and sets createReleased. Both flags change under lock, with
// changed notified afterwards.
struct GateDriver {
  std::mutex lock;
  std::condition_variable changed;
  bool createEntered = false;
  bool createReleased = false;
  // Written before a driver is loaded, so the create reads the case's answer without a race.
  NTSTATUS createAnswer = STATUS_SUCCESS;
  // Set while the driver is loaded; a dispatch routine running without it
  // runs in an unloaded driver.
  std::atomic<bool> loaded{false};
  // Counts creates that got past the gate after the unload routine had run; the test expects zero.
  std::atomic<int> createsInUnloadedDriver{0};
} g_driver;

// Lives in the device object's extension, so it is gone once IoDeleteDevice has run. The link's
// buffer comes from the interface registration and is freed on removal.
struct Extension {
  PDEVICE_OBJECT lower;
  UNICODE_STRING link;
};

// Returns its own copy of the status, because the IRP may no longer be touched after
// IoCompleteRequest.
NTSTATUS Complete(PIRP irp, NTSTATUS status) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = 0;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

// Waits until the test lets the create go on; the answer the create gives.
NTSTATUS CreateAtGate() {
  std::unique_lock<std::mutex> guard(g_driver.lock);
  g_driver.createEntered = true;
  g_driver.changed.notify_all();
  g_driver.changed.wait(guard, [] { return g_driver.createReleased; });
  // Checked after the wait, not before it: an unload during the removal would have cleared the
  // flag while this create stood at the gate.
  if (!g_driver.loaded) ++g_driver.createsInUnloadedDriver;
  return g_driver.createAnswer;
}

NTSTATUS Create(PDEVICE_OBJECT, PIRP irp) { return Complete(irp, CreateAtGate()); }

NTSTATUS Succeed(PDEVICE_OBJECT, PIRP irp) { return Complete(irp, STATUS_SUCCESS); }

NTSTATUS Pnp(PDEVICE_OBJECT device, PIRP irp) {
  auto* extension = static_cast<Extension*>(device->DeviceExtension);
  // Read before the stack location is skipped and the IRP passed down, since afterwards this
  // driver's location can no longer be relied on.
  UCHAR minor = IoGetCurrentIrpStackLocation(irp)->MinorFunction;
  IoSkipCurrentIrpStackLocation(irp);
  NTSTATUS status = IoCallDriver(extension->lower, irp);
  // The lower driver has handled the removal by now. The link is switched off before its string is
  // freed, and the device is deleted last, as the extension holding both fields goes with it.
  if (minor == IRP_MN_REMOVE_DEVICE) {
    IoSetDeviceInterfaceState(&extension->link, FALSE);
    RtlFreeUnicodeString(&extension->link);
    IoDetachDevice(extension->lower);
    IoDeleteDevice(device);
  }
  return status;
}

NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT physical) {
  PDEVICE_OBJECT device = nullptr;
  NTSTATUS status = IoCreateDevice(driver, sizeof(Extension), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
  if (!NT_SUCCESS(status)) return status;
  auto* extension = static_cast<Extension*>(device->DeviceExtension);
  extension->lower = IoAttachDeviceToDeviceStack(device, physical);
  status = IoRegisterDeviceInterface(physical, &kGateInterface, nullptr, &extension->link);
  if (NT_SUCCESS(status)) status = IoSetDeviceInterfaceState(&extension->link, TRUE);
  if (!NT_SUCCESS(status)) {
    IoDetachDevice(extension->lower);
    IoDeleteDevice(device);
    return status;
  }
  // The I/O manager refuses opens while this flag is set, so it is cleared only once the stack and
  // the interface are ready.
  device->Flags &= ~DO_DEVICE_INITIALIZING;
  return STATUS_SUCCESS;
}

void Unload(PDRIVER_OBJECT) { g_driver.loaded = false; }

// Only creates wait at the gate; cleanup and close succeed at once, so closing the file never
// blocks the test.
NTSTATUS GateDriverEntry(PDRIVER_OBJECT driver, PCUNICODE_STRING) {
  driver->MajorFunction[IRP_MJ_CREATE] = Create;
  driver->MajorFunction[IRP_MJ_CLEANUP] = Succeed;
  driver->MajorFunction[IRP_MJ_CLOSE] = Succeed;
  driver->MajorFunction[IRP_MJ_PNP] = Pnp;
  driver->DriverExtension->AddDevice = AddDevice;
  driver->DriverUnload = Unload;
  g_driver.loaded = true;
  return STATUS_SUCCESS;
}

// The same driver on the framework.
void FrameworkCreate(WDFDEVICE, WDFREQUEST request, WDFFILEOBJECT) { WdfRequestComplete(request, CreateAtGate()); }

NTSTATUS FrameworkDeviceAdd(WDFDRIVER, PWDFDEVICE_INIT init) {
  WDF_FILEOBJECT_CONFIG files;
  files.EvtDeviceFileCreate = FrameworkCreate;
  // The file callbacks must be in the init structure before WdfDeviceCreate, which consumes it.
  WdfDeviceInitSetFileObjectConfig(init, &files, nullptr);
  WDFDEVICE device = nullptr;
  NTSTATUS status = WdfDeviceCreate(&init, nullptr, &device);
  if (NT_SUCCESS(status)) status = WdfDeviceCreateDeviceInterface(device, &kGateInterface, nullptr);
  return status;
}

void FrameworkUnload(WDFDRIVER) { g_driver.loaded = false; }

NTSTATUS FrameworkGateDriverEntry(PDRIVER_OBJECT driverObject, PCUNICODE_STRING registryPath) {
  WDF_DRIVER_CONFIG config;
  config.EvtDriverDeviceAdd = FrameworkDeviceAdd;
  config.EvtDriverUnload = FrameworkUnload;
  WDFDRIVER driver = nullptr;
  NTSTATUS status = WdfDriverCreate(driverObject, registryPath, nullptr, &config, &driver);
  if (NT_SUCCESS(status)) g_driver.loaded = true;
  return status;
}

// A board removed while a process's open waits in the driver: the driver stays
// loaded until that create is answered and, on the WDM host, when it made a
// file, until the file is closed.
struct Case {
  const char* name;
  bool framework;
  NTSTATUS answer;
};

class HostRemoval : public ::testing::TestWithParam<Case> {};

TEST_P(HostRemoval, ABoardRemovedDuringAnOpenKeepsTheDriverUntilTheOpenEnds) {
  const Case& c = GetParam();
  // The driver state is global and outlives each case, so a gate left open by the previous one
  // must be shut again.
  g_driver.createEntered = g_driver.createReleased = false;
  g_driver.createAnswer = c.answer;
  g_driver.createsInUnloadedDriver = 0;
  std::unique_ptr<kernel::DeviceHost> host;
  if (c.framework) {
    auto framework = std::make_unique<kernel::KernelHost>();
    ASSERT_EQ(framework->LoadDriver(FrameworkGateDriverEntry, "GateTest"), STATUS_SUCCESS);
    host = std::move(framework);
  } else {
    auto wdm = std::make_unique<kernel::WdmHost>();
    ASSERT_EQ(wdm->LoadDriver(GateDriverEntry, "GateTest"), STATUS_SUCCESS);
    host = std::move(wdm);
  }
  std::string error;
  std::shared_ptr<kernel::BusDevice> board(sim::ParseBoard("pci bus=1 device=1", &error).release());
  ASSERT_TRUE(board) << error;
  std::string id = board->InstanceId();
  ASSERT_EQ(host->Plug(board), STATUS_SUCCESS);
  std::string path;
  for (const auto& device : host->Devices()) {
    if (device.instanceId == id && !device.interfaces.empty()) path = device.interfaces[0];
  }
  ASSERT_FALSE(path.empty());

  // The open blocks inside the driver's create, so it needs a thread of its own while this one
  // removes the board.
  auto opening = std::async(std::launch::async, [&] {
    kernel::FileRef file;
    NTSTATUS status = host->Open(path, GENERIC_READ, 0, kernel::Caller{}, &file);
    return std::make_pair(status, file);
  });
  {
    // Without this wait the removal could come before the create reached the driver, and the case
    // would test nothing.
    std::unique_lock<std::mutex> guard(g_driver.lock);
    g_driver.changed.wait(guard, [] { return g_driver.createEntered; });
  }
  // Has to return while the create is still held: the gate opens only further down, so an unplug
  // that waited for the create would hang here.
  EXPECT_EQ(host->Unplug(id, true), STATUS_SUCCESS);
  EXPECT_TRUE(host->DriverLoaded()) << "unloaded under a create in flight";
  {
    std::lock_guard<std::mutex> guard(g_driver.lock);
    g_driver.createReleased = true;
  }
  g_driver.changed.notify_all();
  auto [status, file] = opening.get();
  EXPECT_EQ(g_driver.createsInUnloadedDriver.load(), 0);
  EXPECT_EQ(status, c.answer);
  // A refused create made no file, so the driver should already be gone; an opened one is closed
  // first, and the last check then holds for both.
  if (NT_SUCCESS(status)) {
    if (!c.framework) {
      EXPECT_TRUE(host->DriverLoaded()) << "the file on the removed board still needs it";
    }
    host->Close(file);
  }
  EXPECT_FALSE(host->DriverLoaded());
}

INSTANTIATE_TEST_SUITE_P(Hosts, HostRemoval,
                         ::testing::Values(Case{"WdmOpened", false, STATUS_SUCCESS},
                                           Case{"WdmRefused", false, STATUS_DELETE_PENDING},
                                           Case{"FrameworkOpened", true, STATUS_SUCCESS},
                                           Case{"FrameworkRefused", true, STATUS_DELETE_PENDING}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace trovix::test
