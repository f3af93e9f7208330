// Small window helpers: show, activate, minimise, restore, close, repaint, border fill
// and the window icon lookup.
#pragma once

#include <qvcl/QKernel.h>
#include <vcl/Graphics.h>
#include <vcl/Windows.h>

namespace qvcl {
inline namespace QWinSys {

void InvalidateAll(HWND wnd);
// Fills the frame between Outer and Inner (inside Outer) with the brush, as four strips
// that do not overlap, so a brush that blends paints each pixel once. The canvas keeps
// its own brush.
void RectFillBorder(vcl::TCanvas* dc, const vcl::TRect& outer, const vcl::TRect& inner, const vcl::TBrush& brush);
void WindowShow(HWND wnd, bool show);
void WindowActivate(HWND wnd);
void WindowClose(HWND wnd);
void WindowMinimize(HWND wnd);
void WindowRestore(HWND wnd);
// The window's icon of the asked size (wParam 0 small, 1 big), else the class icon; 0 when none.
vcl::HICON WindowIconGet(HWND wnd, int iconType, DWORD timeOutMs);
// As WindowIconGet; when no icon of that size exists, the other size.
vcl::HICON WindowIconGetSearch(HWND wnd, int iconType, DWORD timeOutMs);

}  // namespace QWinSys
}  // namespace qvcl
