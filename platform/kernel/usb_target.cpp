// The framework's USB target over a bus device's USB operations. Every pipe
// request pends; the bus device reports its end on whatever thread it likes,
// and the completion routine then runs on the USB device's completion thread.
#include <kernel/kernel_scheduling.h>
#include "wdf_objects.h"
#include "usb_results.h"

#include <kernel/wdfusb.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <thread>

using trovix::kernel::BusDevice;
using trovix::kernel::UsbResult;
using trovix::kernel::UsbSetup;

namespace {

// Runs completion routines one after another, in the order the bus reported.
// A routine the bus reports while none is queued or running runs at once on
// the reporting thread: a hand-off to this thread would only add a wake-up.
class CompletionThread {
 public:
  // The thread is the last member declared, so the lock, the queue and the flags it uses are built
  // before Loop starts.
  CompletionThread() : thread_([this] { Loop(); }) {}
  ~CompletionThread() {
    {
      std::lock_guard<std::mutex> guard(lock_);
      quit_ = true;
      changed_.notify_all();
    }
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();  // the last routine deleted the device; the loop ends by itself
    } else {
      thread_.join();
    }
  }
  void Post(std::function<void()> work) {
    std::lock_guard<std::mutex> guard(lock_);
    queue_.push_back(std::move(work));
    changed_.notify_all();
  }
  // A routine that sends again and sees that transfer end inside its submit
  // runs the next routine nested, as the thread is the one running routines.
  void Run(std::function<void()> work) {
    {
      std::unique_lock<std::mutex> guard(lock_);
      // Queueing here would leave the work waiting behind the very routine that called, so it runs
      // nested. The lock is dropped first because the work may come back into Run.
      if (running_ && runner_ == std::this_thread::get_id()) {
        guard.unlock();
        work();
        return;
      }
      // Work already running or queued was reported earlier, so this one goes behind it to keep
      // the order; Loop picks it up when its turn comes.
      if (running_ || !queue_.empty()) {
        queue_.push_back(std::move(work));
        changed_.notify_all();
        return;
      }
      // Marks the calling thread as the runner before the lock is let go. Until it is cleared,
      // Loop stays asleep and reports from other threads are queued.
      running_ = true;
      runner_ = std::this_thread::get_id();
    }
    work();
    // Work may have been queued while the routine ran here. Loop would not take it with running_
    // set, so it is woken once that is cleared.
    std::lock_guard<std::mutex> guard(lock_);
    running_ = false;
    runner_ = {};
    changed_.notify_all();
  }

 private:
  void Loop() {
    trovix::kernel::RunAsKernel("usb completion");
    std::unique_lock<std::mutex> guard(lock_);
    for (;;) {
      // Quitting also waits for a routine running on a reporting thread. As the loop returns only
      // on an empty queue, whatever was queued before the quit is still run.
      changed_.wait(guard, [&] { return (quit_ && !running_) || (!queue_.empty() && !running_); });
      if (queue_.empty()) return;
      auto work = std::move(queue_.front());
      queue_.pop_front();
      running_ = true;
      runner_ = std::this_thread::get_id();
      guard.unlock();
      work();
      guard.lock();
      running_ = false;
      runner_ = {};
    }
  }
  std::mutex lock_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> queue_;
  bool running_ = false;  // a routine runs, here or on a reporting thread
  std::thread::id runner_;  // the thread that runs it
  bool quit_ = false;
  std::thread thread_;
};

// A negative timeout is relative, in units of 100 ns, and is rounded up so that a short one never
// becomes zero: -1 gives 1 ms and -15000 gives (15000 + 9999) / 10000 = 2 ms. UINT32_MAX is the
// answer when no relative timeout is given, so a real one is capped just below it.
uint32_t Milliseconds(const WDF_REQUEST_SEND_OPTIONS* options) {
  if (!options || !(options->Flags & WDF_REQUEST_SEND_OPTION_TIMEOUT) || options->Timeout >= 0) return UINT32_MAX;
  LONGLONG ms = (-options->Timeout + 9999) / 10000;
  return static_cast<uint32_t>(std::min<LONGLONG>(ms, UINT32_MAX - 1));
}

}  // namespace

// Describes bytes held elsewhere: nothing in this type frees data, so the buffer must outlive
// every transfer that uses it.
struct WdfMemoryObject : WdfObjectBase {
  using WdfObjectBase::WdfObjectBase;
  uint8_t* data = nullptr;
  size_t length = 0;
};

// The lock guards all the other fields. A request is in sent from its send until its end is
// recorded, then counts in running while its routine is called; WdfIoTargetStop returns only when
// both are empty.
struct WdfIoTargetObject {
  std::mutex lock;
  std::condition_variable changed;
  bool stopped = false;
  std::set<WdfRequestObject*> sent;
  int running = 0;  // completion routines under way
};

