// UlonK's frame: driver entry and unload, device add, the dispatch routines,
// the request queue, the remove lock, and Plug and Play and power handling.
#include "UlonK.h"
#include "UlonKPci.h"

#include <cstring>
#include <new>

// Runs as a function driver for PCI and USB boards plus one control device that has no device
// below it. DriverEntry builds the shared data behind g_Ulon and the control device; AddDevice
// then builds a board object for a matching bus and attaches it to the device stack. Requests
// enter through the dispatch routines, which take the device's remove lock around work that
// removal must wait for, and reads or writes that cannot run yet wait in the queue until ServeHeld
// sends them through dispatch again. Plug and Play requests move the device state, while power
// requests pause and resume serving. Removal stops new work, waits for the lock to drain and then
// retires the device.
TUlonData* g_Ulon = nullptr;

namespace {

const GUID kPciBoardInterface = ZAV_GUID_PCI_BOARD_INIT;
const GUID kUsbBoardInterface = ZAV_GUID_USB_BOARD_INIT;
constexpr ULONG kControlDeviceType = 40000;
// Both IoCreateDevice calls ask for this many bytes, because the device classes are constructed
// inside the extension with placement new. A class that outgrew it would write past the extension.
constexpr size_t kExtensionSize = kUlonKExtensionSize;
static_assert(sizeof(TZavDeviceLegacyIo) <= kExtensionSize, "the device extension holds every class");

// 0x06000000 is the version value of Windows Vista, so 5.x systems give true here.
bool BelowVista() { return !VersionAvailable(0x06000000); }

// Systems before Vista send a device its next power request only after the driver has asked for
// it. Later systems don't need the call, so it is skipped there. Each path that finishes with a
// power request must come through here while the request still belongs to this driver.
void StartNextPower(PIRP irp) {
  if (BelowVista()) PoStartNextPowerIrp(irp);
}

// Skipping the stack location lets the lower driver reuse this one, so no completion routine can
// be set and the request must not be touched after the call.
NTSTATUS PassDownUnchanged(TZavDevice* device, PIRP irp) {
  IoSkipCurrentIrpStackLocation(irp);
  return IoCallDriver(device->Lower, irp);
}

// Returning STATUS_MORE_PROCESSING_REQUIRED stops completion here, so the sender owns the request
// again and must complete or free it. The event is set only when a lower driver returned pending,
// since otherwise the sender does not wait on it.
NTSTATUS SignalEvent(PDEVICE_OBJECT, PIRP irp, PVOID context) {
  if (irp->PendingReturned) KeSetEvent(static_cast<KEVENT*>(context), 0, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// Sends the request down and takes it back when the lower drivers are done.
NTSTATUS PassDownAndWait(TZavDevice* device, PIRP irp) {
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  IoCopyCurrentIrpStackLocationToNext(irp);
  IoSetCompletionRoutine(irp, SignalEvent, &event, TRUE, TRUE, TRUE);
  NTSTATUS status = IoCallDriver(device->Lower, irp);
  // The event lives on this stack frame, so the wait has no time limit and cannot be alerted.
  // Returning early would leave SignalEvent writing to a dead frame.
  if (status == STATUS_PENDING) {
    KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    status = irp->IoStatus.Status;
  }
  return irp->IoStatus.Status;
}

// The class lives in the device object's own extension. The object pointer is therefore read
// first, the destructor runs next, and IoDeleteDevice, which can free that memory, comes last.
void DestroyDevice(TZavDevice* device) {
  PDEVICE_OBJECT object = device->Device;
  device->~TZavDevice();
  IoDeleteDevice(object);
}

// Deletes a device whose files may outlive it: what it holds goes now, its
// object when the driver unloads.
void RetireDevice(TZavDevice* device) {
  KeCancelTimer(&device->PollTimer);
  device->FreeHostBuffers(nullptr);
  device->Next = g_Ulon->Retired;
  device->Prev = nullptr;
  g_Ulon->Retired = device;
  IoDeleteDevice(device->Device);
}

// After a board's removal: the control device goes with the last board when no
// handle is open on it.
void DeleteBoardDevice(TZavDevice* board) {
  // Unlinking must come before RetireDevice, which overwrites Next and Prev to chain the device
  // into the retired list. The other order would damage the board list.
  board->RemoveFromBoardList();
  RetireDevice(board);
  if (g_Ulon->ControlDevice) {
    TZavDevice* control = ZavDeviceOf(g_Ulon->ControlDevice);
    if (control->CanRemove()) {
      control->RemoveFromBoardList();
      RetireDevice(control);
      g_Ulon->ControlDevice = nullptr;
    }
  }
}

// The standard bus interface, on the first start only; a bus without one (USB) is fine.
NTSTATUS GetBusInterface(TZavDevice* device) {
  // Stopping the device releases the interface and clears the pointer, so a start after a stop
  // asks the bus again, while a start that finds it set keeps what it has.
  if (device->BusInterface) return STATUS_SUCCESS;
  auto* bus = static_cast<BUS_INTERFACE_STANDARD*>(
      ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(BUS_INTERFACE_STANDARD), ULONK_POOL_TAG));
  if (!bus) return STATUS_INSUFFICIENT_RESOURCES;
  // This is the driver's own request, sized for the stack below. SignalEvent keeps it from being
  // completed further, so it is freed here with IoFreeIrp.
  PIRP irp = IoAllocateIrp(device->Lower->StackSize, FALSE);
  if (!irp) {
    ExFreePoolWithTag(bus, ULONK_POOL_TAG);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  // A Plug and Play request starts as not supported, and a driver that doesn't know it leaves the
  // status alone. That is how a bus without this interface is told apart from one that failed.
  irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_PNP;
  next->MinorFunction = IRP_MN_QUERY_INTERFACE;
  next->Parameters.QueryInterface.InterfaceType = &GUID_BUS_INTERFACE_STANDARD;
  next->Parameters.QueryInterface.Size = sizeof(BUS_INTERFACE_STANDARD);
  next->Parameters.QueryInterface.Version = 1;
  next->Parameters.QueryInterface.Interface = reinterpret_cast<INTERFACE*>(bus);
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  IoSetCompletionRoutine(irp, SignalEvent, &event, TRUE, TRUE, TRUE);
  NTSTATUS status = IoCallDriver(device->Lower, irp);
  if (status == STATUS_PENDING) KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
  status = irp->IoStatus.Status;
  IoFreeIrp(irp);
  // No interface counts as success with BusInterface left null, so code that uses the pointer has
  // to test it. Any other failure is returned and makes the start fail.
  if (status == STATUS_NOT_SUPPORTED) {
    ExFreePoolWithTag(bus, ULONK_POOL_TAG);
    return STATUS_SUCCESS;
  }
  if (!NT_SUCCESS(status)) {
    ExFreePoolWithTag(bus, ULONK_POOL_TAG);
    return status;
  }
  device->BusInterface = bus;
  return STATUS_SUCCESS;
}

// The bus driver's reference is dropped before the block holding its function pointer is freed.
// Clearing the pointer makes a second call harmless, as when a remove follows a stop.
void ReleaseBusInterface(TZavDevice* device) {
  if (!device->BusInterface) return;
  if (device->BusInterface->InterfaceDereference) device->BusInterface->InterfaceDereference(device->BusInterface->Context);
  ExFreePoolWithTag(device->BusInterface, ULONK_POOL_TAG);
  device->BusInterface = nullptr;
}

// RtlFreeUnicodeString clears the string, so the buffer test makes a repeated call do nothing. The
// link must still be valid when the interface is switched off, hence the order.
void DisableInterface(TZavDevice* device) {
  if (!device->InterfaceLink.Buffer) return;
  IoSetDeviceInterfaceState(&device->InterfaceLink, FALSE);
  RtlFreeUnicodeString(&device->InterfaceLink);
}

// ---- dispatch routines ----
NTSTATUS DispatchCreate(PDEVICE_OBJECT deviceObject, PIRP irp) {
  TZavDevice* device = ZavDeviceOf(deviceObject);
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  PFILE_OBJECT file = stack->FileObject;
  // The privilege is checked once, at open, and the result stays with the file: FsContext2 points
  // to the file itself when the caller may load drivers and is null otherwise. Passing UserMode
  // matters, because the check succeeds without looking when it is told KernelMode.
  file->FsContext2 = SeSinglePrivilegeCheck(LUID{SE_LOAD_DRIVER_PRIVILEGE, 0}, UserMode) ? file : nullptr;
  SetFilePipe(file, -1);
  NTSTATUS status = device->FileCreate(irp);
  return CompleteIrp(irp, status, 0);
}

NTSTATUS DispatchClose(PDEVICE_OBJECT deviceObject, PIRP irp) {
  TZavDevice* device = ZavDeviceOf(deviceObject);
  PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
  device->FileClose(irp);
  // What the file's process was given goes with its last handle.
  device->FreeHostBuffers(file);
  UnlockPagesOfFile(file);
  return CompleteIrp(irp, STATUS_SUCCESS, 0);
}

NTSTATUS DispatchRead(PDEVICE_OBJECT deviceObject, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  uint64_t offset = static_cast<uint64_t>(stack->Parameters.Read.ByteOffset.QuadPart);
  // The byte offset of a read carries an operation code. This one is answered here, whatever state
  // the board is in and without the remove lock; other reads go to the device's Read.
  if (ZAV_OP_OF(offset) == ZAV_OP_BOARD_NUMBER_GET) {
    uint8_t* buffer = IrpBuffer(irp);
    if (stack->Parameters.Read.Length < 4 || !buffer) return CompleteIrp(irp, STATUS_BUFFER_TOO_SMALL, 0);
    LONG number = ZavDeviceOf(deviceObject)->BoardNumber;
    std::memcpy(buffer, &number, 4);
    return CompleteIrp(irp, STATUS_SUCCESS, 4);
  }
  return ReadDispatch(deviceObject, irp);
}

NTSTATUS DispatchWrite(PDEVICE_OBJECT deviceObject, PIRP irp) { return WriteDispatch(deviceObject, irp); }

NTSTATUS DispatchDeviceControl(PDEVICE_OBJECT deviceObject, PIRP irp) {
  TZavDevice* device = ZavDeviceOf(deviceObject);
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
  ULONG inputLength = stack->Parameters.DeviceIoControl.InputBufferLength;
  uint8_t* buffer = static_cast<uint8_t*>(irp->AssociatedIrp.SystemBuffer);
  switch (code) {
    case IOCTL_ZAV_MAP_BOARD_MEMORY:
    case IOCTL_ZAV_UNMAP_BOARD_MEMORY:
    case IOCTL_ZAV_ALLOC_HOST_BUFFER:
    case IOCTL_ZAV_FREE_HOST_BUFFER: {
      // These four calls work on memory that removal gives back, so they run under the remove lock
      // for every kind of device, ahead of the InterfaceType test below.
      NTSTATUS status = device->RemoveLock.Acquire();
      if (!NT_SUCCESS(status)) return CompleteIrp(irp, status, 0);
      // The handlers report their output size through Information. Starting from zero means a
      // handler that sets nothing reports no output, and a failure is forced to zero afterwards.
      irp->IoStatus.Information = 0;
      if (code == IOCTL_ZAV_MAP_BOARD_MEMORY) {
        status = device->MapMemory(irp);
      } else if (code == IOCTL_ZAV_UNMAP_BOARD_MEMORY) {
        status = device->UnmapMemory(irp);
      } else {
        status = device->HostBufferControl(irp, code);
      }
      ULONG_PTR information = NT_SUCCESS(status) ? irp->IoStatus.Information : 0;
      device->RemoveLock.Release();
      return CompleteIrp(irp, status, information);
    }
    default: break;
  }
  // Such a device answers the remaining codes itself. IoControl gets the request without a hold on
  // the remove lock, and its status is returned as it is.
  if (device->InterfaceType == PNPBus) return device->IoControl(irp);
  NTSTATUS status = device->RemoveLock.Acquire();
  if (!NT_SUCCESS(status)) return CompleteIrp(irp, status, 0);
  switch (code) {
    case IOCTL_ZAV_QUERY_DRIVER_TYPE: {
      if (stack->Parameters.DeviceIoControl.OutputBufferLength < 4) {
        status = CompleteIrp(irp, STATUS_BUFFER_TOO_SMALL, 0);
        break;
      }
      uint32_t type = ZAV_DRIVER_TYPE_KERNEL;
      std::memcpy(buffer, &type, 4);
      status = CompleteIrp(irp, STATUS_SUCCESS, 4);
      break;
    }
    case IOCTL_ZAV_CHANGE_NOTIFY_ENABLE: {
      KIRQL irql;
      KeAcquireSpinLock(&g_Ulon->ChangeLock, &irql);
      // A nonzero first input byte also discards what has gathered for delivery. With no input, or
      // a zero byte, the pending kinds and counts survive and only the enabled flag is set. Both
      // happen under one hold of ChangeLock, so no change can be recorded between the reset and
      // the flag.
      if (inputLength >= 1 && buffer[0]) {
        g_Ulon->Change.Delivery.KindBits = 0;
        g_Ulon->Change.Delivery.EventCount = 0;
        g_Ulon->Change.Delivery.ArrivalCount = 0;
      }
      g_Ulon->Change.Flags |= ZAV_CHANGE_FLAG_ENABLED;
      KeReleaseSpinLock(&g_Ulon->ChangeLock, irql);
      status = CompleteIrp(irp, STATUS_SUCCESS, 0);
      break;
    }
    case IOCTL_ZAV_CHANGE_NOTIFY_DISABLE: {
      KIRQL irql;
      KeAcquireSpinLock(&g_Ulon->ChangeLock, &irql);
      g_Ulon->Change.Flags &= ~ZAV_CHANGE_FLAG_ENABLED;
      KeReleaseSpinLock(&g_Ulon->ChangeLock, irql);
      status = CompleteIrp(irp, STATUS_SUCCESS, 0);
      break;
    }
    case IOCTL_ZAV_BOARD_INTERRUPT_MASK:
      status = device->MaskInterrupts(irp);
      status = CompleteIrp(irp, status, 0);
      break;
    default:
      // The control device has nobody below it to ask.
      if (!device->Lower) {
        status = CompleteIrp(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
        break;
      }
      status = PassDownUnchanged(device, irp);
      break;
  }
  device->RemoveLock.Release();
  return status;
}

// The lock is held until the lower driver returns from the call, not until the request completes,
// because no completion routine is set.
NTSTATUS DispatchPassDown(PDEVICE_OBJECT deviceObject, PIRP irp) {
  TZavDevice* device = ZavDeviceOf(deviceObject);
  if (!device->Lower) return CompleteIrp(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
  NTSTATUS status = device->RemoveLock.Acquire();
  if (!NT_SUCCESS(status)) return CompleteIrp(irp, status, 0);
  status = PassDownUnchanged(device, irp);
  device->RemoveLock.Release();
  return status;
}

// ---- Plug and Play ----
NTSTATUS DispatchPnp(PDEVICE_OBJECT deviceObject, PIRP irp) {
  TZavDevice* device = ZavDeviceOf(deviceObject);
  // The control device has no Lower, so Plug and Play requests sent to it end here too.
  if (device->State() == kStateRemoved || !device->Lower) return CompleteIrp(irp, STATUS_DELETE_PENDING, 0);
  NTSTATUS status = device->RemoveLock.Acquire();
  if (!NT_SUCCESS(status)) return CompleteIrp(irp, status, 0);
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE: {
      PCM_RESOURCE_LIST raw = stack->Parameters.StartDevice.AllocatedResources;
      PCM_RESOURCE_LIST translated = stack->Parameters.StartDevice.AllocatedResourcesTranslated;
      // The bus must have started the device before its resources can be used, so the request goes
      // down first and our own preparation follows on the way back.
      status = PassDownAndWait(device, irp);
      if (NT_SUCCESS(status)) status = GetBusInterface(device);
      if (NT_SUCCESS(status)) status = device->PrepareHardware(raw, translated);
      if (NT_SUCCESS(status)) {
        if (device->InterfaceLink.Buffer) IoSetDeviceInterfaceState(&device->InterfaceLink, TRUE);
        LONG previous = device->State();
        device->SetState(kStateStarted);
        // SetState has already replaced the state, so the old one is read beforehand. An arrival
        // is recorded for the first start only; a restart after a stop is not a new board.
        if (previous == kStateNeverStarted) RecordArrival(device);
      }
      CompleteIrp(irp, status, 0);
      break;
    }
    case IRP_MN_QUERY_STOP_DEVICE:
      if (device->CanStop()) {
        // SetState keeps the old state in PreviousState, which is what a cancelled stop goes back
        // to.
        device->SetState(kStateStopGranted);
        irp->IoStatus.Status = STATUS_SUCCESS;
        status = PassDownUnchanged(device, irp);
      } else {
        status = CompleteIrp(irp, STATUS_UNSUCCESSFUL, 0);
      }
      break;
    case IRP_MN_CANCEL_STOP_DEVICE:
      status = STATUS_SUCCESS;
      if (device->State() == kStateStopGranted) {
        // The lower drivers must be running again before this device returns to its earlier state,
        // so the cancel is passed down and waited for first.
        status = PassDownAndWait(device, irp);
        if (NT_SUCCESS(status)) device->RestorePreviousState();
      }
      CompleteIrp(irp, status, 0);
      break;
    case IRP_MN_STOP_DEVICE:
      device->SetState(kStateStopped);
      // Hardware is let go before the request goes down, because the bus may take the resources
      // away as soon as it sees the stop.
      device->ReleaseHardware();
      ReleaseBusInterface(device);
      irp->IoStatus.Status = STATUS_SUCCESS;
      status = PassDownUnchanged(device, irp);
      break;
    case IRP_MN_QUERY_REMOVE_DEVICE: {
      bool granted = device->CanRemove();
      if (granted) {
        // The state changes before OnQueryRemove is asked, so OpenWhenStarted already refuses new
        // opens while the answer is worked out. A refusal puts the earlier state back.
        device->SetState(kStateRemoveGranted);
        granted = device->OnQueryRemove();
        if (!granted) device->RestorePreviousState();
      }
      if (granted) {
        irp->IoStatus.Status = STATUS_SUCCESS;
        status = PassDownUnchanged(device, irp);
      } else {
        status = CompleteIrp(irp, STATUS_UNSUCCESSFUL, 0);
      }
      break;
    }
    case IRP_MN_CANCEL_REMOVE_DEVICE:
      status = STATUS_SUCCESS;
      if (device->State() == kStateRemoveGranted) {
        status = PassDownAndWait(device, irp);
        if (NT_SUCCESS(status)) {
          device->RestorePreviousState();
          device->OnCancelRemove();
        }
      }
      CompleteIrp(irp, status, 0);
      break;
    case IRP_MN_SURPRISE_REMOVAL:
      // The state is remembered so that the remove request that follows knows the interface is
      // already disabled.
      device->SetState(kStateSurpriseRemoved);
      device->OnSurpriseRemoval();
      DisableInterface(device);
      irp->IoStatus.Status = STATUS_SUCCESS;
      status = PassDownUnchanged(device, irp);
      break;
    case IRP_MN_REMOVE_DEVICE: {
      // This test must come before SetState below, which would replace the state it looks at.
      if (device->State() != kStateSurpriseRemoved) DisableInterface(device);
      // Nothing may still run on the device once it is deleted: held requests
      // fail, transfers in flight are ended, and then the wait needs no limit.
      device->SetState(kStateRemoved);
      device->SetServingState(kServeFail);
      device->ServeHeld();
      device->SpareHook();
      AbortUsbPipes(device);
      device->ReleaseHardware();
      device->Detach();
      device->RemoveLock.RemoveAndWait(0);
      // Requests under the remove lock may still use the bus interface, so it is released only
      // after the wait has drained them.
      ReleaseBusInterface(device);
      irp->IoStatus.Status = STATUS_SUCCESS;
      IoSkipCurrentIrpStackLocation(irp);
      status = IoCallDriver(device->Lower, irp);
      DeleteBoardDevice(device);
      // This returns past the common Release on purpose: RemoveAndWait has already given back this
      // request's hold, and the device has been retired.
      return status;
    }
    case IRP_MN_QUERY_CAPABILITIES: {
      DEVICE_CAPABILITIES* caps = stack->Parameters.DeviceCapabilities.Capabilities;
      if (!caps || caps->Version == 0 || caps->Size < sizeof(DEVICE_CAPABILITIES)) {
        status = CompleteIrp(irp, STATUS_UNSUCCESSFUL, 0);
        break;
      }
      caps->SurpriseRemovalOK = 1;
      status = PassDownAndWait(device, irp);
      if (NT_SUCCESS(status)) {
        if (!IoIsWdmVersionAvailable(6, 0x20)) caps->SurpriseRemovalOK = 1;
        // SystemPowerDone later looks up the device state for a system state in this copy, so it
        // is taken after the lower drivers have filled in the table.
        std::memcpy(&device->Capabilities, caps, sizeof(DEVICE_CAPABILITIES));
      }
      CompleteIrp(irp, status, 0);
      break;
    }
    default: status = PassDownUnchanged(device, irp); break;
  }
  device->RemoveLock.Release();
  return status;
}

// ---- power ----
void ResumeAfterLowPower(TZavDevice* device) {
  // The atomic clear lets one caller through for each power-down. Without it a repeated call could
  // resume the device twice and count it twice in PoweredCount.
  if (!(device->Flags.fetch_and(~kFlagPoweredDown) & kFlagPoweredDown)) return;
  NTSTATUS resumed = device->Resume();
  SetKindBitRecordEvent(device, !NT_SUCCESS(resumed));
  // The board that brings the count level with the number of boards completes the notification, so
  // it waits for the last one to come back. A failed resume counts as well, or one bad board would
  // hold it up.
  if (++g_Ulon->PoweredCount == g_Ulon->BoardTotal.load()) CompleteNotification();
}

// The serving state goes back before the resume, and held requests are served after it, when the
// hardware can take them. If the saved state was itself hold-all, the queue is left alone.
void BackInD0(TZavDevice* device) {
  device->SetServingState(device->SavedServingState);
  ResumeAfterLowPower(device);
  if (device->ServingState() != kServeHoldAll) device->ServeHeld();
}

NTSTATUS DeviceSetDone(PDEVICE_OBJECT deviceObject, PIRP irp, PVOID) {
  TZavDevice* device = ZavDeviceOf(deviceObject);
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  // The request may have been sent down without being marked pending by this driver, so the mark
  // is carried up here. PowerUpDone needs no such step because its sender has already marked the
  // request.
  if (irp->PendingReturned) IoMarkIrpPending(irp);
  // A successful query also ends here but must not change DevicePower, since the device has not
  // left its state yet.
  if (NT_SUCCESS(irp->IoStatus.Status) && stack->MinorFunction == IRP_MN_SET_POWER) {
    device->DevicePower = stack->Parameters.Power.State.DeviceState;
    PoSetPowerState(deviceObject, DevicePowerState, stack->Parameters.Power.State);
  }
  StartNextPower(irp);
  // This gives back the hold that DispatchPower took, which travels with the request through the
  // lower drivers.
  device->RemoveLock.Release();
  return STATUS_SUCCESS;
}

NTSTATUS PassDownWithDone(TZavDevice* device, PIRP irp) {
  IoCopyCurrentIrpStackLocationToNext(irp);
  IoSetCompletionRoutine(irp, DeviceSetDone, nullptr, TRUE, TRUE, TRUE);
  return PoCallDriver(device->Lower, irp);
}

// Runs once the lower drivers have powered the device. Serving resumes only on reaching D0: going
// from D3 to D2 records the new state and leaves requests held.
NTSTATUS PowerUpDone(PDEVICE_OBJECT deviceObject, PIRP irp, PVOID) {
  TZavDevice* device = ZavDeviceOf(deviceObject);
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  if (NT_SUCCESS(irp->IoStatus.Status)) {
    device->DevicePower = stack->Parameters.Power.State.DeviceState;
    PoSetPowerState(deviceObject, DevicePowerState, stack->Parameters.Power.State);
    if (device->DevicePower == PowerDeviceD0) BackInD0(device);
    irp->IoStatus.Status = STATUS_SUCCESS;
  }
  StartNextPower(irp);
  device->RemoveLock.Release();
  return STATUS_SUCCESS;
}

void PowerDownWorkRoutine(PDEVICE_OBJECT, PVOID context) {
  auto* work = static_cast<TPowerWork*>(context);
  // Device and request are copied out first, because the work block is freed before the request is
  // passed down.
  TZavDevice* device = work->Device;
  PIRP irp = work->Irp;
  // The ready poll lets the request's hold go itself while it waits for the
  // device to fall idle; releasing it here as well would count it out twice.
  device->PowerDownWork(work->Flag);
  IoFreeWorkItem(work->Item);
  ExFreePoolWithTag(work, ULONK_POOL_TAG);
  PassDownWithDone(device, irp);
}

NTSTATUS DevicePowerSet(TZavDevice* device, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  LONG wanted = stack->Parameters.Power.State.DeviceState;
  LONG current = device->DevicePower;
  // Device states count upwards as power falls, D0 being 1 and D3 being 4. A move from D3 to D0
  // compares 1 < 4 and goes down the stack first, because the bus has to supply power before this
  // driver touches the board.
  if (wanted < current) {
    IoMarkIrpPending(irp);
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, PowerUpDone, nullptr, TRUE, TRUE, TRUE);
    PoCallDriver(device->Lower, irp);
    return STATUS_PENDING;
  }
  if (current == PowerDeviceD0 && wanted >= PowerDeviceD1 && wanted <= PowerDeviceD3) {
    POWER_ACTION action = stack->Parameters.Power.ShutdownType;
    // Shutdown, reset and power-off have action values from PowerActionShutdown, 4, upwards. Sleep
    // is 2 and hibernate 3, so both give FALSE here.
    BOOLEAN shutdown = action >= PowerActionShutdown ? TRUE : FALSE;
    // Going down, the board is quieted before the lower drivers cut power. On success the request
    // and its hold belong to the work routine; on failure both are finished here.
    NTSTATUS status = device->PowerDown(irp, PowerDownWorkRoutine, shutdown);
    if (!NT_SUCCESS(status)) {
      StartNextPower(irp);
      CompleteIrp(irp, status, 0);
      device->RemoveLock.Release();
    }
    return status;
  }
  if (current == PowerDeviceD0 && wanted == PowerDeviceD0) {
    IoMarkIrpPending(irp);
    // A query leaves DevicePower at D0, so when the system gives up a sleep it asked about, the
    // set to D0 finds the device still there. Serving may already be on hold from the query and
    // has to be started again.
    if (device->ServingState() == kServeHoldAll) BackInD0(device);
    PassDownWithDone(device, irp);
    return STATUS_PENDING;
  }
  return PassDownWithDone(device, irp);
}

void PowerQueryWorkRoutine(PDEVICE_OBJECT, PVOID context) { PowerDownWorkRoutine(nullptr, context); }

NTSTATUS DevicePowerQuery(TZavDevice* device, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  if (!device->CanPowerDown()) {
    StartNextPower(irp);
    CompleteIrp(irp, STATUS_UNSUCCESSFUL, 0);
    device->RemoveLock.Release();
    return STATUS_UNSUCCESSFUL;
  }
  LONG wanted = stack->Parameters.Power.State.DeviceState;
  if (device->DevicePower == PowerDeviceD0 && wanted >= PowerDeviceD1 && wanted <= PowerDeviceD3) {
    // Saved before PowerDown can change it, so that BackInD0 knows what to return to.
    device->SavedServingState = device->ServingState();
    NTSTATUS status = device->PowerDown(irp, PowerQueryWorkRoutine, FALSE);
    if (!NT_SUCCESS(status)) {
      StartNextPower(irp);
      CompleteIrp(irp, status, 0);
      device->RemoveLock.Release();
    }
    return status;
  }
  return PassDownWithDone(device, irp);
}

// Runs when the device power request started by SystemPowerDone has finished. The system request
// had been kept back for it, so it takes over the device request's status, is completed here and
// gives up its own hold.
void DeviceRequestDone(PDEVICE_OBJECT deviceObject, UCHAR, POWER_STATE, PVOID context, IO_STATUS_BLOCK* ioStatus) {
  TZavDevice* device = ZavDeviceOf(deviceObject);
  auto* systemIrp = static_cast<PIRP>(context);
  systemIrp->IoStatus.Status = ioStatus->Status;
  StartNextPower(systemIrp);
  IoCompleteRequest(systemIrp, 0);
  device->RemoveLock.Release();
}

NTSTATUS SystemPowerDone(PDEVICE_OBJECT deviceObject, PIRP irp, PVOID) {
  TZavDevice* device = ZavDeviceOf(deviceObject);
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  NTSTATUS status = irp->IoStatus.Status;
  if (!NT_SUCCESS(status)) {
    StartNextPower(irp);
    device->RemoveLock.Release();
    return STATUS_SUCCESS;
  }
  SYSTEM_POWER_STATE system = stack->Parameters.Power.State.SystemState;
  if (stack->MinorFunction == IRP_MN_SET_POWER) device->SystemPower = system;
  POWER_STATE state;
  // The range test keeps the table index between 0 and 6. Sleeping3, for example, is 4 and reads
  // DeviceState[4]; if that entry is unspecified the device goes to D3, while Working would give
  // D0. A state outside the range gives D3.
  state.DeviceState = system >= PowerSystemUnspecified && system < PowerSystemMaximum
                          ? device->Capabilities.DeviceState[system]
                          : PowerDeviceD3;
  if (state.DeviceState == PowerDeviceUnspecified) {
    state.DeviceState = system == PowerSystemWorking ? PowerDeviceD0 : PowerDeviceD3;
  }
  // The new request enters at the top of this device's stack, so it comes back through
  // DispatchPower and takes a hold of its own, separate from the system request's.
  status = PoRequestPowerIrp(device->Device, stack->MinorFunction, state, DeviceRequestDone, irp, nullptr);
  if (!NT_SUCCESS(status)) {
    irp->IoStatus.Status = status;
    StartNextPower(irp);
    device->RemoveLock.Release();
    return STATUS_SUCCESS;
  }
  // Keeps the system request from completing until DeviceRequestDone has run, so the system does
  // not move on before the device has changed state.
  return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS DispatchPower(PDEVICE_OBJECT deviceObject, PIRP irp) {
  TZavDevice* device = ZavDeviceOf(deviceObject);
  if (device->State() == kStateRemoved || !device->Lower) {
    StartNextPower(irp);
    return CompleteIrp(irp, STATUS_DELETE_PENDING, 0);
  }
  // A board that was never started has nothing to save or quiet, so its power requests go straight
  // down, without the remove lock.
  if (device->State() == kStateNeverStarted) {
    StartNextPower(irp);
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(device->Lower, irp);
  }
  NTSTATUS status = device->RemoveLock.Acquire();
  if (!NT_SUCCESS(status)) {
    StartNextPower(irp);
    return CompleteIrp(irp, status, 0);
  }
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  bool setOrQuery = stack->MinorFunction == IRP_MN_SET_POWER || stack->MinorFunction == IRP_MN_QUERY_POWER;
  if (setOrQuery && stack->Parameters.Power.Type == SystemPowerState) {
    IoMarkIrpPending(irp);
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, SystemPowerDone, nullptr, TRUE, TRUE, TRUE);
    PoCallDriver(device->Lower, irp);
    // The request was marked pending, so pending must be returned whatever PoCallDriver said.
    // SystemPowerDone takes over from here, including the release of the hold.
    return STATUS_PENDING;
  }
  if (stack->MinorFunction == IRP_MN_SET_POWER) return DevicePowerSet(device, irp);
  if (stack->MinorFunction == IRP_MN_QUERY_POWER) return DevicePowerQuery(device, irp);
  // The call has to come before the stack location is skipped, while the request still points at
  // this driver's location.
  StartNextPower(irp);
  IoSkipCurrentIrpStackLocation(irp);
  status = PoCallDriver(device->Lower, irp);
  device->RemoveLock.Release();
  return status;
}

// ---- add device, entry and unload ----
NTSTATUS AddDevice(PDRIVER_OBJECT driverObject, PDEVICE_OBJECT physical) {
  GUID busType{};
  ULONG length = 0;
  NTSTATUS status = IoGetDeviceProperty(physical, DevicePropertyBusTypeGuid, sizeof busType, &busType, &length);
  if (!NT_SUCCESS(status)) return status;
  bool pci = std::memcmp(&busType, &GUID_BUS_TYPE_PCI, sizeof(GUID)) == 0;
  bool usb = std::memcmp(&busType, &GUID_BUS_TYPE_USB, sizeof(GUID)) == 0;
  if (!pci && !usb) return STATUS_NOT_SUPPORTED;
  PDEVICE_OBJECT object = nullptr;
  status = IoCreateDevice(driverObject, static_cast<ULONG>(kExtensionSize), nullptr, FILE_DEVICE_UNKNOWN,
                          FILE_DEVICE_SECURE_OPEN, FALSE, &object);
  if (!NT_SUCCESS(status)) return status;
  // Either class is built in place in the extension, so every failure after this point needs
  // DestroyDevice, which runs the destructor, and not just IoDeleteDevice.
  TZavDevice* device = pci ? static_cast<TZavDevice*>(new (object->DeviceExtension) TZavDevicePci(object, physical))
                           : NewUsbBoard(object, physical);
  object->Flags |= DO_POWER_PAGABLE | DO_DIRECT_IO;
  POWER_STATE d0;
  d0.DeviceState = PowerDeviceD0;
  PoSetPowerState(object, DevicePowerState, d0);
  device->Lower = IoAttachDeviceToDeviceStack(object, physical);
  if (!device->Lower) {
    DestroyDevice(device);
    return STATUS_DEVICE_REMOVED;
  }
  // Registering only creates the link. The interface stays disabled until a start succeeds, so
  // programs don't find a board that cannot answer yet.
  status = IoRegisterDeviceInterface(physical, pci ? &kPciBoardInterface : &kUsbBoardInterface, nullptr,
                                     &device->InterfaceLink);
  if (!NT_SUCCESS(status)) {
    IoDetachDevice(device->Lower);
    DestroyDevice(device);
    return status;
  }
  object->Flags &= ~DO_DEVICE_INITIALIZING;
  // The board joins the list after the last step that can fail, so the error paths above have
  // nothing to unlink.
  device->AddToBoardList();
  return STATUS_SUCCESS;
}

void Unload(PDRIVER_OBJECT driverObject) {
  EndWaitsAndDetachBoards();
  for (;;) {
    // The head is read again on each pass because RemoveFromBoardList changes it. PCI boards go
    // first, then USB boards.
    TZavDevice* board = g_Ulon->PciBoards.Head ? g_Ulon->PciBoards.Head : g_Ulon->UsbBoards.Head;
    if (!board) break;
    board->RemoveFromBoardList();
    DestroyDevice(board);
  }
  if (g_Ulon->ControlDevice) {
    TZavDevice* control = ZavDeviceOf(g_Ulon->ControlDevice);
    control->RemoveFromBoardList();
    DestroyDevice(control);
  }
  while (TZavDevice* retired = g_Ulon->Retired) {
    g_Ulon->Retired = retired->Next;
    retired->~TZavDevice();
  }
  UNICODE_STRING link;
  RtlInitUnicodeString(&link, WDM_TEXT("\\DosDevices\\ULONK"));
  IoDeleteSymbolicLink(&link);
  ExFreePoolWithTag(g_Ulon->RegistryPath.Buffer, ULONK_POOL_TAG);
  delete g_Ulon;
  g_Ulon = nullptr;
  (void)driverObject;
}

}  // namespace

// ---- shared helpers ----
TZavDevice* ZavDeviceOf(PDEVICE_OBJECT device) { return static_cast<TZavDevice*>(device->DeviceExtension); }

// The increment and the read share one hold of ChangeLock, so two boards asking at the same time
// get different numbers.
LONG NextBoardNumber() {
  KIRQL irql;
  KeAcquireSpinLock(&g_Ulon->ChangeLock, &irql);
  LONG number = static_cast<LONG>(++g_Ulon->Change.BoardNumberCounter);
  KeReleaseSpinLock(&g_Ulon->ChangeLock, irql);
  return number;
}

bool RequestPrivileged(PIRP irp) {
  PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
  // A request without a file has no open to take the privilege from, so only kernel callers pass.
  if (!file) return irp->RequestorMode == KernelMode;
  return FilePrivileged(file);
}

// The request must not be touched after this call, as it may already be freed. The status is
// returned so that a dispatch routine can pass it straight on.
NTSTATUS CompleteIrp(PIRP irp, NTSTATUS status, ULONG_PTR information) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

// Buffered requests carry a system buffer and direct ones a memory descriptor. Mapping the
// descriptor can fail when resources are short, so null can mean that as well as no buffer at all,
// and callers have to test for it.
uint8_t* IrpBuffer(PIRP irp) {
  if (irp->AssociatedIrp.SystemBuffer) return static_cast<uint8_t*>(irp->AssociatedIrp.SystemBuffer);
  if (irp->MdlAddress) return static_cast<uint8_t*>(MmGetSystemAddressForMdlSafe(irp->MdlAddress, HighPagePriority));
  return nullptr;
}

bool VersionAvailable(ULONG version) {
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, WDM_TEXT("RtlIsNtDdiVersionAvailable"));
  using Routine = BOOLEAN (*)(ULONG);
  if (auto routine = reinterpret_cast<Routine>(MmGetSystemRoutineAddress(&name))) return routine(version) != FALSE;
  // Without the kernel routine only the major and minor numbers are known. A version with anything
  // in its low 16 bits names a service pack level, which they cannot prove, so the answer is no.
  // On 5.1 they make 0x05010000, which satisfies 0x05000000 but not 0x06000000.
  if (version & 0xFFFF) return false;
  ULONG major = 0, minor = 0;
  PsGetVersion(&major, &minor, nullptr, nullptr);
  return ((major << 8 | minor) << 16) >= version;
}

NTSTATUS ReadDispatch(PDEVICE_OBJECT deviceObject, PIRP irp) { return ZavDeviceOf(deviceObject)->Read(irp); }
NTSTATUS WriteDispatch(PDEVICE_OBJECT deviceObject, PIRP irp) { return ZavDeviceOf(deviceObject)->Write(irp); }

// ---- remove lock ----
TRemoveLock::TRemoveLock() {
  KeInitializeSpinLock(&Lock);
  KeInitializeEvent(&Removed, NotificationEvent, FALSE);
  // Idle resets itself when a wait on it succeeds, whereas Removed stays set once signalled.
  KeInitializeEvent(&Idle, SynchronizationEvent, TRUE);
}

NTSTATUS TRemoveLock::Acquire() {
  KIRQL irql;
  KeAcquireSpinLock(&Lock, &irql);
  if (Removing) {
    KeReleaseSpinLock(&Lock, irql);
    return STATUS_DELETE_PENDING;
  }
  // The count rests at 1, so the step to 2 marks the end of idleness. Two overlapping requests
  // take it to 3, and Idle is set again when both releases have brought it back to 1.
  if (++Counter == 2) KeClearEvent(&Idle);
  KeReleaseSpinLock(&Lock, irql);
  return STATUS_SUCCESS;
}

void TRemoveLock::Release() {
  KIRQL irql;
  KeAcquireSpinLock(&Lock, &irql);
  LONG count = --Counter;
  // Idle is signalled under the lock: a remover that takes the lock next may
  // free the device, this lock included. The last release signals Removed
  // after it: the remover waits for that signal before it frees anything.
  if (count == 1) KeSetEvent(&Idle, 0, FALSE);
  KeReleaseSpinLock(&Lock, irql);
  if (count == 0) KeSetEvent(&Removed, 0, FALSE);
}

LONG TRemoveLock::Count() {
  KIRQL irql;
  KeAcquireSpinLock(&Lock, &irql);
  LONG count = Counter;
  KeReleaseSpinLock(&Lock, irql);
  return count;
}

// Zero or less means no time limit. Otherwise the timeout is relative, a negative number of
// 100-nanosecond units: 5 ms becomes -50000. Running out of time returns STATUS_TIMEOUT, which
// NT_SUCCESS accepts, so callers who care must compare with STATUS_SUCCESS.
static NTSTATUS WaitMs(KEVENT* event, LONG milliseconds) {
  if (milliseconds <= 0) return KeWaitForSingleObject(event, Executive, KernelMode, FALSE, nullptr);
  LARGE_INTEGER timeout;
  timeout.QuadPart = WDF_REL_TIMEOUT_IN_MS(milliseconds);
  return KeWaitForSingleObject(event, Executive, KernelMode, FALSE, &timeout);
}

NTSTATUS TRemoveLock::RemoveAndWait(LONG milliseconds) {
  KIRQL irql;
  KeAcquireSpinLock(&Lock, &irql);
  // Set under the lock, so that no Acquire can slip in after the count has started to fall.
  Removing = true;
  KeReleaseSpinLock(&Lock, irql);
  // One release gives back the caller's own hold, the other the resting count of 1. With one more
  // request running, the count goes 3, 2, 1 and that request's release signals Removed. The caller
  // must therefore hold the lock, and must not release it again.
  Release();
  Release();
  return WaitMs(&Removed, milliseconds);
}

// The caller's hold is given up and not taken back. The caller must have one, because its own hold
// would otherwise keep the count above 1 and Idle would not come.
NTSTATUS TRemoveLock::ReleaseAndWaitIdle(LONG milliseconds) {
  Release();
  return WaitMs(&Idle, milliseconds);
}

// ---- request queue ----
static void HeldCancelled(PDEVICE_OBJECT deviceObject, PIRP irp) {
  // The cancel lock is dropped before the queue lock is taken, so the two are never nested. Hold
  // and ServeHeld decide under the queue lock who owns the request, which is why it is safe to
  // unlink here.
  IoReleaseCancelSpinLock(irp->CancelIrql);
  TZavDevice* device = ZavDeviceOf(deviceObject);
  KIRQL irql;
  KeAcquireSpinLock(&device->Queue.Lock, &irql);
  RemoveEntryList(&irp->Tail.Overlay.ListEntry);
  KeReleaseSpinLock(&device->Queue.Lock, irql);
  CompleteIrp(irp, STATUS_CANCELLED, 0);
}

NTSTATUS TZavDevice::Hold(PIRP irp) {
  if (ServingState() == kServeFail) return CompleteIrp(irp, STATUS_NO_SUCH_DEVICE, 0);
  IoMarkIrpPending(irp);
  KIRQL irql;
  KeAcquireSpinLock(&Queue.Lock, &irql);
  IoSetCancelRoutine(irp, HeldCancelled);
  // If the request was cancelled before the routine was set, getting the routine back means it
  // will not run, and the request is completed here. If it is already gone, HeldCancelled is
  // waiting for the queue lock and expects to find the entry, so the request must still be
  // inserted.
  if (irp->Cancel && IoSetCancelRoutine(irp, nullptr)) {
    KeReleaseSpinLock(&Queue.Lock, irql);
    CompleteIrp(irp, STATUS_CANCELLED, 0);
    return STATUS_PENDING;
  }
  InsertTailList(&Queue.Held, &irp->Tail.Overlay.ListEntry);
  KeReleaseSpinLock(&Queue.Lock, irql);
  return STATUS_PENDING;
}

void TZavDevice::ServeHeld() {
  // Requests are gathered in two fixed arrays on the stack and handled after the lock is dropped,
  // since dispatching one may call Hold, which takes the same lock. With 100 held and none
  // cancelled, the first pass takes 64 and the second 36.
  constexpr size_t kBatch = 64;
  for (;;) {
    PIRP serve[kBatch];
    PIRP cancelled[kBatch];
    size_t serveCount = 0, cancelledCount = 0;
    bool more = false;
    KIRQL irql;
    KeAcquireSpinLock(&Queue.Lock, &irql);
    for (PLIST_ENTRY entry = Queue.Held.Flink; entry != &Queue.Held;) {
      // Read before the entry can be unlinked, as the request may then leave the list.
      PLIST_ENTRY next = entry->Flink;
      PIRP irp = CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry);
      if (serveCount + cancelledCount == kBatch) {
        more = true;
        break;
      }
      // A request whose cancel routine already runs is left to it.
      if (IoSetCancelRoutine(irp, nullptr)) {
        RemoveEntryList(entry);
        if (irp->Cancel) cancelled[cancelledCount++] = irp;
        else serve[serveCount++] = irp;
      }
      entry = next;
    }
    // Read under the same lock as the removal, so a whole batch is treated alike even if the state
    // changes while it is being handled.
    LONG serving = Queue.ServingState;
    KeReleaseSpinLock(&Queue.Lock, irql);
    for (size_t i = 0; i < serveCount; ++i) {
      PIRP irp = serve[i];
      if (serving == kServeFail) {
        CompleteIrp(irp, STATUS_NO_SUCH_DEVICE, 0);
      } else if (IoGetCurrentIrpStackLocation(irp)->MajorFunction == IRP_MJ_READ) {
        ReadDispatch(Device, irp);
      } else {
        WriteDispatch(Device, irp);
      }
    }
    for (size_t i = 0; i < cancelledCount; ++i) CompleteIrp(cancelled[i], STATUS_CANCELLED, 0);
    if (!more) return;
  }
}

