// Module files come from outside the board: the reader must refuse damage, never misread.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "zavl/pe_image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    zavl::PeImage pe = zavl::PeImage::Parse(std::vector<uint8_t>(data, data + size));
    uint32_t sum = pe.endOfSections() + pe.ComputeChecksum();
    for (const auto& e : pe.exports()) sum += e.rva + static_cast<uint32_t>(e.name.size());
    for (const auto& i : pe.imports()) sum += static_cast<uint32_t>(i.names.size());
    for (uint32_t r : pe.relocations()) sum += r;
    for (const auto& [k, v] : pe.versionStrings()) sum += static_cast<uint32_t>(k.size() + v.size());
    volatile uint32_t sink = sum;
    (void)sink;
  } catch (const zavl::PeError&) {
  }
  return 0;
}
