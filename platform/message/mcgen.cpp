// mcgen: compiles a message source into a C++ message table and a header of
// symbolic names.
//
//   mcgen <source> <table.cpp> <header.h> <module name>
//
// Source format, one keyword per line (';' lines are copied to the header):
//   MessageIdTypedef=DWORD                       (optional, types the #defines)
//   SeverityNames=(Success=0x0 Informational=0x1 Warning=0x2 Error=0x3)
//   FacilityNames=(System=0x0 Zav=0x2200:FACILITY_ZAV)
//   LanguageNames=(English=0x409:MSG00409)
//   MessageId=0x32          (empty: previous + 1; "+n": previous + n; above 0xFFFF: the whole code)
//   Severity=Error          (kept from the previous message when left out)
//   Facility=Zav            (likewise; a facility above 0xFFF carries the customer bit, 0x2000)
//   SymbolicName=ZAV_E_SERVICE_UNAVAILABLE
//   Language=English
//   text lines, each stored with CR LF
//   .
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Compiles a message source into a sorted C++ table and a header of #defines. The parser reads
// line by line and carries id, severity, facility and symbol as its current state; a message is
// recorded when its Language line is reached, so the other keywords must come before it. After
// parsing, main sorts a copy of the messages, refuses duplicates and renders both outputs in
// memory before it writes either. A source error therefore leaves existing output files as they
// were. The sort order is what the binary search in FindMessage depends on.
struct Message {
  uint32_t code = 0;
  uint16_t language = 0;
  std::string symbol;
  std::string text;
};

// A name list entry. The symbol stays empty when the list gives none, and WriteHeader then writes
// no #define for it.
struct NamedValue {
  uint32_t value = 0;
  std::string symbol;
};

class SourceError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::string Trim(const std::string& text) {
  size_t begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string::npos) return {};
  size_t end = text.find_last_not_of(" \t\r\n");
  return text.substr(begin, end - begin + 1);
}

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Base 0 lets the prefix choose the base: "0x32" is 50, "50" is 50, and "010" is octal 8. Trailing
// characters, values above 32 bits and text that std::stoull rejects by throwing all give nullopt.
std::optional<uint32_t> ParseNumber(const std::string& text) {
  if (text.empty()) return std::nullopt;
  try {
    size_t used = 0;
    unsigned long long value = std::stoull(text, &used, 0);
    if (used != text.size() || value > 0xFFFFFFFFull) return std::nullopt;
    return static_cast<uint32_t>(value);
  } catch (...) {
    return std::nullopt;
  }
}

class SourceParser {
 public:
  explicit SourceParser(std::string fileName) : fileName_(std::move(fileName)) {
    // Predefined names let a source work without its own lists. Keys are lower case because Lookup
    // lowers the name it searches for.
    severities_["success"] = {0, ""};
    severities_["informational"] = {1, ""};
    severities_["warning"] = {2, ""};
    severities_["error"] = {3, ""};
    facilities_["system"] = {0, ""};
    facilities_["application"] = {0xFFF, ""};
    languages_["english"] = {0x409, "MSG00409"};
    languages_["neutral"] = {0, "MSG00000"};
  }

