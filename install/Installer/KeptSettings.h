// What the user set up in the registry trees that removing an earlier
// installation deletes (the product tree and the board keys): taken before the
// removal and put back over the new installation's trees, so that an upgrade
// keeps registered modules, board keys, pipe definitions, start lists and the
// server's settings.
#pragma once

#include <platform/wintypes.h>

#include <string>
#include <vector>

class TKeptSettings {
 public:
  // Copies both trees as they are now; trees that are not there give nothing.
  void Take();
  // Writes the copy back. Keys the new installation made keep its access lists
  // and its own location values (DefaultPath, DisplayName, DirectoryName); all
  // else comes back as it was, keys made later with their access lists.
  void Restore() const;
  bool empty() const { return keys_.empty(); }

 private:
  struct TValue {
    std::string name;
    DWORD type = 0;
    std::vector<BYTE> data;
  };
  struct TKey {
    std::string path;  // below HKEY_LOCAL_MACHINE
    std::vector<BYTE> access;  // the access list, self-relative; empty: none read
    std::vector<TValue> values;
  };
  void TakeTree(const std::string& path);

  std::vector<TKey> keys_;  // parents before their subkeys
};
