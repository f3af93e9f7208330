// TrovixControlPanel.cpl: the applet library the Control Panel loads; it exports CPlApplet only.
#include "ControlPanelApplet.h"

#include <platform/vdm.h>

// No exception may cross this C entry into the host that loaded the library, so whatever is thrown
// becomes a plain answer.
extern "C" __attribute__((visibility("default"))) LONG_PTR CPlApplet(HWND window, UINT message, LPARAM parameter1,
                                                                    LPARAM parameter2) {
  try {
    return ControlPanelApplet::Applet(window, message, parameter1, parameter2,
                                      [](HWND, const std::string& text, const std::string& caption) {
                                        MessageBoxA(nullptr, text.c_str(), caption.c_str(), 0);
                                      });
  } catch (...) {
    // Opening answers -1, like a failed start. The other messages answer 0, which for CPL_INIT
    // refuses the load and for CPL_GETCOUNT means no entries.
    return message == ControlPanelApplet::CPL_DBLCLK || message == ControlPanelApplet::CPL_STARTWPARMSA ? -1 : 0;
  }
}
