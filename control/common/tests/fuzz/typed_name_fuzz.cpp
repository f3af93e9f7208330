// The browser's helpers for names a user types (find box, paths from the tree) on any text:
// the components of a path are pieces of it that put it back together, trimming leaves no
// blank at either end, and a typed server name made into a path stays that path.
#include <common/ZBrowser.h>
#include <common/ZBrwsfmx.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

using vcl::AnsiString;

void Require(bool condition) {
  if (!condition) std::abort();
}

bool Blank(char c) { return static_cast<unsigned char>(c) <= ' '; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const AnsiString text(reinterpret_cast<const char*>(data), size);

  const AnsiString trimmed = ZBrowser::TrimBlanks(text);
  Require(text.find(trimmed) != AnsiString::npos);
  Require(trimmed.empty() || (!Blank(trimmed.front()) && !Blank(trimmed.back())));
  Require(ZBrowser::TrimBlanks(trimmed) == trimmed);

  // The server part leads the path; board and group hold no separator; when all four are
  // there they are the whole path again.
  AnsiString parts[5];
  for (int i = 1; i <= 4; ++i) parts[i] = ZBrowser::ExtractComponentName(text, i);
  Require(text.compare(0, parts[1].size(), parts[1]) == 0);
  for (int i = 2; i <= 3; ++i) Require(parts[i].find('\\') == AnsiString::npos);
  for (int i = 2; i <= 4; ++i) Require(parts[i].empty() || text.find(parts[i]) != AnsiString::npos);
  if (!parts[2].empty() && !parts[3].empty() && !parts[4].empty()) {
    Require(parts[1] + "\\" + parts[2] + "\\" + parts[3] + "\\" + parts[4] == text);
  }
  // A later level is there only when the earlier ones are.
  for (int i = 3; i <= 4; ++i) Require(parts[i].empty() || !parts[i - 1].empty());

  const AnsiString unc = ZBrwsfmx::UNCServerNameGet(text);
  if (!unc.empty()) {
    Require(unc.size() > 2 && unc[0] == '\\' && unc[1] == '\\');
    Require(!Blank(unc.back()));
    Require(ZBrwsfmx::UNCServerNameGet(unc) == unc);
  }
  return 0;
}
