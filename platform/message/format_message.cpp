// FormatMessageA: message lookup, inserts with their printf formats, escapes and
// line width.
#include <platform/kernel.h>
#include <platform/message.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace trovix::platform {
namespace {

// Builds the text that a FormatMessageA call returns. The entry point takes its template from the
// caller's string, or looks it up by id and language in a module's table and then the system's,
// and passes it to Format. There the template is split into pieces, the arguments are read, and
// the pieces are joined with the inserts printed. Parsing has to finish before a va_list is read,
// because the insert formats decide the type of each argument. Helpers report errors by throwing
// FormatFailure, which the entry point turns into the last error and a return of 0.
constexpr int kMaxInserts = 99;
// Field widths and precisions beyond this are refused, so no insert can make
// the text grow without bound.
constexpr unsigned long kMaxFieldWidth = 65535;

// Fails the whole call with a Windows error code.
struct FormatFailure {
  DWORD code;
};

// Zero and the two neutral ids mean that the caller has no preference, which makes FindMessage
// favour English or neutral text.
bool IsDefaultLanguage(DWORD language) {
  return language == 0 || language == MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT) ||
         language == MAKELANGID(LANG_NEUTRAL, SUBLANG_SYS_DEFAULT);
}

// Returns the text, or throws 317 (no such message) / 1815 (not in that language).
const char* FindMessage(const TrovixMessageTable& table, DWORD id, DWORD language) {
  const TrovixMessageEntry* begin = table.entries;
  const TrovixMessageEntry* end = table.entries + table.count;
  // The binary search relies on entries sorted by id, which also puts the translations of one
  // message next to each other. The tables mcgen writes are sorted that way.
  auto first = std::lower_bound(begin, end, id, [](const TrovixMessageEntry& e, DWORD v) { return e.id < v; });
  if (first == end || first->id != id) throw FormatFailure{ERROR_MR_MID_NOT_FOUND};
  const TrovixMessageEntry* fallback = nullptr;
  for (auto it = first; it != end && it->id == id; ++it) {
    if (IsDefaultLanguage(language)) {
      // With no preference, the first English or neutral entry wins at once. Failing that, the
      // first entry of the message is used, whatever its language.
      if (PRIMARYLANGID(it->language) == LANG_ENGLISH || PRIMARYLANGID(it->language) == LANG_NEUTRAL) return it->text;
      if (!fallback) fallback = it;
    } else if (it->language == language) {
      return it->text;
    } else if (PRIMARYLANGID(it->language) == PRIMARYLANGID(language) && !fallback) {
      // A relative of the requested language is only remembered, since an exact match may still
      // follow. A request for 0x0809 settles for an entry in 0x0409, because both have primary
      // language 0x09.
      fallback = it;
    }
  }
  if (fallback) return fallback->text;
  throw FormatFailure{ERROR_RESOURCE_LANG_NOT_FOUND};
}

// One parsed printf format of an insert ("%1!08lX!" -> flags "0", width "8", l, X).
struct InsertFormat {
  std::string flags;
  std::string width;      // digits, "*" or empty
  std::string precision;  // digits, "*" or empty (without the '.')
  // Tells "%.s" from "%s": printf reads a bare '.' as precision zero, while no '.' leaves the text
  // uncut.
  bool hasPrecision = false;
  enum class Size { Default, Short, Long64, Pointer } size = Size::Default;
  bool wide = false;
  char conversion = 's';
};

// The C type an argument must be fetched with. Unused marks a number that no insert mentions.
enum class ArgumentKind { Unused, Int32, Int64, Pointer };