// The target is part of the pipe, so a WDFIOTARGET handle lasts exactly as long as its pipe.
// WdfRequestSend relies on this when it compares addresses.
struct WdfUsbPipeObject : WdfObjectBase {
  using WdfObjectBase::WdfObjectBase;
  WdfUsbDeviceObject* device = nullptr;
  WDF_USB_PIPE_INFORMATION information;
  WdfIoTargetObject target;
};

// Created with the device, but without pipes until a configuration is selected. The number is what
// the descriptor walk looks for, the setting what was last selected.
struct WdfUsbInterfaceObject : WdfObjectBase {
  using WdfObjectBase::WdfObjectBase;
  WdfUsbDeviceObject* device = nullptr;
  UCHAR number = 0;
  UCHAR setting = 0;
  std::vector<std::unique_ptr<WdfUsbPipeObject>> pipes;
};

struct WdfUsbDeviceObject : WdfObjectBase {
  using WdfObjectBase::WdfObjectBase;
  ~WdfUsbDeviceObject() override;
  std::shared_ptr<BusDevice> bus;
  USB_DEVICE_DESCRIPTOR descriptor{};
  std::vector<std::unique_ptr<WdfUsbInterfaceObject>> interfaces;
  // Sends keep only a weak reference to this, so a transfer reported after the device has gone
  // finds nothing to run on and is dropped.
  std::shared_ptr<CompletionThread> completions = std::make_shared<CompletionThread>();
};

// A request's formatted pipe transfer and its memory object.
struct UsbRequestState {
  WdfUsbPipeObject* pipe = nullptr;
  bool read = false;
  WdfMemoryObject* memory = nullptr;
  size_t offset = 0;
  size_t length = 0;
  // True from just before the submit until Finished, or until the submit is refused. Meanwhile the
  // request can be neither formatted, reused nor sent again, as the transfer still uses these
  // fields.
  bool sent = false;
  NTSTATUS status = STATUS_SUCCESS;
  EVT_WDF_REQUEST_COMPLETION_ROUTINE* routine = nullptr;
  WDFCONTEXT context = nullptr;
  std::unique_ptr<WdfMemoryObject> ownMemory;  // the request's own buffer as memory
  WDF_USB_REQUEST_COMPLETION_PARAMS usbParams{};
  WDF_REQUEST_COMPLETION_PARAMS params{};
};

// Creates the state on first use. It takes request->lock itself, so call it before locking that: a
// std::mutex must not be locked twice by one thread. The reference stays good because the request
// holds the state.
static UsbRequestState& StateOf(WDFREQUEST request) {
  std::lock_guard<std::mutex> guard(request->lock);
  if (!request->usb) request->usb = std::make_shared<UsbRequestState>();
  return *request->usb;
}

NTSTATUS WdfUsbTargetDeviceCreateWithParameters(WDFDEVICE device, const WDF_USB_DEVICE_CREATE_CONFIG* config,
                                                const WDF_OBJECT_ATTRIBUTES* attributes, WDFUSBDEVICE* usbDevice) {
  if (!device || !usbDevice || !config) return STATUS_INVALID_PARAMETER;
  if (!device->bus || device->bus->Kind() != trovix::kernel::BusKind::Usb) return STATUS_NOT_SUPPORTED;
  auto object = std::make_unique<WdfUsbDeviceObject>(attributes);
  object->bus = device->bus;
  // The standard GET_DESCRIPTOR request: the type goes in the high byte of the value and index 0
  // in the low one, so the device descriptor, type 1, is asked for as 0x0100.
  UsbSetup setup{0x80, 6, USB_DEVICE_DESCRIPTOR_TYPE << 8, 0, sizeof(USB_DEVICE_DESCRIPTOR)};
  uint32_t moved = 0;
  UsbResult result = device->bus->UsbControl(setup, reinterpret_cast<uint8_t*>(&object->descriptor), &moved, 5000);
  if (result != UsbResult::Ok) return trovix::kernel::UsbResultStatus(result);
  // A short answer would leave part of the descriptor zeroed, so the count moved, the length it
  // states and its type must all fit.
  if (moved < sizeof(USB_DEVICE_DESCRIPTOR) || object->descriptor.bLength < sizeof(USB_DEVICE_DESCRIPTOR) ||
      object->descriptor.bDescriptorType != USB_DEVICE_DESCRIPTOR_TYPE) {
    return STATUS_DEVICE_DATA_ERROR;
  }
  // The interfaces of the first configuration, from its header.
  USB_CONFIGURATION_DESCRIPTOR header{};
  setup = UsbSetup{0x80, 6, USB_CONFIGURATION_DESCRIPTOR_TYPE << 8, 0, sizeof header};
  UCHAR interfaces = 0;
  // Only the fixed header is read, as the interface count is all that is needed. If the read fails
  // or comes back short, the device is still created, with no interfaces.
  if (object->descriptor.bNumConfigurations &&
      device->bus->UsbControl(setup, reinterpret_cast<uint8_t*>(&header), &moved, 5000) == UsbResult::Ok &&
      moved == sizeof header && header.bDescriptorType == USB_CONFIGURATION_DESCRIPTOR_TYPE) {
    interfaces = header.bNumInterfaces;
  }
  // Interfaces are numbered by position: a count of 2 gives interfaces 0 and 1, the numbers later
  // looked up in the configuration descriptor.
  for (UCHAR i = 0; i < interfaces; ++i) {
    auto entry = std::make_unique<WdfUsbInterfaceObject>(nullptr);
    entry->device = object.get();
    entry->number = i;
    object->interfaces.push_back(std::move(entry));
  }
  // Whatever parent the caller's attributes named, the framework device becomes the parent, and
  // the object passes from the unique_ptr to its list of children.
  WDF_OBJECT_ATTRIBUTES parented = object->attributes;
  parented.ParentObject = device;
  object->attributes = parented;
  WdfUsbDeviceObject* raw = object.release();
  std::lock_guard<std::mutex> guard(device->childLock);
  device->children.emplace_back(raw);
  *usbDevice = raw;
  return STATUS_SUCCESS;
}

