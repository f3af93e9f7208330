#include "ZavDevicePci.h"

#include "Driver.h"

#include <cstring>

TZavDevicePci::TZavDevicePci() : TZavDevice(ZAV_INTERFACE_TYPE_PCI, kBusKindPci) {}

NTSTATUS TZavDevicePci::WaitReady(ULONG seconds, bool flag) {
  NTSTATUS status = STATUS_SUCCESS;
  if (flag) status = VendorRequest6();
  Requests.ReleaseAndWaitIdle(seconds * 1000);
  Requests.Acquire();
  return status;
}

void TZavDevicePci::AddToBoardList() { BoardListInsertHead(g_Zav->PciBoards, this); }
void TZavDevicePci::RemoveFromBoardList() { BoardListUnlink(g_Zav->PciBoards, this); }

void TZavDevicePci::Detach() {
  if (Flags.load() & kFlagMapped) {
    UnmapWindows();
    InterruptRecord = nullptr;
  }
}

ULONG TZavDevicePci::ReadConfig(ULONG offset, void* buffer, ULONG length) {
  if (!BusInterface || !BusInterface->GetBusData) return 0;
  return BusInterface->GetBusData(BusInterface->Context, PCI_WHICHSPACE_CONFIG, buffer, offset, length);
}

ULONG TZavDevicePci::WriteConfig(ULONG offset, const void* buffer, ULONG length) {
  if (!BusInterface || !BusInterface->SetBusData) return 0;
  return BusInterface->SetBusData(BusInterface->Context, PCI_WHICHSPACE_CONFIG, const_cast<void*>(buffer), offset,
                                  length);
}

NTSTATUS TZavDevicePci::PrepareHardware(WDFCMRESLIST raw, WDFCMRESLIST translated) {
  if (ReadConfig(0, Configuration, sizeof Configuration) < sizeof Configuration) return STATUS_UNSUCCESSFUL;
  bool haveInterrupt = false;
  for (ULONG i = 0; i < WdfCmResourceListGetCount(raw); ++i) {
    auto* descriptor = WdfCmResourceListGetDescriptor(raw, i);
    if (descriptor->Type == CmResourceTypeInterrupt && !haveInterrupt) {
      RawLevel = descriptor->u.Interrupt.Level;
      RawVector = descriptor->u.Interrupt.Vector;
      haveInterrupt = true;
    }
  }
  for (ULONG i = 0; i < WdfCmResourceListGetCount(translated); ++i) {
    auto* descriptor = WdfCmResourceListGetDescriptor(translated, i);
    if (descriptor->Type == CmResourceTypeInterrupt) {
      TranslatedLevel = descriptor->u.Interrupt.Level;
      TranslatedVector = descriptor->u.Interrupt.Vector;
      Affinity = descriptor->u.Interrupt.Affinity;
    } else if (descriptor->Type == CmResourceTypeMemory) {
      if (descriptor->u.Memory.Length == 256) {
        RegisterWindowPhysical = descriptor->u.Memory.Start;
        RegisterWindowLength = 256;
      } else {
        MemoryWindowPhysical = descriptor->u.Memory.Start;
        MemoryWindowLength = descriptor->u.Memory.Length;
      }
    }
  }
  uint16_t command;
  std::memcpy(&command, Configuration + 4, 2);
  if ((command & 0x6) != 0x6) {
    command |= 0x6;  // memory space and bus master
    std::memcpy(Configuration + 4, &command, 2);
    WriteConfig(0, Configuration, sizeof Configuration);
  }
  PlaceInList();
  return STATUS_SUCCESS;
}

void TZavDevicePci::ReleaseHardware() {}

NTSTATUS TZavDevicePci::OnSurpriseRemoval() {
  RecordEvent(this, ZAV_CHANGE_EVENT_SURPRISE_REMOVED);
  return STATUS_SUCCESS;
}

NTSTATUS TZavDevicePci::MapBoard() {
  if (Flags.load() & kFlagMapped) return STATUS_UNSUCCESSFUL;
  // Both windows must be known and mapped into the caller's process; the
  // stand-in has no way yet to map board memory into another process.
  return STATUS_INSUFFICIENT_RESOURCES;
}

void TZavDevicePci::UnmapWindows() {
  UserRegisterWindow = 0;
  UserMemoryWindow = 0;
  Flags &= ~static_cast<ULONG>(kFlagMapped);
}

NTSTATUS TZavDevicePci::MapMemory(WDFREQUEST request) {
  NTSTATUS status = MapBoard();
  if (!NT_SUCCESS(status)) return status;
  void* output = nullptr;
  size_t length = 0;
  WdfRequestRetrieveOutputBuffer(request, sizeof(ZAV_MAP_RECORD), &output, &length);
  FillMapRecord(output, true);
  WdfRequestSetInformation(request, sizeof(ZAV_MAP_RECORD));
  return STATUS_SUCCESS;
}

NTSTATUS TZavDevicePci::UnmapMemory(WDFREQUEST request) {
  Detach();
  WdfRequestSetInformation(request, 0);
  return STATUS_SUCCESS;
}

void TZavDevicePci::FillMapRecord(void* record, bool withBoardNumber) {
  auto* bytes = static_cast<uint8_t*>(record);
  ZAV_MAP_RECORD map{};
  map.InterfaceType = ZAV_INTERFACE_TYPE_PCI;
  map.RawInterruptLevel = RawLevel;
  map.BoardNumber = static_cast<uint32_t>(BoardNumber);
  map.BusNumber = static_cast<uint16_t>(BusNumber);
  map.DeviceNumber = static_cast<uint16_t>(BusAddress >> 16);
  map.RegisterWindow = UserRegisterWindow;
  map.MemoryWindow = UserMemoryWindow;
  map.InterruptKey = 0;  // records come with a mapping
  if (withBoardNumber) {
    std::memcpy(bytes, &map, sizeof map);
  } else {
    std::memcpy(bytes, &map, 8);
    std::memcpy(bytes + 12, reinterpret_cast<uint8_t*>(&map) + 12, sizeof map - 12);
  }
}

