#include <qvcl/QStrUtil.h>

#include <qvcl/QStrInt.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace qvcl {
inline namespace QStrUtil {

namespace {
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
char UpAscii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }
std::int32_t Len(const AnsiString& s) { return static_cast<std::int32_t>(s.size()); }

template <bool Fold>
std::int32_t MatchTo(const AnsiString& s1, const AnsiString& s2, std::int32_t& diff) {
  std::size_t n = std::min(s1.size(), s2.size());
  for (std::size_t i = 0; i < n; ++i) {
    auto a = static_cast<std::uint8_t>(Fold ? UpAscii(s1[i]) : s1[i]);
    auto b = static_cast<std::uint8_t>(Fold ? UpAscii(s2[i]) : s2[i]);
    if (a != b) {
      diff = std::int32_t(a) - std::int32_t(b);
      return static_cast<std::int32_t>(i);
    }
  }
  diff = Len(s1) - Len(s2);
  return static_cast<std::int32_t>(n);
}

template <bool Fold>
std::int32_t CompareInt(const AnsiString& s1, const AnsiString& s2) {
  std::int32_t diff = 0;
  std::int32_t p = MatchTo<Fold>(s1, s2, diff);
  while (p >= 1 && IsDigit(s1[static_cast<std::size_t>(p - 1)])) --p;
  if (!s1.empty() && !s2.empty() && p != Len(s1) && p != Len(s2) && Len(s1) - p <= 9 && Len(s2) - p <= 9) {
    std::int32_t n1, n2;
    if (TryStrToInt(s1.substr(static_cast<std::size_t>(p)), n1) &&
        TryStrToInt(s2.substr(static_cast<std::size_t>(p)), n2) && n1 != n2) {
      std::int64_t d = std::int64_t(n1) - n2;
      return d > 0x7FFFFFFF ? 0x7FFFFFFF : d < -0x7FFFFFFF ? -0x7FFFFFFF : static_cast<std::int32_t>(d);
    }
  }
  return diff;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

AnsiString GeneralFloat(long double x) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.15LG", x);
  AnsiString s = buf;
  auto e = s.find('E');
  if (e != AnsiString::npos) {  // the platform writes 1E20 and 1E-7: no plus sign, no leading zeros
    AnsiString mant = s.substr(0, e), exp = s.substr(e + 1);
    bool neg = !exp.empty() && exp[0] == '-';
    if (!exp.empty() && (exp[0] == '+' || exp[0] == '-')) exp.erase(0, 1);
    while (exp.size() > 1 && exp[0] == '0') exp.erase(0, 1);
    s = mant + "E" + (neg ? "-" : "") + exp;
  }
  return s;
}
}  // namespace

std::int32_t StrMatchTo(const AnsiString& s1, const AnsiString& s2, std::int32_t& diff) {
  return MatchTo<false>(s1, s2, diff);
}
std::int32_t StrMatchToText(const AnsiString& s1, const AnsiString& s2, std::int32_t& diff) {
  return MatchTo<true>(s1, s2, diff);
}
std::int32_t StrCompareInt(const AnsiString& s1, const AnsiString& s2) { return CompareInt<false>(s1, s2); }
std::int32_t StrCompareIntText(const AnsiString& s1, const AnsiString& s2) { return CompareInt<true>(s1, s2); }

// ---- number parsers ----------------------------------------------------------------
bool bStrInt(AnsiString& s, std::int32_t& n) {
  n = 0;
  std::size_t i = 0;
  bool neg = false;
  if (!s.empty() && s[0] == '-') {
    neg = true;
    i = 1;
  }
  if (i >= s.size() || !IsDigit(s[i])) return false;
  std::uint32_t v = 0;  // wraps without a check, as the value would
  while (i < s.size() && IsDigit(s[i])) v = v * 10 + static_cast<std::uint32_t>(s[i++] - '0');
  n = static_cast<std::int32_t>(neg ? 0u - v : v);
  s.erase(0, i);
  return true;
}
bool bStrLongInt(AnsiString& s, std::int32_t& n) { return bStrInt(s, n); }

