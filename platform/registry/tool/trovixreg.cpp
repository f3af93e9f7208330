// trovixreg: query, add, delete and export registry keys and values.
//
//   trovixreg [--32] query KEY [NAME]
//   trovixreg [--32] add KEY [NAME TYPE DATA]
//   trovixreg [--32] delete KEY [NAME]        without NAME the key and all below it
//   trovixreg [--32] export KEY               the subtree as text
//   trovixreg [--32] security KEY [SDDL]      show or set the key's access list
//
// KEY begins with a root: HKLM, HKCU, HKCR, HKU or their long names. NAME "@" is
// the key's default value. TYPE: REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ (items
// separated by \0), REG_DWORD, REG_QWORD (decimal or 0x hex), REG_BINARY,
// REG_NONE (hex bytes). Exit code 0 on success, 1 on failure, 2 on bad usage.
#include <platform/kernel.h>
#include <platform/message.h>
#include <platform/registry.h>
#include <platform/root.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Thrown with a registry error code from any depth and caught in main, which prints the text and
// exits with 1.
struct Failed {
  LSTATUS code;
};

// The system's text for an error code, without its line end.
std::string ErrorText(LSTATUS code) {
  char text[512];
  // No insert arguments are passed, so IGNORE_INSERTS is needed: a message holding a placeholder
  // such as %1 is then returned as it stands.
  DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                static_cast<DWORD>(code), 0, text, sizeof text, nullptr);
  while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r' || text[length - 1] == ' ')) --length;
  // A code without a system text still gives a readable line: 12345 becomes "Error 12345."
  return length ? std::string(text, length) : "Error " + std::to_string(code) + ".";
}

// Turns a failing status into an exception. Code that holds a raw handle must close it before
// calling this or catch the exception, while a Key object closes itself.
void Check(LSTATUS code) {
  if (code != ERROR_SUCCESS) throw Failed{code};
}

// One predefined root with both spellings accepted on the command line; output uses the long one.
struct Root {
  const char* shortName;
  const char* longName;
  HKEY key;
};

const Root kRoots[] = {
    {"HKLM", "HKEY_LOCAL_MACHINE", HKEY_LOCAL_MACHINE},
    {"HKCU", "HKEY_CURRENT_USER", HKEY_CURRENT_USER},
    {"HKCR", "HKEY_CLASSES_ROOT", HKEY_CLASSES_ROOT},
    {"HKU", "HKEY_USERS", HKEY_USERS},
};

// A parsed KEY argument. The subkey has no trailing backslash and is empty when the argument names
// a root alone.
struct KeyPath {
  HKEY root;
  std::string rootName;
  std::string subKey;
  std::string Full() const { return subKey.empty() ? rootName : rootName + "\\" + subKey; }
};

// Splits at the first backslash and matches the root without regard to case. "hklm\Software\Old\"
// gives HKEY_LOCAL_MACHINE and "Software\Old". An unknown root throws, so callers always get a
// valid root handle.
KeyPath ParseKeyPath(const std::string& text) {
  std::string first = text.substr(0, text.find('\\'));
  // With no backslash the first part is the whole text and nothing remains; the size test keeps
  // substr from starting past the end.
  std::string rest = first.size() < text.size() ? text.substr(first.size() + 1) : std::string();
  while (!rest.empty() && rest.back() == '\\') rest.pop_back();
  for (const Root& root : kRoots) {
    if (strcasecmp(first.c_str(), root.shortName) == 0 || strcasecmp(first.c_str(), root.longName) == 0) {
      return KeyPath{root.key, root.longName, rest};
    }
  }
  throw Failed{ERROR_BAD_PATHNAME};
}

struct TypeName {
  const char* name;
  DWORD type;
};
// Read in both directions: Add finds a number by name, TypeText a name by number. A type missing
// here cannot be added but can still be shown.
const TypeName kTypes[] = {
    {"REG_NONE", REG_NONE},     {"REG_SZ", REG_SZ},       {"REG_EXPAND_SZ", REG_EXPAND_SZ},
    {"REG_BINARY", REG_BINARY}, {"REG_DWORD", REG_DWORD}, {"REG_MULTI_SZ", REG_MULTI_SZ},
    {"REG_QWORD", REG_QWORD},
};

