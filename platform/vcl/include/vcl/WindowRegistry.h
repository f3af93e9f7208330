// Top-level windows that other programs of the same system root can find by title.
// A program lists each such window in the root's run folder and answers requests to
// bring it forward on a socket of its own there; FindWindowA and SetForegroundWindow
// (vcl/Windows.h) read that list and send those requests.
#pragma once

#include <platform/wintypes.h>
#include <vcl/System.h>

#include <functional>

namespace vcl {

// Lists a window titled `title`; `raise` runs on the window thread when a program asks
// for it to come forward. Answers the window's handle (never 0 on success).
HWND WindowRegistryAdd(const AnsiString& title, std::function<void()> raise);
void WindowRegistryRemove(HWND window);

// How long SetForegroundWindow waits for the other program to answer:
// TROVIX_WINDOW_RAISE_TIMEOUT_MS, default 5000.
int WindowRaiseTimeoutMs();

}  // namespace vcl
