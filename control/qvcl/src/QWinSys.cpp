/*
 * Wraps Win32 calls on a window handle, such as showing, closing and fetching its icon, plus a
 * canvas routine that paints a frame. The functions keep no state between calls. WindowActivate
 * relies on WindowRestore, and WindowIconGetSearch on WindowIconGet.
 */
#include <qvcl/QWinSys.h>

namespace qvcl {
inline namespace QWinSys {

using namespace vcl::Windows;

void InvalidateAll(HWND wnd) { RedrawWindow(wnd, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN | RDW_FRAME); }

void RectFillBorder(vcl::TCanvas* dc, const vcl::TRect& outer, const vcl::TRect& inner, const vcl::TBrush& brush) {
  vcl::TBrush saved = dc->Brush;
  dc->Brush = brush;
  // The four strips meet without overlapping: outer 0,0,10,10 and inner 2,2,8,8 give 0,0,2,8, then
  // 2,0,10,2, then 8,2,10,10, then 0,8,8,10.
  dc->FillRect({outer.Left, outer.Top, inner.Left, inner.Bottom});
  dc->FillRect({inner.Left, outer.Top, outer.Right, inner.Top});
  dc->FillRect({inner.Right, inner.Top, outer.Right, outer.Bottom});
  dc->FillRect({outer.Left, inner.Bottom, inner.Right, outer.Bottom});
  dc->Brush = saved;
}

void WindowShow(HWND wnd, bool show) {
  UINT flags = SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE | SWP_NOOWNERZORDER;
  SetWindowPos(wnd, nullptr, 0, 0, 0, 0, flags | (show ? SWP_SHOWWINDOW : SWP_HIDEWINDOW));
}

void WindowActivate(HWND wnd) {
  SetWindowPos(wnd, VCL_HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_SHOWWINDOW);
  if (IsIconic(wnd)) WindowRestore(wnd);
}

// Posted, not sent, so this returns before the window has handled the message.
void WindowClose(HWND wnd) { PostMessageA(wnd, WM_CLOSE, 0, 0); }
void WindowMinimize(HWND wnd) { ShowWindow(wnd, SW_MINIMIZE); }
void WindowRestore(HWND wnd) { ShowWindow(wnd, SW_RESTORE); }

HICON WindowIconGet(HWND wnd, int iconType, DWORD timeOutMs) {
  DWORD_PTR icon = 0;
  // A timeout or hung window counts as no icon, which leads to the class icon.
  if (!SendMessageTimeoutA(wnd, WM_GETICON, iconType ? ICON_BIG : ICON_SMALL, 0, SMTO_ABORTIFHUNG, timeOutMs, &icon))
    icon = 0;
  if (!icon) icon = GetClassLongPtrA(wnd, iconType ? GCL_HICON : GCL_HICONSM);
  return reinterpret_cast<HICON>(icon);
}

HICON WindowIconGetSearch(HWND wnd, int iconType, DWORD timeOutMs) {
  HICON icon = WindowIconGet(wnd, iconType, timeOutMs);
  // The second size can cost another full timeout.
  return icon ? icon : WindowIconGet(wnd, iconType ? 0 : 1, timeOutMs);
}

}  // namespace QWinSys
}  // namespace qvcl
