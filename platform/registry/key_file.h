// The file form of a key with everything below it, for saving, restoring and
// loading keys.
#pragma once

#include <platform/wintypes.h>

#include <cstddef>
#include <string>
#include <vector>

namespace trovix::platform::registry {

struct KeyFileValue {
  std::string name;
  DWORD type = 0;
  std::vector<BYTE> data;
};

struct KeyFileNode {
  std::string name;
  std::string keyClass;
  DWORD options = 0;
  std::vector<BYTE> security;  // self-relative descriptor, empty when none
  std::vector<KeyFileValue> values;
  std::vector<KeyFileNode> subKeys;
};

std::vector<BYTE> WriteKeyFile(const KeyFileNode& root);
// False for anything that is not a whole, well-formed key file.
bool ReadKeyFile(const BYTE* data, size_t size, KeyFileNode& root);

}  // namespace trovix::platform::registry
