// Feeds bytes to the string-form parser and to the reader of stored descriptors.
#include "../security_descriptor.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace trovix::platform::security;
  Descriptor parsed;
  DWORD error = 0;
  // The input has no terminating zero, so the parser must keep to the given size.
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (ParseSddl(text, parsed, &error)) {
    std::vector<BYTE> bytes = WriteSelfRelative(parsed);
    Descriptor again;
    // Whatever the parser accepts must be readable again once written; the trap turns a refusal
    // into a crash the fuzzer reports.
    if (!ReadSelfRelative(bytes.data(), bytes.size(), again)) __builtin_trap();
    FormatSddl(again, OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION);
  }
  Descriptor stored;
  // The same bytes serve as a stored descriptor.
  if (ReadSelfRelative(data, size, stored)) {
    FormatSddl(stored, DACL_SECURITY_INFORMATION);
    WriteSelfRelative(stored);
  }
  return 0;
}