void WdfUsbTargetDeviceGetDeviceDescriptor(WDFUSBDEVICE usbDevice, USB_DEVICE_DESCRIPTOR* descriptor) {
  if (usbDevice && descriptor) *descriptor = usbDevice->descriptor;
}

NTSTATUS WdfUsbTargetDeviceRetrieveInformation(WDFUSBDEVICE usbDevice, WDF_USB_DEVICE_INFORMATION* information) {
  if (!usbDevice || !information) return STATUS_INVALID_PARAMETER;
  information->UsbdVersionInformation.USBDI_Version = 0x600;
  information->UsbdVersionInformation.Supported_USB_Version = 0x200;
  information->HcdPortCapabilities = 0;
  information->Traits = 0;
  return STATUS_SUCCESS;
}

// Runs on the calling thread and returns when the bus has answered; the request handle is not
// used. The byte count is zeroed first, so the early returns report nothing moved.
NTSTATUS WdfUsbTargetDeviceSendControlTransferSynchronously(WDFUSBDEVICE usbDevice, WDFREQUEST,
                                                            const WDF_REQUEST_SEND_OPTIONS* options,
                                                            const WDF_USB_CONTROL_SETUP_PACKET* setup,
                                                            const WDF_MEMORY_DESCRIPTOR* memory,
                                                            PULONG bytesTransferred) {
  if (bytesTransferred) *bytesTransferred = 0;
  if (!usbDevice || !setup) return STATUS_INVALID_PARAMETER;
  ULONG length = memory ? memory->Length : 0;
  // A setup packet's length field has 16 bits, so a longer buffer is refused here instead of being
  // cut short by the cast below.
  if (length > 0xFFFF || (length && !memory->Buffer)) return STATUS_INVALID_PARAMETER;
  UsbSetup packet{setup->bmRequestType, setup->bRequest, setup->wValue, setup->wIndex, static_cast<uint16_t>(length)};
  uint32_t moved = 0;
  UsbResult result =
      usbDevice->bus->UsbControl(packet, length ? static_cast<uint8_t*>(memory->Buffer) : nullptr, &moved, Milliseconds(options));
  // Never reports more than the caller's buffer holds: with a length of 8 and 12 reported by the
  // bus, the caller sees 8.
  if (bytesTransferred) *bytesTransferred = std::min<ULONG>(moved, length);
  return trovix::kernel::UsbResultStatus(result);
}

