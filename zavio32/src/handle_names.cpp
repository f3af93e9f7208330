#include "handle_names.h"

#include <platform/registry.h>

#include <classlib/netpath.h>

#include <cstring>
#include <strings.h>

#include "zavio32_internal.h"

namespace zavio32 {
namespace {

const char kMapKey[] = "Software\\Veltrane Laboratories\\Trovix\\Client\\Mapping";
const char kLocalPrefix[] = "\\\\.\\";
char g_computerName[256];

// Copies at most 255 characters of length bytes of text.
void CopyCut(char* destination, const char* text, size_t length) {
  if (length > kHandleNameSize - 1) length = kHandleNameSize - 1;
  std::memmove(destination, text, length);
  destination[length] = '\0';
}

void Append(char* destination, const char* text) {
  size_t have = std::strlen(destination);
  CopyCut(destination + have, text, std::min(std::strlen(text), kHandleNameSize - 1 - have));
}

bool ServerIsDot(const TNetPathParts& parts) {
  return parts.server.text && parts.server.length == 1 && parts.server.text[0] == '.';
}

}  // namespace

void LocalComputerNameSet(const char* name) { CopyCut(g_computerName, name ? name : "", std::strlen(name ? name : "")); }
const char* LocalComputerName() { return g_computerName; }

bool NameMapLookup(const char* key, char* result) {
  HKEY map = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kMapKey, 0, KEY_READ | KEY_WOW64_64KEY, &map) != ERROR_SUCCESS) return false;
  bool found = false;
  for (DWORD index = 0;; ++index) {
    char name[256];
    char data[256];
    DWORD nameSize = 255;
    DWORD dataSize = 255;
    DWORD type = 0;
    if (RegEnumValueA(map, index, name, &nameSize, nullptr, &type, reinterpret_cast<BYTE*>(data), &dataSize) !=
        ERROR_SUCCESS)
      break;
    if (strcasecmp(name, key) == 0) {
      CopyCut(result, data, strnlen(data, dataSize));
      found = true;
      break;
    }
  }
  RegCloseKey(map);
  return found;
}

bool HandleNameMap(const char* name, char* result) {
  if (!name) return false;
  TNetPathParts parts;
  // A name that does not split goes on as it stands; its open fails on the split.
  if (!NetPathSplit(&parts, name)) {
    CopyCut(result, name, std::strlen(name));
    return true;
  }
  bool hasServer = parts.server.text != nullptr;
  if ((hasServer && !ServerIsDot(parts)) || (hasServer && (!parts.board.text || parts.board.length == 0))) {
    CopyCut(result, name, std::strlen(name));
    return true;
  }
  size_t keyLength = static_cast<size_t>(parts.board.text - name) + parts.board.length;
  char key[kHandleNameSize];
  CopyCut(key, name, keyLength);
  char mapped[kHandleNameSize];
  if (NameMapLookup(key, mapped)) {
    CopyCut(result, mapped, std::strlen(mapped));
    Append(result, name + std::min(keyLength, std::strlen(name)));
    return true;
  }
  if (hasServer) {
    CopyCut(result, name, std::strlen(name));
  } else {
    CopyCut(result, kLocalPrefix, sizeof kLocalPrefix - 1);
    Append(result, name);
  }
  return true;
}

char* HandleNameSplit(char* fullName) {
  TNetPathParts parts;
  if (!fullName || !NetPathSplit(&parts, fullName) || !parts.server.text) {
    ErrorSet(ZAV_E_NAME_INVALID);
    return nullptr;
  }
  if (parts.board.text) {
    char* board = fullName + (parts.board.text - fullName);
    board[-1] = '\0';
    return board;
  }
  return fullName + (parts.server.text - fullName) + parts.server.length;
}

bool LocalNameTest(const char* name) {
  if (!name) return true;
  TNetPathParts parts;
  NetPathSplit(&parts, name);
  if (!parts.server.text) return false;
  if (ServerIsDot(parts)) return true;
  return strcasecmp(parts.server.text, g_computerName) == 0;
}

}  // namespace zavio32