// Reads the text between the exclamation marks from left to right as flags, width, precision, size
// and conversion. Anything that does not fit this order ends in ERROR_INVALID_PARAMETER.
InsertFormat ParseInsertFormat(const std::string& spec) {
  InsertFormat format;
  size_t i = 0;
  while (i < spec.size() && std::strchr("-+ #0", spec[i])) format.flags += spec[i++];
  if (i < spec.size() && spec[i] == '*') {
    format.width = "*";
    ++i;
  } else {
    while (i < spec.size() && spec[i] >= '0' && spec[i] <= '9') format.width += spec[i++];
  }
  if (i < spec.size() && spec[i] == '.') {
    format.hasPrecision = true;
    ++i;
    if (i < spec.size() && spec[i] == '*') {
      format.precision = "*";
      ++i;
    } else {
      while (i < spec.size() && spec[i] >= '0' && spec[i] <= '9') format.precision += spec[i++];
    }
  }
  auto startsWith = [&](const char* prefix) { return spec.compare(i, std::strlen(prefix), prefix) == 0; };
  // Longer prefixes are tested before their own beginnings. If "I" came first, "I64d" would leave
  // "64d" behind and be refused.
  if (startsWith("I64") || startsWith("ll")) {
    format.size = InsertFormat::Size::Long64;
    i += startsWith("ll") ? 2 : 3;
  } else if (startsWith("I32")) {
    i += 3;
  } else if (startsWith("I") || startsWith("z")) {
    format.size = InsertFormat::Size::Pointer;
    ++i;
  } else if (startsWith("hh") || startsWith("h")) {
    format.size = InsertFormat::Size::Short;
    i += startsWith("hh") ? 2 : 1;
  } else if (startsWith("l") || startsWith("w")) {
    // Windows "long" is 32 bits; on strings and characters "l"/"w" mean wide.
    format.wide = true;
    ++i;
  }
  // Exactly one character, the conversion, must be left. This refuses an empty format as well as
  // trailing text such as "d5".
  if (i + 1 != spec.size()) throw FormatFailure{ERROR_INVALID_PARAMETER};
  for (const std::string* number : {&format.width, &format.precision}) {
    // The length test runs first, so std::stoul sees at most five digits and cannot overflow.
    // "65535" passes, "65536" fails on its value and "123456" on its length.
    if (*number != "*" && !number->empty() && (number->size() > 5 || std::stoul(*number) > kMaxFieldWidth)) {
      throw FormatFailure{ERROR_INVALID_PARAMETER};
    }
  }
  format.conversion = spec[i];
  if (!std::strchr("diouxXcCsSp", format.conversion)) throw FormatFailure{ERROR_INVALID_PARAMETER};
  // The capital forms are folded into 's' and 'c' with the wide mark, so later code handles only
  // the small letters. For numbers the mark is dropped: "08lX" ends up as flags "0", width "8",
  // conversion 'X' and not wide.
  if (format.conversion == 'S' || format.conversion == 'C') {
    format.wide = true;
    format.conversion = static_cast<char>(format.conversion - 'A' + 'a');
  } else if (format.conversion != 's' && format.conversion != 'c') {
    format.wide = false;
  }
  return format;
}

// Has to agree with how FormatInsert uses the value, because Prepare fetches each va_list argument
// by this kind.
ArgumentKind KindOf(const InsertFormat& format) {
  if (format.conversion == 's' || format.conversion == 'p') return ArgumentKind::Pointer;
  if (format.size == InsertFormat::Size::Long64 || format.size == InsertFormat::Size::Pointer) {
    return ArgumentKind::Int64;
  }
  return ArgumentKind::Int32;
}

// A piece of the message template.
struct Piece {
  enum class Type { Text, Insert, LineBreak, HardBreak, End } type;
  // Kept for inserts too, so that with inserts ignored "%1!d!" comes out exactly as it was
  // written.
  std::string text;       // Text; for Insert, the insert as written (for IGNORE_INSERTS)
  int number = 0;         // Insert
  InsertFormat format;    // Insert
};

