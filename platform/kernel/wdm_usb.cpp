// The USB bus driver of the driver model without a framework: USB request
// blocks from the device stack, answered by the board's hardware model.
#include <kernel/wdmusb.h>

#include "usb_results.h"
#include "wdf_objects.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

namespace trovix::kernel {

namespace {

constexpr uint32_t kControlTimeoutMs = 5000;
constexpr USBD_PIPE_HANDLE kPipeHandleBase = 0x1000;

// A pipe handle is the base with the endpoint address in its low byte, so endpoint 0x81 has handle
// 0x1081 and no table is needed to map it back. Whether the selected configuration has that
// endpoint is not checked here.
bool EndpointOf(USBD_PIPE_HANDLE handle, uint8_t* endpoint) {
  if ((handle & ~uint64_t{0xFF}) != kPipeHandleBase) return false;
  *endpoint = static_cast<uint8_t>(handle & 0xFF);
  return true;
}

}  // namespace

// A bus device's transfers in flight, by the request that carries each.
struct WdmUsbPort {
  std::mutex lock;
  struct Transfer {
    uint64_t id = 0;  // 0 until the model took it
    uint8_t endpoint = 0;
    // Remembers a cancel that came while id was still 0; SubmitTransfer passes it to the model
    // once the id is known.
    bool cancelWanted = false;
  };
  std::map<IRP*, Transfer> transfers;
  std::shared_ptr<BusDevice> bus;
};

namespace {

std::mutex g_portsLock;
// A cancel routine receives only the device object and the IRP, so it finds the port here. The
// pointers are weak; the completion callback's own copy keeps a port alive during a transfer.
std::map<IRP*, std::weak_ptr<WdmUsbPort>> g_portOf;  // for the cancel routine

void TransferCancelled(PDEVICE_OBJECT, PIRP irp) {
  // The I/O manager calls with the cancel spin lock held, and the routine has to release it. That
  // comes first, before other locks are taken.
  IoReleaseCancelSpinLock(0);
  std::shared_ptr<WdmUsbPort> port;
  {
    std::lock_guard<std::mutex> guard(g_portsLock);
    auto it = g_portOf.find(irp);
    if (it != g_portOf.end()) port = it->second.lock();
  }
  if (!port) return;
  uint64_t id = 0;
  {
    std::lock_guard<std::mutex> guard(port->lock);
    auto it = port->transfers.find(irp);
    if (it == port->transfers.end()) return;
    it->second.cancelWanted = true;
    // Copied out so that UsbCancel runs without port->lock, which the completion callback takes.
    id = it->second.id;
  }
  // The model ends it with Cancelled; its completion completes the request.
  if (id) port->bus->UsbCancel(id);
}

// After this the IRP belongs to its sender again, so results in the URB have to be written
// beforehand.
NTSTATUS Complete(PIRP irp, NTSTATUS status) {
  irp->IoStatus.Status = status;
  IoCompleteRequest(irp, 0);
  return status;
}

NTSTATUS SelectConfiguration(BusDevice& bus, URB_SELECT_CONFIGURATION& select) {
  // Request 9 is SET_CONFIGURATION. Without a descriptor its value stays 0, which puts the device
  // back into the unconfigured state.
  UsbSetup setup{0x00, 9, 0, 0, 0};
  uint32_t moved = 0;
  if (!select.ConfigurationDescriptor) {
    UsbResult result = bus.UsbControl(setup, nullptr, &moved, kControlTimeoutMs);
    select.Hdr.Status = UsbResultUsbdStatus(result);
    select.ConfigurationHandle = 0;
    return UsbResultStatus(result);
  }
  const auto* bytes = reinterpret_cast<const uint8_t*>(select.ConfigurationDescriptor);
  size_t total = select.ConfigurationDescriptor->wTotalLength;
  USBD_INTERFACE_INFORMATION info{};
  bool found = false;
  // Walks the descriptors by their length byte. With a 9-byte configuration, a 9-byte interface
  // and two 7-byte endpoints, the offset goes 0, 9, 18, 25 and ends at 32. A length under 2 stops
  // the walk, as 0 would repeat forever, and so does one that passes the total.
  for (size_t at = 0; at + 2 <= total;) {
    uint8_t length = bytes[at], type = bytes[at + 1];
    if (length < 2 || at + length > total) break;
    if (type == USB_INTERFACE_DESCRIPTOR_TYPE && length >= sizeof(USB_INTERFACE_DESCRIPTOR)) {
      // Just the first interface with alternate setting 0 is reported. The next interface
      // descriptor ends the walk, so its endpoints do not join the pipes.
      if (found) break;
      USB_INTERFACE_DESCRIPTOR interface;
      std::memcpy(&interface, bytes + at, sizeof interface);
      if (interface.bAlternateSetting == 0) {
        found = true;
        info.InterfaceNumber = interface.bInterfaceNumber;
        info.Class = interface.bInterfaceClass;
        info.SubClass = interface.bInterfaceSubClass;
        info.Protocol = interface.bInterfaceProtocol;
      }
    } else if (found && type == USB_ENDPOINT_DESCRIPTOR_TYPE && length >= sizeof(USB_ENDPOINT_DESCRIPTOR) &&
               info.NumberOfPipes < USBD_MAX_PIPES) {
      USB_ENDPOINT_DESCRIPTOR endpoint;
      std::memcpy(&endpoint, bytes + at, sizeof endpoint);
      USBD_PIPE_INFORMATION& pipe = info.Pipes[info.NumberOfPipes];
      pipe.MaximumPacketSize = endpoint.wMaxPacketSize;
      pipe.EndpointAddress = endpoint.bEndpointAddress;
      pipe.Interval = endpoint.bInterval;
      pipe.PipeType = static_cast<USBD_PIPE_TYPE>(endpoint.bmAttributes & 3);
      pipe.PipeHandle = kPipeHandleBase | endpoint.bEndpointAddress;
      // The caller's wish for each pipe sits in the structure that also takes the results, so
      // these gather in info and replace it only after the device has accepted. A wish of 0
      // becomes 65536 bytes.
      ULONG wanted = select.Interface.Pipes[info.NumberOfPipes].MaximumTransferSize;
      pipe.MaximumTransferSize = wanted ? wanted : 0x10000;
      ++info.NumberOfPipes;
    }
    at += length;
  }
  if (!found) {
    select.Hdr.Status = USBD_STATUS_INVALID_PARAMETER;
    return STATUS_INVALID_PARAMETER;
  }
  setup.value = select.ConfigurationDescriptor->bConfigurationValue;
  UsbResult result = bus.UsbControl(setup, nullptr, &moved, kControlTimeoutMs);
  select.Hdr.Status = UsbResultUsbdStatus(result);
  if (result != UsbResult::Ok) return UsbResultStatus(result);
  select.Interface = info;
  select.ConfigurationHandle = 0x2000 | setup.value;
  return STATUS_SUCCESS;
}

NTSTATUS SubmitTransfer(const std::shared_ptr<WdmUsbPort>& port, PIRP irp, URB_BULK_OR_INTERRUPT_TRANSFER& transfer) {
  uint8_t endpoint;
  uint8_t* buffer = static_cast<uint8_t*>(transfer.TransferBuffer);
  if (!buffer && transfer.TransferBufferMDL) {
    buffer = static_cast<uint8_t*>(MmGetSystemAddressForMdlSafe(transfer.TransferBufferMDL, HighPagePriority));
  }
  if (!EndpointOf(transfer.PipeHandle, &endpoint) || (!buffer && transfer.TransferBufferLength)) {
    transfer.Hdr.Status = USBD_STATUS_INVALID_PARAMETER;
    return Complete(irp, STATUS_INVALID_PARAMETER);
  }
  // The direction is the endpoint's.
  if (((transfer.TransferFlags & USBD_TRANSFER_DIRECTION_IN) != 0) != ((endpoint & 0x80) != 0)) {
    // Endpoint 0x81 without the IN flag ends here, and so does endpoint 0x02 with it.
    transfer.Hdr.Status = USBD_STATUS_INVALID_PARAMETER;
    return Complete(irp, STATUS_INVALID_PARAMETER);
  }
  // The callback may run before UsbSubmit returns, so the IRP is marked pending, both maps are
  // filled and the cancel routine is set before the model sees the transfer.
  IoMarkIrpPending(irp);
  {
    std::lock_guard<std::mutex> guard(port->lock);
    port->transfers[irp] = WdmUsbPort::Transfer{0, endpoint, false};
  }
  {
    std::lock_guard<std::mutex> guard(g_portsLock);
    g_portOf[irp] = port;
  }
  auto* urb = &transfer;
  // Ends a transfer the model took, whatever the result. The map entries go before the IRP is
  // completed, because its sender may reuse it at once and the maps are keyed by its address.
  auto done = [port, irp, urb](UsbResult result, uint32_t moved) {
    {
      std::lock_guard<std::mutex> guard(port->lock);
      port->transfers.erase(irp);
    }
    {
      std::lock_guard<std::mutex> guard(g_portsLock);
      g_portOf.erase(irp);
    }
    IoSetCancelRoutine(irp, nullptr);
    urb->Hdr.Status = UsbResultUsbdStatus(result);
    urb->TransferBufferLength = result == UsbResult::Ok ? moved : 0;
    irp->IoStatus.Information = 0;
    Complete(irp, UsbResultStatus(result));
  };
  IoSetCancelRoutine(irp, TransferCancelled);
  uint64_t id = port->bus->UsbSubmit(endpoint, buffer, transfer.TransferBufferLength, done);
  if (!id) {
    {
      std::lock_guard<std::mutex> guard(port->lock);
      port->transfers.erase(irp);
    }
    {
      std::lock_guard<std::mutex> guard(g_portsLock);
      g_portOf.erase(irp);
    }
    if (IoSetCancelRoutine(irp, nullptr)) {
      transfer.Hdr.Status = USBD_STATUS_INVALID_PARAMETER;
      Complete(irp, STATUS_INVALID_PARAMETER);
    } else {
      // Its cancel routine found nothing to cancel: the request ends here all the same.
      transfer.Hdr.Status = USBD_STATUS_CANCELED;
      Complete(irp, STATUS_CANCELLED);
    }
    // The IRP was marked pending, so the result must be STATUS_PENDING even though it has already
    // been completed with an error.
    return STATUS_PENDING;
  }
  bool cancel = false;
  {
    std::lock_guard<std::mutex> guard(port->lock);
    auto it = port->transfers.find(irp);
    // The entry is gone if the callback has already run. Otherwise storing the id and reading
    // cancelWanted share one lock: an earlier cancel is sent below, and a later one finds the id
    // and sends itself.
    if (it != port->transfers.end()) {
      it->second.id = id;
      cancel = it->second.cancelWanted;
    }
  }
  if (cancel) port->bus->UsbCancel(id);
  return STATUS_PENDING;
}

}  // namespace

std::shared_ptr<WdmUsbPort> WdmUsbPortFor(const std::shared_ptr<BusDevice>& bus) {
  auto port = std::make_shared<WdmUsbPort>();
  port->bus = bus;
  return port;
}

// The IRP is completed in here or, for bulk and interrupt transfers, by SubmitTransfer, so the
// caller must not complete it or touch it afterwards.
NTSTATUS WdmUsbInternalControl(const std::shared_ptr<WdmUsbPort>& port, PIRP irp) {
  IO_STACK_LOCATION* stack = IoGetCurrentIrpStackLocation(irp);
  BusDevice& bus = *port->bus;
  switch (stack->Parameters.DeviceIoControl.IoControlCode) {
    case IOCTL_INTERNAL_USB_RESET_PORT: return Complete(irp, bus.UsbResetPort() ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL);
    case IOCTL_INTERNAL_USB_SUBMIT_URB: break;
    default: return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
  }
  auto* urb = static_cast<PURB>(stack->Parameters.Others.Argument1);
  if (!urb) return Complete(irp, STATUS_INVALID_PARAMETER);
  switch (urb->UrbHeader.Function) {
    case URB_FUNCTION_SELECT_CONFIGURATION: return Complete(irp, SelectConfiguration(bus, urb->UrbSelectConfiguration));
    case URB_FUNCTION_CONTROL_TRANSFER: {
      URB_CONTROL_TRANSFER& control = urb->UrbControlTransfer;
      UsbSetup setup;
      setup.requestType = control.SetupPacket[0];
      setup.request = control.SetupPacket[1];
      // Setup words are little-endian: bytes 0x00, 0x01 make 0x0100.
      setup.value = static_cast<uint16_t>(control.SetupPacket[2] | control.SetupPacket[3] << 8);
      setup.index = static_cast<uint16_t>(control.SetupPacket[4] | control.SetupPacket[5] << 8);
      // The length comes from the transfer buffer, not from packet bytes 6 and 7, and is capped
      // because the setup field has 16 bits.
      setup.length = static_cast<uint16_t>(std::min<ULONG>(control.TransferBufferLength, 0xFFFF));
      if (setup.length && !control.TransferBuffer) return Complete(irp, STATUS_INVALID_PARAMETER);
      uint32_t moved = 0;
      UsbResult result =
          bus.UsbControl(setup, static_cast<uint8_t*>(control.TransferBuffer), &moved, kControlTimeoutMs);
      control.Hdr.Status = UsbResultUsbdStatus(result);
      control.TransferBufferLength = std::min<uint32_t>(moved, setup.length);
      return Complete(irp, UsbResultStatus(result));
    }
    case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER:
      return SubmitTransfer(port, irp, urb->UrbBulkOrInterruptTransfer);
    case URB_FUNCTION_ABORT_PIPE: {
      uint8_t endpoint;
      if (!EndpointOf(urb->UrbPipeRequest.PipeHandle, &endpoint)) return Complete(irp, STATUS_INVALID_PARAMETER);
      // Ids are gathered first and cancelled after the lock is released, since completion
      // callbacks take port->lock and erase from the map walked here. A transfer without an id is
      // only marked, and SubmitTransfer cancels it.
      std::vector<uint64_t> ids;
      {
        std::lock_guard<std::mutex> guard(port->lock);
        for (auto& [request, transfer] : port->transfers) {
          if (transfer.endpoint != endpoint) continue;
          transfer.cancelWanted = true;
          if (transfer.id) ids.push_back(transfer.id);
        }
      }
      for (uint64_t id : ids) bus.UsbCancel(id);
      // The abort succeeds once the cancels are requested; it does not wait for the transfers to
      // complete.
      urb->UrbHeader.Status = USBD_STATUS_SUCCESS;
      return Complete(irp, STATUS_SUCCESS);
    }
    case URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL: {
      uint8_t endpoint;
      if (!EndpointOf(urb->UrbPipeRequest.PipeHandle, &endpoint)) return Complete(irp, STATUS_INVALID_PARAMETER);
      bool reset = bus.UsbResetPipe(endpoint);
      urb->UrbHeader.Status = reset ? USBD_STATUS_SUCCESS : USBD_STATUS_STALL_PID;
      return Complete(irp, reset ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL);
    }
    default:
      urb->UrbHeader.Status = USBD_STATUS_INVALID_PARAMETER;
      return Complete(irp, STATUS_INVALID_PARAMETER);
  }
}

}  // namespace trovix::kernel

void USBD_GetUSBDIVersion(USBD_VERSION_INFORMATION* versionInformation) {
  if (!versionInformation) return;
  versionInformation->USBDI_Version = 0x600;
  // Binary-coded decimal: 0x200 stands for USB 2.0.
  versionInformation->Supported_USB_Version = 0x200;
}
