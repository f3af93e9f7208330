// A board on the PCI bus: its bridge's registers and memory window mapped into
// the server, identification through the bridge's EEPROM, the boot download
// and the few transfer-engine steps a start uses.
#pragma once

#include "identification.h"
#include "pci_transfer.h"
#include "server_core.h"

#include <cstddef>
#include <cstdint>
#include <memory>

// The device detail of one board device found through its interface class.
class TZavDevDetail {
 public:
  TZavDevDetail(uint32_t kind, std::string path) : kind(kind), path(std::move(path)) {}
  uint32_t kind;  // 2 PCI, 3 USB
  std::string path;
};

class TZavInfoPci : public TZavInfo, public TPciBridgeAccess {
 public:
  TZavInfoPci();
  ~TZavInfoPci() override;

  void ListsAdd() override;
  void ListsDelete() override;
  void ListsExtract() override;
  void DriverResourcesGet() override;
  void DriverResourcesRelease() override;
  void HardwareProbe(TListRegNameInfo& names) override;
  void InterruptTest() override;
  void RamTest() override;
  void MemoryRead(uint32_t address, int32_t count, uint8_t* buffer, int32_t* size, int32_t* needed) override;
  void BusMasterApply() override;
  void BoardReset() override;
  void TransfersStop() override;
  void StopAndWake() override;
  bool ZavlRunningCheck() override;
  bool IdentificationIncomplete() override;
  bool IsPresent() override;
  void IdentificationRead() override;
  bool IdentificationUnreadable();
  DWORD ZavlLoad(const char* path) override;
  DWORD ZavlReload() override;
  DWORD ZavlReloadSequence();
  void ConfigRegistersReload() override;
  void SystemPipesCreate() override;
  void SystemPipesActivate() override;
  void Unplug() override;
  void HardwareGone() override;
  uint64_t HostBufferAlloc(uint32_t size) override;
  void HostBufferFree(uint64_t address) override;
  void IoControlDelete() override;
  void PipeAttached(TPcComPipe* pipe) override;
  void PipeDetach(TPcComPipe* pipe) override;
  void OutputPipeQueue(TPcComPipe* pipe) override;
  void InputPipeQueue(TPcComPipe* pipe) override;
  uint32_t SendAbort(uint32_t pipeNumber) override;
  bool TransportStopped() override { return engineStopped; }
  bool AnswerCheck() override;

  // Bridge access: configuration space through the board device, registers
  // through the platform's register calls (offsets inside the 256-byte window).
  bool ConfigRead(uint32_t offset, void* buffer, uint32_t length) override;
  bool ConfigWrite(uint32_t offset, const void* data, uint32_t length) override;
  uint32_t RegisterRead(uint32_t offset) override;
  void RegisterWrite(uint32_t offset, uint32_t value) override;
  uint8_t RegisterReadByte(uint32_t offset);
  void RegisterWriteByte(uint32_t offset, uint8_t value);

  // The memory window as far as the range register makes it (0 when the
  // register's size is not a power of two inside the mapped window).
  uint32_t WindowSize();
  // Window accesses; false (nothing moved) when any byte lies outside the window.
  bool WindowWrite(uint32_t offset, const void* data, size_t length);
  bool WindowRead(uint32_t offset, void* data, size_t length);
  uint32_t WindowRead32(uint32_t offset);
  void WindowWrite32(uint32_t offset, uint32_t value);

  uint64_t registerWindow = 0;
  uint64_t memoryWindow = 0;
  uint64_t memoryWindowLength = 0;  // what the driver mapped
  uint32_t interruptLevel = 0;
  uint8_t* sendArea = nullptr;
  uint8_t* receiveArea = nullptr;
  // The transfer engine over the areas of the memory window, while it is
  // mapped; changed and used under the server lock. A failed interrupt wait
  // stops it until the board is reset.
  std::unique_ptr<TBridgeRegisters> bridge;
  std::unique_ptr<TPciTransferEngine> engine;
  std::atomic<bool> engineStopped{false};

 private:
  void EngineCreate();
  void EngineDelete(bool ringsGone);
};

// Per-device requests on a board device handle (true: the request succeeded).
uint32_t BoardNumberGet(HANDLE device);
uint32_t BoardNumberOfPath(const char* path);  // raises the open's error
HANDLE DevicePathOpenRead(const char* path);
uint64_t HostBufferAllocate(HANDLE device, uint32_t size, uint8_t cached);
void HostBufferRelease(HANDLE device, uint64_t address);
uint32_t InterruptCountGet(HANDLE device);
void InterruptCountSet(HANDLE device, uint32_t count);
bool PciConfigRead(HANDLE device, uint32_t offset, void* buffer, uint32_t length);
bool PciConfigWrite(HANDLE device, uint32_t offset, const void* data, uint32_t length);
bool BoardMemoryMap(HANDLE device, const void* input8, void* output40);
// The board's record from the driver's map request; raises 4316 when the driver
// has none for it.
struct ZAV_MAP_RECORD DriverResourcesMap(TZavInfo& board);
bool BoardMemoryUnmap(HANDLE device, uint32_t release);
bool PciBoardReset(HANDLE device);
bool InterruptStatisticsRead(TZavInfo* board, void* buffer, DWORD length);
bool UserPagesLockActive(void* record, DWORD length);
bool UserPagesUnlockActive(void* record);

// Transfer-engine steps a start uses.
int PciInterruptTest(TZavInfoPci& board);
void PciInterruptsEnable(TZavInfoPci& board);
void PciEngineStop(TZavInfoPci& board);

// Board memory: request 33's body, and the RAM test (the memory size it found; 0 when ZAVL answers).
uint32_t MemoryReadRequest(TServerHandle* handle, uint32_t address, int32_t count, uint8_t* buffer, int32_t* size,
                           int32_t* needed);
uint64_t PciRamTest(TZavInfoPci& board);

// Board start and removal.
// A board joins and leaves the list of all boards and its bus's list, under the first's mutex.
void BoardListsAdd(TZavInfo* board, TListZavInfo& busList);
void BoardListsDelete(TZavInfo* board, TListZavInfo& busList);  // the bus list deletes it
void BoardListsExtract(TZavInfo* board, TListZavInfo& busList);
// The board's event and mutexes (those it has already stay) and its name.
void ZavInfoInit(TZavInfo& board);
DWORD ZavlProbe(TZavInfo& board);
void BoardRemove(TZavInfo& board, uint32_t eventCode);
DWORD ZavlReloadRequest(TServerHandle* handle);
