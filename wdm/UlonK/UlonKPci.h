// UlonK's PCI board: resources, saved configuration space, the two windows
// mapped into the server's process, the interrupt record and the reset.
#pragma once

#include "UlonK.h"

class TZavDevicePci : public TZavDevice {
 public:
  TZavDevicePci(PDEVICE_OBJECT device, PDEVICE_OBJECT physical);

  NTSTATUS WaitReady(LONG count, BOOLEAN flag) override;
  void AddToBoardList() override;
  void RemoveFromBoardList() override;
  void Detach() override;
  NTSTATUS PrepareHardware(PCM_RESOURCE_LIST raw, PCM_RESOURCE_LIST translated) override;
  void ReleaseHardware() override;
  bool CanPowerDown() override;
  bool OnSurpriseRemoval() override;
  void FileClose(PIRP irp) override;
  NTSTATUS MapMemory(PIRP irp) override;
  NTSTATUS UnmapMemory(PIRP irp) override;
  void ClearInterruptBits(ULONG mask) override;
  void SetInterruptBits(ULONG mask) override;
  bool InterruptPending() override;
  NTSTATUS MaskInterrupts(PIRP irp) override;
  NTSTATUS Read(PIRP irp) override;
  NTSTATUS Write(PIRP irp) override;

  // Maps both windows into the calling process and resets the board when it
  // needs it (the board-map operation; no interrupt record).
  NTSTATUS MapWindows();
  void UnmapWindows();
  NTSTATUS FullReset();
  NTSTATUS ConditionalReset();
  ULONG ReadConfig(ULONG offset, void* buffer, ULONG length);
  ULONG WriteConfig(ULONG offset, const void* buffer, ULONG length);
  void FillMapRecord(uint8_t* record, bool withNumber);
  uint32_t Key();
  NTSTATUS ConfigRead(PIRP irp, ULONG length);
  NTSTATUS ConfigWrite(PIRP irp, ULONG length);

  // Physical addresses whole: this build is 64-bit and the bus may place windows above 4 GiB.
  ULONGLONG RegisterPhysical = 0;
  ULONG RegisterLength = 0;
  UCHAR* RegisterMapping = nullptr;
  uint64_t RegisterView = 0;
  PMDL RegisterMdl = nullptr;
  ULONG RawLevel = 0;
  ULONG RawVector = 0;
  KIRQL Level = 0;
  ULONG Vector = 0;
  KAFFINITY Affinity = 0;
  TZavInterruptRecord* InterruptRecord = nullptr;  // guarded by the record lock
  TZavDevicePci* NextOnRecord = nullptr;
  ULONGLONG MemoryPhysical = 0;
  ULONG MemoryLength = 0;
  uint64_t MemoryView = 0;
  PMDL MemoryMdl = nullptr;
  PVOID MemorySystem = nullptr;
  UCHAR Configuration[64] = {};
  KSPIN_LOCK MapLock;  // the views
  // The file whose request made the views: they go with its close, so a
  // process that dies leaves none behind.
  std::atomic<PFILE_OBJECT> MapOwner{nullptr};
};

// Constructs the USB board class in the device's extension.
TZavDevice* NewUsbBoard(PDEVICE_OBJECT device, PDEVICE_OBJECT physical);
// Ends the transfers in flight on every pipe of a USB board (nothing for others).
void AbortUsbPipes(TZavDevice* device);