std::string TypeText(DWORD type) {
  for (const TypeName& entry : kTypes) {
    if (entry.type == type) return entry.name;
  }
  // Values of other types may be stored by other programs, so type 8, say, prints as REG_TYPE_8
  // instead of failing.
  return "REG_TYPE_" + std::to_string(type);
}

// The registry calls know the default value by an empty name, which "@" stands for on the command
// line.
std::string ValueNameArgument(const std::string& name) { return name == "@" ? std::string() : name; }

// Drops commas and spaces, then reads the digits in pairs: "01,ff" becomes 01ff and so the bytes 1
// and 255. Any other character or an odd number of digits throws; empty text gives no bytes.
std::vector<BYTE> ParseHex(const std::string& text) {
  std::vector<BYTE> bytes;
  std::string digits;
  for (char c : text) {
    if (c == ',' || c == ' ') continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) throw Failed{ERROR_INVALID_PARAMETER};
    digits += c;
  }
  if (digits.size() % 2) throw Failed{ERROR_INVALID_PARAMETER};
  for (size_t i = 0; i < digits.size(); i += 2) {
    bytes.push_back(static_cast<BYTE>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

uint64_t ParseNumber(const std::string& text, uint64_t limit) {
  // strtoull would accept a leading minus and wrap the result, turning -1 into the largest number,
  // so the sign is refused first.
  if (text.empty() || text[0] == '-') throw Failed{ERROR_INVALID_PARAMETER};
  char* end = nullptr;
  // strtoull reports overflow through errno but does not clear it on success, so an older error
  // would be taken for its own.
  errno = 0;
  unsigned long long value = std::strtoull(text.c_str(), &end, 0);
  // Text left after the number, as in "12x", or no digits at all leaves end on a character other
  // than the terminator.
  if (errno || *end || value > limit) throw Failed{ERROR_INVALID_PARAMETER};
  return value;
}

// Builds the bytes to store, in the layout the type calls for. Bad text throws Failed, so what is
// returned can be handed to RegSetValueExA as it is.
std::vector<BYTE> ParseData(DWORD type, const std::string& text) {
  std::vector<BYTE> data;
  switch (type) {
    case REG_SZ:
    case REG_EXPAND_SZ:
      data.assign(text.begin(), text.end());
      // The stored size of a string counts its terminator, so it has to be part of the data.
      data.push_back(0);
      return data;
    case REG_MULTI_SZ: {
      size_t start = 0;
      while (true) {
        // Looks for the two characters backslash and 0. "one\0two" is cut into "one" and "two",
        // each stored with a NUL.
        size_t separator = text.find("\\0", start);
        std::string item = text.substr(start, separator == std::string::npos ? std::string::npos : separator - start);
        data.insert(data.end(), item.begin(), item.end());
        data.push_back(0);
        if (separator == std::string::npos) break;
        start = separator + 2;
      }
      // A second NUL in a row ends the list, so "one\0two" takes 4 + 4 + 1 = 9 bytes.
      data.push_back(0);
      return data;
    }
    case REG_DWORD: {
      // The limit passed to ParseNumber makes the cast lossless: 4294967296 is refused rather than
      // cut to 0.
      auto value = static_cast<DWORD>(ParseNumber(text, 0xFFFFFFFFull));
      data.resize(4);
      std::memcpy(data.data(), &value, 4);
      return data;
    }
    case REG_QWORD: {
      uint64_t value = ParseNumber(text, UINT64_MAX);
      data.resize(8);
      std::memcpy(data.data(), &value, 8);
      return data;
    }
    // REG_BINARY and REG_NONE come here, the remaining types in kTypes.
    default:
      return ParseHex(text);
  }
}

// Text of a value as query shows it.
std::string DataText(DWORD type, const std::vector<BYTE>& data) {
  char number[32];
  switch (type) {
    case REG_SZ:
    case REG_EXPAND_SZ:
      // Stored strings need not end in a NUL, so the length is bounded by the data and the text
      // stops at the first NUL, if there is one.
      return std::string(reinterpret_cast<const char*>(data.data()), strnlen(reinterpret_cast<const char*>(data.data()), data.size()));
    case REG_MULTI_SZ: {
      std::string out;
      size_t at = 0;
      // An empty item marks the end of the list; the size test also ends the loop when the closing
      // NUL is absent.
      while (at < data.size() && data[at] != 0) {
        size_t length = strnlen(reinterpret_cast<const char*>(data.data()) + at, data.size() - at);
        if (!out.empty()) out += "\\0";
        out.append(reinterpret_cast<const char*>(data.data()) + at, length);
        // Steps over the item and its NUL. If the last item has none, this lands past the end and
        // the loop stops.
        at += length + 1;
      }
      return out;
    }
    case REG_DWORD:
      // Only a value of the right size is read as a number. Any other size leaves the switch and
      // is shown as plain hex bytes below.
      if (data.size() == 4) {
        DWORD value;
        std::memcpy(&value, data.data(), 4);
        std::snprintf(number, sizeof number, "0x%x", value);
        return number;
      }
      break;
    case REG_QWORD:
      if (data.size() == 8) {
        uint64_t value;
        std::memcpy(&value, data.data(), 8);
        std::snprintf(number, sizeof number, "0x%" PRIx64, value);
        return number;
      }
      break;
  }
  std::string out;
  for (BYTE byte : data) {
    std::snprintf(number, sizeof number, "%02X", byte);
    out += number;
  }
  return out;
}

// Owns one open key handle and closes it on every way out. A failed open throws from the
// constructor, so an existing Key has a usable handle; copying is disabled because two owners
// would close it twice.
class Key {
 public:
  Key(const KeyPath& path, REGSAM access) { Check(RegOpenKeyExA(path.root, path.subKey.c_str(), 0, access, &key_)); }
  Key(HKEY parent, const std::string& name, REGSAM access) {
    Check(RegOpenKeyExA(parent, name.c_str(), 0, access, &key_));
  }
  ~Key() { RegCloseKey(key_); }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  HKEY get() const { return key_; }

  std::vector<std::string> SubKeys() const {
    std::vector<std::string> names;
    for (DWORD index = 0;; ++index) {
      // Registry key names have at most 255 characters, so this holds any of them with the
      // terminator.
      char name[256];
      // Set anew in each round, since the call takes the buffer size here and replaces it with the
      // name's length.
      DWORD size = sizeof name;
      LSTATUS status = RegEnumKeyExA(key_, index, name, &size, nullptr, nullptr, nullptr, nullptr);
      if (status == ERROR_NO_MORE_ITEMS) break;
      Check(status);
      names.emplace_back(name, size);
    }
    return names;
  }

  struct Value {
    std::string name;
    DWORD type;
    std::vector<BYTE> data;
  };

  // Reads all values into memory in enumeration order, with buffers sized from the longest name
  // and largest data the key reports.
  std::vector<Value> Values() const {
    std::vector<Value> values;
    DWORD maxName = 0, maxData = 0;
    Check(RegQueryInfoKeyA(key_, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &maxName, &maxData,
                           nullptr, nullptr));
    for (DWORD index = 0;; ++index) {
      // The reported name length leaves out the terminator, hence the extra place. The extra data
      // byte keeps that buffer from being empty when all values are.
      std::vector<char> name(maxName + 1);
      std::vector<BYTE> data(maxData + 1);
      DWORD nameSize = static_cast<DWORD>(name.size());
      DWORD dataSize = static_cast<DWORD>(data.size());
      DWORD type = 0;
      LSTATUS status = RegEnumValueA(key_, index, name.data(), &nameSize, nullptr, &type, data.data(), &dataSize);
      if (status == ERROR_NO_MORE_ITEMS) break;
      if (status == ERROR_MORE_DATA) {  // changed under us: read the sizes again
        Check(RegQueryInfoKeyA(key_, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &maxName,
                               &maxData, nullptr, nullptr));
        // Cancels the loop's increment so that the same value is read again. At index 0 the
        // unsigned number wraps to its maximum and the increment brings it back to 0.
        --index;
        continue;
      }
      Check(status);
      // The buffer was sized for the largest value, so it is cut to this one's real size.
      data.resize(dataSize);
      values.push_back(Value{std::string(name.data(), nameSize), type, std::move(data)});
    }
    return values;
  }

 private:
  HKEY key_ = nullptr;
};

void PrintValue(const std::string& name, DWORD type, const std::vector<BYTE>& data) {
  std::printf("    %s    %s    %s\n", name.empty() ? "(Default)" : name.c_str(), TypeText(type).c_str(),
              DataText(type, data).c_str());
}

// With a name it prints that value alone; without one, all values and then the direct subkeys,
// without going into them.
int Query(const KeyPath& path, REGSAM view, const std::vector<std::string>& rest) {
  Key key(path, KEY_READ | view);
  if (!rest.empty()) {
    std::string name = ValueNameArgument(rest[0]);
    DWORD type = 0, size = 0;
    // The first call passes no buffer and only learns the size; the second fetches the data into a
    // buffer of that size.
    Check(RegQueryValueExA(key.get(), name.c_str(), nullptr, &type, nullptr, &size));
    std::vector<BYTE> data(size);
    Check(RegQueryValueExA(key.get(), name.c_str(), nullptr, &type, data.data(), &size));
    data.resize(size);
    // Printed only once the value has been read, so a missing value leaves standard output empty.
    std::printf("%s\n", path.Full().c_str());
    PrintValue(name, type, data);
    return 0;
  }
  std::printf("%s\n", path.Full().c_str());
  for (const auto& value : key.Values()) PrintValue(value.name, value.type, value.data);
  for (const auto& name : key.SubKeys()) std::printf("%s\\%s\n", path.Full().c_str(), name.c_str());
  return 0;
}

int Add(const KeyPath& path, REGSAM view, const std::vector<std::string>& rest) {
  // A value needs name, type and data together. One or two extra arguments fail here, before the
  // key is created, with exit code 1 rather than the usage code.
  if (rest.size() != 0 && rest.size() != 3) throw Failed{ERROR_INVALID_PARAMETER};
  HKEY key = nullptr;
  // Opens the key if it exists and creates it otherwise, along with missing parents, so adding the
  // same key twice succeeds.
  Check(RegCreateKeyExA(path.root, path.subKey.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE | view,
                        nullptr, &key, nullptr));
  LSTATUS status = ERROR_SUCCESS;
  if (rest.size() == 3) {
    // Marks "no match". Zero could not serve, as it is the number of REG_NONE.
    DWORD type = 0xFFFFFFFF;
    for (const TypeName& entry : kTypes) {
      if (strcasecmp(rest[1].c_str(), entry.name) == 0) type = entry.type;
    }
    if (type == 0xFFFFFFFF) {
      RegCloseKey(key);
      throw Failed{ERROR_INVALID_PARAMETER};
    }
    try {
      std::vector<BYTE> data = ParseData(type, rest[2]);
      status = RegSetValueExA(key, ValueNameArgument(rest[0]).c_str(), 0, type, data.data(),
                              static_cast<DWORD>(data.size()));
    } catch (...) {
      // The handle here is a raw one, so it is closed before the exception from parsing goes on to
      // main.
      RegCloseKey(key);
      throw;
    }
  }
  RegCloseKey(key);
  // Checked only after the close, so a refused write does not leave the handle open.
  Check(status);
  return 0;
}

int Delete(const KeyPath& path, REGSAM view, const std::vector<std::string>& rest) {
  if (!rest.empty()) {
    Key key(path, KEY_SET_VALUE | view);
    Check(RegDeleteValueA(key.get(), ValueNameArgument(rest[0]).c_str()));
    return 0;
  }
  // A root has no parent key to be deleted from, so a path without a subkey is refused.
  if (path.subKey.empty()) throw Failed{ERROR_ACCESS_DENIED};
  // Delete from the parent, so the key itself goes with everything below it.
  size_t separator = path.subKey.rfind('\\');
  // "Software\Old" splits into parent "Software" and name "Old". A single part such as "Software"
  // has an empty parent path, which opens the root itself.
  std::string parentPath = separator == std::string::npos ? std::string() : path.subKey.substr(0, separator);
  std::string name = separator == std::string::npos ? path.subKey : path.subKey.substr(separator + 1);
  Key parent(KeyPath{path.root, path.rootName, parentPath}, KEY_READ | view);
  Check(RegDeleteTreeA(parent.get(), name.c_str()));
  return 0;
}

// Puts a backslash before each backslash and quote, so that a quote inside the text cannot be
// taken for its end: a"b becomes "a\"b".
std::string Quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Two lower-case digits a byte with commas between, so the bytes 1 and 255 give 01,ff, a form
// ParseHex reads back.
std::string HexList(const std::vector<BYTE>& data) {
  std::string out;
  char byte[4];
  for (size_t i = 0; i < data.size(); ++i) {
    std::snprintf(byte, sizeof byte, "%02x", data[i]);
    if (i) out += ",";
    out += byte;
  }
  return out;
}

// Prints one key's header and values, a blank line, then each subkey in the same way, depth first.
// Output goes out as it is made, so a failure further down leaves the earlier keys printed. The
// caller keeps ownership of the handle it passes.
void ExportKey(HKEY key, const std::string& fullPath) {
  Key open(key, "", KEY_READ);
  std::printf("[%s]\n", fullPath.c_str());
  for (const auto& value : open.Values()) {
    std::string name = value.name.empty() ? "@" : Quoted(value.name);
    std::string data;
    // Quoted text is used only when the first NUL is also the last byte. A string with no
    // terminator or an inner NUL is written as hex(1): bytes instead, so nothing of it is lost.
    if (value.type == REG_SZ && !value.data.empty() && value.data.back() == 0 &&
        std::memchr(value.data.data(), 0, value.data.size()) == &value.data.back()) {
      data = Quoted(std::string(reinterpret_cast<const char*>(value.data.data()), value.data.size() - 1));
    } else if (value.type == REG_DWORD && value.data.size() == 4) {
      // Copied out instead of cast, as the byte buffer gives no promise of a DWORD there. A
      // REG_DWORD of another size takes the hex(4): form.
      DWORD number;
      std::memcpy(&number, value.data.data(), 4);
      char text[16];
      std::snprintf(text, sizeof text, "dword:%08x", number);
      data = text;
    } else if (value.type == REG_BINARY) {
      data = "hex:" + HexList(value.data);
    } else {
      // The type number goes into the prefix in hex, 7 giving "hex(7):". Even eight digits make 14
      // characters, well within the buffer.
      char prefix[24];
      std::snprintf(prefix, sizeof prefix, "hex(%x):", value.type);
      data = prefix + HexList(value.data);
    }
    std::printf("%s=%s\n", name.c_str(), data.c_str());
  }
  std::printf("\n");
  for (const auto& name : open.SubKeys()) {
    HKEY child = nullptr;
    Check(RegOpenKeyExA(open.get(), name.c_str(), 0, KEY_READ, &child));
    try {
      ExportKey(child, fullPath + "\\" + name);
    } catch (...) {
      // Closes this level's handle while an error from deeper down unwinds, so each level of the
      // recursion cleans up its own.
      RegCloseKey(child);
      throw;
    }
    RegCloseKey(child);
  }
}

int Export(const KeyPath& path, REGSAM view) {
  Key key(path, KEY_READ | view);
  ExportKey(key.get(), path.Full());
  return 0;
}

// Without SDDL it prints owner and access list as text; with SDDL it replaces the access list.
// Each way asks only for the right it needs, READ_CONTROL or WRITE_DAC.
int Security(const KeyPath& path, REGSAM view, const std::vector<std::string>& rest) {
  if (rest.empty()) {
    Key key(path, READ_CONTROL | view);
    DWORD size = 0;
    LSTATUS status = RegGetKeySecurity(key.get(), OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, nullptr,
                                       &size);
    // Asking with no buffer is expected to fail this way while filling in the size; any other
    // error is real and is thrown.
    if (status != ERROR_INSUFFICIENT_BUFFER) Check(status);
    std::vector<BYTE> descriptor(size);
    Check(RegGetKeySecurity(key.get(), OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, descriptor.data(),
                            &size));
    LPSTR text = nullptr;
    if (!ConvertSecurityDescriptorToStringSecurityDescriptorA(
            descriptor.data(), SDDL_REVISION_1, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &text,
            nullptr)) {
      throw Failed{ERROR_INVALID_SECURITY_DESCR};
    }
    std::printf("%s\n", text);
    // The conversion allocates the text with LocalAlloc, so it must be released with LocalFree and
    // not with free or delete.
    LocalFree(text);
    return 0;
  }
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(rest[0].c_str(), SDDL_REVISION_1, &descriptor,
                                                            nullptr)) {
    throw Failed{ERROR_INVALID_SECURITY_DESCR};
  }
  LSTATUS status;
  {
    Key key(path, WRITE_DAC | view);
    // Only the access list is written, so an owner given in the SDDL has no effect.
    status = RegSetKeySecurity(key.get(), DACL_SECURITY_INFORMATION, descriptor);
  }
  LocalFree(descriptor);
  Check(status);
  return 0;
}

int Usage() {
  std::fprintf(stderr,
               "usage: trovixreg [--32] query KEY [NAME]\n"
               "       trovixreg [--32] add KEY [NAME TYPE DATA]\n"
               "       trovixreg [--32] delete KEY [NAME]\n"
               "       trovixreg [--32] export KEY\n"
               "       trovixreg [--32] security KEY [SDDL]\n");
  // Separate from 1, so that scripts can tell a wrong command line from a failed operation.
  return 2;
}

}  // namespace