  // Handles one keyword per pass. Name lists and message texts read further lines from the same
  // stream, so the loop resumes after their end.
  void Parse(std::istream& in) {
    std::string line;
    while (NextLine(in, line)) {
      std::string trimmed = Trim(line);
      if (trimmed.empty()) continue;
      if (trimmed[0] == ';') {
        // Only the semicolon and the outer blanks are removed. Inside a message text such a line
        // does not get here and stays part of the text.
        headerLines_.push_back(trimmed.substr(1));
        continue;
      }
      size_t equals = trimmed.find('=');
      if (equals == std::string::npos) Fail("expected keyword=value, got \"" + trimmed + "\"");
      std::string keyword = Lower(Trim(trimmed.substr(0, equals)));
      std::string value = Trim(trimmed.substr(equals + 1));
      if (keyword == "messageidtypedef") {
        typedefName_ = value;
      } else if (keyword == "severitynames") {
        ParseNameList(in, value, severities_);
      } else if (keyword == "facilitynames") {
        ParseNameList(in, value, facilities_);
      } else if (keyword == "languagenames") {
        ParseNameList(in, value, languages_);
      } else if (keyword == "outputbase") {
        // Accepted for compatibility; the header is always written in hexadecimal.
      } else if (keyword == "messageid") {
        StartMessage(value);
      } else if (keyword == "severity") {
        RequireMessage(keyword);
        severity_ = Lookup(severities_, value, "severity").value;
      } else if (keyword == "facility") {
        RequireMessage(keyword);
        facility_ = Lookup(facilities_, value, "facility").value;
      } else if (keyword == "symbolicname") {
        RequireMessage(keyword);
        symbol_ = value;
      } else if (keyword == "language") {
        RequireMessage(keyword);
        ReadText(in, static_cast<uint16_t>(Lookup(languages_, value, "language").value));
      } else {
        Fail("unknown keyword \"" + keyword + "\"");
      }
    }
    // StartMessage makes this check for each earlier message; the last one has no successor to
    // trigger it.
    if (inMessage_ && !messageHasText_) Fail("message without text");
  }

  const std::vector<Message>& messages() const { return messages_; }
  const std::vector<std::string>& headerLines() const { return headerLines_; }
  const std::string& typedefName() const { return typedefName_; }
  const std::map<std::string, NamedValue>& facilities() const { return facilities_; }
  const std::map<std::string, NamedValue>& severities() const { return severities_; }

 private:
  // Reports the line read last, which for a list spread over several lines is the line where
  // reading stopped.
  [[noreturn]] void Fail(const std::string& what) {
    throw SourceError(fileName_ + ":" + std::to_string(lineNumber_) + ": " + what);
  }

  // Every read goes through here, which keeps lineNumber_ right for error messages. The input is
  // opened in binary mode, so a CR from CR LF is removed here; otherwise ReadText would store it
  // twice.
  bool NextLine(std::istream& in, std::string& line) {
    if (!std::getline(in, line)) return false;
    ++lineNumber_;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return true;
  }

  // "(Name=value[:symbol] ...)", possibly over several lines.
  void ParseNameList(std::istream& in, std::string text, std::map<std::string, NamedValue>& into) {
    while (text.find(')') == std::string::npos) {
      std::string more;
      if (!NextLine(in, more)) Fail("unterminated name list");
      text += " " + more;
    }
    if (text.empty() || text[0] != '(') Fail("name list must start with '('");
    // Takes what lies between the parentheses and ignores the rest: in "(A=1)" the ')' is at 4, so
    // three characters from position 1 give "A=1".
    std::string body = text.substr(1, text.find(')') - 1);
    std::istringstream items(body);
    std::string item;
    // Entries are split at white space, so "Name = 1" with blanks around the sign is refused.
    while (items >> item) {
      size_t equals = item.find('=');
      if (equals == std::string::npos) Fail("expected name=value in list, got \"" + item + "\"");
      std::string name = Lower(item.substr(0, equals));
      std::string rest = item.substr(equals + 1);
      NamedValue named;
      size_t colon = rest.find(':');
      if (colon != std::string::npos) {
        named.symbol = rest.substr(colon + 1);
        rest = rest.substr(0, colon);
      }
      auto value = ParseNumber(rest);
      if (!value) Fail("bad number \"" + rest + "\" in name list");
      named.value = *value;
      // A name that is already known, predefined ones included, gets the new value and symbol.
      into[name] = named;
    }
  }

  const NamedValue& Lookup(const std::map<std::string, NamedValue>& names, const std::string& name,
                           const char* what) {
    auto found = names.find(Lower(name));
    if (found == names.end()) Fail(std::string("unknown ") + what + " \"" + name + "\"");
    return found->second;
  }

  void RequireMessage(const std::string& keyword) {
    if (!inMessage_) Fail(keyword + " before the first MessageId");
  }

