#include "Program.h"

#include "Main.h"
#include "MainServices.h"
// After the main form: the registry's error header must follow its browser units.
#include "Common.h"

#include <common/Zavio32x.h>

#include <platform/kernel.h>
#include <platform/services.h>

#include <vcl/Forms.h>
#include <vcl/Windows.h>

namespace Program {

using namespace vcl;

bool ActivatePreviousInstance() {
  HWND window = FindWindowA(nullptr, kApplicationTitle);
  if (!window) return false;
  SetForegroundWindow(window);
  return true;
}

bool OsVersionSupported() {
  OSVERSIONINFOEXA info{};
  info.dwOSVersionInfoSize = sizeof info;
  info.dwMajorVersion = 10;
  info.dwMinorVersion = 0;
  info.wServicePackMajor = 0;
  info.wServicePackMinor = 0;
  ULONGLONG mask = 0;
  mask = VerSetConditionMask(mask, VER_MAJORVERSION, VER_GREATER_EQUAL);
  mask = VerSetConditionMask(mask, VER_MINORVERSION, VER_GREATER_EQUAL);
  mask = VerSetConditionMask(mask, VER_SERVICEPACKMAJOR, VER_GREATER_EQUAL);
  mask = VerSetConditionMask(mask, VER_SERVICEPACKMINOR, VER_GREATER_EQUAL);
  return VerifyVersionInfoA(&info, VER_MAJORVERSION | VER_MINORVERSION | VER_SERVICEPACKMAJOR | VER_SERVICEPACKMINOR,
                            mask) != 0;
}

void OperatingSystemCheck() {
  if constexpr (Generation::kPreviousGeneration) {
    OSVERSIONINFOA info{};
    info.dwOSVersionInfoSize = sizeof info;
    if (GetVersionExA(&info)) {
      Common::OsPlatformId = info.dwPlatformId;
      Common::OsMajorVersion = info.dwMajorVersion;
    }
    if (Common::OsPlatformId != VER_PLATFORM_WIN32_NT) throw Exception("operating system not supported");
  } else {
    if (!OsVersionSupported()) throw Exception("operating system not supported");
  }
}

namespace {
SC_HANDLE ServiceHandlesOpen() {
  MainServices::ServiceManagerHandle = OpenSCManagerA(nullptr, nullptr, GENERIC_READ);
  if (MainServices::ServiceManagerHandle)
    MainServices::ServiceHandle = OpenServiceA(MainServices::ServiceManagerHandle, kServiceName, SERVICE_ALL_ACCESS);
  return MainServices::ServiceHandle;
}
}  // namespace

void LocalServiceOpen() {
  MainServices::LocalServerAvailable = Main::LocalServerStateGet() != -1;
  if (MainServices::LocalServerAvailable) ServiceHandlesOpen();
  else Main::MainForm->RemoteBrowseModeSet();
  Main::MainForm->FormInit();
}

void LocalServiceClose() {
  if (MainServices::ServiceHandle) CloseServiceHandle(MainServices::ServiceHandle);
  if (MainServices::ServiceManagerHandle) CloseServiceHandle(MainServices::ServiceManagerHandle);
  MainServices::ServiceHandle = nullptr;
  MainServices::ServiceManagerHandle = nullptr;
}

int WinMain(std::function<void(const AnsiString&)> failureShow) {
  if (ActivatePreviousInstance()) return 0;
  try {
    OperatingSystemCheck();
    if (!Application) Application = new TApplication(nullptr);
    Application->Initialize();
    Application->Title = kApplicationTitle;
    PageDialogs::DialogsLink();
    Main::TMainForm* form = nullptr;
    Application->CreateForm(form);
    Application->SetMainForm(form);
    LocalServiceOpen();
    if (HANDLE mutex = CreateMutexA(nullptr, TRUE, kInstanceMutexName)) {
      if (GetLastError() != ERROR_ALREADY_EXISTS) {
        try {
          Application->Run();
        } catch (...) {
          CloseHandle(mutex);
          LocalServiceClose();
          throw;
        }
      }
      CloseHandle(mutex);
    }
    LocalServiceClose();
  } catch (...) {
    AnsiString text = Main::FailureTextGet(std::current_exception());
    if (failureShow) {
      failureShow(text);
    } else {
      if (!Application) Application = new TApplication(nullptr);
      Application->Initialize();
      Application->MessageBox(text, " ", MB_OK);
    }
  }
  return 0;
}

}  // namespace Program
