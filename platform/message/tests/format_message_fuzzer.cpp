// Feeds message templates to FormatMessageA. The first byte picks the flags;
// every argument is a valid string pointer, so only the template varies. The
// caller answers for matching inserts to arguments, so the argument reads as a
// terminated string both narrow and wide (%1!S!).
#include <platform/kernel.h>
#include <platform/message.h>

#include <cstdint>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  alignas(2) static const char kText[] = "insert\0";
  std::vector<DWORD_PTR> args(101, reinterpret_cast<DWORD_PTR>(kText));
  DWORD flags = FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_ARGUMENT_ARRAY;
  if (data[0] & 1) flags |= FORMAT_MESSAGE_IGNORE_INSERTS;
  if (data[0] & 2) flags |= FORMAT_MESSAGE_MAX_WIDTH_MASK;
  if (data[0] & 4) flags |= (data[0] >> 3) & 0x1F;  // a narrow line width
  std::string pattern(reinterpret_cast<const char*>(data + 1), size - 1);
  pattern = pattern.c_str();  // up to the first NUL, as a C string
  char* text = nullptr;
  DWORD length = FormatMessageA(flags | FORMAT_MESSAGE_ALLOCATE_BUFFER, pattern.c_str(), 0, 0,
                                reinterpret_cast<LPSTR>(&text), 0, reinterpret_cast<va_list*>(args.data()));
  if (length) {
    if (std::string(text).size() != length) __builtin_trap();
    LocalFree(text);
  }
  char small[64];
  FormatMessageA(flags, pattern.c_str(), 0, 0, small, sizeof small, reinterpret_cast<va_list*>(args.data()));
  return 0;
}
