// The end of the client whose RPC call a request serves. A blocking request
// waits on its own event and this watch together, so that a client that goes
// mid-call (killed, its connection closed) ends the wait: the call returns,
// and its association's handles can be run down.
#pragma once

#include <platform/kernel.h>

class TCallerWatch {
 public:
  // What Wait returns when the client went.
  static constexpr DWORD kCallerGone = WAIT_OBJECT_0 + 1;

  TCallerWatch() = default;
  ~TCallerWatch();
  TCallerWatch(const TCallerWatch&) = delete;
  TCallerWatch& operator=(const TCallerWatch&) = delete;

  // Waits up to `ms` for `object`: WAIT_OBJECT_0, WAIT_TIMEOUT, WAIT_FAILED,
  // or kCallerGone. The client is watched from the first wait on (a request
  // that never waits costs nothing); outside an RPC call there is no client
  // and this is a plain wait.
  DWORD Wait(HANDLE object, DWORD ms);
  // Whether the client went, without waiting (watching from now on).
  bool Gone();

 private:
  bool Subscribed();

  HANDLE event_ = nullptr;
  bool tried_ = false;
  bool subscribed_ = false;
  bool gone_ = false;
};