bool bStrHex(AnsiString& s, std::uint16_t& w) {
  w = 0;
  if (s.empty() || HexValue(s[0]) < 0) return false;
  std::size_t i = 0;
  while (i < s.size()) {
    int d = HexValue(s[i++]);
    if (d < 0 || w >= 0x1000) break;  // the ending character goes too
    w = static_cast<std::uint16_t>(w * 16 + d);
  }
  s.erase(0, i);
  return true;
}

bool bStrLongHex(AnsiString& s, std::uint32_t& n) {
  n = 0;
  if (s.empty() || HexValue(s[0]) < 0) return false;
  std::size_t i = 0;
  while (i < s.size()) {
    int d = HexValue(s[i++]);
    // A value with its top bit set reads as negative and so as not yet full.
    if (d < 0 || static_cast<std::int32_t>(n) >= 0x10000000) break;
    n = n * 16 + static_cast<std::uint32_t>(d);
  }
  s.erase(0, i);
  return true;
}

bool bStrReal(AnsiString& s, long double& x) {
  x = 0;
  std::size_t i = 0;
  bool neg = false;
  if (i < s.size() && s[i] == '-') {
    neg = true;
    ++i;
  }
  std::size_t start = i;
  bool point = false;
  if (i < s.size() && s[i] == '.') {
    point = true;
    ++i;
  }
  if (i >= s.size() || !IsDigit(s[i])) return false;
  long double mant = 0;
  int fracUsed = 0;
  for (i = start; i < s.size(); ++i) {
    char c = s[i];
    if (c == '.') {
      if (point && i != start) break;
      point = true;
      continue;
    }
    if (!IsDigit(c)) break;
    if (!point) {
      mant = mant * 10 + (c - '0');
    } else if (fracUsed < 15) {
      mant = mant * 10 + (c - '0');
      ++fracUsed;
    }
  }
  x = mant / std::pow(10.0L, fracUsed);
  if (neg) x = -x;
  s.erase(0, i);
  return true;
}

// ---- writers ---------------------------------------------------------------------------
void IntStr(std::int32_t n, AnsiString& s) { s = std::to_string(n); }

void RealStr(std::int32_t decimals, long double x, AnsiString& s) {
  s.clear();
  if (x < 0) {
    s = "-";
    x = -x;
  }
  x += 1e-15L;
  std::int32_t e = 0;
  while (x >= 10) {
    x /= 10;
    ++e;
  }
  std::int32_t keep = std::min(decimals + e, 14);
  if (keep < 0) keep = 0;
  // Round before the first digit is written, so a carry moves into a new leading digit.
  x += 5.0L / std::pow(10.0L, keep + 1);
  if (x >= 10) {
    x /= 10;
    ++e;
  }
  int d = std::min(9, static_cast<int>(std::floor(x)));
  s += static_cast<char>('0' + d);
  long double frac = x - d;
  long double eps = std::pow(10.0L, -keep);
  for (std::int32_t k = 0; k < e; ++k) {
    frac *= 10;
    eps *= 10;
    d = std::min(9, static_cast<int>(std::floor(frac)));
    s += static_cast<char>('0' + d);
    frac -= d;
  }
  bool point = false;
  while (frac > eps) {
    if (!point) {
      s += '.';
      point = true;
    }
    frac *= 10;
    eps *= 10;
    d = std::min(9, static_cast<int>(std::floor(frac)));
    s += static_cast<char>('0' + d);
    frac -= d;
  }
}

AnsiString sInt(std::int32_t n) { return std::to_string(n); }
AnsiString sDW(std::uint32_t n) { return std::to_string(n); }
AnsiString sComp(std::int64_t c) { return std::to_string(c); }
AnsiString sReal(long double x, std::int32_t decimals) {
  char buf[128];
  std::snprintf(buf, sizeof buf, "%.*Lf", std::max(decimals, 0), x);
  return buf;
}

