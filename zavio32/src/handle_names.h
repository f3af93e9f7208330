// Handle names: \\server\board\pipe and the client name map.
#pragma once

#include <cstddef>

namespace zavio32 {

constexpr size_t kHandleNameSize = 256;  // 255 characters and the NUL

// The local computer name that server names are compared with.
void LocalComputerNameSet(const char* name);
const char* LocalComputerName();

// Completes a name: a name without server becomes one of the local PC, and
// board names found in the client name map are replaced. False only for NULL.
bool HandleNameMap(const char* name, char* result);
// Looks a key up in the client name map; result holds 256 characters.
bool NameMapLookup(const char* key, char* result);
// Cuts a completed name after its server part and answers the rest; NULL
// (0xE2000001 stored) when the name has no server part or is malformed.
char* HandleNameSplit(char* fullName);
bool LocalNameTest(const char* name);

}  // namespace zavio32
