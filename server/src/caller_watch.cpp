// Watching the calling client for the length of a blocking request.
#include "caller_watch.h"

#include <platform/rpc.h>

TCallerWatch::~TCallerWatch() {
  if (subscribed_) RpcServerUnsubscribeForNotification(nullptr, RpcNotificationClientDisconnect, nullptr);
  if (event_) CloseHandle(event_);
}

bool TCallerWatch::Subscribed() {
  if (!tried_) {
    tried_ = true;
    event_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    RPC_ASYNC_NOTIFICATION_INFO info{};
    info.hEvent = event_;
    subscribed_ = event_ && RpcServerSubscribeForNotification(nullptr, RpcNotificationClientDisconnect,
                                                              RpcNotificationTypeEvent, &info) == RPC_S_OK;
  }
  return subscribed_;
}

bool TCallerWatch::Gone() {
  if (!gone_ && Subscribed() && WaitForSingleObject(event_, 0) == WAIT_OBJECT_0) gone_ = true;
  return gone_;
}

DWORD TCallerWatch::Wait(HANDLE object, DWORD ms) {
  if (gone_) return kCallerGone;
  if (!Subscribed()) return WaitForSingleObject(object, ms);
  // The client's end comes first: an object signalled again and again (a
  // streaming board's data) does not hide it.
  HANDLE events[2] = {event_, object};
  DWORD result = WaitForMultipleObjects(2, events, FALSE, ms);
  if (result == WAIT_OBJECT_0) {
    gone_ = true;
    return kCallerGone;
  }
  return result == WAIT_OBJECT_0 + 1 ? WAIT_OBJECT_0 : result;
}