// Splits the template into pieces in reading order. Plain characters and simple escapes gather in
// one text run, which is flushed before another kind of piece is added so that the order holds.
std::vector<Piece> ParseTemplate(const char* source, bool ignoreInserts) {
  std::vector<Piece> pieces;
  std::string text;
  auto flush = [&] {
    if (!text.empty()) pieces.push_back({Piece::Type::Text, std::move(text), 0, {}});
    // A moved-from string has no guaranteed content, so it is cleared before it collects the next
    // run.
    text.clear();
  };
  const char* p = source;
  while (*p) {
    char c = *p;
    if (c == '\r' || c == '\n') {
      flush();
      // CR LF counts as one break, and so does a lone CR or LF.
      p += (c == '\r' && p[1] == '\n') ? 2 : 1;
      pieces.push_back({Piece::Type::LineBreak, {}, 0, {}});
      continue;
    }
    if (c != '%') {
      text += c;
      ++p;
      continue;
    }
    char next = p[1];
    if (next == '\0') {
      text += '%';
      ++p;
      continue;
    }
    // "%0" ends the message and drops whatever follows, so "Name: %0" with a line break after it
    // yields no line break.
    if (next == '0') {
      flush();
      pieces.push_back({Piece::Type::End, {}, 0, {}});
      return pieces;
    }
    if (next >= '1' && next <= '9') {
      const char* start = p;
      int number = next - '0';
      p += 2;
      // At most two digits belong to the number: "%12" is insert 12, and "%123" is insert 12
      // followed by the text "3". This keeps numbers within kMaxInserts.
      if (*p >= '0' && *p <= '9') number = number * 10 + (*p++ - '0');
      // An insert without a format is a string, so "%1" means the same as "%1!s!".
      std::string spec = "s";
      if (*p == '!') {
        const char* close = std::strchr(p + 1, '!');
        if (!close) throw FormatFailure{ERROR_INVALID_PARAMETER};
        spec.assign(p + 1, close);
        p = close + 1;
      }
      flush();
      Piece piece{Piece::Type::Insert, std::string(start, p), number, {}};
      // Ignored inserts skip this check, so an unknown format in them does not fail the call. A
      // missing closing '!' still does.
      if (!ignoreInserts) piece.format = ParseInsertFormat(spec);
      pieces.push_back(std::move(piece));
      continue;
    }
    p += 2;
    switch (next) {
      case 'n':
        flush();
        pieces.push_back({Piece::Type::HardBreak, {}, 0, {}});
        break;
      case 'r':
        text += '\r';
        break;
      case 't':
        text += '\t';
        break;
      default:  // "%%", "%.", "%!", "% " and any other character stand for themselves
        text += next;
        break;
    }
  }
  flush();
  return pieces;
}

// Gives access to insert arguments by their number, counted from 1, for both calling styles. In
// va_list mode Prepare must run before the first read.
class Arguments {
 public:
  Arguments(va_list* list, bool isArray) : list_(list), isArray_(isArray) {}

  // A va_list can only be read in order, so every argument up to the highest
  // insert is fetched once with the type its first use gives it.
  void Prepare(const std::vector<Piece>& pieces) {
    if (isArray_) return;
    // Slot 0 stays unused. Insert 99 with both width and precision as stars reaches slot 101,
    // hence the three extra places.
    std::vector<ArgumentKind> kinds(kMaxInserts + 3, ArgumentKind::Unused);
    size_t highest = 0;
    auto note = [&](size_t number, ArgumentKind kind) {
      if (kinds[number] == ArgumentKind::Unused) kinds[number] = kind;
      highest = std::max(highest, number);
    };
    for (const auto& piece : pieces) {
      if (piece.type != Piece::Type::Insert) continue;
      size_t number = piece.number;
      note(number, KindOf(piece.format));
      if (piece.format.width == "*") note(++number, ArgumentKind::Int32);
      if (piece.format.precision == "*") note(++number, ArgumentKind::Int32);
    }
    va_list copy;
    // Reading goes through a copy, so the caller's list is not advanced by this function.
    va_copy(copy, *list_);
    values_.assign(highest + 1, 0);
    for (size_t n = 1; n <= highest; ++n) {
      switch (kinds[n]) {
        case ArgumentKind::Int32:
          // Stored without sign extension: -1 becomes 0xFFFFFFFF here, and FormatInsert casts it
          // back to a signed type for 'd' and 'i'.
          values_[n] = static_cast<uint32_t>(va_arg(copy, int));
          break;
        case ArgumentKind::Pointer:
          values_[n] = reinterpret_cast<uintptr_t>(va_arg(copy, void*));
          break;
        default:
          // Also covers numbers that no insert mentions. They must still be read to reach the
          // later ones, and are taken as 64-bit values.
          values_[n] = static_cast<uint64_t>(va_arg(copy, long long));
          break;
      }
    }
    va_end(copy);
  }

