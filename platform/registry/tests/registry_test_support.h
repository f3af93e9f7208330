// Small helpers shared by the registry tests.
#pragma once

#include <platform/registry.h>

#include <string>
#include <vector>

namespace trovix::test {

// A key handle closed at the end of the scope.
class KeyHandle {
 public:
  KeyHandle() = default;
  ~KeyHandle() {
    if (key_) RegCloseKey(key_);
  }
  // A copy would close the same handle a second time.
  KeyHandle(const KeyHandle&) = delete;
  KeyHandle& operator=(const KeyHandle&) = delete;
  // For calls that return a handle through a pointer. A handle already held would be overwritten
  // without being closed, so use it once per object.
  HKEY* out() { return &key_; }
  HKEY get() const { return key_; }
  operator HKEY() const { return key_; }

 private:
  HKEY key_ = nullptr;
};

inline LSTATUS SetString(HKEY key, const char* name, const std::string& text, DWORD type = REG_SZ) {
  // The size counts the terminating zero that c_str() supplies, as string data in the registry
  // should.
  return RegSetValueExA(key, name, 0, type, reinterpret_cast<const BYTE*>(text.c_str()),
                        static_cast<DWORD>(text.size() + 1));
}

inline LSTATUS SetDword(HKEY key, const char* name, DWORD value) {
  return RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
}

inline std::vector<std::string> SubKeyNames(HKEY key) {
  std::vector<std::string> names;
  for (DWORD index = 0;; ++index) {
    char name[256];
    // Reset on each round because the call replaces it with the length found, without the
    // terminating zero; that length then builds the string.
    DWORD size = sizeof name;
    if (RegEnumKeyExA(key, index, name, &size, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    names.emplace_back(name, size);
  }
  return names;
}

inline std::vector<std::string> ValueNames(HKEY key) {
  std::vector<std::string> names;
  for (DWORD index = 0;; ++index) {
    char name[16384];
    DWORD size = sizeof name;
    // Any status but success ends the list, not only the one for no more values.
    if (RegEnumValueA(key, index, name, &size, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    names.emplace_back(name, size);
  }
  return names;
}

}  // namespace trovix::test
