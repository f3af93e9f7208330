// The window tree of a running program for tests: names, classes, captions,
// enabled and visible state, screen geometry and texts of every window.
#pragma once

#include <vcl/System.h>

namespace vcl {

// The tree as JSON text.
AnsiString WindowTreeJson();
// Serves "dump" requests on a local socket at path; started by Application.Initialize
// when TROVIX_WINDOW_TREE_SOCKET names one. A socket a live program serves stays with it
// (a program it starts inherits the variable): false then.
bool WindowTreeListen(const AnsiString& path);

}  // namespace vcl