void TZavDevicePci::ClearInterruptBits(ULONG) {}
void TZavDevicePci::SetInterruptBits(ULONG) {}
bool TZavDevicePci::InterruptPending() { return false; }
void TZavDevicePci::MaskInterrupts(bool) {}

NTSTATUS TZavDevicePci::Reset() {
  uint16_t subsystemVendor;
  std::memcpy(&subsystemVendor, Configuration + 0x2C, 2);
  if (subsystemVendor != 0x1111) return STATUS_SUCCESS;
  return STATUS_UNSUCCESSFUL;  // the reset pulse needs the register window, which is not mapped
}

NTSTATUS TZavDevicePci::RestoreIfMoved() {
  uint32_t bar0 = 0;
  if (ReadConfig(0x10, &bar0, 4) != 4) return STATUS_UNSUCCESSFUL;
  if (std::memcmp(&bar0, Configuration + 0x10, 4) == 0) return STATUS_SUCCESS;
  if (WriteConfig(0, Configuration, sizeof Configuration) != sizeof Configuration) return STATUS_UNSUCCESSFUL;
  return Reset();
}

void TZavDevicePci::IoControl(WDFREQUEST request, size_t, size_t, ULONG code) {
  if (CommonBoardIoControl(request, code)) return;
  if (code == IOCTL_ZAV_BOARD_INTERRUPT_MASK) {
    void* input = nullptr;
    size_t length = 0;
    NTSTATUS status = WdfRequestRetrieveInputBuffer(request, 1, &input, &length);
    // A board without an interrupt record (never mapped) has nothing to mask.
    if (NT_SUCCESS(status) && !InterruptRecord) status = STATUS_INVALID_DEVICE_STATE;
    WdfRequestCompleteWithInformation(request, status, 0);
    return;
  }
  WdfRequestCompleteWithInformation(request, STATUS_INVALID_DEVICE_REQUEST, 0);
}

void TZavDevicePci::Read(WDFREQUEST request, size_t length) {
  WDF_REQUEST_PARAMETERS parameters;
  WdfRequestGetParameters(request, &parameters);
  uint64_t offset = static_cast<uint64_t>(parameters.Parameters.Read.DeviceOffset);
  void* buffer = nullptr;
  size_t available = 0;
  switch (ZAV_OP_OF(offset)) {
    case ZAV_OP_PCI_CONFIG_READ: {
      if (length < 4 || !NT_SUCCESS(WdfRequestRetrieveOutputBuffer(request, 4, &buffer, &available))) {
        WdfRequestCompleteWithInformation(request, STATUS_BUFFER_TOO_SMALL, 0);
        return;
      }
      uint32_t where;
      std::memcpy(&where, buffer, 4);
      ULONG count = ReadConfig(where, buffer, static_cast<ULONG>(length));
      WdfRequestCompleteWithInformation(request, count == length ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL, count);
      return;
    }
    case ZAV_OP_INTERRUPT_COUNT_GET:
      WdfRequestCompleteWithInformation(request, STATUS_INVALID_DEVICE_STATE, 0);
      return;
    case ZAV_OP_INTERRUPT_STATISTICS: {
      if (length < sizeof(ZAV_INTERRUPT_STATISTICS) ||
          !NT_SUCCESS(WdfRequestRetrieveOutputBuffer(request, 1, &buffer, &available))) {
        WdfRequestCompleteWithInformation(request, STATUS_BUFFER_TOO_SMALL, 0);
        return;
      }
      CompleteInterruptStatistics(request, buffer);
      return;
    }
    default:
      WdfRequestCompleteWithInformation(request, STATUS_NOT_SUPPORTED, 0);
      return;
  }
}

void TZavDevicePci::Write(WDFREQUEST request, size_t length) {
  WDF_REQUEST_PARAMETERS parameters;
  WdfRequestGetParameters(request, &parameters);
  uint64_t offset = static_cast<uint64_t>(parameters.Parameters.Write.DeviceOffset);
  void* buffer = nullptr;
  size_t available = 0;
  switch (ZAV_OP_OF(offset)) {
    case ZAV_OP_PCI_CONFIG_WRITE: {
      if (length < 4 || !NT_SUCCESS(WdfRequestRetrieveInputBuffer(request, 4, &buffer, &available))) {
        WdfRequestCompleteWithInformation(request, STATUS_BUFFER_TOO_SMALL, 0);
        return;
      }
      uint32_t where;
      std::memcpy(&where, buffer, 4);
      ULONG wanted = static_cast<ULONG>(length - 4);
      ULONG count = wanted ? WriteConfig(where, static_cast<uint8_t*>(buffer) + 4, wanted) : 0;
      WdfRequestCompleteWithInformation(request, count == wanted ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL, count);
      return;
    }
    case ZAV_OP_PCI_BOARD_RESET:
      WdfRequestCompleteWithInformation(request, RestoreIfMoved(), 0);
      return;
    case ZAV_OP_INTERRUPT_COUNT_SET:
      WdfRequestCompleteWithInformation(request, STATUS_INVALID_DEVICE_STATE, 0);
      return;
    default:
      WdfRequestCompleteWithInformation(request, STATUS_NOT_SUPPORTED, 0);
      return;
  }
}
