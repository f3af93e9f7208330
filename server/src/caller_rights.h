// What a caller may do beyond using its own handles and pipes. One rule for
// every caller: administrators and callers inside the service process may do
// everything; any other caller, on this computer or another, needs the
// "Permissions" value that guards the right.
#pragma once

#include "server_core.h"

enum class TCallerRight {
  kModuleRegistry,  // install and uninstall modules: Server\Modules\Zavl "Permissions" 1
  kServerControl,   // restart the service, change a board for every client, read a
                    // board's memory and hardware: Server\Control "Permissions" 1 or more
  kSystemPower,     // shut down or restart the computer: Server\Control "Permissions" 2
};

// 0 when the current caller holds the right, else the code that refuses it.
uint32_t CallerRightCheck(const TServerHandle* handle, TCallerRight right);
// The same for a call that comes with its binding and no handle.
uint32_t CallerRightCheck(handle_t binding, TCallerRight right);

// The right a request needs beyond its handle; false for requests every
// caller may make on a handle it holds. The module requests check their
// rights themselves (modules.cpp), as what they need depends on their options.
bool RequestRightNeeded(int32_t code, TCallerRight* right);
