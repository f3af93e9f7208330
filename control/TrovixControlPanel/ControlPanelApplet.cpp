/*
 * Answers the Control Panel's messages for a single entry and makes sure that opening it leads to
 * one running control application. A window with the application's title is raised and nothing is
 * started; otherwise the program under the Windows folder is started and its mutex polled.
 * Failures reach the user only through the caller's show callback, and the launch result, 0 or -1,
 * becomes the applet's answer.
 */
#include "ControlPanelApplet.h"

#include <platform/files.h>
#include <platform/kernel.h>
#include <platform/winerror.h>

#include <vcl/ShellApi.h>
#include <vcl/Windows.h>

#include <cstdio>

namespace ControlPanelApplet {

namespace {
constexpr const char* kApplicationTitle = "Trovix Control Panel";
constexpr const char* kInstanceMutexName = "a51081bc-4320-4e5e-8f88-23aceada57d0";
constexpr DWORD kErrorCancelled = 1223;

// The code is printed in hexadecimal: 2 reads "failed with error 2", but ERROR_INSUFFICIENT_BUFFER
// (122) reads "failed with error 7A". With an empty show the message is dropped.
void Failure(HWND window, DWORD code, const TMessageShow& show) {
  if (code == kErrorCancelled) return;  // the user refused the start: nothing to say
  char text[64];
  std::snprintf(text, sizeof text, "failed with error %X", static_cast<unsigned>(code));
  if (show) show(window, text, "ShellExecuteEx");
}
}  // namespace

int LaunchControlApplication(HWND window, const TMessageShow& show) {
  if (HWND running = vcl::FindWindowA(nullptr, kApplicationTitle)) {
    vcl::SetForegroundWindow(running);
    return 0;
  }
  char folder[128];
  // The call returns 0 on failure and the size it needs when the buffer is too small, so only a
  // length from 1 to 127 means that folder holds the whole path.
  UINT length = GetWindowsDirectoryA(folder, sizeof folder);
  if (length == 0 || length >= sizeof folder) {
    // A longer folder never starts a program of a cut path.
    Failure(window, length == 0 ? GetLastError() : static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), show);
    return -1;
  }
  std::string program = std::string(folder) + kProgramPath;
  vcl::AllowSetForegroundWindow(GetCurrentProcessId());
  if (window) vcl::SetForegroundWindow(window);

  vcl::SHELLEXECUTEINFOA info{};
  info.cbSize = sizeof info;
  // The first flag asks for hProcess, which the wait below uses and must close; the second keeps
  // the system from showing its own error box beside the one from Failure.
  info.fMask = vcl::SEE_MASK_NOCLOSEPROCESS | vcl::SEE_MASK_FLAG_NO_UI;
  info.hwnd = window;
  info.lpVerb = "open";
  info.lpFile = program.c_str();
  info.nShow = 1;
  if (!vcl::ShellExecuteExA(&info)) {
    Failure(window, GetLastError(), show);
    return -1;
  }
  // A start can succeed without giving a process handle; there is then nothing to wait on and the
  // result is still 0.
  if (info.hProcess) {
    // Until the application holds its mutex (its start-up is done) or has ended.
    for (;;) {
      if (HANDLE mutex = OpenMutexA(SYNCHRONIZE, FALSE, kInstanceMutexName)) {
        CloseHandle(mutex);
        break;
      }
      // Only "not found" means the mutex may still come; any other error, such as denied access,
      // ends the polling.
      if (GetLastError() != ERROR_FILE_NOT_FOUND) break;
      // This wait is also the pause between tests, so a program that ends early is noticed at once
      // and not after the full interval.
      if (WaitForSingleObject(info.hProcess, kMutexPollMs) != WAIT_TIMEOUT) break;
    }
    CloseHandle(info.hProcess);
  }
  return 0;
}

LONG_PTR Applet(HWND window, UINT message, LPARAM, LPARAM parameter2, const TMessageShow& show) {
  switch (message) {
    case CPL_INIT: return 1;
    case CPL_GETCOUNT: return 1;
    case CPL_INQUIRE:
      if (auto* info = reinterpret_cast<CPLINFO*>(parameter2)) *info = {kIconId, kNameId, kInfoId, 0};
      return 0;
    case CPL_DBLCLK:
    case CPL_STARTWPARMSA: return LaunchControlApplication(window, show);
    default: return 0;
  }
}

}  // namespace ControlPanelApplet
