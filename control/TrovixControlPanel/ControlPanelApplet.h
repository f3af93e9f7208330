// The control panel applet: one entry, "Zav Processors", whose opening brings the running
// control application forward or starts it and waits until it has come up.
#pragma once

#include <platform/wintypes.h>

#include <cstdint>
#include <functional>
#include <string>

namespace ControlPanelApplet {

// The applet messages and the record CPL_INQUIRE fills.
enum : UINT { CPL_INIT = 1, CPL_GETCOUNT = 2, CPL_INQUIRE = 3, CPL_SELECT = 4, CPL_DBLCLK = 5, CPL_STOP = 6,
              CPL_EXIT = 7, CPL_NEWINQUIRE = 8, CPL_STARTWPARMSA = 9 };
struct CPLINFO {
  int idIcon;
  int idName;
  int idInfo;
  LONG_PTR lData;
};

constexpr int kIconId = 100, kNameId = 1, kInfoId = 2;
#ifdef TROVIX_PREVIOUS_GENERATION
// Vtlulon, the previous generation's applet, starts that generation's application.
constexpr const char* kProgramPath = "\\syswow64\\vtlulonp.exe";
#else
constexpr const char* kProgramPath = "\\syswow64\\TrovixControlApplication.exe";
#endif

// Shows a message on the applet's window: (window, text, caption).
using TMessageShow = std::function<void(HWND, const std::string&, const std::string&)>;

// 0 when the application was brought forward or started (and came up, or ended); -1 when it
// could not be started.
int LaunchControlApplication(HWND window, const TMessageShow& show);

LONG_PTR Applet(HWND window, UINT message, LPARAM parameter1, LPARAM parameter2, const TMessageShow& show);

// How long each wait for the started program lasts between tests of its mutex.
constexpr DWORD kMutexPollMs = 100;

}  // namespace ControlPanelApplet
