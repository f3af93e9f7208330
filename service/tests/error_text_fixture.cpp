// Stands in for zavio32's error text while the host is built without zavio32:
// the system's text of the thread's last error.
#include "../service_util_exports.h"

#include <platform/kernel.h>
#include <platform/message.h>

#include <cstdio>

extern "C" __attribute__((visibility("default"))) char* ZavLastErrorTextGetA(char* buffer, int32_t size) {
  DWORD error = GetLastError();
  if (FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0, buffer,
                     static_cast<DWORD>(size), nullptr) == 0) {
    std::snprintf(buffer, static_cast<size_t>(size), "error %u", error);
  }
  return buffer;
}
