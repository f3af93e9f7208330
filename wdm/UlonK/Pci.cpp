// UlonK's PCI board device.
#include "UlonKPci.h"

#include <cstdlib>
#include <cstring>

namespace {

// PrepareHardware tells the two memory windows apart by this length alone: a window of exactly 256
// bytes is the register window, and a window of another size is taken as board memory.
constexpr ULONG kRegisterWindowLength = 256;
constexpr ULONG kInterruptControl = 0x68;
// These are 0x100, 0x200 and 0x40000: the gate bit tested by InterruptPending and one bit from
// each of its two pairs. With all three clear in the control register, InterruptPending cannot
// return true.
constexpr ULONG kMaskBits = 0x40300;
constexpr ULONG kControl = 0x6C;
constexpr ULONG kResetLine = 0x20000000;
constexpr ULONG kBoardState = 0xF8;
constexpr USHORT kResetVendor = 0x1111;

// The wait between the reset's polls: 200 ms, shorter for tests
// (TROVIX_ULONK_RESET_POLL_MS).
LONG ResetPollMs() {
  // The environment is read once, on the first call, so a later change has no effect. Values from
  // 1 to 10000 are accepted; a missing variable, "abc", "0" or "20000" all give 200.
  static const LONG value = [] {
    const char* text = std::getenv("TROVIX_ULONK_RESET_POLL_MS");
    long ms = text ? std::strtol(text, nullptr, 10) : 0;
    return ms > 0 && ms <= 10000 ? static_cast<LONG>(ms) : 200;
  }();
  return value;
}

}  // namespace

static_assert(sizeof(TZavDevicePci) <= kUlonKExtensionSize, "the device extension holds every class");

TZavDevicePci::TZavDevicePci(PDEVICE_OBJECT device, PDEVICE_OBJECT physical)
    : TZavDevice(device, physical, PCIBus, kBusKindPci) {
  KeInitializeSpinLock(&MapLock);
}

// A failed vendor request does not stop the drain; its status is only handed back at the end. The
// hold state is set before the wait so that Read and Write park new requests instead of taking
// RemoveLock while it drains. The lock is taken again afterwards, to balance the release.
NTSTATUS TZavDevicePci::WaitReady(LONG count, BOOLEAN flag) {
  NTSTATUS status = flag ? VendorRequest6() : STATUS_SUCCESS;
  SetServingState(kServeHoldAll);
  RemoveLock.ReleaseAndWaitIdle(count);
  RemoveLock.Acquire();
  return status;
}

void TZavDevicePci::AddToBoardList() {
  BoardListInsertHead(g_Ulon->PciBoards, this);
  ++g_Ulon->BoardTotal;
  ++g_Ulon->PoweredCount;
}

void TZavDevicePci::RemoveFromBoardList() {
  BoardListUnlink(g_Ulon->PciBoards, this);
  --g_Ulon->BoardTotal;
  --g_Ulon->PoweredCount;
  if (Lower) IoDetachDevice(Lower);
}

// Undoes MapMemory and does nothing on a board that is not mapped, so unmap requests, file closes
// and hardware release can all call it. The flag is cleared only after the windows are gone;
// otherwise a new MapMemory could win the flag while the old views still stood.
void TZavDevicePci::Detach() {
  if (!(Flags.load() & kFlagMapped)) return;
  DetachFromRecord(this);
  UnmapWindows();
  Flags &= ~kFlagMapped;
  MapOwner = nullptr;
}

bool TZavDevicePci::CanPowerDown() { return true; }

void TZavDevicePci::FileClose(PIRP irp) {
  TZavDevice::FileClose(irp);
  PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
  PFILE_OBJECT expected = file;
  // Only the close of the file that made the map tears it down. The exchange works on a copy
  // because a failed compare overwrites it, and a null file is excluded because it would match a
  // board without an owner.
  if (file && MapOwner.compare_exchange_strong(expected, nullptr)) Detach();
}