// Takes the optional view flag, makes sure a system root exists, parses the key and hands over to
// one command. Commands return 0 or throw Failed, which becomes exit code 1 here.
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  REGSAM view = 0;
  if (!args.empty() && (args[0] == "--32" || args[0] == "--64")) {
    view = args[0] == "--32" ? KEY_WOW64_32KEY : KEY_WOW64_64KEY;
    // Removing the flag puts the command at 0 and the key at 1 in either case.
    args.erase(args.begin());
  }
  // Each command needs a key, and the indexing of args below relies on these two entries.
  if (args.size() < 2) return Usage();
  // It works on a root an owner made (scripts/run makes it before the first
  // key); a missing root it reports and leaves missing.
  if (!trovix::platform::SystemRootMade()) return 1;
  trovix::platform::SystemRootOwn();
  std::string command = args[0];
  std::vector<std::string> rest(args.begin() + 2, args.end());
  try {
    // Parsed before the command is looked at, so an unknown root gives 1 even when the command is
    // unknown too.
    KeyPath path = ParseKeyPath(args[1]);
    if (command == "query" && rest.size() <= 1) return Query(path, view, rest);
    if (command == "add") return Add(path, view, rest);
    if (command == "delete" && rest.size() <= 1) return Delete(path, view, rest);
    if (command == "export" && rest.empty()) return Export(path, view);
    if (command == "security" && rest.size() <= 1) return Security(path, view, rest);
    // Reached by an unknown command or by too many arguments for a known one; add checks its own
    // count and never gets here.
    return Usage();
  } catch (const Failed& failure) {
    std::fprintf(stderr, "ERROR: %s (%d)\n", ErrorText(failure.code).c_str(), static_cast<int>(failure.code));
    return 1;
  }
}