static AnsiString Bits(std::uint32_t v, int count) {
  AnsiString s;
  TsBits(v, count, s);
  return s;
}
AnsiString sBitsB(std::uint8_t v) { return Bits(v, 8); }
AnsiString sBitsW(std::uint16_t v) { return Bits(v, 16); }
AnsiString sBitsL(std::uint32_t v) { return Bits(v, 32); }
static AnsiString Hex(std::uint32_t v, int digits) {
  AnsiString s;
  TsHex(v, digits, s);
  return s;
}
AnsiString sHexB(std::uint8_t v) { return Hex(v, 2); }
AnsiString sHexW(std::uint16_t v) { return Hex(v, 4); }
AnsiString sHexL(std::uint32_t v) { return Hex(v, 8); }
AnsiString sPointer(const void* p) {
  auto v = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(p));
  return Hex(v >> 16, 4) + ":" + Hex(v & 0xFFFF, 4);
}

AnsiString sChar(char c) {
  auto code = static_cast<std::uint8_t>(c);
  if (code >= 32 && code <= 126) return AnsiString("'") + c + "'";
  return "#" + std::to_string(code);
}

AnsiString sCharSet(const TSysCharSet& set) {
  AnsiString out;
  int i = 0;
  while (i < 256) {
    if (!set.TestIndex(static_cast<std::size_t>(i))) {
      ++i;
      continue;
    }
    int j = i;
    while (j + 1 < 256 && set.TestIndex(static_cast<std::size_t>(j + 1))) ++j;
    if (!out.empty()) out += ", ";
    if (j == i) out += sChar(static_cast<char>(i));
    else out += Format("%s-%s", sChar(static_cast<char>(i)).c_str(), sChar(static_cast<char>(j)).c_str());
    i = j + 1;
  }
  return out;
}

AnsiString sVarRec(const TVarRec& v) {
  switch (v.VType) {
    case vtInteger:
    case vtInt64: return std::to_string(v.VInteger);
    case vtBoolean: return v.VInteger ? "True" : "False";
    case vtChar:
    case vtWideChar: return AnsiString(1, static_cast<char>(v.VInteger));
    case vtExtended: return GeneralFloat(v.VExtended);
    case vtCurrency: {
      std::int64_t c = v.VInteger;
      AnsiString s = c < 0 ? "-" : "";
      std::uint64_t m = c < 0 ? 0 - static_cast<std::uint64_t>(c) : static_cast<std::uint64_t>(c);
      s += std::to_string(m / 10000);
      if (m % 10000) {
        AnsiString f = std::to_string(m % 10000);
        f.insert(0, 4 - f.size(), '0');
        while (f.back() == '0') f.pop_back();
        s += "." + f;
      }
      return s;
    }
    case vtString:
    case vtAnsiString:
    case vtWideString:
    case vtVariant: return v.VString;
    case vtPChar:
    case vtPWideChar: return v.VPointer ? static_cast<const char*>(v.VPointer) : "";
    case vtPointer: return Format("%8lx", static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(v.VPointer)));
    case vtObject:
      return "instance of " +
             (v.VPointer ? static_cast<const TObject*>(v.VPointer)->ClassName() : AnsiString("nil"));
    case vtClass: return "class " + v.VString;
    case vtInterface: return "IUnknown";
  }
  return Format("TVarRec of unknown type %d.", static_cast<int>(v.VType));
}

AnsiString sListDelimited(const TVarRec* args, std::int32_t high, const AnsiString& delimiter,
                          TListAddFlags flags, TStrFromVarRec fromVarRec) {
  if (!fromVarRec) fromVarRec = &sVarRec;
  AnsiString out;
  bool any = false;
  for (std::int32_t i = 0; i <= high; ++i) {
    AnsiString item = fromVarRec(args[i]);
    if (item.empty() && flags.Contains(laf_ArgsSkipEmpty)) continue;
    if (any) out += delimiter;
    out += item;
    any = true;
  }
  return out;
}

void StrAddListDelimited(AnsiString& s, const TVarRec* args, std::int32_t high, const AnsiString& delimiter,
                         TListAddFlags flags, TStrFromVarRec fromVarRec) {
  if (high < 0) return;
  AnsiString list = sListDelimited(args, high, delimiter, flags, fromVarRec);
  if (s.empty()) {
    s = list;
    return;
  }
  if (list.empty() && flags.Contains(laf_ArgsSkipEmpty)) return;
  if (!flags.Contains(laf_ArgsNoDelimitBefore)) s += delimiter;
  s += list;
}

