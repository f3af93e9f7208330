// Key texts and records come from callers as anything: the engines must fail
// cleanly and write nothing outside the result buffer the record describes.
// Runs on handles that need no server: NULL and the client handle.
#include <zavio32.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>

#include "zavio32_internal.h"

namespace {

constexpr size_t kBufferSize = 96;
constexpr size_t kGuard = 64;
constexpr unsigned char kFill = 0xA5;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static void* clientHandle = [] {
    char root[] = "/tmp/zavio32-query-fuzz-XXXXXX";
    if (mkdtemp(root)) {
      setenv("TROVIX_ROOT", root, 1);
      mkdir((std::string(root) + "/registry").c_str(), 0755);  // a root, as its owner makes one
    }
    zavio32::BindingTableCreate();
    zavio32::HandleTableCreate();
    return static_cast<void*>(zavio32::HandleListAdd(nullptr, 0x20000000, nullptr, 0));
  }();
  if (size < 4) return 0;
  static const int32_t kSizes[] = {0, 1, 2, 4, 8, 15, 16, 64, -1, kBufferSize};
  static const int32_t kFormats[] = {0, 1, 3, 7, 64, 2, 5, -1};
  void* handle = (data[0] & 1) ? clientHandle : nullptr;
  const bool config = data[0] & 2;
  const int32_t structSize = (data[0] & 4) ? 24 : 28;
  const int32_t resultSize = kSizes[data[1] % (sizeof kSizes / sizeof kSizes[0])];
  const int32_t format = kFormats[data[2] % (sizeof kFormats / sizeof kFormats[0])];
  const uint16_t variantType = data[3];
  std::string key(reinterpret_cast<const char*>(data + 4), size - 4);

  unsigned char buffer[kBufferSize + kGuard];
  std::memset(buffer, kFill, sizeof buffer);
  std::memcpy(buffer, &variantType, sizeof variantType);
  TZavHandleQueryA record{structSize, key.c_str(), resultSize ? buffer : nullptr, resultSize, format};
  if (config)
    ZavHandleConfigA(handle, &record);
  else
    ZavHandleQueryA(handle, &record);
  const size_t used = resultSize > 0 ? static_cast<size_t>(resultSize) : 0;
  for (size_t i = std::max<size_t>(used, 2); i < sizeof buffer; ++i)
    if (buffer[i] != kFill) __builtin_trap();
  return 0;
}
