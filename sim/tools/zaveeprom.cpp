// zaveeprom: writes the serial EEPROM of a simulated board's bridge, with its
// identification block. PCI (9054: reset address at bytes 0x58-0x5B and the
// block at bytes 92-131; 9080: the block in words 44-63); USB (2282 or 3380:
// 64 KiB with the block at 0xF800, model code "ZAV3000/2-16M" beside the
// model text "ZAV3000/2").
//   zaveeprom OUT [--bridge 9054|9080|2282|3380] [--serial N] [--model TEXT] [--code N] [--bus-kind N]
//             [--reset-address ADDRESS] [--broken blank|long-model|oversize]
#include "board_files.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: zaveeprom OUT [--bridge 9054|9080|2282|3380] [--serial N] [--model TEXT] [--code N]\n"
               "                 [--bus-kind N] [--reset-address ADDRESS] [--broken blank|long-model|oversize]\n"
               "       (--bridge 2282 or 3380: a USB board's EEPROM, for either protocol)\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  std::string out = argv[1];
  trovix::sim::EepromSpec spec;
  for (int i = 2; i < argc; ++i) {
    std::string option = argv[i];
    if (i + 1 >= argc) return Usage();
    const char* value = argv[++i];
    uint32_t n = 0;
    bool ok = true;
    if (option == "--bridge") {
      std::string bridge = value;
      ok = bridge == "9054" || bridge == "9080" || bridge == "2282" || bridge == "3380";
      spec.bridge = static_cast<uint16_t>(std::strtoul(value, nullptr, 16));
    } else if (option == "--serial") ok = trovix::sim::ParseNumber(value, 0xFFFFFFFF, &spec.serial);
    else if (option == "--model") spec.model = value;
    else if (option == "--code") { ok = trovix::sim::ParseNumber(value, 15, &n); spec.code = static_cast<uint8_t>(n); }
    else if (option == "--bus-kind") { ok = trovix::sim::ParseNumber(value, 15, &n); spec.busKind = static_cast<int>(n); }
    else if (option == "--reset-address") ok = trovix::sim::ParseNumber(value, 0xFFFFFFFF, &spec.resetAddress);
    else if (option == "--broken") ok = trovix::sim::EepromFaultByName(value, &spec.fault);
    else return Usage();
    if (!ok) {
      std::fprintf(stderr, "zaveeprom: bad value for %s: %s\n", option.c_str(), value);
      return 2;
    }
  }
  // The model's length is known once the bridge is.
  if (spec.model.size() > trovix::sim::EepromModelMax(spec.bridge)) {
    std::fprintf(stderr, "zaveeprom: bad value for --model: %s (at most %zu characters)\n", spec.model.c_str(),
                 trovix::sim::EepromModelMax(spec.bridge));
    return 2;
  }
  auto bytes = trovix::sim::BuildEeprom(spec);
  if (!trovix::sim::WriteFile(out, bytes)) {
    std::fprintf(stderr, "zaveeprom: cannot write %s\n", out.c_str());
    return 1;
  }
  return 0;
}
