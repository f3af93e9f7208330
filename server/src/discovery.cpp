// Device discovery and device-change notification.
#include "discovery.h"

#include "board_usb.h"
#include "registry_config.h"

#include <platform/setupapi.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

namespace {

const GUID kPciInterface = ZAV_GUID_PCI_BOARD_INIT;
const GUID kUsbInterface = ZAV_GUID_USB_BOARD_INIT;

DWORD WINAPI DeviceNotifyThread(LPVOID parameter);

// Raises the failure with its code as the thread's last error, logs the message
// and marks the server's problem bit 0x400.
void AddFailed(const char* format, const std::string& path, DWORD code) {
  char text[600];
  std::snprintf(text, sizeof text, format, path.c_str());
  SetLastError(code);
  KOVEX_LastErrorLog(text);
  ServerObject().problemWord |= 0x400;
}

DWORD CodeOf(const TXBase& e) { return e.Code() ? e.Code() : ERROR_GEN_FAILURE; }

void PendingRemove(TDvNotification* notification, uint32_t boardNumber) {
  auto& pending = notification->pending;
  pending.erase(std::remove_if(pending.begin(), pending.end(),
                               [&](const TDvNotification::TPending& p) { return p.boardNumber == boardNumber; }),
                pending.end());
}

void PendingExpire(TDvNotification* notification) {
  DWORD now = GetTickCount();
  auto& pending = notification->pending;
  pending.erase(std::remove_if(pending.begin(), pending.end(),
                               [&](const TDvNotification::TPending& p) {
                                 return now - p.tick > notification->timeLimitMs;
                               }),
                pending.end());
}

// Creates and starts the board of one new device, or takes up the USB board
// that comes back after a download or a restart, under the client-id mutex.
void ZavDeviceAdd(TDvNotification* notification, TZavDevDetail* detail, uint32_t boardNumber) {
  if (detail->kind != 2 && detail->kind != 3) ErrorCodeThrow(0xE3000008);
  if (notification) PendingRemove(notification, boardNumber);
  std::unique_ptr<TZavInfo> created;
  TZavInfo* board;
  // Both driver paths enumerate every board device: the lookups and the start
  // run under the mutex, so a device the other path took meanwhile is left to it.
  HANDLE mutex = ClientIdMutexLock(TimeoutValueMsGet());
  try {
    uint32_t number = boardNumber ? boardNumber : BoardNumberOfPath(detail->path.c_str());
    if (number && ZavFindByBoardNumber(number)) {
      ClientIdMutexUnlock(mutex);
      return;
    }
    if (detail->kind == 2) {
      created = std::make_unique<TZavInfoPci>();
      board = created.get();
    } else {
      board = UsbBoardFindBySerial(detail->path.c_str());
      if (!board) {
        created = std::make_unique<TZavInfoUsb>();
        board = created.get();
      }
    }
    uint16_t state = created ? static_cast<uint16_t>(kStateNew) : board->state.load();
    if (state == kStateNew) board->Initialize(detail, RegNameList(), notification);
    else if (state == 3) static_cast<TZavInfoUsb*>(board)->ReplugAfterDownload(detail, RegNameList());
    else if (state == kStateRestart) static_cast<TZavInfoUsb*>(board)->Replug(detail, RegNameList());
    else ErrorCodeThrow(0xE3000008);
  } catch (...) {
    ClientIdMutexUnlock(mutex);
    throw;
  }
  ClientIdMutexUnlock(mutex);
  created.release();  // the board lists own it now
}

}  // namespace

TDvNotification::TDvNotification(TDummyDeviceAccess* owner) : access(owner) {
  stopEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (!stopEvent) ErrorCodeThrow(GetLastError());
  mutex = CreateMutexA(nullptr, FALSE, nullptr);
  record = new (std::nothrow) uint8_t[4096]();
  if (!mutex || !record) {
    DWORD code = record ? GetLastError() : ZAV_E_OUT_OF_MEMORY;
    if (!record) KOVEX_LastErrorLog("could not allocate memory");
    delete[] record;
    if (mutex) CloseHandle(mutex);
    CloseHandle(stopEvent);
    ErrorCodeThrow(code);
  }
  thread = CreateThread(nullptr, 0, DeviceNotifyThread, this, CREATE_SUSPENDED, nullptr);
  if (!thread) {
    DWORD code = GetLastError();
    delete[] record;
    CloseHandle(mutex);
    CloseHandle(stopEvent);
    ErrorCodeThrow(code);
  }
}

TDvNotification::~TDvNotification() {
  SetEvent(stopEvent);
  if (thread) {
    ResumeThread(thread);  // a thread never resumed ends at once
    WaitForSingleObject(thread, TimeoutValueMsGet());
    CloseHandle(thread);
  }
  delete[] record;
  CloseHandle(mutex);
  CloseHandle(stopEvent);
}

bool NotificationCreate(TDummyDeviceAccess& access) {
  try {
    access.notification = new TDvNotification(&access);
    return true;
  } catch (...) {
    return false;
  }
}

