// The library frame: process and thread notifications, the error setter and
// error texts, and the exports that need no server.
#include <zavio32.h>

#include <platform/registry.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

#include "zavio32_internal.h"

namespace zavio32 {
namespace {

// Per thread, as the last error is: one thread never formats another's failure.
thread_local DWORD g_lastStoredCode = 0;
constexpr int kInsertCount = 6;
constexpr int kInsertSize = 256;
constexpr int kTextSize = 1024;

// Six pointers, then the six strings they point at.
void ThreadInsertBufferCreate() {
  TLibraryState& library = Library();
  if (library.tlsIndex == TLS_OUT_OF_INDEXES) return;
  auto* block = static_cast<char**>(std::calloc(1, kInsertCount * sizeof(char*) + kInsertCount * kInsertSize));
  if (!block) return;
  char* strings = reinterpret_cast<char*>(block + kInsertCount);
  for (int i = 0; i < kInsertCount; ++i) block[i] = strings + i * kInsertSize;
  TlsSetValue(library.tlsIndex, block);
}

void ThreadInsertBufferFree() {
  TLibraryState& library = Library();
  if (library.tlsIndex == TLS_OUT_OF_INDEXES) return;
  std::free(TlsGetValue(library.tlsIndex));
  TlsSetValue(library.tlsIndex, nullptr);
}

DWORD InsertSlotIndex() { return Library().tlsIndex; }

void ShutdownNotice() {
  try {
    BindingsNotifyShutdown();
  } catch (...) {
  }
  try {
    HandlesRunCloseHooks();
  } catch (...) {
  }
}

// The shutdown notice and the forced close of every handle, when the library
// is unloaded. At the end of the program the detaching thread's thread-local
// objects, the RPC run time's among them, are destroyed already, so the calls
// run in a thread of their own and the detaching thread only waits for it;
// every wait in there has its end (the tables' mutexes, the calls' time-outs).
void EndingCallsRun() {
  try {
    if (BindingTableEmpty() && HandleTableEmpty()) return;
    std::thread([] {
      ShutdownNotice();
      try {
        HandlesCloseAll();
      } catch (...) {
      }
    }).join();
  } catch (...) {
    // No thread, or a table that stays locked: the servers run the handles
    // down when the connections end.
  }
}

BOOL ConsoleHandler(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      ShutdownNotice();
      break;
  }
  return FALSE;
}

void ProcessAttach(HMODULE module) {
  TLibraryState& library = Library();
  library.module = module;
  ClientModuleSet(module);
  uint32_t valid = 0;
  library.enabledTransports = TransportMasksCompute(&valid);
  library.validTransports = valid;
  char name[256] = {};
  DWORD size = 255;
  LocalComputerNameSet(GetComputerNameA(name, &size) ? name : "");
  OSVERSIONINFOA version{};
  version.dwOSVersionInfoSize = sizeof version;
  if (GetVersionExA(&version)) {
    library.platformId = version.dwPlatformId;
    library.versionMajor = version.dwMajorVersion;
    library.versionMinor = version.dwMinorVersion;
  }
  if (fcntl(STDERR_FILENO, F_GETFD) != -1)  // a standard-error handle exists
    library.consoleHandler = SetConsoleCtrlHandler(ConsoleHandler, TRUE) != FALSE;
  library.tlsIndex = TlsAlloc();
  ThreadInsertBufferCreate();
  ErrorInsertSlotSourceSet(InsertSlotIndex);
  library.errorHandler = new TErrBase();
  BindingTableCreate();
  HandleTableCreate();
}

void ProcessDetach() {
  TLibraryState& library = Library();
  if (library.consoleHandler) SetConsoleCtrlHandler(ConsoleHandler, FALSE);
  library.consoleHandler = false;
  // Closed handles are freed; the tables stay, with the bindings still
  // referenced: a thread of the ending program may be inside a call on one,
  // and the in-process server lives in a pinned binding's services place.
  EndingCallsRun();
  ThreadInsertBufferFree();
  ErrorInsertSlotSourceSet(nullptr);
  if (library.tlsIndex != TLS_OUT_OF_INDEXES) TlsFree(library.tlsIndex);
  library.tlsIndex = TLS_OUT_OF_INDEXES;
  delete library.errorHandler;
  library.errorHandler = nullptr;
}

}  // namespace

TLibraryState& Library() {
  static TLibraryState& state = *new TLibraryState;  // outlives every notification
  return state;
}

void ErrorSet(DWORD code) {
  LastErrorSet(code, 0);
  g_lastStoredCode = code;
}

DWORD LastStoredCode() { return g_lastStoredCode; }

void CaughtErrorSet(const TXBase& exception) {
  if (exception.Code() != 0) {
    ErrorSet(exception.Code());
    return;
  }
  ErrorInsertsSet(1, exception.Message() ? exception.Message() : "");
  ErrorSet(ZAV_E_INTERNAL);
}

void Raise(DWORD code) { throw GException<TClientHandle>(code); }

TTableLock::TTableLock(std::recursive_timed_mutex& mutex) : mutex_(mutex) { Lock(); }

void TTableLock::Lock() {
  // A free mutex is taken without reading the clock.
  if (!mutex_.try_lock() && !mutex_.try_lock_for(std::chrono::milliseconds(kTableWaitMs))) Raise(ZAV_W_TIMEOUT);
  owned_ = true;
}

BOOL LibraryMain(HINSTANCE instance, DWORD reason, LPVOID) {
  switch (reason) {
    case DLL_PROCESS_ATTACH:
      ProcessAttach(reinterpret_cast<HMODULE>(instance));
      break;
    case DLL_THREAD_ATTACH:
      ThreadInsertBufferCreate();
      break;
    case DLL_THREAD_DETACH:
      ThreadInsertBufferFree();
      break;
    case DLL_PROCESS_DETACH:
      ProcessDetach();
      break;
  }
  return TRUE;
}

}  // namespace zavio32

using namespace zavio32;

extern "C" {

ZAVAPI int32_t TLSErrBufIndexGet(void) { return static_cast<int32_t>(Library().tlsIndex); }

ZAVAPI char* ZavLastErrorTextGetA(char* buffer, int32_t size) {
  if (!buffer || size < 1) return buffer;
  char text[kTextSize];
  ErrorTextGet(Library().module, LastStoredCode(), text, sizeof text);
  size_t length = std::min(std::strlen(text), static_cast<size_t>(size - 1));
  std::memcpy(buffer, text, length);
  buffer[length] = '\0';
  return buffer;
}

ZAVAPI void* ZavStructPrepare(void* record, int32_t size) {
  if (!record) return record;
  if (size > 4) std::memset(record, 0, static_cast<size_t>(size));
  std::memcpy(record, &size, sizeof size);
  return record;
}

}  // extern "C"