  uint64_t operator[](int number) const {
    // In array mode the pointer is not a va_list but the start of a DWORD_PTR array, with insert 1
    // at index 0. Its length is unknown here, so the caller must supply an element for each number
    // used.
    if (isArray_) return reinterpret_cast<const DWORD_PTR*>(list_)[number - 1];
    return values_.at(number);
  }

 private:
  va_list* list_;
  bool isArray_;
  std::vector<uint64_t> values_;
};

template <class... Values>
std::string Printf(const std::string& format, Values... values) {
  // The first pass only measures. The buffer then gets one extra byte for the terminator, which
  // the final resize removes again.
  int length = std::snprintf(nullptr, 0, format.c_str(), values...);
  if (length < 0) throw FormatFailure{ERROR_INVALID_PARAMETER};
  std::string out(static_cast<size_t>(length) + 1, '\0');
  std::snprintf(out.data(), out.size(), format.c_str(), values...);
  out.resize(static_cast<size_t>(length));
  return out;
}

std::string NarrowFromWide(const WCHAR* text) {
  std::string out;
  // Characters below 0x100 keep their value as a single byte; others become '?'.
  for (; *text; ++text) out += *text < 0x100 ? static_cast<char>(*text) : '?';
  return out;
}

// Rebuilds a printf format from the parsed parts and runs it on the stored value. The size prefix
// is not copied but expressed through casts and "ll", since the host's printf need not know "I64".
std::string FormatInsert(const Piece& piece, const Arguments& args) {
  const InsertFormat& format = piece.format;
  int number = piece.number;
  uint64_t value = args[number];
  std::string spec = "%" + format.flags;
  std::vector<int> stars;
  auto star = [&] {
    int32_t value = static_cast<int32_t>(args[++number]);
    // Widths passed as arguments obey the same limit as written ones. Negative values are allowed,
    // as printf takes a negative width as left alignment.
    if (value > static_cast<int32_t>(kMaxFieldWidth) || value < -static_cast<int32_t>(kMaxFieldWidth)) {
      throw FormatFailure{ERROR_INVALID_PARAMETER};
    }
    stars.push_back(value);
  };
  if (format.width == "*") star();
  spec += format.width;
  if (format.hasPrecision) {
    spec += "." + format.precision;
    if (format.precision == "*") star();
  }
  // printf expects the star values before the argument itself, so the call depends on how many
  // were collected.
  auto run = [&](const std::string& fullSpec, auto argument) {
    if (stars.size() == 2) return Printf(fullSpec, stars[0], stars[1], argument);
    if (stars.size() == 1) return Printf(fullSpec, stars[0], argument);
    return Printf(fullSpec, argument);
  };
  switch (format.conversion) {
    case 's': {
      if (value == 0) return run(spec + "s", "(null)");
      // The temporary string lives until the end of this full expression, by which time run has
      // copied the text into its result.
      if (format.wide) return run(spec + "s", NarrowFromWide(reinterpret_cast<const WCHAR*>(value)).c_str());
      return run(spec + "s", reinterpret_cast<const char*>(value));
    }
    case 'c':
      return run(spec + "c", static_cast<int>(static_cast<unsigned char>(value)));
    case 'p':
      return run("%016llX", static_cast<unsigned long long>(value));
    default:
      break;
  }
  bool isSigned = format.conversion == 'd' || format.conversion == 'i';
  switch (format.size) {
    case InsertFormat::Size::Long64:
    case InsertFormat::Size::Pointer:
      return isSigned ? run(spec + "ll" + format.conversion, static_cast<long long>(value))
                      : run(spec + "ll" + format.conversion, static_cast<unsigned long long>(value));
    case InsertFormat::Size::Short:
      // The cut to 16 bits is made by the cast, so 0x12345 printed with "hx" gives "2345".
      return isSigned ? run(spec + format.conversion, static_cast<int>(static_cast<int16_t>(value)))
                      : run(spec + format.conversion, static_cast<unsigned>(static_cast<uint16_t>(value)));
    default:
      return isSigned ? run(spec + format.conversion, static_cast<int>(static_cast<int32_t>(value)))
                      : run(spec + format.conversion, static_cast<unsigned>(static_cast<uint32_t>(value)));
  }
}