NTSTATUS WdfUsbTargetDeviceResetPortSynchronously(WDFUSBDEVICE usbDevice) {
  if (!usbDevice) return STATUS_INVALID_PARAMETER;
  return usbDevice->bus->UsbResetPort() ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

UCHAR WdfUsbTargetDeviceGetNumInterfaces(WDFUSBDEVICE usbDevice) {
  return usbDevice ? static_cast<UCHAR>(usbDevice->interfaces.size()) : 0;
}

WDFUSBINTERFACE WdfUsbTargetDeviceGetInterface(WDFUSBDEVICE usbDevice, UCHAR interfaceIndex) {
  if (!usbDevice || interfaceIndex >= usbDevice->interfaces.size()) return nullptr;
  return usbDevice->interfaces[interfaceIndex].get();
}

// The descriptors of one interface setting inside a configuration descriptor,
// each walked by its own length; false when the walk leaves the total.
static bool FindSetting(const USB_CONFIGURATION_DESCRIPTOR* configuration, UCHAR number, UCHAR setting,
                        std::vector<USB_ENDPOINT_DESCRIPTOR>* endpoints) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(configuration);
  // The caller's buffer must really hold this many bytes, as the total is the only bound on the
  // walk.
  size_t total = configuration->wTotalLength;
  if (total < sizeof(USB_CONFIGURATION_DESCRIPTOR)) return false;
  size_t at = 0;
  bool inside = false;
  bool found = false;
  // Each round needs the length and type bytes. With a 9-byte header, a 9-byte interface and two
  // 7-byte endpoints the total is 32, and the walk stops at 9, 18, 25 and 32.
  while (at + 2 <= total) {
    uint8_t length = bytes[at];
    uint8_t type = bytes[at + 1];
    // A length below 2 could not cover the two bytes just read, and a zero would keep the walk in
    // place for ever.
    if (length < 2 || at + length > total) return false;
    if (type == USB_INTERFACE_DESCRIPTOR_TYPE) {
      if (length < sizeof(USB_INTERFACE_DESCRIPTOR)) return false;
      // Set anew at each interface descriptor, so endpoints are collected only from the wanted
      // setting and not from the alternates around it.
      inside = bytes[at + 2] == number && bytes[at + 3] == setting;
      found = found || inside;
    } else if (type == USB_ENDPOINT_DESCRIPTOR_TYPE && inside) {
      if (length < sizeof(USB_ENDPOINT_DESCRIPTOR)) return false;
      USB_ENDPOINT_DESCRIPTOR endpoint;
      std::memcpy(&endpoint, bytes + at, sizeof endpoint);
      endpoints->push_back(endpoint);
    }
    at += length;
  }
  // One stray byte at the end stops the loop short of the total, which counts as malformed even if
  // the setting was found.
  return found && at == total;
}

// The pipes go with their I/O: what was sent is cancelled, and completion
// routines still running on the completion thread finish first.
static void PipesForget(WDFUSBDEVICE usbDevice) {
  for (auto& entry : usbDevice->interfaces) {
    // Stopping comes before the clear below, since a transfer's end still reaches into the pipe's
    // target.
    for (auto& pipe : entry->pipes) WdfIoTargetStop(&pipe->target, WdfIoTargetCancelSentIo);
    entry->pipes.clear();
  }
}

WdfUsbDeviceObject::~WdfUsbDeviceObject() {
  // Done in the destructor's body, while the completion thread and the bus are still there: the
  // cancelled transfers need both to report their end and run their routines.
  for (auto& entry : interfaces) {
    for (auto& pipe : entry->pipes) WdfIoTargetStop(&pipe->target, WdfIoTargetCancelSentIo);
  }
}

NTSTATUS WdfUsbTargetDeviceSelectConfig(WDFUSBDEVICE usbDevice, const WDF_OBJECT_ATTRIBUTES*,
                                        WDF_USB_DEVICE_SELECT_CONFIG_PARAMS* params) {
  if (!usbDevice || !params) return STATUS_INVALID_PARAMETER;
  // The old pipes go before the parameters are looked at, so pipe handles from an earlier
  // selection are dead whatever this call returns.
  PipesForget(usbDevice);
  params->NumberOfConfiguredInterfaces = 0;
  uint32_t moved = 0;
  if (params->Type == WdfUsbTargetDeviceSelectConfigTypeDeconfig) {
    // SET_CONFIGURATION with value 0 takes the device back to its unconfigured state.
    UsbSetup setup{0x00, 9, 0, 0, 0};
    return trovix::kernel::UsbResultStatus(usbDevice->bus->UsbControl(setup, nullptr, &moved, 5000));
  }
  if (params->Type != WdfUsbTargetDeviceSelectConfigTypeInterfacesPairs || !params->ConfigurationDescriptor ||
      !params->Pairs || params->NumberInterfaces == 0) {
    return STATUS_INVALID_PARAMETER;
  }
  std::vector<std::vector<USB_ENDPOINT_DESCRIPTOR>> settings(params->NumberInterfaces);
  // Every pair is checked, and its endpoints collected, before anything is sent, so a bad pair
  // leaves the device's own configuration as it was.
  for (UCHAR i = 0; i < params->NumberInterfaces; ++i) {
    WDFUSBINTERFACE entry = params->Pairs[i].UsbInterface;
    if (!entry || entry->device != usbDevice ||
        !FindSetting(params->ConfigurationDescriptor, entry->number, params->Pairs[i].SettingIndex, &settings[i])) {
      return STATUS_INVALID_PARAMETER;
    }
  }
  UsbSetup setup{0x00, 9, params->ConfigurationDescriptor->bConfigurationValue, 0, 0};
  NTSTATUS status = trovix::kernel::UsbResultStatus(usbDevice->bus->UsbControl(setup, nullptr, &moved, 5000));
  if (!NT_SUCCESS(status)) return status;
  for (UCHAR i = 0; i < params->NumberInterfaces; ++i) {
    WDFUSBINTERFACE entry = params->Pairs[i].UsbInterface;
    entry->setting = params->Pairs[i].SettingIndex;
    for (const auto& endpoint : settings[i]) {
      auto pipe = std::make_unique<WdfUsbPipeObject>(nullptr);
      pipe->device = usbDevice;
      // The low 11 bits are the packet size; the bits above them give a high-speed endpoint's
      // extra transactions. A value of 0x1400 thus yields 0x400, or 1024 bytes.
      pipe->information.MaximumPacketSize = endpoint.wMaxPacketSize & 0x7FF;
      pipe->information.EndpointAddress = endpoint.bEndpointAddress;
      pipe->information.Interval = endpoint.bInterval;
      pipe->information.SettingIndex = entry->setting;
      // Ordered by the transfer type in the low two bits of bmAttributes: 0 control, 1
      // isochronous, 2 bulk, 3 interrupt.
      static const WDF_USB_PIPE_TYPE kTypes[] = {WdfUsbPipeTypeControl, WdfUsbPipeTypeIsochronous, WdfUsbPipeTypeBulk,
                                                 WdfUsbPipeTypeInterrupt};
      pipe->information.PipeType = kTypes[endpoint.bmAttributes & 3];
      pipe->information.MaximumTransferSize = 0x400000;
      entry->pipes.push_back(std::move(pipe));
    }
  }
  // Set only when all pipes exist; the earlier returns leave the zero written at the start.
  params->NumberOfConfiguredInterfaces = params->NumberInterfaces;
  return STATUS_SUCCESS;
}