// Returns the number of bytes moved, with 0 also standing for a bus interface that is absent, so
// callers judge success by comparing the count with what they asked for.
ULONG TZavDevicePci::ReadConfig(ULONG offset, void* buffer, ULONG length) {
  if (!BusInterface || !BusInterface->GetBusData) return 0;
  return BusInterface->GetBusData(BusInterface->Context, PCI_WHICHSPACE_CONFIG, buffer, offset, length);
}

ULONG TZavDevicePci::WriteConfig(ULONG offset, const void* buffer, ULONG length) {
  if (!BusInterface || !BusInterface->SetBusData) return 0;
  return BusInterface->SetBusData(BusInterface->Context, PCI_WHICHSPACE_CONFIG, const_cast<void*>(buffer), offset,
                                  length);
}

// Collects the board's bus position, configuration image, interrupt and windows, then maps the
// registers for the kernel. Only the first resource list of each kind is read. The board memory is
// just noted here; MapWindows maps it on demand.
NTSTATUS TZavDevicePci::PrepareHardware(PCM_RESOURCE_LIST raw, PCM_RESOURCE_LIST translated) {
  ULONG length = 0;
  NTSTATUS status = IoGetDeviceProperty(Physical, DevicePropertyBusNumber, 4, &BusNumber, &length);
  if (NT_SUCCESS(status)) status = IoGetDeviceProperty(Physical, DevicePropertyAddress, 4, &BusAddress, &length);
  if (!NT_SUCCESS(status)) return status;
  // This image outlives the start: ConditionalReset compares the live board with it and writes it
  // back when they differ, and the resets read the vendor word from it.
  ReadConfig(0, Configuration, sizeof Configuration);
  if (raw && raw->Count) {
    const CM_PARTIAL_RESOURCE_LIST& list = raw->List[0].PartialResourceList;
    const CM_PARTIAL_RESOURCE_DESCRIPTOR* descriptors = list.PartialDescriptors;  // Count of them follow
    for (ULONG i = 0; i < list.Count; ++i) {
      if (descriptors[i].Type != CmResourceTypeInterrupt) continue;
      RawLevel = descriptors[i].u.Interrupt.Level;
      RawVector = descriptors[i].u.Interrupt.Vector;
      break;
    }
  }
  bool interrupt = false;
  if (translated && translated->Count) {
    const CM_PARTIAL_RESOURCE_LIST& list = translated->List[0].PartialResourceList;
    const CM_PARTIAL_RESOURCE_DESCRIPTOR* descriptors = list.PartialDescriptors;
    for (ULONG i = 0; i < list.Count; ++i) {
      const CM_PARTIAL_RESOURCE_DESCRIPTOR& descriptor = descriptors[i];
      // The first interrupt descriptor wins. For memory it is the other way round: a later window
      // of the same kind replaces an earlier one.
      if (descriptor.Type == CmResourceTypeInterrupt && !interrupt) {
        interrupt = true;
        Level = static_cast<KIRQL>(descriptor.u.Interrupt.Level);
        Vector = descriptor.u.Interrupt.Vector;
        Affinity = static_cast<KAFFINITY>(descriptor.u.Interrupt.Affinity);
      } else if (descriptor.Type == CmResourceTypeMemory) {
        if (descriptor.u.Memory.Length == kRegisterWindowLength) {
          RegisterPhysical = descriptor.u.Memory.Start;
          RegisterLength = descriptor.u.Memory.Length;
        } else {
          MemoryPhysical = descriptor.u.Memory.Start;
          MemoryLength = descriptor.u.Memory.Length;
        }
      }
    }
  }
  // Memory decoding and bus mastering on.
  if ((Configuration[4] & 0x6) != 0x6) {
    Configuration[4] |= 0x6;
    WriteConfig(0, Configuration, sizeof Configuration);
  }
  KIRQL irql;
  KeAcquireSpinLock(&g_Ulon->RecordLock, &irql);
  // The shared level only rises here: with 5 stored, a board at 9 makes it 9 and a board at 4
  // leaves it. The lock keeps two starting boards from overwriting each other's maximum.
  if (g_Ulon->SynchronizeLevel < Level) g_Ulon->SynchronizeLevel = Level;
  KeReleaseSpinLock(&g_Ulon->RecordLock, irql);
  PHYSICAL_ADDRESS physical;
  physical.QuadPart = RegisterPhysical;
  RegisterMapping = RegisterLength ? static_cast<UCHAR*>(MmMapIoSpace(physical, RegisterLength, MmNonCached)) : nullptr;
  if (!RegisterMapping) return STATUS_INSUFFICIENT_RESOURCES;
  BoardListPlace(g_Ulon->PciBoards, this);
  // Serving starts last, once the registers are mapped and the board is placed, because this state
  // lets Write stop holding requests.
  SetServingState(kServe);
  return STATUS_SUCCESS;
}

