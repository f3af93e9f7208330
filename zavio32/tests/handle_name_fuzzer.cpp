// Handle names come from callers as any text: completing, splitting and the
// local-name test must stay inside their buffers.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <cstdlib>

#include "handle_names.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool named = [] {
    // The name map lookups read a registry of their own, never the user's.
    char root[] = "/tmp/zavio32-fuzz-XXXXXX";
    if (mkdtemp(root)) {
      setenv("TROVIX_ROOT", root, 1);
      mkdir((std::string(root) + "/registry").c_str(), 0755);  // a root, as its owner makes one
    }
    zavio32::LocalComputerNameSet("FUZZPC");
    return true;
  }();
  (void)named;
  std::string name(reinterpret_cast<const char*>(data), size);
  char completed[zavio32::kHandleNameSize];
  if (!zavio32::HandleNameMap(name.c_str(), completed)) return 0;
  if (std::strlen(completed) >= zavio32::kHandleNameSize) __builtin_trap();
  zavio32::LocalNameTest(completed);
  char* rest = zavio32::HandleNameSplit(completed);
  if (rest && (rest < completed || rest > completed + std::strlen(completed) + 1)) __builtin_trap();
  if (rest) zavio32::LocalNameTest(completed);
  return 0;
}
