// Driver access: the kernel-mode path through the control device, the
// user-mode driver's support library, and the thread that opens a driver path.
#include "server_core.h"

#include "discovery.h"

#include <ZavDriverProtocol.h>
#include <classlib/installermutex.h>
#include <platform/files.h>

#include <cstdio>
#include <cstring>

namespace {

TDDAccessKM g_kernelModeAccess;
TDDAccessUM g_userModeAccess;
HMODULE g_helperModule = nullptr;

// The support library's entries, bound when it is loaded.
struct THelperEntries {
  HANDLE (*changeEventClientOpen)() = nullptr;
  void (*mutexGet)() = nullptr;
  void (*mutexPut)() = nullptr;
  BOOL (*deviceIoControl)(DWORD, void*, DWORD, void*, DWORD, DWORD) = nullptr;
  void** sharedObjects = nullptr;
} g_helper;

template <class T>
void Bind(T* entry, HMODULE module, const char* name) {
  *entry = reinterpret_cast<T>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

DWORD WINAPI DriverOpenThread(LPVOID parameter);
#ifdef TROVIX_PREVIOUS_GENERATION
bool DriverStartSteps(TDummyDeviceAccess& access, bool direct);
void DriverStartUndo(TDummyDeviceAccess& access);
#endif

}  // namespace

TDummyDeviceAccess& KernelModeAccess() { return g_kernelModeAccess; }
TDummyDeviceAccess* UserModeAccess() { return g_helperModule ? &g_userModeAccess : nullptr; }

TDummyDeviceAccess* ActiveAccess() {
  if (g_kernelModeAccess.IsOpen()) return &g_kernelModeAccess;
  TDummyDeviceAccess* user = UserModeAccess();
  if (user && user->IsOpen()) return user;
  return nullptr;
}

bool TDDAccessKM::ReadOp(uint32_t op, uint32_t argument, void* buffer, DWORD length, bool whole) {
  HANDLE handle = driverHandle;
  if (!handle) return false;
  OVERLAPPED position{};
  position.Offset = argument;
  position.OffsetHigh = op;
  DWORD read = 0;
  return ReadFile(handle, buffer, length, &read, &position) && (!whole || read == length);
}

bool TDDAccessKM::Ioctl(DWORD code, const void* input, DWORD inputLength, void* output, DWORD outputLength) {
  HANDLE handle = driverHandle;
  if (!handle) return false;
  DWORD returned = 0;
  return DeviceIoControl(handle, code, const_cast<void*>(input), inputLength, output, outputLength, &returned,
                         nullptr) != FALSE;
}

bool TDDAccessKM::DriverTypeInit() {
  DWORD type = 0;
  if (Ioctl(IOCTL_ZAV_QUERY_DRIVER_TYPE, nullptr, 0, &type, 4) && type >= 1 && type <= 3) {
    driverType = type;
    return true;
  }
  EventReport(EVT_DRIVER_INIT_FAILED, "TDDAccessKM::DriverTypeInit() failed.", "");
  return false;
}

bool TDDAccessKM::Open() {
  HANDLE plain = CreateFileA(ZAV_CONTROL_DEVICE_PATH, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                             nullptr);
  if (plain == INVALID_HANDLE_VALUE) return false;
  HANDLE overlapped = CreateFileA(ZAV_CONTROL_DEVICE_PATH, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_OVERLAPPED, nullptr);
  if (overlapped == INVALID_HANDLE_VALUE) {
    CloseHandle(plain);
    return false;
  }
  overlappedHandle = overlapped;
  driverHandle = plain;
  return true;
}

bool TDDAccessKM::Close() {
  if (HANDLE plain = driverHandle.exchange(nullptr)) CloseHandle(plain);
  if (overlappedHandle) {
    CloseHandle(overlappedHandle);
    overlappedHandle = nullptr;
  }
  return true;
}

DWORD TDDAccessKM::DriverVersionGet() {
  DWORD version = 0;
  return ReadOp(ZAV_OP_DRIVER_VERSION_GET, 0, &version, 4) ? version : 0xFFFFFFFF;
}

namespace {

void DriverIncompatibleReport(DWORD required) {
  char text[128];
  std::snprintf(text, sizeof text, "This service is not compatible with the installed %s. It requires version %d.%d.",
                kDriverFileName, static_cast<int>(required / 100), static_cast<int>(required % 100));
  EventReport(EVT_DRIVER_INIT_FAILED, text, "");
}

}  // namespace

DWORD TDDAccessKM::VersionCheck(DWORD required) {
  DWORD answer = 0;
  if (ReadOp(ZAV_OP_VERSION_CHECK, required, &answer, 4)) return answer;
  DriverIncompatibleReport(required);
  return 0;
}

bool TDDAccessKM::HibernateCount() {
  DWORD count = 0;
  if (!ReadOp(ZAV_OP_CHANGE_COUNTER_GET, 0, &count, 4)) return false;
  hibernateCount = count;
  return true;
}

bool TDDAccessKM::ServiceStarting(uint8_t clear) {
  return Ioctl(IOCTL_ZAV_CHANGE_NOTIFY_ENABLE, &clear, 1, nullptr, 0);
}

bool TDDAccessKM::ServiceStopping() { return Ioctl(IOCTL_ZAV_CHANGE_NOTIFY_DISABLE, nullptr, 0, nullptr, 0); }

// The boards just added may be downloading ZAVL; only the types that serve USB boards wait.
bool TDDAccessKM::WaitForDloadComplete() {
  if (driverType != 1 && driverType != 3) return true;
  return LoadThreadsWait(InfoTimeoutValueMsGet()) == 0;
}

void TDDAccessKM::InitCompleteSet() {
  if (driverType == 1)
    if (TDummyDeviceAccess* user = UserModeAccess()) user->flags |= 2;
  initComplete = true;
}

bool TDDAccessKM::NotificationRead(void* buffer) {
  if (!overlappedHandle) return false;
  notificationRequest = OVERLAPPED{};
  notificationRequest.Offset = 1;
  notificationRequest.OffsetHigh = ZAV_OP_CHANGE_NOTIFY;
  return ReadFileEx(overlappedHandle, buffer, 4096, &notificationRequest,
                    [](DWORD, DWORD, LPOVERLAPPED) {}) != FALSE;
}

DWORD TDDAccessKM::NotificationWait(HANDLE stopEvent, DWORD ms) { return WaitForSingleObjectEx(stopEvent, ms, TRUE); }

bool TDDAccessKM::NotificationCancel() { return overlappedHandle && CancelIo(overlappedHandle); }

DWORD TDDAccessKM::ChangeFlagsGet() {
  DWORD flags = 0;
  return ReadOp(ZAV_OP_CHANGE_FLAGS_GET, 0, &flags, 4) ? flags : 0;
}

bool TDDAccessKM::StatisticsRead(void* buffer, DWORD length) {
  return ReadOp(ZAV_OP_INTERRUPT_STATISTICS, 0, buffer, length);
}

#ifdef TROVIX_PREVIOUS_GENERATION
// UlonK takes the page records as reads on the synchronous handle and answers
// in the record itself, so the status alone tells the outcome.
bool TDDAccessKM::UserPagesLock(void* record, DWORD length) {
  return ReadOp(ZAV_OP_USER_PAGES_LOCK, 0, record, length, false);
}

bool TDDAccessKM::UserPagesUnlock(void* record) {
  return ReadOp(ZAV_OP_USER_PAGES_UNLOCK, 0, record, ZAV_USER_PAGES_UNLOCK_SIZE, false);
}
#else
bool TDDAccessKM::UserPagesLock(void* record, DWORD length) {
  return Ioctl(IOCTL_ZAV_LOCK_USER_PAGES, record, length, record, length);
}

bool TDDAccessKM::UserPagesUnlock(void* record) {
  return Ioctl(IOCTL_ZAV_UNLOCK_USER_PAGES, record, ZAV_USER_PAGES_UNLOCK_SIZE, record, ZAV_USER_PAGES_UNLOCK_SIZE);
}
#endif

// ---- the user-mode path ----

bool TDDAccessUM::Request(DWORD code, const void* input, DWORD inputLength, void* output, DWORD outputLength) {
  if (!driverHandle || !g_helper.deviceIoControl) return false;
  return g_helper.deviceIoControl(code, const_cast<void*>(input), inputLength, output, outputLength, 0) != FALSE;
}

bool TDDAccessUM::DriverTypeInit() {
  DWORD type = 0;
  if (!Request(IOCTL_ZAV_QUERY_DRIVER_TYPE, nullptr, 0, &type, 4) || type < 4 || type > 6) return false;
  driverType = type;
  return true;
}

bool TDDAccessUM::Open() {
  if (!g_helper.changeEventClientOpen) return false;
  HANDLE event = g_helper.changeEventClientOpen();
  driverHandle = event;
  return event != nullptr;
}

bool TDDAccessUM::Close() {
  if (HANDLE event = driverHandle.exchange(nullptr)) CloseHandle(event);
  return true;
}

DWORD TDDAccessUM::DriverVersionGet() {
  DWORD version = 0;
  return Request(ZAV_OP_DRIVER_VERSION_GET, nullptr, 0, &version, 4) ? version : 0xFFFFFFFF;
}

DWORD TDDAccessUM::VersionCheck(DWORD required) {
  DWORD answer = 0;
  if (Request(ZAV_OP_VERSION_CHECK, &required, 4, &answer, 4)) return answer;
  char text[128];
  std::snprintf(text, sizeof text,
                "This service is not compatible with the installed user mode driver. It requires version %d.%d.", 5,
                0);
  EventReport(EVT_DRIVER_INIT_FAILED, text, "");
  return 0;
}

bool TDDAccessUM::HibernateCount() {
  DWORD count = 0;
  if (!Request(ZAV_OP_CHANGE_COUNTER_GET, nullptr, 0, &count, 4)) return false;
  hibernateCount = count;
  return true;
}

bool TDDAccessUM::ServiceStarting(uint8_t clear) { return Request(IOCTL_ZAV_CHANGE_NOTIFY_ENABLE, &clear, 1, nullptr, 0); }
bool TDDAccessUM::ServiceStopping() { return Request(IOCTL_ZAV_CHANGE_NOTIFY_DISABLE, nullptr, 0, nullptr, 0); }

void TDDAccessUM::InitCompleteSet() {
  g_kernelModeAccess.flags |= 2;
  initComplete = true;
}

DWORD TDDAccessUM::NotificationWait(HANDLE stopEvent, DWORD ms) {
  HANDLE event = driverHandle;
  if (!event) return WaitForSingleObject(stopEvent, ms);
  HANDLE handles[2] = {stopEvent, event};
  DWORD result = WaitForMultipleObjects(2, handles, FALSE, ms);
  if (result == WAIT_OBJECT_0 + 1) return WAIT_IO_COMPLETION;
  if (result == WAIT_ABANDONED_0 + 1) return WAIT_OBJECT_0;
  return result;
}

void TDDAccessUM::NotificationFetch(void* buffer) {
  if (!g_helper.sharedObjects || !*g_helper.sharedObjects || !g_helper.mutexGet || !g_helper.mutexPut) return;
  auto* delivery = reinterpret_cast<ZAV_CHANGE_DELIVERY*>(static_cast<uint8_t*>(*g_helper.sharedObjects) + 8);
  g_helper.mutexGet();
  std::memcpy(buffer, delivery, ZAV_CHANGE_DELIVERY_SIZE);
  // Taken: the driver starts the next change afresh.
  delivery->KindBits = 0;
  delivery->EventCount = 0;
  delivery->ArrivalCount = 0;
  g_helper.mutexPut();
}

DWORD TDDAccessUM::ChangeFlagsGet() {
  DWORD flags = 0;
  return Request(ZAV_OP_CHANGE_FLAGS_GET, nullptr, 0, &flags, 4) ? flags : 0;
}

bool TDDAccessUM::StatisticsRead(void* buffer, DWORD length) {
  return Request(ZAV_OP_INTERRUPT_STATISTICS, nullptr, 0, buffer, length);
}

bool TDDAccessUM::UserPagesLock(void* record, DWORD length) { return Request(23, nullptr, 0, record, length); }
bool TDDAccessUM::UserPagesUnlock(void* record) { return Request(24, nullptr, 0, record, 8); }

bool DriverHelperLoad() {
  HMODULE module = LoadLibraryA("TrovixDriverUserHelper.dll");
  if (!module) return true;  // absent: the kernel-mode path alone
  static const char* const kEntries[] = {"TrovixUtilChangeEventClientOpen", "DevChangeMutexClientOpen",
                                         "DevChangeMutexGet",               "DevChangeMutexPut",
                                         "TrovixUtilDeviceIoControl",       "pSharedObjects"};
  for (const char* entry : kEntries) {
    if (!GetProcAddress(module, entry)) {
      DWORD saved = GetLastError();
      FreeLibrary(module);
      SetLastError(saved);
      return false;
    }
  }
  g_helperModule = module;
  Bind(&g_helper.changeEventClientOpen, module, "TrovixUtilChangeEventClientOpen");
  Bind(&g_helper.mutexGet, module, "DevChangeMutexGet");
  Bind(&g_helper.mutexPut, module, "DevChangeMutexPut");
  Bind(&g_helper.deviceIoControl, module, "TrovixUtilDeviceIoControl");
  Bind(&g_helper.sharedObjects, module, "pSharedObjects");
  return true;
}

bool DriverHelperLoaded() { return g_helperModule != nullptr; }

void DriverHelperUnload() {
  if (!g_helperModule) return;
  typedef BOOL (*TIoControl)(DWORD, void*, DWORD, void*, DWORD, DWORD);
  if (auto control = reinterpret_cast<TIoControl>(reinterpret_cast<void*>(GetProcAddress(g_helperModule, "TrovixUtilDeviceIoControl"))))
    control(IOCTL_ZAV_CHANGE_NOTIFY_DISABLE, nullptr, 0, nullptr, 0, 0);
  FreeLibrary(g_helperModule);
  g_helperModule = nullptr;
  g_helper = THelperEntries{};
}

bool DriverOpenThreadStart(TDummyDeviceAccess& access) {
  access.openThread = CreateThread(nullptr, 0, DriverOpenThread, &access, 0, nullptr);
  if (!access.openThread) {
    KOVEX_LastErrorLog(kPreviousGeneration ? "can't create open thread" : "can't create open thread for the driver");
    return false;
  }
  return true;
}

#ifdef TROVIX_PREVIOUS_GENERATION
void DriverOpenStart(TDummyDeviceAccess& access) {
  access.driverType = ZAV_DRIVER_TYPE_KERNEL;  // UlonK serves PCI and USB boards
  if (!access.Open()) {
    if (!DriverOpenThreadStart(access)) ErrorCodeThrow(GetLastError() ? GetLastError() : ERROR_GEN_FAILURE);
    return;
  }
  if (!DriverStartSteps(access, true)) {
    DriverStartUndo(access);
    ErrorCodeThrow(EVT_DRIVER_INIT_FAILED);
  }
}
#endif

void DriverOpenThreadClose(TDummyDeviceAccess& access) {
  if (access.openThread) {
    CloseHandle(access.openThread);
    access.openThread = nullptr;
  }
}

namespace {

// Sleeps the retry interval in short slices so that a stop is seen at once.
void RetrySleep() {
  DWORD total = g_serverTimings.driverOpenRetryMs;
  DWORD start = GetTickCount();
  while (!ServiceStopFlag && GetTickCount() - start < total) {
    DWORD left = total - (GetTickCount() - start);
    Sleep(left < 50 ? left : 50);
  }
}

bool Stopped(TDummyDeviceAccess& access) { return ServiceStopFlag || (access.flags & 2); }

#ifdef TROVIX_PREVIOUS_GENERATION
// The start-up once both handles are open. Started by the service start itself
// (`direct`), it enables the change record clearing it and adds the boards
// present at once; started late by the open thread, it leaves every board to
// the change notifications. False with the event written on a failure.
bool DriverStartSteps(TDummyDeviceAccess& access, bool direct) {
  if (access.DriverVersionGet() != kDriverVersionRequired) {
    DriverIncompatibleReport(kDriverVersionRequired);
    return false;
  }
  if (!NotificationCreate(access)) {
    EventReport(EVT_DRIVER_INIT_FAILED,
                "could not start the notification thread; the Trovix service is not working properly.", "");
    return false;
  }
  if (!access.ServiceStarting(direct ? 1 : 0)) {
    EventReport(EVT_DRIVER_INIT_FAILED, "TDummyDriverAccess::ServiceStarting failed.", "");
    return false;
  }
  if (direct) {
    std::vector<TZavDevDetail*> details;
    ZavDevicesEnumerate(details, 2);
    ZavDevicesEnumerate(details, 3);
    ZavDevicesAdd(access.notification, details);
  }
  NotificationResume(access.notification);
  if (!access.HibernateCount()) {
    EventReport(EVT_DRIVER_INIT_FAILED, "TDummyDriverAccess::HibernateCount failed.", "");
    return false;
  }
  access.InitCompleteSet();
  return true;
}

// A start that failed leaves the service without the driver: no notifications,
// no handles, so no board is ever added.
void DriverStartUndo(TDummyDeviceAccess& access) {
  if (access.notification) access.ServiceStopping();
  NotificationDelete(access);
  access.Close();
}

DWORD WINAPI DriverOpenThread(LPVOID parameter) {
  auto& access = *static_cast<TDummyDeviceAccess*>(parameter);
  try {
    for (;;) {
      RetrySleep();
      if (Stopped(access)) return 0;
      if (access.Open()) break;
    }
    if (!DriverStartSteps(access, false)) {
      DriverStartUndo(access);
      KOVEX_DisplayDialog(
          "An initialization failure has occurred. The Service will not work properly. Open Event Viewer for more "
          "information.");
    }
  } catch (...) {
    DriverStartUndo(access);
  }
  return 0;
}
#else
DWORD WINAPI DriverOpenThread(LPVOID parameter) {
  auto& access = *static_cast<TDummyDeviceAccess*>(parameter);
  try {
    while (!Stopped(access)) {
      if (access.Open()) break;
      RetrySleep();
    }
    if (Stopped(access)) {
      access.Close();
      return 0;
    }
    auto fail = [&](const char* text) {
      EventReport(EVT_DRIVER_INIT_FAILED, text, "");
      access.Close();
      return 0;
    };
    if (!access.DriverTypeInit()) return fail("TDummyDriverAccess::DriverTypeInit failed.");
    if (access.VersionCheck(500) != 1) return fail("TDummyDriverAccess::VersionCheck failed.");
    if (!NotificationCreate(access)) return fail("TDummyDriverAccess::NotificationCreate failed.");
    if (!access.ServiceStarting(1)) return fail("TDummyDriverAccess::ServiceStarting failed.");
    if (HANDLE installer = InstallerMutexOpen(SYNCHRONIZE)) {
      DWORD wait = WaitForSingleObject(installer, InfoTimeoutValueMsGet());
      if (wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED) ReleaseMutex(installer);
      else EventReport(EVT_SETUP_WAIT_TIMEOUT, "", "");
      CloseHandle(installer);
    }
    std::vector<TZavDevDetail*> details;
    NotificationDecode(access, nullptr, details);
    ZavDevicesAdd(access.notification, details);
    NotificationResume(access.notification);
    if (!access.HibernateCount()) return fail("TDummyDriverAccess::HibernateCount failed.");
    // A download that outlasts the wait is reported, but the path stays open: its
    // boards are served and its notification thread runs on the handles Close would take.
    if (!access.WaitForDloadComplete())
      EventReport(EVT_DRIVER_INIT_FAILED, "TDummyDriverAccess::WaitForDloadComplete failed.", "");
    access.InitCompleteSet();
  } catch (...) {
    access.Close();
  }
  return 0;
}

#endif

}  // namespace
