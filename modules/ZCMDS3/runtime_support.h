// The module's run-time support: the operating-system services bound by name at start-up,
// with a fallback of the module's own for each, the frame guard and the run-time reports.
#pragma once
#include "zavl3.h"

namespace runtime {

// Binds the services, tells the operating system of the attach and runs the run-time
// start-up (per-task data, the frame guard). A failed start-up is reported and ends the task.
void AttachModule(void* module);
void DetachModule();

// Reports that end the task; module code calls them where the run time would.
[[noreturn]] void ReportSecurityFailure(u32 code);
[[noreturn]] void ReportGsFailure();
[[noreturn]] void InvalidParameter();
[[noreturn]] void InvokeWatson();

}  // namespace runtime
