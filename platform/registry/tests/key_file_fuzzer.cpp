// Feeds bytes to the key-file reader; what it accepts must write back to the same bytes.
#include "../key_file.h"

#include <cstddef>
#include <algorithm>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  trovix::platform::registry::KeyFileNode node;
  if (trovix::platform::registry::ReadKeyFile(data, size, node)) {
    std::vector<BYTE> again = trovix::platform::registry::WriteKeyFile(node);
    if (again.size() != size || !std::equal(again.begin(), again.end(), data)) __builtin_trap();
  }
  return 0;
}
