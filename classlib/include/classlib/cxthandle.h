// The base of the client handle objects of the server and the client library.
#ifndef CLASSLIB_CXTHANDLE_H
#define CLASSLIB_CXTHANDLE_H

#include <cstdint>
#include <mutex>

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

  // The close hook is attached by the threads that start work on the handle and
  // run by the thread that closes it: every access takes the hook's own lock.
  void SetClosure(void* context, TClosureFunction function) {
    std::lock_guard guard(closureLock_);
    closure.context = context;
    closure.function = function;
  }
  void ClearClosure() { SetClosure(nullptr, nullptr); }
  // Attaches the hook unless one is attached already; false then.
  bool SetClosureIfNone(void* context, TClosureFunction function) {
    std::lock_guard guard(closureLock_);
    if (closure.function) return false;
    closure.context = context;
    closure.function = function;
    return true;
  }
  // Clears the hook while it is still `function`.
  void ClearClosureIf(TClosureFunction function) {
    std::lock_guard guard(closureLock_);
    if (closure.function != function) return;
    closure.context = nullptr;
    closure.function = nullptr;
  }
  TClosure ClosureGet() const {
    std::lock_guard guard(closureLock_);
    return closure;
  }

  TClosure closure;  // through the calls above once other threads see the handle
  uint32_t openFlags;
  uint32_t clientId;
  TListHndObject namedObjects;
  TObjBase* object;

 private:
  mutable std::mutex closureLock_;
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
