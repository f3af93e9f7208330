// Framework services that drivers lean on: events, timers, work items, wait
// locks and the request counter's cancellation handshake.
#include <kernel/kernel_host.h>
#include <kernel/wdf.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using namespace std::chrono_literals;

std::atomic<int> g_timerFired{0};
std::atomic<int> g_workDone{0};

void TimerFunc(WDFTIMER) { ++g_timerFired; }
void WorkFunc(WDFWORKITEM) {
  std::this_thread::sleep_for(20ms);
  ++g_workDone;
}

// A driver with one bus-less device to parent the objects under test.
WDFDEVICE g_device = nullptr;
NTSTATUS TestDriverEntry(PDRIVER_OBJECT driverObject, PCUNICODE_STRING registryPath) {
  WDF_DRIVER_CONFIG config;
  WDFDRIVER driver = nullptr;
  NTSTATUS status = WdfDriverCreate(driverObject, registryPath, nullptr, &config, &driver);
  if (!NT_SUCCESS(status)) return status;
  PWDFDEVICE_INIT init = WdfControlDeviceInitAllocate(driver, "");
  WdfDeviceInitAssignName(init, "\\Device\\Test");
  status = WdfDeviceCreate(&init, nullptr, &g_device);
  if (NT_SUCCESS(status)) status = WdfDeviceCreateSymbolicLink(g_device, "\\DosDevices\\TEST");
  if (NT_SUCCESS(status)) WdfControlFinishInitializing(g_device);
  return status;
}

TEST(KernelFramework, EventsSignalAndTimeOut) {
  KEVENT notification;
  KeInitializeEvent(&notification, NotificationEvent, FALSE);
  LARGE_INTEGER timeout;
  timeout.QuadPart = WDF_REL_TIMEOUT_IN_MS(10);
  EXPECT_EQ(KeWaitForSingleObject(&notification, Executive, KernelMode, FALSE, &timeout), STATUS_TIMEOUT);
  std::thread setter([&] {
    std::this_thread::sleep_for(20ms);
    KeSetEvent(&notification, IO_NO_INCREMENT, FALSE);
  });
  EXPECT_EQ(KeWaitForSingleObject(&notification, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
  setter.join();
  EXPECT_EQ(KeReadStateEvent(&notification), 1);  // a notification event stays signalled
  KEVENT synchronization;
  KeInitializeEvent(&synchronization, SynchronizationEvent, TRUE);
  EXPECT_EQ(KeWaitForSingleObject(&synchronization, Executive, KernelMode, FALSE, &timeout), STATUS_SUCCESS);
  EXPECT_EQ(KeWaitForSingleObject(&synchronization, Executive, KernelMode, FALSE, &timeout), STATUS_TIMEOUT);
}

TEST(KernelFramework, TimersWorkItemsAndWaitLocksBelongToTheirDevice) {
  trovix::kernel::KernelHost host;
  ASSERT_EQ(host.LoadDriver(TestDriverEntry, "Test"), STATUS_SUCCESS);
  WDF_OBJECT_ATTRIBUTES attributes;
  attributes.ParentObject = WdfAsObject(g_device);

  WDF_TIMER_CONFIG timerConfig;
  timerConfig.EvtTimerFunc = TimerFunc;
  timerConfig.Period = 5;
  WDFTIMER timer = nullptr;
  ASSERT_EQ(WdfTimerCreate(&timerConfig, &attributes, &timer), STATUS_SUCCESS);
  EXPECT_EQ(WdfTimerGetParentObject(timer), WdfAsObject(g_device));
  EXPECT_FALSE(WdfTimerStart(timer, WDF_REL_TIMEOUT_IN_MS(1)));
  for (int i = 0; i < 200 && g_timerFired < 3; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_GE(g_timerFired.load(), 3);
  EXPECT_TRUE(WdfTimerStop(timer, TRUE));
  int fired = g_timerFired;
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(g_timerFired.load(), fired);

  WDF_WORKITEM_CONFIG workConfig;
  workConfig.EvtWorkItemFunc = WorkFunc;
  WDFWORKITEM work = nullptr;
  ASSERT_EQ(WdfWorkItemCreate(&workConfig, &attributes, &work), STATUS_SUCCESS);
  WdfWorkItemEnqueue(work);
  WdfWorkItemFlush(work);
  EXPECT_EQ(g_workDone.load(), 1);

  WDFWAITLOCK lock = nullptr;
  ASSERT_EQ(WdfWaitLockCreate(&attributes, &lock), STATUS_SUCCESS);
  ASSERT_EQ(WdfWaitLockAcquire(lock, nullptr), STATUS_SUCCESS);
  std::thread other([&] {
    LONGLONG timeout = WDF_REL_TIMEOUT_IN_MS(10);
    EXPECT_EQ(WdfWaitLockAcquire(lock, &timeout), STATUS_TIMEOUT);
  });
  other.join();
  WdfWaitLockRelease(lock);

  // The control device opens by its link, with either separator.
  trovix::kernel::FileRef file;
  EXPECT_EQ(host.Open("\\\\.\\test", GENERIC_READ, 0, {}, &file), STATUS_SUCCESS);
  EXPECT_EQ(host.Open("//./TEST", GENERIC_READ, 0, {}, &file), STATUS_SUCCESS);
  // It has no queue: every request is refused by the I/O manager, never dispatched.
  std::atomic<NTSTATUS> status{STATUS_PENDING};
  trovix::kernel::IoRequest io;
  io.type = WdfRequestTypeDeviceControl;
  EXPECT_FALSE(host.Submit(file, io, [&](NTSTATUS s, ULONG_PTR, const uint8_t*, size_t) { status = s; }));
  EXPECT_EQ(status.load(), STATUS_INVALID_DEVICE_REQUEST);
  host.Close(file);
}

}  // namespace
