// zavimage: writes a ZAVL image file for simulated PCI boards.
//   zavimage OUT --library FILE [--name ZAVL3000-3.20] [--version N] [--capabilities N]
//            [--memory BYTES] [--interfaces pci|usb|pci,usb] [--load ADDRESS] [--boot-size N]
//            [--model NAME[:IDBITS]]... [--broken signature|short|no-entry|empty-main|checksum|
//            big-boot|silent-boot|truncated]
// Without --model the image has one entry, "ZAV3000" matched by name.
#include "board_files.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: zavimage OUT --library FILE [--name TEXT] [--version N] [--capabilities N] [--memory N]\n"
               "                [--interfaces pci|usb|pci,usb] [--load ADDRESS] [--boot-size N]\n"
               "                [--model NAME[:IDBITS]]... [--broken KIND]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  std::string out = argv[1];
  trovix::sim::ImageSpec spec;
  std::string library;
  for (int i = 2; i < argc; ++i) {
    std::string option = argv[i];
    if (i + 1 >= argc) return Usage();
    const char* value = argv[++i];
    uint32_t n = 0;
    bool ok = true;
    if (option == "--library") library = value;
    else if (option == "--name") spec.systemName = value;
    else if (option == "--version") ok = trovix::sim::ParseNumber(value, 0xFFFFFFFF, &spec.version);
    else if (option == "--capabilities") ok = trovix::sim::ParseNumber(value, 0xFFFFFFFF, &spec.capabilities);
    else if (option == "--memory") ok = trovix::sim::ParseNumber(value, 0xFFFFFFFF, &spec.memoryTotal);
    else if (option == "--load") ok = trovix::sim::ParseNumber(value, 0xFFFFFFFF, &spec.loadAddress);
    else if (option == "--boot-size") ok = trovix::sim::ParseNumber(value, 0xFFFFFFFF, &spec.bootSize) && spec.bootSize >= 16 && spec.bootSize < 1024;
    else if (option == "--interfaces") {
      std::string text = value;
      spec.interfaces = (text.find("pci") != std::string::npos ? 1u : 0u) | (text.find("usb") != std::string::npos ? 2u : 0u);
      ok = spec.interfaces != 0;
    } else if (option == "--model") {
      std::string text = value;
      size_t colon = text.find(':');
      trovix::sim::ImageModel model{text.substr(0, colon), 0};
      if (colon != std::string::npos) ok = trovix::sim::ParseNumber(text.c_str() + colon + 1, 0xFFFFFFFF, &n) && n <= 0xFFFF;
      model.idBits = static_cast<uint16_t>(n);
      ok = ok && !model.name.empty() && model.name.size() < 20;
      spec.models.push_back(model);
    } else if (option == "--broken") {
      ok = trovix::sim::ImageFaultByName(value, &spec.fault);
    } else {
      return Usage();
    }
    if (!ok) {
      std::fprintf(stderr, "zavimage: bad value for %s: %s\n", option.c_str(), value);
      return 2;
    }
  }
  if (library.empty()) return Usage();
  std::ifstream in(library, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "zavimage: cannot read %s\n", library.c_str());
    return 1;
  }
  spec.library.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  // The board maps the library under its own name, which also tells its ZAVL generation.
  spec.libraryName = std::filesystem::path(library).filename().string();
  if (spec.models.empty()) spec.models.push_back({"ZAV3000", 0});
  auto bytes = trovix::sim::BuildImageFile(spec);
  if (!trovix::sim::WriteFile(out, bytes)) {
    std::fprintf(stderr, "zavimage: cannot write %s\n", out.c_str());
    return 1;
  }
  return 0;
}
