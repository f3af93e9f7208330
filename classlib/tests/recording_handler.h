// A handler that records raised exceptions instead of throwing them.
#ifndef CLASSLIB_TESTS_RECORDING_HANDLER_H
#define CLASSLIB_TESTS_RECORDING_HANDLER_H

#include <cstdint>
#include <cstring>
#include <string>

#include "classlib/objbase.h"

class RecordingHandler : public TErrBase {
 public:
  void Handle(TXBase& exception) override {
    error_ = true;
    ++raised;
    message = exception.Message();
    code = exception.Code();
  }
  int raised = 0;
  std::string message;
  uint32_t code = 0;
};

// The vtable slot of a virtual member function under the Itanium C++ ABI, counted
// the way the library numbers them: the destructor (two entries) is slot 0.
template <class F>
int VirtualSlot(F memberFunction) {
  struct Repr {
    uintptr_t ptr;
    ptrdiff_t adjust;
  } repr;
  static_assert(sizeof(F) == sizeof(Repr));
  std::memcpy(&repr, &memberFunction, sizeof repr);
  if (!(repr.ptr & 1)) return -1;
  return int((repr.ptr - 1) / sizeof(void*)) - 1;
}

#endif