AnsiString sTECompare(TECompare c) {
  switch (c) {
    case cLess: return "less";
    case cEqual: return "equal";
    case cGreater: return "greater";
  }
  return "Error";
}
char chTECompare(TECompare c) {
  switch (c) {
    case cLess: return '<';
    case cEqual: return '=';
    case cGreater: return '>';
  }
  return '!';
}
AnsiString sTERange(TERange r) {
  switch (r) {
    case rg_Less: return "<";
    case rg_LEqual: return "<=";
    case rg_Inside: return "=";
    case rg_GEqual: return ">=";
    case rg_Greater: return ">";
  }
  return "!";
}
AnsiString sPlural(std::int32_t n) { return n == 1 ? "" : "s"; }
AnsiString sFormat(const AnsiString& fmt, TStrFormatProc proc, std::int32_t n, char ch) {
  AnsiString s = fmt;
  proc(s, n, ch);
  return s;
}

// ---- padding, case, stripping ----------------------------------------------------------
void StrPadLeft(AnsiString& s, std::int32_t len, char ch) {
  if (len > Len(s)) s.insert(0, static_cast<std::size_t>(len - Len(s)), ch);
}
void StrPadRight(AnsiString& s, std::int32_t len, char ch) {
  if (len > Len(s)) s.append(static_cast<std::size_t>(len - Len(s)), ch);
}
void StrPadCenter(AnsiString& s, std::int32_t len, char ch) {
  if (len <= Len(s)) return;
  StrPadLeft(s, Len(s) + (len - Len(s)) / 2, ch);
  StrPadRight(s, len, ch);
}
void StrFill(AnsiString& s, std::int32_t len, char ch) { s.assign(static_cast<std::size_t>(std::max(len, 0)), ch); }
void StrFillNthRight(AnsiString& s, std::int32_t n, char ch) {
  if (n <= 0) return;
  for (std::int32_t pos = Len(s) - n; pos > 0; pos -= n) s.insert(static_cast<std::size_t>(pos), 1, ch);
}
void StrUpperCase(AnsiString& s) {
  for (char& c : s) c = UpAscii(c);
}
void StrLowerCase(AnsiString& s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
}
void StrCapitalize(AnsiString& s) {
  if (s.empty()) return;
  for (char c : s)
    if (c < 'a' || c > 'z') return;
  s[0] = UpAscii(s[0]);
}
std::int32_t iStrInCountLeft(const AnsiString& s, const TSysCharSet& set) {
  std::int32_t n = 0;
  while (n < Len(s) && set.Contains(s[static_cast<std::size_t>(n)])) ++n;
  return n;
}
std::int32_t iStrInCountRight(const AnsiString& s, const TSysCharSet& set) {
  std::int32_t n = 0;
  while (n < Len(s) && set.Contains(s[s.size() - 1 - static_cast<std::size_t>(n)])) ++n;
  return n;
}
void StrStrip(AnsiString& s, const TSysCharSet& set) {
  AnsiString out;
  for (char c : s)
    if (!set.Contains(c)) out += c;
  s = out;
}
std::int32_t iStrStripLeft(AnsiString& s, const TSysCharSet& set) {
  std::int32_t n = iStrInCountLeft(s, set);
  s.erase(0, static_cast<std::size_t>(n));
  return n;
}
std::int32_t iStrStripRight(AnsiString& s, const TSysCharSet& set) {
  std::int32_t n = iStrInCountRight(s, set);
  s.resize(s.size() - static_cast<std::size_t>(n));
  return n;
}
void StrTruncate(AnsiString& s, std::int32_t len) {
  if (Len(s) > len) s.resize(static_cast<std::size_t>(std::max(len, 0)));
}
void StrSetLength(AnsiString& s, std::int32_t len) { s.resize(static_cast<std::size_t>(std::max(len, 0))); }
void StrAddSt(AnsiString& s, const AnsiString& t) { s += t; }
void StrAddCh(AnsiString& s, char c) { s += c; }

