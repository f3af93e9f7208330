// The base of the client handle objects of the server and the client library.
#ifndef CLASSLIB_CXTHANDLE_H
#define CLASSLIB_CXTHANDLE_H

#include <cstdint>

#include "classlib/lists.h"

class TCxtHandle;
typedef void (*TClosureFunction)(void* context, TCxtHandle* handle);

class TClosure : public TObjBase {
 public:
  void* context = nullptr;
  TClosureFunction function = nullptr;
};

class TCxtHandle : public TObjBase {
 public:
  TCxtHandle(TObjBase* object, uint32_t openFlags, uint32_t clientId)
      : openFlags(openFlags), clientId(clientId), namedObjects(0x40002), object(object) {}

  void SetClosure(void* context, TClosureFunction function) {
    closure.context = context;
    closure.function = function;
  }
  void ClearClosure() { SetClosure(nullptr, nullptr); }

  TClosure closure;
  uint32_t openFlags;
  uint32_t clientId;
  TListHndObject namedObjects;
  TObjBase* object;
};

struct TDwordPair {
  TDwordPair(uint32_t first, uint32_t second) : first(first), second(second) {}
  explicit TDwordPair(const TDwordPair* other)
      : first(other ? other->first : 0xFFFFFFFFu), second(other ? other->second : 0xFFFFFFFFu) {}
  TDwordPair(const TDwordPair&) = default;
  TDwordPair& operator=(const TDwordPair&) = default;

  uint32_t first;
  uint32_t second;
};

#endif
