// The name maps' readers of stored keys and value names on any text: a key either names a
// grid row or a device beyond it, or is refused with the map's own errors; nothing else.
#include "MapMain.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vcl::AnsiString text(reinterpret_cast<const char*>(data), size);
  try {
    MapMain::TKovexKey key = MapMain::KovexKeyParse(text);
    if (key.Device < 0) std::abort();
    if (key.Device < MapMain::kKovexDevices) {
      int row = MapMain::KovexRowOf(key);
      if (row < 1 || row > MapMain::kKovexRows) std::abort();
      // The row's key reads back as the same row.
      if (MapMain::KovexRowOf(MapMain::KovexKeyParse(MapMain::KovexRowKey(row))) != row) std::abort();
    }
  } catch (const MapMain::TMapError&) {
  } catch (const vcl::EConvertError&) {
  }
  try {
    int row = MapMain::ZavRowOfName(text);
    if (row < 1 || row > MapMain::kZavRows) std::abort();
  } catch (const MapMain::TMapError&) {
  }
  return 0;
}