// ---- searching, splitting, substitution ----------------------------------------------------
bool bStrAllIn(const AnsiString& s, const TSysCharSet& set) { return iStrInCountLeft(s, set) == Len(s); }
std::int32_t iStrFirstIn(const AnsiString& s, const TSysCharSet& set) {
  for (std::size_t i = 0; i < s.size(); ++i)
    if (set.Contains(s[i])) return static_cast<std::int32_t>(i + 1);
  return 0;
}
std::int32_t iStrLastIn(const AnsiString& s, const TSysCharSet& set) {
  for (std::size_t i = s.size(); i > 0; --i)
    if (set.Contains(s[i - 1])) return static_cast<std::int32_t>(i);
  return 0;
}
std::int32_t iStrNthIn(const AnsiString& s, std::int32_t n, const TSysCharSet& set) {
  for (std::size_t i = 0; i < s.size(); ++i)
    if (set.Contains(s[i]) && --n == 0) return static_cast<std::int32_t>(i + 1);
  return 0;
}

std::int32_t iStrScan(const AnsiString& sub, std::int32_t start, std::int32_t n, const AnsiString& s) {
  if (sub.empty() || s.empty()) return 0;
  if (start < 1) start = 1;
  const std::int32_t last = Len(s) - Len(sub) + 1;
  if (last < start) return 0;
  std::int32_t pos = start;  // 1-based
  std::int32_t found = 0;
  for (;;) {
    auto at = s.find(sub[0], static_cast<std::size_t>(pos - 1));
    pos = at == AnsiString::npos ? Len(s) + 1 : static_cast<std::int32_t>(at) + 1;
    if (pos > last) return 0;
    ++pos;  // past the first character
    std::int32_t k = 1;
    // Characters compared before a mismatch are not tried again as a start.
    while (k < Len(sub) && s[static_cast<std::size_t>(pos - 1)] == sub[static_cast<std::size_t>(k)]) {
      ++pos;
      ++k;
    }
    if (k == Len(sub) && ++found == n) return pos - Len(sub);
  }
}
std::int32_t iStrNthMatch(const AnsiString& sub, std::int32_t n, const AnsiString& s) { return iStrScan(sub, 1, n, s); }

void StrReplace(AnsiString& s, std::int32_t pos, std::int32_t len, const AnsiString& newText) {
  if (pos < 1) pos = 1;
  if (pos > Len(s) + 1) pos = Len(s) + 1;
  s.erase(static_cast<std::size_t>(pos - 1), static_cast<std::size_t>(std::max(len, 0)));
  s.insert(static_cast<std::size_t>(pos - 1), newText);
}

void StrSubstitute(AnsiString& s, const AnsiString& oldText, const AnsiString& newText) {
  std::int32_t pos = iStrScan(oldText, 1, 1, s);
  while (pos > 0) {
    StrReplace(s, pos, Len(oldText), newText);
    pos = iStrScan(oldText, pos + Len(newText), 1, s);
  }
}

bool bStrToken(AnsiString& s, const TSysCharSet& delimiters, AnsiString& token, AnsiString& separator) {
  token.clear();
  separator.clear();
  if (s.empty()) return false;
  std::size_t i = 0;
  while (i < s.size() && !delimiters.Contains(s[i])) ++i;
  std::size_t j = i;
  while (j < s.size() && delimiters.Contains(s[j])) ++j;
  token = s.substr(0, i);
  separator = s.substr(i, j - i);
  s.erase(0, j);
  return true;
}

char chStrGet(AnsiString& s) {
  if (s.empty()) return ' ';
  char c = s[0];
  s.erase(0, 1);
  return c;
}
char chStrHat(const AnsiString& s) { return s.empty() ? ' ' : s[0]; }

TRStrSplit StrSplitLeft(const AnsiString& s, const TSysCharSet& set) {
  auto n = static_cast<std::size_t>(iStrInCountLeft(s, set));
  return {s.substr(0, n), s.substr(n)};
}
TRStrSplit StrSplitRight(const AnsiString& s, const TSysCharSet& set) {
  auto n = static_cast<std::size_t>(iStrInCountRight(s, set));
  return {s.substr(0, s.size() - n), s.substr(s.size() - n)};
}
TRStrSplitChar StrSplitCharLeft(const AnsiString& s, const TSysCharSet& set) {
  std::int32_t p = iStrFirstIn(s, set);
  if (p == 0) return {s, "", '\0'};
  auto i = static_cast<std::size_t>(p - 1);
  return {s.substr(0, i), s.substr(i + 1), s[i]};
}
TRStrSplitChar StrSplitCharRight(const AnsiString& s, const TSysCharSet& set) {
  std::int32_t p = iStrLastIn(s, set);
  if (p == 0) return {"", s, '\0'};
  auto i = static_cast<std::size_t>(p - 1);
  return {s.substr(0, i), s.substr(i + 1), s[i]};
}