void TZavDevicePci::ReleaseHardware() {
  // The service routine reads the registers: the board leaves its record first.
  Detach();
  if (RegisterMapping) MmUnmapIoSpace(RegisterMapping, RegisterLength);
  // The null pointer turns the interrupt bit helpers into no-ops and makes a second release skip
  // the unmap.
  RegisterMapping = nullptr;
}

bool TZavDevicePci::OnSurpriseRemoval() {
  RecordEvent(this, ZAV_CHANGE_EVENT_SURPRISE_REMOVED);
  return true;
}

void TZavDevicePci::ClearInterruptBits(ULONG mask) {
  if (!RegisterMapping) return;
  auto* control = reinterpret_cast<PULONG>(RegisterMapping + kInterruptControl);
  WRITE_REGISTER_ULONG(control, READ_REGISTER_ULONG(control) & ~mask);
}

void TZavDevicePci::SetInterruptBits(ULONG mask) {
  if (!RegisterMapping) return;
  auto* control = reinterpret_cast<PULONG>(RegisterMapping + kInterruptControl);
  WRITE_REGISTER_ULONG(control, READ_REGISTER_ULONG(control) | mask);
}

// Needs the 0x100 gate plus both bits of at least one pair. For example, 0x2300 and 0x240100 are
// pending, while 0x2100 has half a pair and 0x2200 lacks the gate, so neither counts.
bool TZavDevicePci::InterruptPending() {
  if (!RegisterMapping) return false;
  ULONG value = READ_REGISTER_ULONG(reinterpret_cast<PULONG>(RegisterMapping + kInterruptControl));
  return (value & 0x100) && ((value & 0x2200) == 0x2200 || (value & 0x240000) == 0x240000);
}

NTSTATUS TZavDevicePci::MaskInterrupts(PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  auto* input = static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer);
  if (stack->Parameters.DeviceIoControl.InputBufferLength < 1 || !input) return STATUS_BUFFER_TOO_SMALL;
  if (!RequestPrivileged(irp)) return STATUS_ACCESS_DENIED;
  KIRQL irql;
  KeAcquireSpinLock(&g_Ulon->RecordLock, &irql);
  TZavInterruptRecord* record = InterruptRecord;
  // A first input byte of 0 passes true and any other value passes false. The record is looked up
  // and changed under one hold of the lock, so the board cannot change records in between.
  if (record) SetRecordBits(record, kMaskBits, input[0] == 0);
  KeReleaseSpinLock(&g_Ulon->RecordLock, irql);
  // A board outside any record (never mapped) has nothing to mask.
  return record ? STATUS_SUCCESS : STATUS_INVALID_DEVICE_STATE;
}

// The key is the low 32 bits of the user view's address: a view at 0x1F200340000 gives 0x00340000.
// It is 0 while the board is unmapped.
uint32_t TZavDevicePci::Key() {
  KIRQL irql;
  KeAcquireSpinLock(&MapLock, &irql);
  uint32_t key = static_cast<uint32_t>(RegisterView);
  KeReleaseSpinLock(&MapLock, irql);
  return key;
}