void NotificationDelete(TDummyDeviceAccess& access) {
  delete access.notification;
  access.notification = nullptr;
}

void NotificationLock(TDvNotification* notification) { WaitForSingleObject(notification->mutex, INFINITE); }
void NotificationUnlock(TDvNotification* notification) { ReleaseMutex(notification->mutex); }
void NotificationResume(TDvNotification* notification) {
  if (notification && notification->thread) ResumeThread(notification->thread);
}

void NotificationDecode(TDummyDeviceAccess& access, const uint8_t* record, std::vector<TZavDevDetail*>& list) {
  uint8_t bits = record ? record[0] : 0x0C;
  bool pci = bits & 4, usb = bits & 8;
  if (access.IsUserMode()) {
    DWORD type = access.driverType;
    if (usb && type != 5) ZavDevicesEnumerate(list, 3);
    if (pci && type != 6) ZavDevicesEnumerate(list, 2);
    return;
  }
  switch (access.driverType.load()) {
    case 1:
      if (pci) ZavDevicesEnumerate(list, 2);
      if (usb) ZavDevicesEnumerate(list, 3);
      break;
    case 2:
      if (pci) ZavDevicesEnumerate(list, 2);
      break;
    default:
      if (usb) ZavDevicesEnumerate(list, 3);
      break;
  }
}

void ZavDevicesEnumerate(std::vector<TZavDevDetail*>& list, uint32_t kind) {
  if (kind != 2 && kind != 3) {
    EventReport(EVT_DRIVER_INIT_FAILED, "device interface not supported", "");
    ServerObject().problemWord |= 0x200;
    return;
  }
  HDEVINFO set = SetupDiGetClassDevsA(kind == 2 ? &kPciInterface : &kUsbInterface, nullptr, nullptr,
                                      DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  if (set == INVALID_HANDLE_VALUE) {
    KOVEX_LastErrorLog("unable to get Zav Processor class devices");
    ServerObject().problemWord |= 0x200;
    return;
  }
  for (DWORD index = 0;; ++index) {
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof data;
    if (!SetupDiEnumDeviceInterfaces(set, nullptr, kind == 2 ? &kPciInterface : &kUsbInterface, index, &data)) break;
    DWORD size = 0;
    SetupDiGetDeviceInterfaceDetailA(set, &data, nullptr, 0, &size, nullptr);
    std::vector<uint8_t> buffer(size > 8 ? size : 8);
    auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_A>(buffer.data());
    detail->cbSize = 8;
    if (!SetupDiGetDeviceInterfaceDetailA(set, &data, detail, static_cast<DWORD>(buffer.size()), nullptr, nullptr)) {
      KOVEX_LastErrorLog("unable to get device detail info");
      ServerObject().problemWord |= 0x200;
      break;
    }
    const char* path = reinterpret_cast<const char*>(buffer.data() + 4);
    size_t length = strnlen(path, buffer.size() - 4);
    list.push_back(new TZavDevDetail(kind, std::string(path, length)));
  }
  SetupDiDestroyDeviceInfoList(set);
}

namespace {

// Runs `step` for every detail of the list, emptying it: a device that fails is
// logged with its path, in the message the step chose, and marks the server's
// problem bit 0x400; the others go on. Then every board without a name gets one.
template <class Step>
void DetailsProcess(std::vector<TZavDevDetail*>& list, Step step) {
  for (TZavDevDetail* detail : list) {
    const char* message = "unable to add %s to the system";
    try {
      step(detail, message);
    } catch (const TXBase& e) {
      AddFailed(message, detail->path, CodeOf(e));
    } catch (...) {
      AddFailed(message, detail->path, ERROR_GEN_FAILURE);
    }
    delete detail;
  }
  list.clear();
  try {
    BoardNamesAssign(RegNameList());
  } catch (...) {
  }
}

}  // namespace

void ZavDevicesAdd(TDvNotification* notification, std::vector<TZavDevDetail*>& list) {
  DetailsProcess(list, [&](TZavDevDetail* detail, const char*&) { ZavDeviceAdd(notification, detail, 0); });
}

namespace {

// The record's removals, for boards the server holds.
void RemovalsProcess(TDvNotification* notification) {
  uint32_t count;
  std::memcpy(&count, notification->record + 4, 4);
  if (count > 100) count = 100;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t code, number;
    std::memcpy(&code, notification->record + 8 + 8 * i, 4);
    std::memcpy(&number, notification->record + 12 + 8 * i, 4);
    TZavInfo* board = ZavFindByBoardNumber(number);
    if (!board) continue;
    TZavRegNameInfo* entry = RegNameList().FindBySerial(reinterpret_cast<const char*>(board->info + zavinfo::kSerialText));
    HANDLE mutex = nullptr;
    try {
      mutex = ClientIdMutexLock(TimeoutValueMsGet());
      if (code == ZAV_CHANGE_EVENT_SURPRISE_REMOVED) board->HardwareGone();
      uint16_t state = board->StateGet();
      if (state != kStateStarting && state != kStateRestart) {
        if (!board->IsBusy()) {
          BoardRemove(*board, code);
          if (entry) entry->present = false;
        } else if (code & ZAV_CHANGE_EVENT_SURPRISE_REMOVED) {
          // A busy board that is gone: its handles fail from now on and it is
          // released with the last of them.
          board->Unplug();
          if (entry) entry->present = false;
        } else {
          // A query removal or a failed resume of a busy board: it stays with
          // its clients, only the driver's release mark is taken back.
          BoardMemoryUnmap(board->device, 0);
        }
      } else {
        board->Shutdown(state == kStateStarting ? 3 : 5);
      }
    } catch (...) {
    }
    if (mutex) ClientIdMutexUnlock(mutex);
  }
}

void AddOrReinitialise(TDvNotification* notification, std::vector<TZavDevDetail*>& list) {
  DetailsProcess(list, [&](TZavDevDetail* detail, const char*& message) {
    uint32_t number = BoardNumberOfPath(detail->path.c_str());
    TZavInfo* known = ZavFindByBoardNumber(number);
    if (!known) {
      ZavDeviceAdd(notification, detail, number);
      return;
    }
    message = "unable to re-initialize %s";
    PendingRemove(notification, number);
    HANDLE mutex = ClientIdMutexLock(TimeoutValueMsGet());
    try {
      known->ResetNotice(RegNameList());
    } catch (...) {
      ClientIdMutexUnlock(mutex);
      throw;
    }
    ClientIdMutexUnlock(mutex);
  });
}

}  // namespace

