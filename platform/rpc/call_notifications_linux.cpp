// Disconnect notices for running calls: one thread polls the sockets of the
// calls that subscribed and sets their events when the peer's side closes.
#include "runtime.h"

#include <platform/kernel.h>

#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace trovix::rpc {

namespace {

struct Subscription {
  ServerCall* call;
  int fd;
  HANDLE event;
  bool fired;
};

class DisconnectWatch {
 public:
  DisconnectWatch() : wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    std::thread([this] { Run(); }).detach();
  }

  bool Add(ServerCall* call, HANDLE event) {
    if (wake_ < 0) return false;
    std::lock_guard guard(mutex_);
    subscriptions_.push_back({call, call->fd, event, false});
    Poke();
    return true;
  }

  // Removes the call's subscriptions; how many had fired. The watching thread
  // is not woken for it: the call's reply is on its way, and the thread drops
  // the socket from its poll when anything next wakes it (a socket of a call
  // that ended hung up wakes it at most once more).
  unsigned long Remove(ServerCall* call) {
    std::lock_guard guard(mutex_);
    unsigned long fired = 0;
    for (auto it = subscriptions_.begin(); it != subscriptions_.end();) {
      if (it->call == call) {
        fired += it->fired;
        it = subscriptions_.erase(it);
      } else {
        ++it;
      }
    }
    return fired;
  }

 private:
  void Poke() {
    uint64_t one = 1;
    ssize_t written = write(wake_, &one, sizeof one);
    (void)written;
  }

  void Run() {
    std::vector<pollfd> fds;
    for (;;) {
      fds.assign(1, pollfd{wake_, POLLIN, 0});
      {
        std::lock_guard guard(mutex_);
        for (const Subscription& s : subscriptions_)
          if (!s.fired) fds.push_back(pollfd{s.fd, POLLRDHUP, 0});
      }
      if (poll(fds.data(), fds.size(), -1) < 0) continue;
      if (fds[0].revents) {
        uint64_t count;
        ssize_t got = read(wake_, &count, sizeof count);
        (void)got;
      }
      std::lock_guard guard(mutex_);
      for (size_t i = 1; i < fds.size(); ++i) {
        if (!(fds[i].revents & (POLLRDHUP | POLLHUP | POLLERR))) continue;
        for (Subscription& s : subscriptions_)
          if (s.fd == fds[i].fd && !s.fired) {
            s.fired = true;
            SetEvent(s.event);
          }
      }
    }
  }

  int wake_;
  std::mutex mutex_;
  std::vector<Subscription> subscriptions_;
};

// Never destroyed: its thread runs until the process ends.
DisconnectWatch& Watch() {
  static auto* watch = new DisconnectWatch;
  return *watch;
}

}  // namespace

void CallNotificationsEnd(ServerCall* call) {
  if (call->subscribed) Watch().Remove(call);
  call->subscribed = false;
}

}  // namespace trovix::rpc

using namespace trovix::rpc;

RPC_STATUS RpcServerSubscribeForNotification(RPC_BINDING_HANDLE Binding, RPC_NOTIFICATIONS Notification,
                                             RPC_NOTIFICATION_TYPES NotificationType,
                                             RPC_ASYNC_NOTIFICATION_INFO* NotificationInfo) {
  if (Binding) return RPC_S_CANNOT_SUPPORT;
  if (Notification != RpcNotificationClientDisconnect || NotificationType != RpcNotificationTypeEvent ||
      !NotificationInfo || !NotificationInfo->hEvent)
    return RPC_S_INVALID_ARG;
  ServerCall* call = CurrentServerCall();
  if (!call) return RPC_S_NO_CALL_ACTIVE;
  if (call->fd < 0) return RPC_S_CANNOT_SUPPORT;
  if (!Watch().Add(call, NotificationInfo->hEvent)) return RPC_S_OUT_OF_RESOURCES;
  call->subscribed = true;
  return RPC_S_OK;
}

RPC_STATUS RpcServerUnsubscribeForNotification(RPC_BINDING_HANDLE Binding, RPC_NOTIFICATIONS Notification,
                                               unsigned long* NotificationsQueued) {
  if (Binding) return RPC_S_CANNOT_SUPPORT;
  if (Notification != RpcNotificationClientDisconnect) return RPC_S_INVALID_ARG;
  ServerCall* call = CurrentServerCall();
  if (!call) return RPC_S_NO_CALL_ACTIVE;
  unsigned long fired = call->subscribed ? Watch().Remove(call) : 0;
  call->subscribed = false;
  if (NotificationsQueued) *NotificationsQueued = fired;
  return RPC_S_OK;
}