void TZavDevicePci::FillMapRecord(uint8_t* record, bool withNumber) {
  ZAV_MAP_RECORD out;
  // The record arrives as plain bytes, so it is edited in an aligned local copy. Fields not set
  // here, including BoardNumber when withNumber is false, keep what the caller had in them.
  std::memcpy(&out, record, sizeof out);
  out.InterfaceType = ZAV_INTERFACE_TYPE_PCI;
  out.RawInterruptLevel = RawLevel;
  if (withNumber) out.BoardNumber = static_cast<uint32_t>(BoardNumber);
  out.BusNumber = static_cast<uint16_t>(BusNumber);
  // For PCI the address property holds the device number in the high word and the function in the
  // low word: 0x00030001 gives device 3.
  out.DeviceNumber = static_cast<uint16_t>(BusAddress >> 16);
  KIRQL irql;
  KeAcquireSpinLock(&MapLock, &irql);
  // Whole addresses: views of this 64-bit build lie above 4 GiB.
  out.RegisterWindow = RegisterView;
  out.MemoryWindow = MemoryView;
  KeReleaseSpinLock(&MapLock, irql);
  // MapLock is dropped before RecordLock is taken, so the two are not nested here and set no lock
  // order.
  KeAcquireSpinLock(&g_Ulon->RecordLock, &irql);
  out.InterruptKey = InterruptRecord ? InterruptRecord->Key : 0;
  KeReleaseSpinLock(&g_Ulon->RecordLock, irql);
  std::memcpy(record, &out, sizeof out);
}

// Maps both windows into the current process, so it must run in the context of the requesting
// process. The register view reuses the kernel mapping from PrepareHardware, while the board
// memory gets a kernel mapping of its own.
NTSTATUS TZavDevicePci::MapWindows() {
  if (!RegisterLength || !MemoryLength || !RegisterMapping) return STATUS_UNSUCCESSFUL;
  PMDL registerMdl = IoAllocateMdl(RegisterMapping, RegisterLength, FALSE, FALSE, nullptr);
  PVOID registers = nullptr;
  if (registerMdl) {
    MmBuildMdlForNonPagedPool(registerMdl);
    registers = MmMapLockedPagesSpecifyCache(registerMdl, UserMode, MmNonCached, nullptr, FALSE, NormalPagePriority);
  }
  PHYSICAL_ADDRESS physical;
  physical.QuadPart = MemoryPhysical;
  PVOID system = registers ? MmMapIoSpace(physical, MemoryLength, MmNonCached) : nullptr;
  PMDL memoryMdl = system ? IoAllocateMdl(system, MemoryLength, FALSE, FALSE, nullptr) : nullptr;
  PVOID memory = nullptr;
  if (memoryMdl) {
    MmBuildMdlForNonPagedPool(memoryMdl);
    memory = MmMapLockedPagesSpecifyCache(memoryMdl, UserMode, MmNonCached, nullptr, FALSE, NormalPagePriority);
  }
  // Each step runs only if the one before it succeeded, so testing the last result covers them
  // all. The cleanup runs in reverse, since a view must go before its MDL is freed.
  if (!memory) {
    if (memoryMdl) IoFreeMdl(memoryMdl);
    if (system) MmUnmapIoSpace(system, MemoryLength);
    if (registers) MmUnmapLockedPages(registers, registerMdl);
    if (registerMdl) IoFreeMdl(registerMdl);
    return STATUS_UNSUCCESSFUL;
  }
  KIRQL irql;
  // The fields are published before the reset, so that a failed reset can be undone by
  // UnmapWindows.
  KeAcquireSpinLock(&MapLock, &irql);
  RegisterMdl = registerMdl;
  RegisterView = reinterpret_cast<uint64_t>(registers);
  MemoryMdl = memoryMdl;
  MemoryView = reinterpret_cast<uint64_t>(memory);
  MemorySystem = system;
  KeReleaseSpinLock(&MapLock, irql);
  USHORT vendor;
  std::memcpy(&vendor, Configuration + 0x2C, 2);
  // Offset 0x2C holds the subsystem vendor ID. A board with the matching ID and bit 0 of register
  // 4 clear is reset at once; otherwise ConditionalReset first checks whether the board lost its
  // configuration.
  bool full = vendor == kResetVendor && !(READ_REGISTER_ULONG(reinterpret_cast<PULONG>(RegisterMapping + 4)) & 1);
  NTSTATUS status = full ? FullReset() : ConditionalReset();
  if (!NT_SUCCESS(status)) {
    UnmapWindows();
    return status;
  }
  return STATUS_SUCCESS;
}

