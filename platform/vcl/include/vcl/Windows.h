// Window services over the framework's windows: sending and posting messages,
// keyboard state, beeps and the window functions the helper units call.
#pragma once

#include <vcl/Messages.h>
#include <vcl/System.h>

class QIcon;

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
BOOL ReleaseCapture();
// The mouse pointer's screen position.
BOOL GetCursorPos(TPoint* point);
// The desktop stands for all top-level windows of this program.
HWND GetDesktopWindow();
// Stops the painting of one window (the desktop: every window) until it is called with none;
// a second lock while one is held fails.
BOOL LockWindowUpdate(HWND wnd);
// The window whose painting is locked now, or none.
HWND WindowUpdateLockGet();
BOOL IsZoomed(HWND wnd);
LRESULT DefWindowProcA(HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam);
// Locale comparison of 8-bit texts: CSTR_LESS_THAN, CSTR_EQUAL or CSTR_GREATER_THAN (0 on bad arguments).
constexpr DWORD LOCALE_USER_DEFAULT = 0x0400, NORM_IGNORECASE = 0x1;
constexpr int CSTR_LESS_THAN = 1, CSTR_EQUAL = 2, CSTR_GREATER_THAN = 3;
int CompareStringA(DWORD locale, DWORD flags, LPCSTR a, int lengthA, LPCSTR b, int lengthB);
BOOL IsWindowVisible(HWND wnd);
BOOL IsWindowEnabled(HWND wnd);
int GetWindowTextA(HWND wnd, LPSTR buffer, int maxCount);
BOOL SetWindowTextA(HWND wnd, LPCSTR text);
HWND GetParent(HWND wnd);
BOOL DestroyWindow(HWND wnd);
using WNDENUMPROC = BOOL (*)(HWND wnd, LPARAM lParam);

// Window styles and queries the helper units use.
constexpr LONG WS_CHILD = 0x40000000, WS_VISIBLE = 0x10000000, WS_MINIMIZE = 0x20000000, WS_CAPTION = 0x00C00000,
               WS_SYSMENU = 0x00080000, WS_THICKFRAME = 0x00040000, WS_MINIMIZEBOX = 0x00020000,
               WS_MAXIMIZEBOX = 0x00010000, WS_BORDER = 0x00800000, WS_HSCROLL = 0x00100000,
               WS_VSCROLL = 0x00200000, WS_CLIPSIBLINGS = 0x04000000, WS_MAXIMIZE = 0x01000000;
constexpr DWORD WS_EX_TOPMOST = 0x8, WS_EX_TOOLWINDOW = 0x80, WS_EX_MDICHILD = 0x40;
constexpr UINT CS_SAVEBITS = 0x800;
constexpr DWORD LBS_MULTICOLUMN = 0x200;
// Width of the sizing frame of a child window with WS_THICKFRAME.
constexpr int SIZING_FRAME_WIDTH = 4;
constexpr int GWL_STYLE = -16, GCL_HICON = -14, GCL_HICONSM = -34;
constexpr UINT GW_OWNER = 4;
constexpr int SW_HIDE = 0, SW_SHOWNORMAL = 1, SW_SHOW = 5, SW_MINIMIZE = 6, SW_RESTORE = 9;
constexpr UINT SWP_NOSIZE = 0x1, SWP_NOMOVE = 0x2, SWP_NOZORDER = 0x4, SWP_NOACTIVATE = 0x10, SWP_SHOWWINDOW = 0x40,
               SWP_HIDEWINDOW = 0x80, SWP_NOOWNERZORDER = 0x200;
constexpr UINT RDW_INVALIDATE = 0x1, RDW_ERASE = 0x4, RDW_ALLCHILDREN = 0x80, RDW_FRAME = 0x400;
constexpr UINT SMTO_ABORTIFHUNG = 0x2;
constexpr WPARAM ICON_SMALL = 0, ICON_BIG = 1;
#define VCL_HWND_TOP (static_cast<HWND>(nullptr))

HWND GetWindow(HWND wnd, UINT cmd);
BOOL IsIconic(HWND wnd);
LONG GetWindowLongA(HWND wnd, int index);
// Changes a child window's style (GWL_STYLE only); answers the previous style.
LONG SetWindowLongA(HWND wnd, int index, LONG value);
int GetClassNameA(HWND wnd, LPSTR buffer, int maxCount);
BOOL ShowWindow(HWND wnd, int cmdShow);
BOOL SetWindowPos(HWND wnd, HWND insertAfter, int x, int y, int cx, int cy, UINT flags);
BOOL RedrawWindow(HWND wnd, const void* updateRect, void* updateRegion, UINT flags);
LRESULT SendMessageTimeoutA(HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam, UINT flags, UINT timeoutMs,
                            DWORD_PTR* result);

// A window's scroll bar: range, page and position (a window that does not scroll answers FALSE).
constexpr int SB_HORZ = 0, SB_VERT = 1;
constexpr UINT SIF_RANGE = 0x1, SIF_PAGE = 0x2, SIF_POS = 0x4, SIF_TRACKPOS = 0x10,
               SIF_ALL = SIF_RANGE | SIF_PAGE | SIF_POS | SIF_TRACKPOS;
struct SCROLLINFO {
  UINT cbSize;
  UINT fMask;
  int nMin;
  int nMax;
  UINT nPage;
  int nPos;
  int nTrackPos;
};
BOOL GetScrollInfo(HWND wnd, int bar, SCROLLINFO* info);

// Icons: a handle stands for an image the framework keeps until DestroyIcon.
struct HICON__;
using HICON = HICON__*;
ULONG_PTR GetClassLongPtrA(HWND wnd, int index);
HICON CopyIcon(HICON icon);
BOOL DestroyIcon(HICON icon);
// An icon handle for an image file (the window and class icons are set from such handles).
HICON LoadIconFromFile(const char* fileName);
// Icon handles over Qt icons: a new handle the caller destroys, and the icon a handle holds.
HICON IconHandleCreate(const ::QIcon& icon);
::QIcon IconOfHandle(HICON icon);
// A top-level window by title: this program's own first, then the windows other programs of
// the system root list (vcl/WindowRegistry.h). A class name finds none.
HWND FindWindowA(LPCSTR className, LPCSTR windowName);
// Brings a window forward; another program's listed window is raised by that program.
BOOL SetForegroundWindow(HWND wnd);
// Every process may take the foreground here: nothing to allow.
constexpr DWORD ASFW_ANY = static_cast<DWORD>(-1);
BOOL AllowSetForegroundWindow(DWORD processId);
// Top-level windows of this program, in creation order.
BOOL EnumWindows(WNDENUMPROC proc, LPARAM lParam);
BOOL EnumChildWindows(HWND parent, WNDENUMPROC proc, LPARAM lParam);

}  // namespace Windows
}  // namespace vcl