// Breaks lines longer than width at the last blank; hard line breaks start a new line.
std::string WrapLines(const std::string& text, size_t width) {
  std::string out;
  size_t lineStart = 0;
  for (char c : text) {
    out += c;
    if (c == '\n') {
      lineStart = out.size();
      continue;
    }
    // Tested after each character, so the line is at most one too long here. With width 5, "ab
    // cdef" overflows at 'e', the blank turns into a line break, and "cdef" forms the next line.
    if (out.size() - lineStart > width) {
      size_t blank = out.find_last_of(' ', out.size() - 1);
      // A blank at the very start of the line is no use, since breaking there would leave an empty
      // line.
      if (blank != std::string::npos && blank >= lineStart && blank > lineStart) {
        out.replace(blank, 1, "\r\n");
        lineStart = blank + 2;
      } else {
        // With no usable blank the word is cut before the character that overflowed: with width 5,
        // "abcdef" becomes "abcde" and "f".
        out.insert(out.size() - 1, "\r\n");
        lineStart = out.size() - 1;
      }
    }
  }
  return out;
}

// Turns a template into the finished text. Both the source's own line breaks and "%n" come out as
// CR LF, but only the latter survive a width setting.
std::string Format(const char* source, DWORD flags, va_list* arguments) {
  bool ignoreInserts = flags & FORMAT_MESSAGE_IGNORE_INSERTS;
  std::vector<Piece> pieces = ParseTemplate(source, ignoreInserts);
  bool hasInserts = std::any_of(pieces.begin(), pieces.end(), [](const Piece& p) { return p.type == Piece::Type::Insert; });
  // Without arguments the inserts are left empty: a thread that has no insert
  // strings still gets the rest of its message.
  bool emptyInserts = !arguments;
  // May hold a null list. It is then not read, because emptyInserts bypasses both Prepare and
  // FormatInsert.
  Arguments args(arguments, flags & FORMAT_MESSAGE_ARGUMENT_ARRAY);
  if (hasInserts && !ignoreInserts && !emptyInserts) args.Prepare(pieces);
  DWORD width = flags & FORMAT_MESSAGE_MAX_WIDTH_MASK;
  std::string out;
  for (const auto& piece : pieces) {
    switch (piece.type) {
      case Piece::Type::Text:
        out += piece.text;
        break;
      case Piece::Type::Insert:
        if (ignoreInserts) {
          out += piece.text;
        } else if (!emptyInserts) {
          out += FormatInsert(piece, args);
        }
        break;
      case Piece::Type::LineBreak:
        // With a width limit the message's own line breaks give way to the limit.
        out += width == 0 ? "\r\n" : " ";
        break;
      case Piece::Type::HardBreak:
        out += "\r\n";
        break;
      case Piece::Type::End:
        break;
    }
  }
  // The full mask value sets no limit: line breaks of the source have already become blanks, and
  // nothing is wrapped.
  if (width != 0 && width != FORMAT_MESSAGE_MAX_WIDTH_MASK) out = WrapLines(out, width);
  return out;
}

}  // namespace
}  // namespace trovix::platform

using namespace trovix::platform;