UCHAR WdfUsbInterfaceGetNumConfiguredPipes(WDFUSBINTERFACE usbInterface) {
  return usbInterface ? static_cast<UCHAR>(usbInterface->pipes.size()) : 0;
}

UCHAR WdfUsbInterfaceGetConfiguredSettingIndex(WDFUSBINTERFACE usbInterface) {
  return usbInterface ? usbInterface->setting : 0;
}

// The handle is good until the next configuration is selected or the USB device goes.
WDFUSBPIPE WdfUsbInterfaceGetConfiguredPipe(WDFUSBINTERFACE usbInterface, UCHAR pipeIndex,
                                            WDF_USB_PIPE_INFORMATION* information) {
  if (!usbInterface || pipeIndex >= usbInterface->pipes.size()) return nullptr;
  WdfUsbPipeObject* pipe = usbInterface->pipes[pipeIndex].get();
  if (information) *information = pipe->information;
  return pipe;
}

void WdfUsbTargetPipeSetNoMaximumPacketSizeCheck(WDFUSBPIPE) {}  // the stand-in never checks

WDFIOTARGET WdfUsbTargetPipeGetIoTarget(WDFUSBPIPE pipe) { return pipe ? &pipe->target : nullptr; }

NTSTATUS WdfUsbTargetPipeResetSynchronously(WDFUSBPIPE pipe, WDFREQUEST, const WDF_REQUEST_SEND_OPTIONS*) {
  if (!pipe) return STATUS_INVALID_PARAMETER;
  return pipe->device->bus->UsbResetPipe(pipe->information.EndpointAddress) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

void WdfIoTargetStop(WDFIOTARGET target, WDF_IO_TARGET_SENT_IO_ACTION action) {
  if (!target) return;
  // A copy, because cancelling may end a transfer on this very thread, and Finished then takes the
  // target's lock and changes the set.
  std::vector<WdfRequestObject*> sent;
  {
    std::lock_guard<std::mutex> guard(target->lock);
    // Set under the lock in which WdfRequestSend checks it and adds its request, so no send slips
    // in once the copy is made.
    target->stopped = true;
    sent.assign(target->sent.begin(), target->sent.end());
  }
  if (action == WdfIoTargetCancelSentIo) {
    for (auto* request : sent) WdfRequestCancelSentRequest(request);
  }
  std::unique_lock<std::mutex> guard(target->lock);
  // Also waits for routines under way, so a completion routine must not stop its own target: it
  // would wait for itself. Without the cancel action this lasts until the transfers end by
  // themselves.
  target->changed.wait(guard, [&] { return target->sent.empty() && target->running == 0; });
}

NTSTATUS WdfIoTargetStart(WDFIOTARGET target) {
  if (!target) return STATUS_INVALID_PARAMETER;
  std::lock_guard<std::mutex> guard(target->lock);
  // Only lets new sends through; nothing is sent again, as the stop waited for everything before
  // it.
  target->stopped = false;
  return STATUS_SUCCESS;
}

static WdfMemoryObject* RequestMemory(WDFREQUEST request, bool output) {
  UsbRequestState& state = StateOf(request);
  if (!state.ownMemory) state.ownMemory = std::make_unique<WdfMemoryObject>(nullptr);
  state.ownMemory->data = request->buffer.data();
  // The shorter of the real buffer and the length stated for that direction: a 64-byte buffer with
  // an output length of 16 gives 16.
  state.ownMemory->length = std::min(request->buffer.size(), output ? request->outputLength : request->inputLength);
  return state.ownMemory.get();
}

NTSTATUS WdfRequestRetrieveOutputMemory(WDFREQUEST request, WDFMEMORY* memory) {
  if (!request || !memory || request->outputLength == 0) return STATUS_BUFFER_TOO_SMALL;
  *memory = RequestMemory(request, true);
  return STATUS_SUCCESS;
}

NTSTATUS WdfRequestRetrieveInputMemory(WDFREQUEST request, WDFMEMORY* memory) {
  if (!request || !memory || request->inputLength == 0) return STATUS_BUFFER_TOO_SMALL;
  *memory = RequestMemory(request, false);
  return STATUS_SUCCESS;
}

PVOID WdfMemoryGetBuffer(WDFMEMORY memory, size_t* length) {
  if (length) *length = memory ? memory->length : 0;
  return memory ? memory->data : nullptr;
}

NTSTATUS WdfRequestCreate(const WDF_OBJECT_ATTRIBUTES* attributes, WDFIOTARGET, WDFREQUEST* request) {
  if (!request) return STATUS_INVALID_PARAMETER;
  auto* object = new WdfRequestObject(attributes);
  // With a parent, the request joins the parent's children under their lock; without one, the
  // caller's handle is all that refers to it here.
  if (object->attributes.ParentObject) {
    std::lock_guard<std::mutex> guard(object->attributes.ParentObject->childLock);
    object->attributes.ParentObject->children.emplace_back(object);
  }
  *request = object;
  return STATUS_SUCCESS;
}

NTSTATUS WdfRequestReuse(WDFREQUEST request, const WDF_REQUEST_REUSE_PARAMS* params) {
  if (!request) return STATUS_INVALID_PARAMETER;
  UsbRequestState& state = StateOf(request);
  std::lock_guard<std::mutex> guard(request->lock);
  // The bus still writes to the buffer of a request under way, so it must end before its fields
  // are cleared.
  if (state.sent) return STATUS_INVALID_DEVICE_REQUEST;
  state.pipe = nullptr;
  state.memory = nullptr;
  state.routine = nullptr;
  state.status = params ? params->Status : STATUS_SUCCESS;
  request->cancelled = false;
  return STATUS_SUCCESS;
}

static NTSTATUS Format(WDFUSBPIPE pipe, WDFREQUEST request, WDFMEMORY memory, const WDFMEMORY_OFFSET* offset,
                       bool read) {
  if (!pipe || !request) return STATUS_INVALID_PARAMETER;
  size_t start = offset ? offset->BufferOffset : 0;
  // By default the transfer runs from the offset to the end: 64 bytes of memory at offset 16 leave
  // 48. The min keeps an offset past the end from wrapping; the check below then refuses it.
  size_t length = memory ? memory->length - std::min(start, memory->length) : 0;
  if (offset && offset->BufferLength) length = offset->BufferLength;
  // Subtracting after the offset is known to fit avoids the overflow that adding offset and length
  // could bring. Without a memory object only an empty transfer is allowed.
  if (memory ? start > memory->length || length > memory->length - start : length != 0) return STATUS_INVALID_PARAMETER;
  // The bus takes the length as 32 bits.
  if (length > 0xFFFFFFFFu) return STATUS_INVALID_PARAMETER;
  UsbRequestState& state = StateOf(request);
  std::lock_guard<std::mutex> guard(request->lock);
  if (state.sent) return STATUS_INVALID_DEVICE_REQUEST;
  state.pipe = pipe;
  state.read = read;
  state.memory = memory;
  state.offset = start;
  state.length = length;
  return STATUS_SUCCESS;
}

NTSTATUS WdfUsbTargetPipeFormatRequestForRead(WDFUSBPIPE pipe, WDFREQUEST request, WDFMEMORY memory,
                                              const WDFMEMORY_OFFSET* offset) {
  // Bit 7 of an endpoint address marks the direction to the host, so a read needs it and a write
  // must not have it. A null pipe is left for Format to refuse.
  if (pipe && !(pipe->information.EndpointAddress & 0x80)) return STATUS_INVALID_DEVICE_REQUEST;
  return Format(pipe, request, memory, offset, true);
}

NTSTATUS WdfUsbTargetPipeFormatRequestForWrite(WDFUSBPIPE pipe, WDFREQUEST request, WDFMEMORY memory,
                                               const WDFMEMORY_OFFSET* offset) {
  if (pipe && (pipe->information.EndpointAddress & 0x80)) return STATUS_INVALID_DEVICE_REQUEST;
  return Format(pipe, request, memory, offset, false);
}

void WdfRequestSetCompletionRoutine(WDFREQUEST request, EVT_WDF_REQUEST_COMPLETION_ROUTINE* routine,
                                    WDFCONTEXT context) {
  if (!request) return;
  UsbRequestState& state = StateOf(request);
  std::lock_guard<std::mutex> guard(request->lock);
  state.routine = routine;
  state.context = context;
}

NTSTATUS WdfRequestGetStatus(WDFREQUEST request) {
  if (!request) return STATUS_INVALID_PARAMETER;
  return StateOf(request).status;
}

// Reached through CompletionThread::Run, so routines of one device do not overlap, save one nested
// in another. It records the outcome, takes the request off its target and only then calls the
// routine.
static void Finished(WDFREQUEST request, UsbResult result, uint32_t transferred) {
  UsbRequestState& state = *request->usb;
  WdfIoTargetObject& target = state.pipe->target;
  EVT_WDF_REQUEST_COMPLETION_ROUTINE* routine;
  WDFCONTEXT context;
  {
    std::lock_guard<std::mutex> guard(request->lock);
    state.sent = false;
    request->cancelSent = nullptr;
    state.status = trovix::kernel::UsbResultStatus(result);
    state.usbParams = {};
    state.usbParams.UsbdStatus = trovix::kernel::UsbResultUsbdStatus(result);
    auto& read = state.usbParams.Parameters.PipeRead;
    auto& write = state.usbParams.Parameters.PipeWrite;
    // Limited to the formatted length, so the routine never hears of more bytes than it asked for.
    size_t moved = std::min<size_t>(transferred, state.length);
    if (state.read) {
      read.Buffer = state.memory;
      read.Offset = state.offset;
      read.Length = moved;
    } else {
      write.Buffer = state.memory;
      write.Offset = state.offset;
      write.Length = moved;
    }
    state.params.IoStatus.Status = state.status;
    state.params.IoStatus.Information = moved;
    state.params.Parameters.Usb.Completion = &state.usbParams;
    // Copied out under the lock, as the routine may reuse the request and set another one.
    routine = state.routine;
    context = state.context;
  }
  {
    std::lock_guard<std::mutex> guard(target.lock);
    target.sent.erase(request);  // the routine may send it again
    // Counted in the same hold of the lock as the erase; otherwise WdfIoTargetStop could see no
    // request and no routine in between, and let the pipe go too early.
    ++target.running;
  }
  // Called with no lock held, so it may format and send the request again. Afterwards only the
  // target is touched, since the routine may have let the request go.
  if (routine) routine(request, &target, &state.params, context);
  std::lock_guard<std::mutex> guard(target.lock);
  --target.running;
  target.changed.notify_all();
}

BOOLEAN WdfRequestSend(WDFREQUEST request, WDFIOTARGET target, const WDF_REQUEST_SEND_OPTIONS*) {
  if (!request) return FALSE;
  UsbRequestState& state = StateOf(request);
  // The transfer may end, and a caller's request be completed and let go, before
  // the device's submit returns: both stay alive until this send is done with them.
  std::shared_ptr<WdfRequestObject> keep;
  std::shared_ptr<UsbRequestState> keepState;
  {
    std::lock_guard<std::mutex> guard(request->lock);
    keep = request->self;
    keepState = request->usb;
  }
  // Takes request->lock, so it must not be called with that held; the check below therefore notes
  // its refusal and returns it later. The target's lock may be held, and is always taken first
  // when both are.
  auto fail = [&](NTSTATUS status) {
    std::lock_guard<std::mutex> guard(request->lock);
    state.status = status;
    return FALSE;
  };
  WdfUsbPipeObject* pipe;
  NTSTATUS refused = STATUS_SUCCESS;
  {
    std::lock_guard<std::mutex> guard(request->lock);
    pipe = state.pipe;
    // The request must be formatted, for a pipe that owns this very target, and not already on its
    // way.
    if (!pipe || &pipe->target != target || state.sent) refused = STATUS_INVALID_DEVICE_REQUEST;
    else if (request->cancelled && request->completion) refused = STATUS_CANCELLED;  // the caller gave up
  }
  if (refused != STATUS_SUCCESS) return fail(refused);
  {
    std::lock_guard<std::mutex> guard(target->lock);
    // Checked and inserted in one hold of the lock, so a stop either refuses this request or waits
    // for it.
    if (target->stopped) return fail(STATUS_INVALID_DEVICE_STATE);
    target->sent.insert(request);
  }
  // Copied before the submit, because once the transfer has ended the pipe and its device may be
  // gone.
  std::shared_ptr<BusDevice> bus = pipe->device->bus;
  std::weak_ptr<CompletionThread> thread = pipe->device->completions;
  uint8_t* data = state.memory ? state.memory->data + state.offset : nullptr;
  {
    std::lock_guard<std::mutex> guard(request->lock);
    // Set before the submit, as the transfer may end on another thread before the submit returns,
    // and Finished must be the later one to write it.
    state.sent = true;
  }
  // A transfer the device ends inside its submit, on this thread, completes
  // here once the submit returned, as a synchronous lower driver's would: the
  // caller's request is then complete when its dispatch returns.
  struct Submitting {
    // Shared with the callback, which may outlive this call. While open is true, an end reported
    // on the sending thread is only noted; from another thread, or later, it goes straight to the
    // completion thread's Run.
    std::mutex lock;
    std::thread::id thread = std::this_thread::get_id();
    bool open = true;
    bool ended = false;
    UsbResult result = UsbResult::Ok;
    uint32_t transferred = 0;
  };
  auto submitting = std::make_shared<Submitting>();
  uint64_t id = bus->UsbSubmit(pipe->information.EndpointAddress, data, static_cast<uint32_t>(state.length),
                               [request, thread, submitting](UsbResult result, uint32_t transferred) {
                                 {
                                   std::lock_guard<std::mutex> guard(submitting->lock);
                                   if (submitting->open && submitting->thread == std::this_thread::get_id()) {
                                     submitting->ended = true;
                                     submitting->result = result;
                                     submitting->transferred = transferred;
                                     return;
                                   }
                                 }
                                 if (auto queue = thread.lock()) {
                                   queue->Run([request, result, transferred] { Finished(request, result, transferred); });
                                 }
                               });
  bool endedInSubmit;
  {
    std::lock_guard<std::mutex> guard(submitting->lock);
    submitting->open = false;
    endedInSubmit = submitting->ended;
  }
  if (endedInSubmit) {
    if (auto queue = thread.lock()) {
      // Read without the lock: once open is false the callback no longer writes here.
      UsbResult result = submitting->result;
      uint32_t transferred = submitting->transferred;
      queue->Run([request, result, transferred] { Finished(request, result, transferred); });
    }
    return TRUE;
  }
  // An id of zero means the bus took no transfer, so the marks set above are undone and a stop
  // waiting on the target is woken.
  if (id == 0) {
    {
      std::lock_guard<std::mutex> guard(request->lock);
      state.sent = false;
    }
    std::lock_guard<std::mutex> guard(target->lock);
    target->sent.erase(request);
    target->changed.notify_all();
    return fail(STATUS_INVALID_PARAMETER);
  }
  bool cancelNow = false;
  {
    std::lock_guard<std::mutex> guard(request->lock);
    // Cancelling needs the id, known only now. If the transfer has already ended on another
    // thread, sent is false and there is nothing left to cancel.
    if (state.sent) {
      request->cancelSent = [bus, id] { bus->UsbCancel(id); };
      // A cancel that came during the submit found no cancelSent to call, so it is made up for
      // here.
      cancelNow = request->cancelled && request->completion;
    }
  }
  // Outside the lock, since the cancel may report the end on this thread and Finished takes
  // request->lock.
  if (cancelNow) bus->UsbCancel(id);
  return TRUE;
}

// TRUE says only that the bus was asked to cancel. The request still ends through Finished, and
// with success if the transfer got there first. The function is copied so that it runs without the
// lock.
BOOLEAN WdfRequestCancelSentRequest(WDFREQUEST request) {
  if (!request) return FALSE;
  std::function<void()> cancel;
  {
    std::lock_guard<std::mutex> guard(request->lock);
    cancel = request->cancelSent;
  }
  if (cancel) cancel();
  return cancel ? TRUE : FALSE;
}

namespace trovix::kernel {

// Finished reports this status beside the one from UsbResultUsbdStatus for the same result, so a
// new result needs a case in both; without one it reads as a device that is gone.
NTSTATUS UsbResultStatus(UsbResult result) {
  switch (result) {
    case UsbResult::Ok: return STATUS_SUCCESS;
    case UsbResult::Stall: return STATUS_UNSUCCESSFUL;
    case UsbResult::NoAnswer: return STATUS_IO_TIMEOUT;
    case UsbResult::Cancelled: return STATUS_CANCELLED;
    default: return STATUS_DEVICE_NOT_CONNECTED;
  }
}

USBD_STATUS UsbResultUsbdStatus(UsbResult result) {
  switch (result) {
    case UsbResult::Ok: return USBD_STATUS_SUCCESS;
    case UsbResult::Stall: return USBD_STATUS_STALL_PID;
    case UsbResult::NoAnswer: return USBD_STATUS_DEV_NOT_RESPONDING;
    case UsbResult::Cancelled: return USBD_STATUS_CANCELED;
    default: return USBD_STATUS_DEVICE_GONE;
  }
}

}  // namespace trovix::kernel
