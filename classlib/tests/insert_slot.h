// Gives the calling thread an insert block behind a thread-local slot, as the
// client library does, and points the class library at it.
#ifndef CLASSLIB_TESTS_INSERT_SLOT_H
#define CLASSLIB_TESTS_INSERT_SLOT_H

#include <platform/kernel.h>

#include <cstring>
#include <string>

#include "classlib/errtext.h"

class ScopedInsertSlot {
 public:
  ScopedInsertSlot() {
    index_ = TlsAlloc();
    for (int i = 0; i < kErrorInsertCount; ++i) {
      pointers_[i] = strings_[i];
      strings_[i][0] = '\0';
    }
    TlsSetValue(index_, pointers_);
    ErrorInsertSlotSourceSet(&ScopedInsertSlot::Index);
  }
  ~ScopedInsertSlot() {
    ErrorInsertSlotSourceSet(nullptr);
    TlsFree(index_);
    index_ = TLS_OUT_OF_INDEXES;
  }
  std::string Insert(int n) const { return strings_[n - 1]; }

 private:
  static DWORD Index() { return index_; }
  static inline DWORD index_ = TLS_OUT_OF_INDEXES;
  char* pointers_[kErrorInsertCount];
  char strings_[kErrorInsertCount][kErrorInsertSize];
};

#endif
