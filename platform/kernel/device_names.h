// Names as both driver models' I/O managers compare them: without regard to
// case, a stored name matching the start of a path, and the device part of a
// user-mode path ("\\.\NAME..." or "\\?\...").
#pragma once

#include <algorithm>
#include <cctype>
#include <string>

namespace trovix::kernel {

inline bool EqualNoCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// "name" or "name\rest" against a stored name; the rest goes to fileName.
inline bool MatchPrefix(const std::string& path, const std::string& name, std::string* fileName) {
  if (path.size() < name.size()) return false;
  if (!EqualNoCase(path.substr(0, name.size()), name)) return false;
  if (path.size() == name.size()) {
    fileName->clear();
    return true;
  }
  if (path[name.size()] != '\\') return false;
  *fileName = path.substr(name.size());
  return true;
}

// What follows "\\.\" or "\\?\"; false for any other path.
inline bool DevicePathName(const std::string& path, std::string* name) {
  auto separator = [](char c) { return c == '\\' || c == '/'; };
  if (path.size() < 5 || !separator(path[0]) || !separator(path[1]) || (path[2] != '.' && path[2] != '?') ||
      !separator(path[3])) {
    return false;
  }
  *name = path.substr(4);
  return true;
}

}  // namespace trovix::kernel