TROVIX_PLATFORM_API DWORD FormatMessageA(DWORD dwFlags, LPCVOID lpSource, DWORD dwMessageId, DWORD dwLanguageId,
                                         LPSTR lpBuffer, DWORD nSize, va_list* Arguments) {
  try {
    DWORD sources = dwFlags & (FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_FROM_SYSTEM);
    bool fromString = dwFlags & FORMAT_MESSAGE_FROM_STRING;
    // A string source excludes both table sources and needs a pointer, whereas module and system
    // may be combined.
    if (!lpBuffer || sources == 0 || (fromString && sources != FORMAT_MESSAGE_FROM_STRING) ||
        (fromString && !lpSource)) {
      throw FormatFailure{ERROR_INVALID_PARAMETER};
    }
    const char* text = nullptr;
    if (fromString) {
      text = static_cast<const char*>(lpSource);
    } else {
      // Holds back the module's error while the system table may still supply the message.
      std::optional<FormatFailure> moduleFailure;
      if (dwFlags & FORMAT_MESSAGE_FROM_HMODULE) {
        const TrovixMessageTable* table = MessageTableForModule(static_cast<HMODULE>(const_cast<void*>(lpSource)));
        if (table) {
          try {
            text = FindMessage(*table, dwMessageId, dwLanguageId);
          } catch (const FormatFailure& failure) {
            moduleFailure = failure;
          }
        } else {
          moduleFailure = FormatFailure{ERROR_RESOURCE_TYPE_NOT_FOUND};
        }
      }
      if (!text && (dwFlags & FORMAT_MESSAGE_FROM_SYSTEM)) {
        const TrovixMessageTable* system = SystemMessageTable();
        if (!system) throw FormatFailure{ERROR_MR_MID_NOT_FOUND};
        text = FindMessage(*system, dwMessageId, dwLanguageId);
      }
      // Only the module was asked in this case, so its own error is the one reported.
      if (!text) throw *moduleFailure;
    }
    std::string result = Format(text, dwFlags, Arguments);
    if (result.empty()) {
      // Nothing to return: the count 0 says so, and no buffer is handed out.
      if (dwFlags & FORMAT_MESSAGE_ALLOCATE_BUFFER) {
        *reinterpret_cast<char**>(lpBuffer) = nullptr;
      } else if (nSize > 0) {
        lpBuffer[0] = '\0';
      }
      // Failures return 0 as well, so the last error is what tells an empty message from a failed
      // call.
      SetLastError(ERROR_SUCCESS);
      return 0;
    }
    if (dwFlags & FORMAT_MESSAGE_ALLOCATE_BUFFER) {
      // When allocating, nSize is a minimum and not a limit. The block is LMEM_FIXED, so the
      // returned handle can be used directly as a pointer.
      SIZE_T bytes = std::max<SIZE_T>(nSize, result.size() + 1);
      char* allocated = static_cast<char*>(LocalAlloc(LMEM_FIXED, bytes));
      if (!allocated) throw FormatFailure{ERROR_NOT_ENOUGH_MEMORY};
      std::memcpy(allocated, result.c_str(), result.size() + 1);
      *reinterpret_cast<char**>(lpBuffer) = allocated;
    } else {
      // The terminator needs room but is not counted in the result: ten characters need nSize of
      // at least 11 and return 10.
      if (result.size() + 1 > nSize) throw FormatFailure{ERROR_INSUFFICIENT_BUFFER};
      std::memcpy(lpBuffer, result.c_str(), result.size() + 1);
    }
    return static_cast<DWORD>(result.size());
  } catch (const FormatFailure& failure) {
    SetLastError(failure.code);
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  }
  // After a failure the caller's pointer is set to null, so no stale value is left to be used or
  // freed. The buffer is checked because a null one is itself among the failures.
  if (dwFlags & FORMAT_MESSAGE_ALLOCATE_BUFFER && lpBuffer) *reinterpret_cast<char**>(lpBuffer) = nullptr;
  return 0;
}
