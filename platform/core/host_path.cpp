#include "host_path.h"

#include <platform/files.h>
#include <platform/root.h>

#include <algorithm>
#include <cctype>

namespace trovix::platform::core {

std::filesystem::path HostPathForWindowsPath(const std::string& path) {
  std::string text = path;
  bool drive = text.size() >= 2 && std::isalpha(static_cast<unsigned char>(text[0])) && text[1] == ':';
  std::replace(text.begin(), text.end(), '\\', '/');
  if (!drive) return text;
  // Drive paths follow the files layer: names matched without regard to case,
  // and ".." never leaves the drive.
  return HostPathFromWindowsPath(path);
}

}  // namespace trovix::platform::core
