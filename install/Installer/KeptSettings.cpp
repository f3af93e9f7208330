/*
 * Copies two registry trees below HKEY_LOCAL_MACHINE into memory and writes them back on request.
 * Take walks each tree through TakeTree into the flat list keys_, which Restore, Text and Subkeys
 * then read. A parent stands before its subkeys in that list, and Restore depends on this order to
 * tell keys it found from keys it made. Take drops the earlier copy, so it has to run while the
 * trees still hold what is to be kept.
 */
#include "KeptSettings.h"

#include <platform/registry.h>
#include <platform/security.h>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace {

constexpr const char* kProductTree = "Software\\Veltrane Laboratories\\Trovix";
constexpr const char* kBoardKeys = "SOFTWARE\\Veltrane Laboratories\\Zavs";
// Opening and creating both use this view, so a key is written back to the same place it was read
// from.
constexpr REGSAM kView = KEY_WOW64_64KEY;

// Where the installation is and what it is called: the new installation's word holds.
bool InstallationsOwnValue(const std::string& name) {
  for (const char* own : {"DefaultPath", "DisplayName", "DirectoryName"}) {
    // The lengths are compared first because std::equal reads as many characters from own as name
    // has.
    if (name.size() == std::strlen(own) &&
        std::equal(name.begin(), name.end(), own, [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
      return true;
    }
  }
  return false;
}

}  // namespace

void TKeptSettings::TakeTree(const std::string& path) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ | READ_CONTROL | kView, &key) != ERROR_SUCCESS) {
    return;
  }
  // The first call passes no buffer and only learns the size. If the second fails, the list is
  // emptied, so that Restore does not apply a buffer of zeros.
  TKey copy;
  copy.path = path;
  DWORD size = 0;
  if (RegGetKeySecurity(key, DACL_SECURITY_INFORMATION, nullptr, &size) == ERROR_INSUFFICIENT_BUFFER) {
    copy.access.resize(size);
    if (RegGetKeySecurity(key, DACL_SECURITY_INFORMATION, copy.access.data(), &size) != ERROR_SUCCESS) {
      copy.access.clear();
    }
  }
  DWORD longestName = 0, longestData = 0;
  RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &longestName, &longestData,
                   nullptr, nullptr);
  // The longest name is reported without its terminator, while RegEnumValueA needs room for it,
  // hence the extra character.
  std::vector<char> name(longestName + 1);
  for (DWORD index = 0;; ++index) {
    TValue value;
    value.data.resize(longestData);
    DWORD nameLength = static_cast<DWORD>(name.size()), dataSize = longestData;
    if (RegEnumValueA(key, index, name.data(), &nameLength, nullptr, &value.type, value.data.data(), &dataSize) !=
        ERROR_SUCCESS) {
      break;
    }
    value.name.assign(name.data(), nameLength);
    // The buffer was sized for the longest value of the key; it is cut to the bytes this value
    // really has.
    value.data.resize(dataSize);
    copy.values.push_back(std::move(value));
  }
  std::vector<std::string> subkeys;
  // A registry key name has at most 255 characters, so this holds any name with its terminator.
  char subkey[256];
  for (DWORD index = 0;; ++index) {
    DWORD length = sizeof subkey;
    if (RegEnumKeyExA(key, index, subkey, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    subkeys.emplace_back(subkey, length);
  }
  // The names are gathered and the key closed before descending, so only one key is open at a time
  // however deep the tree is.
  RegCloseKey(key);
  keys_.push_back(std::move(copy));
  for (const auto& child : subkeys) TakeTree(path + "\\" + child);
}

bool TKeptSettings::InKeptTrees(const std::string& path) {
  auto below = [&](const char* tree) {
    const size_t length = std::strlen(tree);
    // The character after the prefix must be a separator or the end: a sibling such as TrovixOld
    // starts with the product tree's path but is not below it.
    return path.size() >= length &&
           std::equal(path.begin(), path.begin() + length, tree,
                      [](char a, char b) { return std::tolower(a) == std::tolower(b); }) &&
           (path.size() == length || path[length] == '\\');
  };
  return below(kProductTree) || below(kBoardKeys);
}

void TKeptSettings::Take() {
  keys_.clear();
  TakeTree(kProductTree);
  TakeTree(kBoardKeys);
}

bool TKeptSettings::Restore() const {
  bool whole = true;
  for (const TKey& copy : keys_) {
    HKEY key = nullptr;
    DWORD disposition = 0;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, copy.path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS | kView, nullptr, &key,
                        &disposition) != ERROR_SUCCESS) {
      whole = false;
      continue;
    }
    // Parents come first in keys_. Were a subkey created first, its parent would come into being
    // with it, and would later pass for a key of the new installation.
    const bool installations = disposition == REG_OPENED_EXISTING_KEY;
    if (!installations && !copy.access.empty()) {
      RegSetKeySecurity(key, DACL_SECURITY_INFORMATION, const_cast<BYTE*>(copy.access.data()));
    }
    for (const TValue& value : copy.values) {
      if (installations && InstallationsOwnValue(value.name)) continue;
      if (RegSetValueExA(key, value.name.c_str(), 0, value.type, value.data.data(),
                         static_cast<DWORD>(value.data.size())) != ERROR_SUCCESS) {
        whole = false;
      }
    }
    RegCloseKey(key);
  }
  // Out of the registry's log into its database before the file that also holds them goes.
  if (whole && RegFlushKey(HKEY_LOCAL_MACHINE) != ERROR_SUCCESS) whole = false;
  return whole;
}

namespace {

bool SameText(const std::string& a, const std::string& b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return std::tolower(x) == std::tolower(y); });
}

}  // namespace

std::string TKeptSettings::Text(const std::string& path, const char* name) const {
  for (const TKey& key : keys_) {
    if (!SameText(key.path, path)) continue;
    for (const TValue& value : key.values) {
      // A value of the right name but another type is passed over. The stored bytes may include
      // the terminator, so the text ends at the first zero byte.
      if (SameText(value.name, name) && (value.type == REG_SZ || value.type == REG_EXPAND_SZ)) {
        std::string text(value.data.begin(), value.data.end());
        return text.substr(0, text.find('\0'));
      }
    }
  }
  return {};
}

std::vector<std::string> TKeptSettings::Subkeys(const std::string& path) const {
  std::vector<std::string> names;
  for (const TKey& key : keys_) {
    // Direct children only: for the path A\B, the key A\B\C gives C, while A\B\C\D is left out
    // because of its further separator.
    if (key.path.size() > path.size() + 1 && SameText(key.path.substr(0, path.size()), path) &&
        key.path[path.size()] == '\\' && key.path.find('\\', path.size() + 1) == std::string::npos) {
      names.push_back(key.path.substr(path.size() + 1));
    }
  }
  return names;
}
