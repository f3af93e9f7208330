#pragma once
// The baseline of the round-trip benchmarks: a raw peer on a Unix socket that
// answers `reply` bytes for every `request` bytes (or with reply 0 swallows a
// stream), and the ping-pong loop that measures it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace trovix::bench {

class RawPeer {
 public:
  RawPeer(const std::string& path, size_t request, size_t reply) {
    listen_ = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    unlink(path.c_str());
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    bind(listen_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(listen_, 1);
    thread_ = std::thread([this, request, reply] {
      int fd = accept(listen_, nullptr, nullptr);
      std::vector<char> in(std::max<size_t>(request, 1)), out(std::max<size_t>(reply, 1));
      for (;;) {
        if (!ReadAll(fd, in.data(), request)) break;
        if (reply && write(fd, out.data(), reply) != static_cast<ssize_t>(reply)) break;
      }
      close(fd);
    });
    client_ = socket(AF_UNIX, SOCK_STREAM, 0);
    connect(client_, reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  ~RawPeer() {
    shutdown(client_, SHUT_RDWR);
    close(client_);
    thread_.join();
    close(listen_);
  }
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  int fd() const { return client_; }
  static bool ReadAll(int fd, char* p, size_t n) {
    while (n) {
      ssize_t got = read(fd, p, n);
      if (got <= 0) return false;
      p += got;
      n -= static_cast<size_t>(got);
    }
    return true;
  }

 private:
  int listen_ = -1;
  int client_ = -1;
  std::thread thread_;
};

// `request` bytes out and `reply` bytes back per iteration.
inline void RawPingPong(benchmark::State& state, const std::string& path, size_t request, size_t reply) {
  RawPeer peer(path, request, reply);
  std::vector<char> out(request), in(reply);
  for (auto _ : state) {
    if (write(peer.fd(), out.data(), out.size()) != static_cast<ssize_t>(out.size())) state.SkipWithError("write");
    if (!RawPeer::ReadAll(peer.fd(), in.data(), in.size())) state.SkipWithError("read");
  }
}

}  // namespace trovix::bench
