// The platform's INF reader on arbitrary files, walked as device installation
// walks them: every section's lines and fields, and the source disk.
#include <platform/files.h>
#include <platform/setupapi.h>
#include <testsupport/system_root.h>

#include <cstddef>
#include <cstdint>
#include <fstream>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static trovix::test::ScopedSystemRoot root;
  static const auto file = root.path() / "drive_c" / "fuzz.inf";
  {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  HINF inf = SetupOpenInfFileA("C:\\fuzz.inf", nullptr, INF_STYLE_WIN4, nullptr);
  if (inf == INVALID_HANDLE_VALUE) return 0;
  char field[64];
  for (const char* section : {"Version", "Manufacturer", "SourceDisksNames", "SupportedHardwareInfo", "Strings"}) {
    INFCONTEXT line{};
    for (bool more = SetupFindFirstLineA(inf, section, nullptr, &line); more; more = SetupFindNextLine(&line, &line)) {
      DWORD count = SetupGetFieldCount(&line);
      for (DWORD i = 0; i <= count + 1; ++i) {
        DWORD needed = 0;
        SetupGetStringFieldA(&line, i, field, sizeof field, &needed);
      }
    }
  }
  for (UINT info : {SRCINFO_PATH, SRCINFO_TAGFILE, SRCINFO_DESCRIPTION}) {
    SetupGetSourceInfoA(inf, 1, info, field, sizeof field, nullptr);
  }
  SetupCloseInfFile(inf);
  return 0;
}