  void StartMessage(const std::string& value) {
    if (inMessage_ && !messageHasText_) Fail("message without text");
    // Without a value, numbering continues from the previous id, or starts at 1 for the first
    // message.
    uint32_t next = haveLast_ ? lastId_ + 1 : 1;
    if (!value.empty()) {
      if (value[0] == '+') {
        auto step = ParseNumber(value.substr(1));
        if (!step) Fail("bad MessageId \"" + value + "\"");
        // After 0x32, "+2" gives 0x34. As the very first id it counts from 0 and gives 2.
        next = (haveLast_ ? lastId_ : 0) + *step;
      } else {
        auto id = ParseNumber(value);
        if (!id) Fail("bad MessageId \"" + value + "\"");
        next = *id;
      }
    }
    lastId_ = next;
    haveLast_ = true;
    inMessage_ = true;
    messageHasText_ = false;
    // The symbol belongs to one message only, whereas severity and facility stay in force for the
    // following ones.
    symbol_.clear();
  }

  uint32_t Code() const {
    if (lastId_ > 0xFFFF) return lastId_;
    // Severity fills the top two bits, facility the next 14 and the id the low 16. Severity 3,
    // facility 0x2200 and id 0x32 give 0xC0000000 + 0x22000000 + 0x32 = 0xE2000032.
    return (severity_ & 3u) << 30 | (facility_ & 0x3FFFu) << 16 | lastId_;
  }

  // Records one translation of the current message. It can run several times for one MessageId,
  // once for each Language line.
  void ReadText(std::istream& in, uint16_t language) {
    Message message;
    message.code = Code();
    message.language = language;
    // Only the first translation carries the symbol, so the header does not define it again for
    // the others.
    message.symbol = messageHasText_ ? std::string() : symbol_;
    std::string line;
    bool ended = false;
    while (NextLine(in, line)) {
      // Blanks around the closing dot are tolerated, but text lines are stored with their own
      // blanks. A dot right away gives an empty text, which still counts as text.
      if (Trim(line) == ".") {
        ended = true;
        break;
      }
      message.text += line + "\r\n";
    }
    if (!ended) Fail("message text not ended by a line \".\"");
    messages_.push_back(std::move(message));
    messageHasText_ = true;
  }

  std::string fileName_;
  int lineNumber_ = 0;
  std::map<std::string, NamedValue> severities_, facilities_, languages_;
  std::vector<Message> messages_;
  std::vector<std::string> headerLines_;
  std::string typedefName_;
  bool inMessage_ = false;
  bool messageHasText_ = false;
  bool haveLast_ = false;
  // May also hold a complete code above 0xFFFF, in which case Code returns it unchanged and later
  // steps count on from it.
  uint32_t lastId_ = 0;
  uint32_t severity_ = 0;
  uint32_t facility_ = 0;
  std::string symbol_;
};

std::string CString(const std::string& text) {
  std::string out = "\"";
  // The unsigned type matters for bytes from 0x80 up: as a negative char, 0xE9 would be
  // sign-extended and not print as \351.
  for (unsigned char c : text) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '?') {
      out += "\\?";  // no trigraphs
    } else if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      char octal[8];
      // Three octal digits are the most an escape can take, so a digit that follows in the text is
      // not drawn into it: CR and '5' become \0155.
      std::snprintf(octal, sizeof octal, "\\%03o", c);
      out += octal;
    }
  }
  return out + "\"";
}

std::string Hex(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", value);
  return text;
}

// Makes a module name usable in the include guard: "my-lib" becomes "my_lib", which WriteHeader
// then puts in upper case.
std::string Identifier(const std::string& text) {
  std::string out;
  for (char c : text) out += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return out;
}