// Takes the fields and clears them under the lock, then unmaps outside it, because user views
// cannot be unmapped at the raised IRQL of a spin lock. A second call finds nothing to do. The
// kernel's register mapping stays, as ReleaseHardware owns it.
void TZavDevicePci::UnmapWindows() {
  KIRQL irql;
  KeAcquireSpinLock(&MapLock, &irql);
  PMDL registerMdl = RegisterMdl, memoryMdl = MemoryMdl;
  uint64_t registers = RegisterView, memory = MemoryView;
  PVOID system = MemorySystem;
  RegisterMdl = MemoryMdl = nullptr;
  RegisterView = MemoryView = 0;
  MemorySystem = nullptr;
  KeReleaseSpinLock(&MapLock, irql);
  // The views go from the process they were made for, wherever this runs.
  if (registerMdl) {
    MmUnmapLockedPages(reinterpret_cast<PVOID>(registers), registerMdl);
    IoFreeMdl(registerMdl);
  }
  if (memoryMdl) {
    MmUnmapLockedPages(reinterpret_cast<PVOID>(memory), memoryMdl);
    IoFreeMdl(memoryMdl);
  }
  if (system) MmUnmapIoSpace(system, MemoryLength);
}

NTSTATUS TZavDevicePci::FullReset() {
  USHORT vendor;
  std::memcpy(&vendor, Configuration + 0x2C, 2);
  // A board of another vendor counts as reset without a register being touched, which lets
  // ConditionalReset call this for any board.
  if (vendor != kResetVendor) return STATUS_SUCCESS;
  if (!RegisterMapping) return STATUS_UNSUCCESSFUL;
  auto reg = [&](ULONG offset) { return reinterpret_cast<PULONG>(RegisterMapping + offset); };
  // The state is zeroed before the reset line is pulsed low and high, so a value from an earlier
  // start cannot pass the polls below.
  WRITE_REGISTER_ULONG(reg(kBoardState), 0);
  WRITE_REGISTER_ULONG(reg(kControl), READ_REGISTER_ULONG(reg(kControl)) & ~kResetLine);
  WRITE_REGISTER_ULONG(reg(kControl), READ_REGISTER_ULONG(reg(kControl)) | kResetLine);
  // Success is a state from 576 to 579, checked after each wait. At the default 200 ms the five
  // polls give up after about one second, and the thread sleeps meanwhile, so the caller must be
  // allowed to block.
  for (int poll = 0; poll < 5; ++poll) {
    LARGE_INTEGER due;
    due.QuadPart = WDF_REL_TIMEOUT_IN_MS(ResetPollMs());
    KeSetTimer(&PollTimer, due, nullptr);
    KeWaitForSingleObject(&PollTimer, Executive, KernelMode, FALSE, nullptr);
    ULONG state = READ_REGISTER_ULONG(reg(kBoardState));
    if (state >= 576 && state <= 579) return STATUS_SUCCESS;
  }
  return STATUS_UNSUCCESSFUL;
}

