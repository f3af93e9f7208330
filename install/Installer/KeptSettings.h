// What the user set up in the registry trees that removing an earlier
// installation deletes (the product tree and the board keys): taken before the
// removal and put back over the new installation's trees, so that an upgrade
// keeps registered modules, board keys, pipe definitions, start lists and the
// server's settings.
#pragma once

#include <platform/wintypes.h>

#include <filesystem>
#include <string>
#include <vector>

class TKeptSettings {
 public:
  // Copies both trees as they are now; trees that are not there give nothing.
  void Take();
  // Writes the copy back. Keys the new installation made keep its access lists
  // and its own location values (DefaultPath, DisplayName, DirectoryName); all
  // else comes back as it was, keys made later with their access lists. False
  // when a key or value could not be written.
  bool Restore() const;
  bool empty() const { return keys_.empty(); }

  // The copy on disk, between the removal of the earlier installation and the
  // end of the restore: whatever ends the installation in that window, the next
  // one finds it there and puts it back. In the system root, its owner's alone.
  static std::filesystem::path File();
  // Writes the file durably: a new file synced, renamed over, the folder synced.
  // On failure the reason is in `why`.
  bool Save(std::string& why) const;
  // Reads the file; false with the reason when it is not a whole, well-formed copy.
  bool Load(std::string& why);
  // Removes the file, durably.
  static void Discard();

  // A text value of the copy, empty when it holds none; the names of a key's subkeys in the copy.
  std::string Text(const std::string& path, const char* name) const;
  std::vector<std::string> Subkeys(const std::string& path) const;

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
  static bool InKeptTrees(const std::string& path);

  std::vector<TKey> keys_;  // parents before their subkeys
};
