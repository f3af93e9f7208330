// Registry keys below a root key, string and number values, and helpers for
// keys opened elsewhere. Failures become the thread's last error; nothing raises.
#ifndef CLASSLIB_MREGISTRY_H
#define CLASSLIB_MREGISTRY_H

#include <platform/registry.h>

#include "classlib/dstring.h"

// Gives access to keys and values below one root key, which is fixed at construction. The queries
// and setters take a value name but no path, so a key has to be opened first. The handles and the
// text buffer are shared state, and copying is barred because two objects would then hold the same
// handles. The free functions work on a caller's key and return a status instead.
class TMRegistry {
 public:
  explicit TMRegistry(HKEY root);
  virtual void Error(DWORD code, const char* path);
  virtual ~TMRegistry();
  TMRegistry(const TMRegistry&) = delete;
  TMRegistry& operator=(const TMRegistry&) = delete;

  bool Open(const char* path, REGSAM access);
  bool OpenRead(const char* path) { return Open(path, KEY_READ); }
  // Asks for every key right, not just writing, so it fails where the account lacks one of them.
  bool OpenWrite(const char* path) { return Open(path, KEY_ALL_ACCESS); }

  const char* QueryString(const char* valueName);
  const char* QueryStringUpper(const char* valueName);
  const char* Value() const;
  bool QueryDword(const char* valueName, DWORD* value);
  bool SetString(const char* valueName, const char* text);
  bool CreateSubKey(const char* name);
  void DeleteSubKey(const char* name);
  bool DeleteKey(const char* name);
  void DeleteValue(const char* name);
  bool EnumKey(DWORD index, char* name, DWORD* size);

  HKEY Key() const { return key_; }
  HKEY SubKey() const { return subKey_; }
  REGSAM ExtraAccess() const { return extraAccess_; }

 private:
  void CloseKeys();

  HKEY root_;
  HKEY key_ = nullptr;
  HKEY subKey_ = nullptr;
  TDString value_;
  REGSAM extraAccess_ = 0;
};

LSTATUS RegDwordGet(HKEY key, const char* valueName, DWORD* value);
LSTATUS RegStringGet(HKEY key, const char* valueName, char* buffer, DWORD* size);
char* RegStringAlloc(HKEY key, const char* valueName);

#endif
