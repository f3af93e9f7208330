// The INF reader: sections, keys and their fields, as far as the setup library reads them.
#include "Inf.h"
#include "VersionProbes.h"

#include <platform/files.h>
#include <platform/kernel.h>

#include <cstdio>
#include <string>
#include <strings.h>

namespace trovix::setup {

namespace {

constexpr DWORD kLargestInf = 16u << 20;

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

bool SameName(std::string_view a, const char* b) {
  std::string_view other(b);
  return a.size() == other.size() && strncasecmp(a.data(), other.data(), a.size()) == 0;
}

// A line without its comment: ';' outside double quotes starts one.
std::string_view WithoutComment(std::string_view line) {
  bool quoted = false;
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '"') quoted = !quoted;
    if (line[i] == ';' && !quoted) return line.substr(0, i);
  }
  return line;
}

}  // namespace

int InfDriverVerCodeFromText(std::string_view text) {
  bool inVersion = false;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = Trim(WithoutComment(text.substr(0, end)));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.empty()) continue;
    if (line.front() == '[') {
      size_t close = line.find(']');
      inVersion = close != std::string_view::npos && SameName(Trim(line.substr(1, close - 1)), "Version");
      continue;
    }
    size_t equals = line.find('=');
    if (!inVersion || equals == std::string_view::npos || !SameName(Trim(line.substr(0, equals)), "DriverVer")) {
      continue;
    }
    std::string_view value = line.substr(equals + 1);
    size_t comma = value.find(',');
    if (comma == std::string_view::npos) return 0;
    std::string field(Trim(value.substr(comma + 1)));
    field = field.substr(0, field.find(','));
    int major = 0, minor = 0, build = 0, revision = 0;
    if (std::sscanf(field.c_str(), "%d.%d.%d.%d", &major, &minor, &build, &revision) < 1) return 0;
    long long code = 100LL * major + 10LL * minor + build;
    return code > 0x7FFFFFFF || code < -0x7FFFFFFF ? 0 : static_cast<int>(code);
  }
  return 0;
}

int InfDriverVerCode(const std::string& infPath) {
  HANDLE file = CreateFileA(infPath.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 0;
  DWORD high = 0;
  DWORD size = GetFileSize(file, &high);
  std::string text;
  DWORD read = 0;
  bool ok = size != INVALID_FILE_SIZE && high == 0 && size <= kLargestInf;
  if (ok) {
    text.resize(size);
    ok = size == 0 || (ReadFile(file, text.data(), size, &read, nullptr) && read == size);
  }
  CloseHandle(file);
  return ok ? InfDriverVerCodeFromText(text) : 0;
}

}  // namespace trovix::setup
