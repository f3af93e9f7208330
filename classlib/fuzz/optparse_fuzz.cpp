// Option texts come from callers on other processes: every text must parse
// without reading or writing outside itself.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "classlib/optparse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first byte picks the calls; the rest is the text.
  if (size == 0) return 0;
  uint8_t plan = data[0];
  std::vector<char> text(data + 1, data + size);
  text.push_back('\0');
  char name[8] = {};
  size_t nameLength = size > 2 ? (data[1] % 4) : 0;
  std::memcpy(name, text.data(), nameLength < text.size() ? nameLength : 0);

  TOptionParser parser(text.data());
  if (plan & 1) parser.Keyword();
  for (int i = 0; i < 16; ++i) {
    char* answer;
    switch ((plan >> (i % 4)) & 3) {
      case 0: answer = parser.NextOption(); break;
      case 1: answer = parser.Find(name); break;
      case 2: answer = parser.TakeOption(); break;
      default: answer = parser.Find("a"); break;
    }
    if (answer) (void)std::strlen(answer);
  }
  return 0;
}
