// A board on USB: configured interface, eight board pipes, vendor requests,
// and the server's say on whether the board may be removed.
#pragma once

#include "ZavDevice.h"

#include <kernel/wdfusb.h>

// One configured pipe of the board's interface, in the interface's order.
struct TZavUsbPipeSlot {
  ULONG Index;
  WDFUSBPIPE Pipe;  // null once the pipes are forgotten
  WDF_USB_PIPE_INFORMATION Information;
};

class TZavDeviceUsb : public TZavDevice {
 public:
  static constexpr size_t kPieceSize = 0x200000;  // bytes a pipe moves per request
  static constexpr UCHAR kMaxPipes = 32;
  static constexpr UCHAR kMaxInterfaces = 32;

  TZavDeviceUsb();
  ~TZavDeviceUsb() override;
  NTSTATUS VendorRequest1() override;
  NTSTATUS VendorRequest2() override;
  NTSTATUS Suspend() override;
  NTSTATUS Resume() override;
  NTSTATUS VendorRequest6() override;
  NTSTATUS WaitReady(ULONG seconds, bool flag) override;
  void AddToBoardList() override;
  void RemoveFromBoardList() override;
  NTSTATUS PrepareHardware(WDFCMRESLIST raw, WDFCMRESLIST translated) override;
  void ReleaseHardware() override;
  NTSTATUS StartBoard(bool flag) override;
  NTSTATUS ResumeBoard() override;
  bool CanRemove() override;
  NTSTATUS OnQueryRemove() override;
  NTSTATUS OnSurpriseRemoval() override;
  NTSTATUS IdentificationText(char* buffer, size_t size, size_t* length) override;
  NTSTATUS MapMemory(WDFREQUEST request) override;
  NTSTATUS FileCreate(WDFREQUEST request, WDFFILEOBJECT file) override;
  void FileClose(WDFFILEOBJECT file) override;
  NTSTATUS SendRequest1() override;
  NTSTATUS SendRequest2() override;
  void IoControl(WDFREQUEST request, size_t outputLength, size_t inputLength, ULONG code) override;
  void Read(WDFREQUEST request, size_t length) override;
  void Write(WDFREQUEST request, size_t length) override;

  // Pipe index of a file name "\<board number>\<pipe name>"; -1 when malformed,
  // -2 for the empty name (the board itself).
  static int ParsePipeName(const char* name, LONG* boardNumber);
  // From the query of a removal on: new handles are refused.
  bool RemovalBegun();
  // The removal granted or the board pulled out: the handles' requests fail. While a removal
  // is only being asked, the board serves the handles it has: the server may refuse it.
  bool Removed();
  // Records the event and waits for the server to let the board go.
  NTSTATUS WaitForRelease(ULONG eventCode);
  NTSTATUS SelectConfiguration(UCHAR value);
  // A vendor request of the board (type 0xC0, value 0, index 0) into buffer.
  NTSTATUS VendorRequest(UCHAR request, void* buffer, ULONG length, ULONG* transferred);
  NTSTATUS ControlTransfer(WDFREQUEST request, size_t outputLength, size_t inputLength, ULONG_PTR* information);
  // A pipe piece ended (completion routine of a sent request).
  void PieceDone(WDFREQUEST piece, ULONK_REQUEST_CONTEXT* context, NTSTATUS status, size_t moved, USBD_STATUS usbd);

  WDFUSBDEVICE UsbDevice = nullptr;
  USB_DEVICE_DESCRIPTOR DeviceDescriptor = {};
  uint16_t ProductId = 0;
  // One copy per configuration the device descriptor counts (pool memory).
  USB_CONFIGURATION_DESCRIPTOR* Configurations[256] = {};
  ULONG ConfigurationCount = 0;
  USB_CONFIGURATION_DESCRIPTOR* ConfigurationInUse = nullptr;
  WDFUSBINTERFACE Interfaces[kMaxInterfaces] = {};
  UCHAR InterfaceCount = 0;
  WDFUSBINTERFACE ConfiguredInterface = nullptr;
  UCHAR PipeCount = 0;  // pipes of the configured interface
  TZavUsbPipeSlot Slots[kMaxPipes] = {};
  std::atomic<ULONG> LastUsbStatus{0};
  ZAV_USB_SETUP_PACKET ControlSetup = {};
  bool ControlSetupArmed = false;
  UCHAR TransferFlag = 1;
  // Requests for transfers longer than one piece: the reusable read and write
  // requests, and more of the same when those are busy (each transfer has its own).
  WDFREQUEST ReadRequest = nullptr;
  WDFREQUEST WriteRequest = nullptr;
  WDFREQUEST SpareRequests[16] = {};
  ULONG SpareCount = 0;
  KSPIN_LOCK PieceLock;
  bool ReadRequestBusy = false;
  bool WriteRequestBusy = false;

  // The waits below from "vendor=MS,poll=MS,release=MS" (any of them; the rest
  // keep their defaults of 5000, 500 and 10000); null sets the defaults.
  static void LoadWaits(const char* text);
  static ULONG ReleaseWaitMs;   // the server's time to let a board go
  static ULONG VendorTimeoutMs;  // every control transfer's answer
  static ULONG ReadyPollMs;      // between two ready queries

 private:
  void ForgetConfiguration();
  void StopPipes(bool cancel);
  WDFREQUEST TakePieceRequest(bool read);
  void GivePieceRequest(WDFREQUEST piece);
  void Transfer(WDFREQUEST request, size_t length, bool read);
  bool SendPiece(WDFREQUEST piece, ULONK_REQUEST_CONTEXT* context, bool zeroLength, NTSTATUS* status);
};
