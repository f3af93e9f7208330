// Small registry helper of the control application.
#pragma once

#include <platform/registry.h>

namespace Common {

// Gives the open key a present but empty (null) access list: everyone gets full access.
// True when the key's security was set.
bool SetRegKeyNullDACL(HKEY key);

}  // namespace Common