TAStrToken StrTokenize(const AnsiString& s, const TSysCharSet& whiteSpace, const TSysCharSet& delimiters,
                       TTokenTypes types) {
  TAStrToken out;
  auto typeOf = [&](char c) {
    if (whiteSpace.Contains(c)) return tt_WhiteSpace;
    if (delimiters.Contains(c)) return tt_Delimiter;
    return tt_Text;
  };
  std::size_t i = 0;
  while (i < s.size()) {
    TETokenType t = typeOf(s[i]);
    std::size_t j = i + 1;
    while (j < s.size() && typeOf(s[j]) == t) ++j;
    if (types.Contains(t)) out.push_back({s.substr(i, j - i), static_cast<std::int32_t>(i + 1), t});
    i = j;
  }
  return out;
}

// ---- character arrays and short-string blocks ------------------------------------------------
char* pszStr(AnsiString& s) { return s.data(); }
void StrZSetLength(AnsiString& s) {
  auto z = s.find('\0');
  if (z != AnsiString::npos) s.resize(z);
}
void AsciizToStr3(const char* p, char terminator, std::int32_t maxLen, AnsiString& s) {
  s.clear();
  for (std::int32_t i = 0; i < maxLen && p[i] != terminator; ++i) s += p[i];
}
void AsciizToStr2(const char* p, std::int32_t maxLen, AnsiString& s) { AsciizToStr3(p, '\0', maxLen, s); }
void AsciizToStr(const char* p, AnsiString& s) { AsciizToStr3(p, '\0', 79, s); }
void StrToAsciiz(const AnsiString& s, char* p) {
  std::size_t n = std::min<std::size_t>(s.size(), 79);
  std::memcpy(p, s.data(), n);
  p[n] = '\0';
}
void CopyToStr(const void* p, AnsiString& s, std::int32_t offset, std::int32_t count) {
  s.assign(static_cast<const char*>(p) + offset, static_cast<std::size_t>(std::max(count, 0)));
}

bool bStrAlloc(char*& p, std::int32_t len) {
  if (len < 0 || len + 3 > 0xFFFF) return false;
  auto size = static_cast<std::uint16_t>(len + 3);
  auto* block = static_cast<char*>(std::malloc(size + 2u));
  if (!block) return false;
  std::memcpy(block, &size, 2);
  std::memset(block + 2, 0, size);
  p = block + 2;
  return true;
}
void StrDealloc(char*& p) {
  if (p) std::free(p - 2);
  p = nullptr;
}
bool bStrDynCopy(const AnsiString& s, char*& p) {
  std::size_t n = std::min<std::size_t>(s.size(), 255);
  if (!bStrAlloc(p, static_cast<std::int32_t>(n))) {
    p = nullptr;
    return false;
  }
  p[0] = static_cast<char>(n);
  std::memcpy(p + 1, s.data(), n);
  return true;
}

}  // namespace QStrUtil

inline namespace QStrInt {

void TsBits(std::uint32_t value, std::int32_t count, AnsiString& s) {
  count = std::min(count, 32);
  for (std::int32_t i = count - 1; i >= 0; --i) s += (value >> i & 1) ? '1' : '0';
}
void TsHex(std::uint32_t value, std::int32_t digits, AnsiString& s) {
  static const char hex[] = "0123456789ABCDEF";
  digits = std::min(digits, 8);
  for (std::int32_t i = digits - 1; i >= 0; --i) s += hex[value >> (4 * i) & 0xF];
}
void TsCharHex(char c, AnsiString& s) {
  auto code = static_cast<std::uint8_t>(c);
  if (code >= 32 && code <= 126) {
    s += c;
    s += ' ';
  } else {
    TsHex(code, 2, s);
  }
}

}  // namespace QStrInt
}  // namespace qvcl
