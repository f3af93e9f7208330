// Free functions on 8-bit texts; positions count from 1.
#pragma once

#include <qvcl/QKernel.h>

#include <vector>

namespace qvcl {
inline namespace QStrUtil {

enum TETokenType { tt_WhiteSpace, tt_Text, tt_Delimiter };
using TTokenTypes = Set<TETokenType, 8>;
struct TRStrToken {
  AnsiString Text;
  std::int32_t Position = 0;
  TETokenType TokenType = tt_Text;
};
using TAStrToken = std::vector<TRStrToken>;
struct TRStrSplit {
  AnsiString Before;
  AnsiString After;
};
struct TRStrSplitChar {
  AnsiString Before;
  AnsiString After;
  char Ch = '\0';
};

enum TEListAddFlag { laf_ArgsSkipEmpty, laf_ArgsNoDelimitBefore };
using TListAddFlags = Set<TEListAddFlag, 8>;

// One element of an open array of variant records.
enum TVarType : std::uint8_t {
  vtInteger = 0, vtBoolean = 1, vtChar = 2, vtExtended = 3, vtString = 4, vtPointer = 5, vtPChar = 6,
  vtObject = 7, vtClass = 8, vtWideChar = 9, vtPWideChar = 10, vtAnsiString = 11, vtCurrency = 12,
  vtVariant = 13, vtInterface = 14, vtWideString = 15, vtInt64 = 16
};
struct TVarRec {
  TVarType VType = vtInteger;
  std::int64_t VInteger = 0;  // integer, 64-bit integer, Boolean, character; currency scaled by 10000
  long double VExtended = 0;
  const void* VPointer = nullptr;
  AnsiString VString;
  TVarRec() = default;
  TVarRec(int v) : VType(vtInteger), VInteger(v) {}
  TVarRec(std::int64_t v) : VType(vtInt64), VInteger(v) {}
  TVarRec(bool v) : VType(vtBoolean), VInteger(v) {}
  TVarRec(char v) : VType(vtChar), VInteger(static_cast<std::uint8_t>(v)) {}
  TVarRec(double v) : VType(vtExtended), VExtended(v) {}
  TVarRec(long double v) : VType(vtExtended), VExtended(v) {}
  TVarRec(const char* v) : VType(vtPChar), VPointer(v) {}
  TVarRec(const AnsiString& v) : VType(vtAnsiString), VString(v) {}
  TVarRec(const void* v) : VType(vtPointer), VPointer(v) {}
  TVarRec(TObject* v) : VType(vtObject), VPointer(v) {}
  static TVarRec Currency(std::int64_t scaledBy10000) {
    TVarRec r;
    r.VType = vtCurrency;
    r.VInteger = scaledBy10000;
    return r;
  }
};
using TStrFromVarRec = AnsiString (*)(const TVarRec& v);

// 80 bytes: 79 characters and a NUL.
using ASCIIzString = char[80];

// ---- comparison ----
std::int32_t StrMatchTo(const AnsiString& s1, const AnsiString& s2, std::int32_t& diff);
std::int32_t StrMatchToText(const AnsiString& s1, const AnsiString& s2, std::int32_t& diff);
std::int32_t StrCompareInt(const AnsiString& s1, const AnsiString& s2);
std::int32_t StrCompareIntText(const AnsiString& s1, const AnsiString& s2);

// ---- number parsers ----
bool bStrInt(AnsiString& s, std::int32_t& n);
bool bStrLongInt(AnsiString& s, std::int32_t& n);
bool bStrHex(AnsiString& s, std::uint16_t& w);
bool bStrLongHex(AnsiString& s, std::uint32_t& n);
bool bStrReal(AnsiString& s, long double& x);

// ---- writers ----
void IntStr(std::int32_t n, AnsiString& s);
void RealStr(std::int32_t decimals, long double x, AnsiString& s);
AnsiString sInt(std::int32_t n);
AnsiString sDW(std::uint32_t n);
AnsiString sComp(std::int64_t c);
AnsiString sReal(long double x, std::int32_t decimals);
AnsiString sBitsB(std::uint8_t v);
AnsiString sBitsW(std::uint16_t v);
AnsiString sBitsL(std::uint32_t v);
AnsiString sHexB(std::uint8_t v);
AnsiString sHexW(std::uint16_t v);
AnsiString sHexL(std::uint32_t v);
AnsiString sPointer(const void* p);
AnsiString sChar(char c);
AnsiString sCharSet(const TSysCharSet& set);
AnsiString sVarRec(const TVarRec& v);
AnsiString sListDelimited(const TVarRec* args, std::int32_t high, const AnsiString& delimiter,
                          TListAddFlags flags = {}, TStrFromVarRec fromVarRec = nullptr);
void StrAddListDelimited(AnsiString& s, const TVarRec* args, std::int32_t high, const AnsiString& delimiter,
                         TListAddFlags flags = {}, TStrFromVarRec fromVarRec = nullptr);
AnsiString sTECompare(TECompare c);
char chTECompare(TECompare c);
AnsiString sTERange(TERange r);
AnsiString sPlural(std::int32_t n);
using TStrFormatProc = void (*)(AnsiString& s, std::int32_t n, char ch);
AnsiString sFormat(const AnsiString& fmt, TStrFormatProc proc, std::int32_t n, char ch);

// ---- padding, case, stripping ----
void StrPadLeft(AnsiString& s, std::int32_t len, char ch);
void StrPadRight(AnsiString& s, std::int32_t len, char ch);
void StrPadCenter(AnsiString& s, std::int32_t len, char ch);
void StrFill(AnsiString& s, std::int32_t len, char ch);
void StrFillNthRight(AnsiString& s, std::int32_t n, char ch);
void StrUpperCase(AnsiString& s);
void StrLowerCase(AnsiString& s);
void StrCapitalize(AnsiString& s);
std::int32_t iStrInCountLeft(const AnsiString& s, const TSysCharSet& set);
std::int32_t iStrInCountRight(const AnsiString& s, const TSysCharSet& set);
void StrStrip(AnsiString& s, const TSysCharSet& set);
std::int32_t iStrStripLeft(AnsiString& s, const TSysCharSet& set);
std::int32_t iStrStripRight(AnsiString& s, const TSysCharSet& set);
void StrTruncate(AnsiString& s, std::int32_t len);
void StrSetLength(AnsiString& s, std::int32_t len);
void StrAddSt(AnsiString& s, const AnsiString& t);
void StrAddCh(AnsiString& s, char c);

// ---- searching, splitting, substitution ----
bool bStrAllIn(const AnsiString& s, const TSysCharSet& set);
std::int32_t iStrFirstIn(const AnsiString& s, const TSysCharSet& set);
std::int32_t iStrLastIn(const AnsiString& s, const TSysCharSet& set);
std::int32_t iStrNthIn(const AnsiString& s, std::int32_t n, const TSysCharSet& set);
std::int32_t iStrScan(const AnsiString& sub, std::int32_t start, std::int32_t n, const AnsiString& s);
std::int32_t iStrNthMatch(const AnsiString& sub, std::int32_t n, const AnsiString& s);
void StrReplace(AnsiString& s, std::int32_t pos, std::int32_t len, const AnsiString& newText);
void StrSubstitute(AnsiString& s, const AnsiString& oldText, const AnsiString& newText);
bool bStrToken(AnsiString& s, const TSysCharSet& delimiters, AnsiString& token, AnsiString& separator);
char chStrGet(AnsiString& s);
char chStrHat(const AnsiString& s);
TRStrSplit StrSplitLeft(const AnsiString& s, const TSysCharSet& set);
TRStrSplit StrSplitRight(const AnsiString& s, const TSysCharSet& set);
TRStrSplitChar StrSplitCharLeft(const AnsiString& s, const TSysCharSet& set);
TRStrSplitChar StrSplitCharRight(const AnsiString& s, const TSysCharSet& set);
inline TRStrSplitChar StrSplitChar(const AnsiString& s, const TSysCharSet& set) { return StrSplitCharLeft(s, set); }
TAStrToken StrTokenize(const AnsiString& s, const TSysCharSet& whiteSpace, const TSysCharSet& delimiters,
                       TTokenTypes types);

// ---- character arrays and short-string blocks ----
char* pszStr(AnsiString& s);
void StrZSetLength(AnsiString& s);
void AsciizToStr(const char* p, AnsiString& s);
void AsciizToStr2(const char* p, std::int32_t maxLen, AnsiString& s);
void AsciizToStr3(const char* p, char terminator, std::int32_t maxLen, AnsiString& s);
void StrToAsciiz(const AnsiString& s, char* p);
void CopyToStr(const void* p, AnsiString& s, std::int32_t offset, std::int32_t count);
bool bStrAlloc(char*& p, std::int32_t len);
void StrDealloc(char*& p);
bool bStrDynCopy(const AnsiString& s, char*& p);

}  // namespace QStrUtil
}  // namespace qvcl