LONG TZavDevice::ServingState() {
  KIRQL irql;
  KeAcquireSpinLock(&Queue.Lock, &irql);
  LONG state = Queue.ServingState;
  KeReleaseSpinLock(&Queue.Lock, irql);
  return state;
}

void TZavDevice::SetServingState(LONG state) {
  KIRQL irql;
  KeAcquireSpinLock(&Queue.Lock, &irql);
  Queue.ServingState = state;
  KeReleaseSpinLock(&Queue.Lock, irql);
}

// The device state is guarded by one lock shared by all devices, unlike the serving state, which
// has its queue's own lock.
LONG TZavDevice::State() {
  KIRQL irql;
  KeAcquireSpinLock(&g_Ulon->StateLock, &irql);
  LONG state = CurrentState;
  KeReleaseSpinLock(&g_Ulon->StateLock, irql);
  return state;
}

void TZavDevice::SetState(LONG state) {
  KIRQL irql;
  KeAcquireSpinLock(&g_Ulon->StateLock, &irql);
  // Just one earlier state is kept. Two SetState calls in a row lose the older one, so
  // RestorePreviousState undoes a single step, such as remove-granted back to started.
  PreviousState = CurrentState;
  CurrentState = state;
  KeReleaseSpinLock(&g_Ulon->StateLock, irql);
}

