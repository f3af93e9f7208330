// A board on a USB port: its board device and eight pipes, the bridge chip's
// channels and EEPROM, the message engine its I/O thread runs, the start, and
// the board's way through a ZAVL download, re-enumeration and unplugging.
#pragma once

#include "board_pci.h"
#include "usb_bridge.h"
#include "usb_messages.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

class TZavInfoUsb : public TZavInfo {
 public:
  enum Pipe { kDataOut, kDataIn, kControlOut, kControlIn, kCfgOut, kCfgIn, kPciOut, kPciIn, kPipeCount };
  static const char* const kPipeNames[kPipeCount];

  TZavInfoUsb();
  ~TZavInfoUsb() override;

  void ListsAdd() override;
  void ListsDelete() override;
  void ListsExtract() override;
  void AttachIoControl(TKovexIoControl* object) override;
  void IoControlDelete() override;
  void DriverResourcesGet() override;
  void DriverResourcesRelease() override;
  void HardwareProbe(TListRegNameInfo& names) override;
  void MemoryRead(uint32_t address, int32_t count, uint8_t* buffer, int32_t* size, int32_t* needed) override;
  void SystemPipesCreate() override;
  void BoardReset() override;
  void BoardStart() override;
  void StopAndWake() override;
  bool IsPresent() override { return true; }
  void IdentificationRead() override;
  DWORD ZavlLoad(const char* path) override;
  DWORD ZavlDownload() override;
  DWORD ZavlReload() override;
  void SystemPipesActivate() override;
  void CustomPipesActivate() override;
  void Initialize(TZavDevDetail* detail, TListRegNameInfo& names, TDvNotification* notification) override;
  void Shutdown(uint16_t newState) override;
  void Unplug() override;
  void ResetNotice(TListRegNameInfo& names) override;
  uint64_t HostBufferAlloc(uint32_t size) override;
  void HostBufferFree(uint64_t address) override;
  void PipeAttached(TPcComPipe* pipe) override;
  void PipeDetach(TPcComPipe* pipe) override;
  void OutputPipeQueue(TPcComPipe* pipe) override;
  void InputPipeQueue(TPcComPipe* pipe) override;
  uint32_t SendAbort(uint32_t pipeNumber) override;
  bool TransportStopped() override { return transportDead; }

  void ReplugAfterDownload(TZavDevDetail* detail, TListRegNameInfo& names);
  void Replug(TZavDevDetail* detail, TListRegNameInfo& names);
  // Raw bridge access (requests 34 and 35): result codes.
  DWORD HardwareRead(const char* options, void* buffer, DWORD* size, DWORD* needed);
  DWORD HardwareWrite(const char* options, const void* data, DWORD size);
  // The I/O thread ended on a failure (server lock held): the pipes keep
  // their data, their waits end, and they serve no new calls.
  void TransportFailed();
  void ZavlDownloadThreadStart();
  // The download thread's body: one download, then the start goes on either way.
  void DownloadThreadRun();
  // Polls until the board is ready again after a download; false on time-out.
  bool ReadyWait();

  HANDLE pipes[kPipeCount] = {};
  uint32_t boardMode = 0;      // 1: an unprogrammed bridge (product 0x2280)
  uint32_t interfaceType = 0;  // 0: NET2280/2282 requests, 1: USB3380 requests
  std::unique_ptr<TUsbBridgeFiles> bridgeFiles;
  std::unique_ptr<TUsbBridge> bridge;
  TUsbMessageEngine messages;
  std::atomic<bool> transportDead{false};
  HANDLE downloadThread = nullptr;
  // The download thread's write handle on the board, which keeps clients out
  // while ZAVL loads and the returning board starts; whichever of the thread
  // and the board's return comes first closes it.
  std::atomic<TServerHandle*> downloadReservation{nullptr};
  void DownloadReservationRelease();
  // The driver's sleep count when the message exchange last started.
  std::atomic<DWORD> exchangeSleepCount{0};

 private:
  void UsbOpen(TListRegNameInfo& names);
  HANDLE PipeOpen(Pipe pipe, DWORD access, DWORD flags);
  void InterfaceTypeGet();
  void HostVersionsSend();
  void ZavlRunningWait();
  void ServicesStart();
  void CommunicationStart();
  void PipesQueueWait(bool system);
  void PipesClose();
  DWORD ZavlReloadBody();
  // The driver's sleep count, read through the board's own driver path; the
  // count last kept when it cannot be read.
  DWORD SleepCountRead();
  // Starts the PC's side of the message exchange anew on a new I/O thread,
  // with every pipe of the board, after the board restarted its side.
  void ExchangeRestart();
};

// The decimal serial of a USB board device from its string descriptor 3 (at
// most 31 characters; 0 without digits); raises when it cannot be read.
uint32_t UsbSerialOfPath(const char* path);
// The known USB board with that device's serial that waits for its return
// (state 3 after a download, or 5); null for any other.
TZavInfoUsb* UsbBoardFindBySerial(const char* path);
// The text of a string descriptor: the low bytes of at most `limit` UTF-16
// characters, up to the first zero; empty for a length below 4.
std::string UsbStringDescriptorText(const uint8_t* descriptor, uint32_t received, uint32_t limit);

// Requests 34 (read) and 35 (write) on a board handle: raw bridge access of a
// USB board. size: in the buffer's size or the bytes to write, out the bytes read.
DWORD UsbHardwareRequest(TServerHandle* handle, bool read, const char* options, void* data, DWORD* size,
                         DWORD* needed);

// Per-device requests of USB board devices (true: the request succeeded).
bool UsbVendorRequest4(HANDLE device);
bool UsbBoardStart(HANDLE device, uint32_t value);
bool UsbBoardIdText(HANDLE device, char* buffer, uint16_t length);
bool UsbTransferFlagGet(HANDLE device, uint32_t* result);
bool UsbTransferFlagSet(HANDLE device, uint8_t value);
bool UsbPortReset(HANDLE device);
bool UsbControlData(HANDLE device, void* buffer, DWORD length, uint8_t toBoard);
bool UsbControlSetup(HANDLE device, const uint8_t* packet);