// Uses the first base address register as a sign of lost configuration: if it still equals the
// saved one, the board is left alone. Otherwise the whole image is written back before FullReset,
// since the registers cannot be reached until the window address is restored.
NTSTATUS TZavDevicePci::ConditionalReset() {
  UCHAR bar[4];
  if (ReadConfig(0x10, bar, 4) < 4) return STATUS_UNSUCCESSFUL;
  if (std::memcmp(bar, Configuration + 0x10, 4) == 0) return STATUS_SUCCESS;
  if (WriteConfig(0, Configuration, sizeof Configuration) < sizeof Configuration) return STATUS_UNSUCCESSFUL;
  return FullReset();
}

NTSTATUS TZavDevicePci::MapMemory(PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  if (stack->Parameters.DeviceIoControl.InputBufferLength < 8 ||
      stack->Parameters.DeviceIoControl.OutputBufferLength < sizeof(ZAV_MAP_RECORD)) {
    return STATUS_BUFFER_TOO_SMALL;
  }
  if (!RequestPrivileged(irp)) return STATUS_ACCESS_DENIED;
  // One map wins; parallel ones see a mapped board.
  if (Flags.fetch_or(kFlagMapped) & kFlagMapped) return STATUS_UNSUCCESSFUL;
  NTSTATUS status = AttachToRecord(this);
  if (!NT_SUCCESS(status)) {
    Flags &= ~kFlagMapped;
    return status;
  }
  if (!NT_SUCCESS(MapWindows())) {
    DetachFromRecord(this);
    Flags &= ~kFlagMapped;
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  MapOwner = stack->FileObject;
  auto* record = static_cast<uint8_t*>(irp->AssociatedIrp.SystemBuffer);
  // Input and output share this buffer, and FillMapRecord keeps fields it does not set, so without
  // the clearing the caller's input bytes would come back in the record.
  std::memset(record, 0, sizeof(ZAV_MAP_RECORD));
  FillMapRecord(record, true);
  irp->IoStatus.Information = sizeof(ZAV_MAP_RECORD);
  return STATUS_SUCCESS;
}

NTSTATUS TZavDevicePci::UnmapMemory(PIRP irp) {
  Detach();
  irp->IoStatus.Information = 0;
  return STATUS_SUCCESS;
}

// The offset is copied out first because the data overwrites it in the same buffer. A read must
// fit completely: offset 0xFC with length 4 succeeds, but with length 8 only 4 bytes lie inside,
// and the request fails with a count of 0.
NTSTATUS TZavDevicePci::ConfigRead(PIRP irp, ULONG length) {
  uint8_t* buffer = IrpBuffer(irp);
  if (!buffer || length < 4) return CompleteIrp(irp, STATUS_BUFFER_TOO_SMALL, 0);
  uint32_t where;
  std::memcpy(&where, buffer, 4);
  // Inside the 256 bytes of configuration space, whatever the bus does.
  ULONG inside = where >= 256 ? 0 : (length < 256 - where ? length : 256 - where);
  ULONG count = inside ? ReadConfig(where, buffer, inside) : 0;
  return count == length ? CompleteIrp(irp, STATUS_SUCCESS, length) : CompleteIrp(irp, STATUS_UNSUCCESSFUL, 0);
}

NTSTATUS TZavDevicePci::ConfigWrite(PIRP irp, ULONG length) {
  uint8_t* buffer = IrpBuffer(irp);
  // The offset word must be there; a shorter write would underflow the count.
  if (!buffer || length < 4) return CompleteIrp(irp, STATUS_BUFFER_TOO_SMALL, 0);
  if (!RequestPrivileged(irp)) return CompleteIrp(irp, STATUS_ACCESS_DENIED, 0);
  uint32_t where;
  std::memcpy(&where, buffer, 4);
  // The first four bytes are the offset and the rest is data. Offset 0xFC with length 12 wants 8
  // bytes but has room for 4: those 4 are written, and the request fails with the real count. A
  // length of exactly 4 writes nothing and succeeds.
  ULONG wanted = length - 4;
  ULONG inside = where >= 256 ? 0 : (wanted < 256 - where ? wanted : 256 - where);
  ULONG count = inside ? WriteConfig(where, buffer + 4, inside) : 0;
  return CompleteIrp(irp, count == wanted ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL, count);
}

NTSTATUS TZavDevicePci::Read(PIRP irp) {
  LONG serving = ServingState();
  // Holding comes before the lock is taken, so a parked request does not keep WaitReady waiting.
  // Write is stricter and holds in every state but kServe.
  if (serving == kServeHoldAll || serving == kServeFail) return Hold(irp);
  NTSTATUS status = RemoveLock.Acquire();
  if (!NT_SUCCESS(status)) return CompleteIrp(irp, status, 0);
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  uint64_t offset = static_cast<uint64_t>(stack->Parameters.Read.ByteOffset.QuadPart);
  ULONG length = stack->Parameters.Read.Length;
  uint8_t* buffer = IrpBuffer(irp);
  switch (ZAV_OP_OF(offset)) {
    case ZAV_OP_INTERRUPT_COUNT_GET: status = BoardCountGet(irp, this, buffer, length); break;
    case ZAV_OP_PCI_CONFIG_READ: status = ConfigRead(irp, length); break;
    case ZAV_OP_INTERRUPT_STATISTICS: {
      if (!buffer || length < sizeof(ZAV_INTERRUPT_STATISTICS)) {
        status = CompleteIrp(irp, STATUS_BUFFER_TOO_SMALL, 0);
        break;
      }
      KIRQL irql;
      KeAcquireSpinLock(&g_Ulon->RecordLock, &irql);
      TZavInterruptRecord* record = InterruptRecord;
      KeReleaseSpinLock(&g_Ulon->RecordLock, irql);
      if (record) {
        FillStatistics(buffer, record);
      } else {
        // A board without an interrupt record still gets an answer: all zero except the clock's
        // time increment at offset 4.
        std::memset(buffer, 0, sizeof(ZAV_INTERRUPT_STATISTICS));
        uint32_t increment = KeQueryTimeIncrement();
        std::memcpy(buffer + 4, &increment, 4);
      }
      status = CompleteIrp(irp, STATUS_SUCCESS, length);
      break;
    }
    default: status = CompleteIrp(irp, STATUS_NOT_SUPPORTED, 0); break;
  }
  RemoveLock.Release();
  return status;
}

NTSTATUS TZavDevicePci::Write(PIRP irp) {
  if (ServingState() != kServe) return Hold(irp);
  NTSTATUS status = RemoveLock.Acquire();
  if (!NT_SUCCESS(status)) return CompleteIrp(irp, status, 0);
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  uint64_t offset = static_cast<uint64_t>(stack->Parameters.Write.ByteOffset.QuadPart);
  ULONG length = stack->Parameters.Write.Length;
  // Each case completes the request itself, so the IRP must not be touched after the switch; the
  // offset and length were read out beforehand.
  switch (ZAV_OP_OF(offset)) {
    case ZAV_OP_INTERRUPT_COUNT_SET: status = BoardCountSet(irp, this, IrpBuffer(irp), length); break;
    case ZAV_OP_PCI_BOARD_RESET:
      if (!RequestPrivileged(irp)) {
        status = CompleteIrp(irp, STATUS_ACCESS_DENIED, 0);
      } else {
        NTSTATUS reset = ConditionalReset();
        // A successful reset reports the whole write as consumed, though its data is not looked
        // at.
        status = CompleteIrp(irp, reset, NT_SUCCESS(reset) ? length : 0);
      }
      break;
    case ZAV_OP_PCI_CONFIG_WRITE: status = ConfigWrite(irp, length); break;
    default: status = CompleteIrp(irp, STATUS_NOT_SUPPORTED, 0); break;
  }
  RemoveLock.Release();
  return status;
}