void TZavDevice::RestorePreviousState() {
  KIRQL irql;
  KeAcquireSpinLock(&g_Ulon->StateLock, &irql);
  CurrentState = PreviousState;
  KeReleaseSpinLock(&g_Ulon->StateLock, irql);
}

// The test and the count share one hold of StateLock, so the state cannot leave started between
// them. A successful call counts an open that has to be given back later.
NTSTATUS TZavDevice::OpenWhenStarted() {
  KIRQL irql;
  KeAcquireSpinLock(&g_Ulon->StateLock, &irql);
  bool started = CurrentState == kStateStarted;
  if (started) ++OpenCount;
  KeReleaseSpinLock(&g_Ulon->StateLock, irql);
  return started ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

extern "C" __attribute__((visibility("default"))) const int TrovixWdmDriver = 1;

extern "C" __attribute__((visibility("default"))) NTSTATUS DriverEntry(PDRIVER_OBJECT driverObject,
                                                                       PCUNICODE_STRING registryPath) {
  if (!VersionAvailable(0x05000000)) return STATUS_UNSUCCESSFUL;
  g_Ulon = new (std::nothrow) TUlonData();
  if (!g_Ulon) return STATUS_NO_MEMORY;
  g_Ulon->DriverObject = driverObject;
  USHORT length = registryPath ? registryPath->Length : 0;
  // The two extra bytes end the copy with a null character, as ExAllocatePool2 returns zeroed
  // memory. A path of 20 bytes gets 22, and a missing path becomes an empty string.
  auto* copy = static_cast<WCHAR*>(ExAllocatePool2(POOL_FLAG_PAGED, length + 2u, ULONK_POOL_TAG));
  if (!copy) {
    delete g_Ulon;
    g_Ulon = nullptr;
    return STATUS_NO_MEMORY;
  }
  if (length) std::memcpy(copy, registryPath->Buffer, length);
  g_Ulon->RegistryPath = UNICODE_STRING{length, static_cast<USHORT>(length + 2), copy};
  KeInitializeSpinLock(&g_Ulon->InterruptLock);
  KeInitializeSpinLock(&g_Ulon->StateLock);
  KeInitializeSpinLock(&g_Ulon->ChangeLock);

  UNICODE_STRING link, name;
  RtlInitUnicodeString(&link, WDM_TEXT("\\DosDevices\\ULONK"));
  RtlInitUnicodeString(&name, WDM_TEXT("\\Device\\IO"));
  NTSTATUS status = IoCreateSymbolicLink(&link, &name);
  // Undoes what has been built so far. The flag tells whether the symbolic link exists yet, since
  // the first failure can be the link itself.
  auto fail = [&](NTSTATUS why, bool linked) {
    if (linked) IoDeleteSymbolicLink(&link);
    ExFreePoolWithTag(copy, ULONK_POOL_TAG);
    delete g_Ulon;
    g_Ulon = nullptr;
    return why;
  };
  if (!NT_SUCCESS(status)) return fail(status, false);
  PDEVICE_OBJECT control = nullptr;
  status = IoCreateDevice(driverObject, static_cast<ULONG>(kExtensionSize), &name, kControlDeviceType, 0, FALSE,
                          &control);
  if (!NT_SUCCESS(status)) return fail(status, true);
  auto* device = new (control->DeviceExtension) TZavDeviceLegacyIo(control);
  control->Flags |= DO_DIRECT_IO;
  // No Plug and Play start ever reaches the control device, so it is set to started and serving
  // here.
  device->SetState(kStateStarted);
  device->SetServingState(kServe);
  POWER_STATE d0;
  d0.DeviceState = PowerDeviceD0;
  PoSetPowerState(control, DevicePowerState, d0);
  device->AddToBoardList();
  control->Flags &= ~DO_DEVICE_INITIALIZING;

  // The driver object is filled in last, after every step that can fail.
  driverObject->DriverExtension->AddDevice = AddDevice;
  driverObject->DriverUnload = Unload;
  driverObject->MajorFunction[IRP_MJ_CREATE] = DispatchCreate;
  driverObject->MajorFunction[IRP_MJ_CLOSE] = DispatchClose;
  driverObject->MajorFunction[IRP_MJ_READ] = DispatchRead;
  driverObject->MajorFunction[IRP_MJ_WRITE] = DispatchWrite;
  driverObject->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchDeviceControl;
  driverObject->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = DispatchPassDown;
  driverObject->MajorFunction[IRP_MJ_SYSTEM_CONTROL] = DispatchPassDown;
  driverObject->MajorFunction[IRP_MJ_POWER] = DispatchPower;
  driverObject->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
  return STATUS_SUCCESS;
}
