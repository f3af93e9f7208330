// The control application's entry: one instance at a time, the operating-system check, the
// main window with the local service's handles, and the message loop.
#pragma once

#include "Generation.h"

#include <vcl/System.h>

#include <functional>

namespace Program {

using vcl::AnsiString;

// The title of the application's window and the single-instance mutex: the control panel
// applet finds a running instance and waits for a starting one through them.
constexpr const char* kApplicationTitle = "Trovix Control Panel";
constexpr const char* kInstanceMutexName = "a51081bc-4320-4e5e-8f88-23aceada57d0";
constexpr const char* kServiceName = Generation::kServiceName;

// Brings a running instance's window forward; false when there is none.
bool ActivatePreviousInstance();
bool OsVersionSupported();
// Raises "operating system not supported" below Windows 10.0; the previous generation records
// the version and refuses only what is not of the Windows NT family.
void OperatingSystemCheck();
void LocalServiceOpen();
void LocalServiceClose();

// Runs the application; a failure that escapes is shown through `failureShow` (by default a
// plain message box). Always 0.
int WinMain(std::function<void(const AnsiString&)> failureShow = nullptr);

}  // namespace Program