void WriteHeader(std::ostream& out, const SourceParser& parser, const std::string& module) {
  std::string guard = "TROVIX_MESSAGES_" + Identifier(module) + "_H";
  for (char& c : guard) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  out << "/* Written by mcgen; edit the message source instead. */\n";
  out << "#ifndef " << guard << "\n#define " << guard << "\n\n";
  // The copied lines come before the generated #defines, so a type they declare is known by the
  // time the defines mention it.
  for (const auto& line : parser.headerLines()) out << line << "\n";
  for (const auto& [name, facility] : parser.facilities()) {
    if (!facility.symbol.empty()) out << "#define " << facility.symbol << " " << Hex(facility.value) << "\n";
  }
  for (const auto& [name, severity] : parser.severities()) {
    if (!severity.symbol.empty()) out << "#define " << severity.symbol << " " << Hex(severity.value) << "\n";
  }
  // Runs over the parser's own list, so the #defines keep the order of the source and not the
  // sorted order of the table.
  for (const auto& message : parser.messages()) {
    if (message.symbol.empty()) continue;
    out << "#define " << message.symbol << " ";
    if (parser.typedefName().empty()) {
      out << Hex(message.code) << "u\n";
    } else {
      out << "((" << parser.typedefName() << ")" << Hex(message.code) << "u)\n";
    }
  }
  out << "\n#endif\n";
}

// Expects messages already sorted by code and language, and writes them in the order given.
void WriteTable(std::ostream& out, std::vector<Message> messages, const std::string& module) {
  out << "// Written by mcgen; edit the message source instead.\n";
  out << "#include <platform/message.h>\n\nnamespace {\n\n";
  out << "const TrovixMessageEntry kEntries[] = {\n";
  for (const auto& message : messages) {
    out << "    {" << Hex(message.code) << "u, " << Hex(message.language) << ", " << CString(message.text) << "},\n";
  }
  // C++ does not allow an array without elements. The placeholder is not counted, as the table's
  // count is still taken from messages.size() and stays 0.
  if (messages.empty()) out << "    {0, 0, nullptr},\n";
  out << "};\n\n";
  out << "const TrovixMessageTable kTable = {" << CString(module) << ", " << messages.size() << ", kEntries};\n\n";
  // The generated static object adds the table during the module's static initialization and
  // removes it during static destruction.
  out << "struct TableRegistration {\n"
         "  TableRegistration() { TrovixAddModuleMessageTable(&kTable, &kTable); }\n"
         "  ~TableRegistration() { TrovixRemoveModuleMessageTable(&kTable); }\n"
         "} registration;\n\n";
  out << "}  // namespace\n\n";
  // C linkage gives the function one fixed name in every generated table, and the visibility
  // attribute exports it even when the module is built with hidden symbols.
  out << "extern \"C\" __attribute__((visibility(\"default\"))) const TrovixMessageTable* "
         "TrovixModuleMessageTable(void) {\n  return &kTable;\n}\n";
}

bool WriteIfChanged(const std::string& path, const std::string& content) {
  std::ifstream existing(path, std::ios::binary);
  if (existing) {
    std::stringstream old;
    old << existing.rdbuf();
    // An identical file is left alone, so its time stamp does not change and build tools have no
    // cause to rebuild what depends on it.
    if (old.str() == content) return true;
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: mcgen <source> <table.cpp> <header.h> <module name>\n";
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::cerr << "mcgen: cannot open " << argv[1] << "\n";
    return 1;
  }
  try {
    SourceParser parser(argv[1]);
    parser.Parse(in);
    // This is a copy, so sorting it leaves the parser's order intact for the header.
    auto messages = parser.messages();
    std::stable_sort(messages.begin(), messages.end(), [](const Message& a, const Message& b) {
      return a.code != b.code ? a.code < b.code : a.language < b.language;
    });
    // Sorting has put equal pairs side by side, so comparing neighbours is enough. The same code
    // in two languages is allowed.
    for (size_t i = 1; i < messages.size(); ++i) {
      if (messages[i].code == messages[i - 1].code && messages[i].language == messages[i - 1].language) {
        throw SourceError(std::string(argv[1]) + ": message " + Hex(messages[i].code) + " defined twice");
      }
    }
    std::ostringstream table, header;
    WriteTable(table, messages, argv[4]);
    WriteHeader(header, parser, argv[4]);
    // The table is written first; if that fails, the header is not attempted.
    if (!WriteIfChanged(argv[2], table.str()) || !WriteIfChanged(argv[3], header.str())) {
      std::cerr << "mcgen: cannot write the output files\n";
      return 1;
    }
  } catch (const SourceError& error) {
    std::cerr << "mcgen: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
