#include "host_path.h"

#include <platform/root.h>

#include <algorithm>
#include <cctype>

namespace trovix::platform::core {

std::filesystem::path HostPathForWindowsPath(const std::string& path) {
  std::string text = path;
  bool drive = text.size() >= 2 && std::isalpha(static_cast<unsigned char>(text[0])) && text[1] == ':';
  std::replace(text.begin(), text.end(), '\\', '/');
  if (!drive) return text;
  std::string rest = text.substr(2);
  while (!rest.empty() && rest.front() == '/') rest.erase(rest.begin());
  return DriveFolder(text[0]) / rest;
}

}  // namespace trovix::platform::core