void DeviceChangeProcess(TDvNotification* notification) {
  std::vector<TZavDevDetail*> list;
  notification->readPending = false;
  uint8_t* record = notification->record;
  // Arrivals of boards that left again before they were added are dropped with their removal.
  uint32_t events;
  std::memcpy(&events, record + 4, 4);
  if (events > 100) events = 100;
  std::vector<uint32_t> dropped;
  for (const auto& entry : notification->pending) {
    for (uint32_t i = 0; i < events; ++i) {
      uint32_t number;
      std::memcpy(&number, record + 12 + 8 * i, 4);
      if (number != entry.boardNumber) continue;
      std::memmove(record + 8 + 8 * i, record + 16 + 8 * i, 8 * (events - i - 1));
      --events;
      dropped.push_back(number);
      break;
    }
  }
  std::memcpy(record + 4, &events, 4);
  for (uint32_t number : dropped) PendingRemove(notification, number);
  PendingExpire(notification);
  uint32_t arrivals;
  std::memcpy(&arrivals, record + 808, 4);
  if (arrivals > 100) arrivals = 100;
  bool overflow = false;
  for (uint32_t i = 0; i < arrivals; ++i) {
    uint32_t number;
    std::memcpy(&number, record + 816 + 8 * i, 4);
    if (notification->pending.size() >= TDvNotification::kPendingMax) {
      overflow = true;  // the retry finds these boards by enumeration
      break;
    }
    notification->pending.push_back({number, GetTickCount()});
  }
  RemovalsProcess(notification);
  if (overflow) std::memset(record, 0x0C, 1);  // re-enumerate every kind, never drop the arrivals
  try {
    NotificationDecode(*notification->access, record, list);
    AddOrReinitialise(notification, list);
  } catch (...) {
    for (TZavDevDetail* detail : list) delete detail;
  }
}

void DeviceChangeRetry(TDvNotification* notification) {
  std::vector<TZavDevDetail*> list;
  NotificationDecode(*notification->access, nullptr, list);
  PendingExpire(notification);
  DetailsProcess(list, [&](TZavDevDetail* detail, const char*&) {
    uint32_t number = BoardNumberOfPath(detail->path.c_str());
    if (!ZavFindByBoardNumber(number)) ZavDeviceAdd(notification, detail, number);
  });
}

namespace {

DWORD WINAPI DeviceNotifyThread(LPVOID parameter) {
  auto* notification = static_cast<TDvNotification*>(parameter);
  TDummyDeviceAccess& access = *notification->access;
  while (true) {
    if (access.IsUserMode() || !notification->readPending) {
      // Cleared only for a new read: one still under way may complete into
      // the record at any time, and what it wrote must be fetched whole.
      std::memset(notification->record, 0, 4);
      std::memset(notification->record + 808, 0, 4);
      if (access.NotificationRead(notification->record)) notification->readPending = true;
    }
    DWORD result = access.NotificationWait(notification->stopEvent, notification->pending.empty() ? INFINITE : 100);
    if (result != WAIT_TIMEOUT && result != WAIT_IO_COMPLETION) break;
    if (!notification->readPending && result == WAIT_IO_COMPLETION) continue;
    NotificationLock(notification);
    try {
      if (result != WAIT_TIMEOUT) access.NotificationFetch(notification->record);
      if (result == WAIT_TIMEOUT) DeviceChangeRetry(notification);
      else DeviceChangeProcess(notification);
    } catch (...) {
    }
    NotificationUnlock(notification);
  }
  if (notification->readPending) {
    access.NotificationCancel();
    notification->readPending = false;
  }
  notification->pending.clear();
  return 0;
}

}  // namespace
