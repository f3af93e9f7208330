// Module files come from outside: any bytes must either be refused with the
// reader's exception or read, dumped and edited without leaving the data.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "classlib/pe_image.h"

namespace {

void ReadAll(TPeObject& object) {
  object.FileSize();
  object.EntryPointAddress();
  for (int32_t i = 0; i <= object.sections.Count(); ++i) {
    object.RawPartSize(i);
    object.VirtualPartSize(i);
    object.sections.String(i);
  }
  object.sections.SectionByName(".text");
  for (int32_t m = 0; m < object.Imports.Count() && m < 64; ++m) {
    (void)std::strlen(object.Imports.String(m));
    TImportStrings imports = object.Imports.Import(m);
    for (int32_t i = 0; i < imports.Count() && i < 256; ++i) {
      (void)std::strlen(imports.String(i));
      imports.Hint(i);
      imports.Ordinal(i);
      imports.Thunk(i);
    }
  }
  (void)std::strlen(object.Exports.ModuleName());
  for (int32_t i = 0; i < object.Exports.Count() && i < 256; ++i) {
    (void)std::strlen(object.Exports.String(i));
    object.Exports.Address(i);
    object.Exports.Ordinal(i);
  }
  object.ExportAddress("_ModuleInstall@4");
  char buffer[64];
  object.VersionString("BuildVersion", buffer, sizeof buffer);
  object.VersionString("FileDescription", buffer, 5);
  object.PrintFileHeader();
  object.PrintSections();
  object.PrintOptionalHeaderExtension();
  object.PrintFileLayout();
  object.PrintVirtualLayout();
  object.PrintPartSizes();
  object.PrintImports();
  object.PrintExports();
  object.PrintRelocations();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = std::freopen("/dev/null", "w", stdout) != nullptr;
  (void)quiet;
  std::vector<uint8_t> bytes(data, data + size);
  try {
    TPeObject object(bytes.data(), bytes.size());
    ReadAll(object);
    object.StrippedImageEnd(0xF);
    object.RelocSectionSize();
    object.NextWritableSection(0, nullptr, nullptr);
    object.Rebase(object.ImageBase() + 0x10000);
    uint32_t imageSize = object.ImageSize();
    if (imageSize <= (16u << 20)) {
      std::vector<uint8_t> memory(std::max<size_t>(imageSize, 1), 0);
      object.LoadInto(memory.data(), memory.size());
    }
    object.Strip(0xF);
    ReadAll(object);
  } catch (const TXBase&) {
    // refused: the reader's exception is the only way out
  }
  return 0;
}
