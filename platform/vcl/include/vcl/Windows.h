// Window services over the framework's windows: sending and posting messages,
// keyboard state, beeps and the window functions the helper units call.
#pragma once

#include <vcl/Messages.h>
#include <vcl/System.h>

namespace vcl {
inline namespace Windows {

// Milliseconds of a monotonic clock, wrapping at 32 bits like the system tick count.
DWORD TickCountGet();

// Keyboard state as of the last input message the window thread handled
// (bit 7 of an entry: key down).
BOOL GetKeyboardState(BYTE* keys);
SHORT GetKeyState(int virtualKey);
BOOL Beep(DWORD frequency, DWORD durationMs);
BOOL MessageBeep(UINT type);

LRESULT SendMessageA(HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam);
BOOL PostMessageA(HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam);
BOOL IsWindow(HWND wnd);
BOOL IsWindowVisible(HWND wnd);
BOOL IsWindowEnabled(HWND wnd);
int GetWindowTextA(HWND wnd, LPSTR buffer, int maxCount);
BOOL SetWindowTextA(HWND wnd, LPCSTR text);
HWND GetParent(HWND wnd);
BOOL DestroyWindow(HWND wnd);
using WNDENUMPROC = BOOL (*)(HWND wnd, LPARAM lParam);
// Top-level windows of this program, in creation order.
BOOL EnumWindows(WNDENUMPROC proc, LPARAM lParam);
BOOL EnumChildWindows(HWND parent, WNDENUMPROC proc, LPARAM lParam);

}  // namespace Windows
}  // namespace vcl
