// The null request under load: 1, 8 and 32 client threads of one program, each
// sending the configuration key "Abort" on its own handle of the local server
// through the client library to the running service, for a fixed time
// (TROVIX_BENCH_SECONDS, default 3). Each row reports calls per second, the
// median and the 99th percentile of one call; the rows of 8 and 32 clients also
// report them against the one-client row of the same run, their baseline.
// The raw rows are the machine's floor for the same load: as many blocking
// round trips of 64 bytes to a second process, which echoes each on a thread
// of its own, measured and compared the same way. Each client has two socket
// pairs, one for its requests and one for the replies, as the service's
// connections have two streams: on one pair the echo's read of a request would
// also wake the client asleep on the same socket. With poll_us:50 both sides
// poll that long for their next message before they sleep, as the service and
// the client library do (TROVIX_RPC_SPIN_US); the floor of a row is the best
// of the raw rows of its client count. The service runs in a session of its
// own, as a daemon does, and where the kernel groups tasks by session for
// scheduling that costs wake-ups across the groups: the raw rows with
// own_session:1 put their echoing process in a session of its own too, to
// show that share beside the floor.
#include "raw_unix_peer.h"
#include "running_system.h"

#include <platform/kernel.h>
#include <zavio32.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <map>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Started once, and stopped when the program ends.
trovix::e2e::RunningSystem& TheSystem() {
  static trovix::e2e::RunningSystem system;
  if (!system.ok()) {
    std::fprintf(stderr, "the system did not start: %s\n", system.error().c_str());
    std::exit(1);
  }
  return system;
}

std::chrono::duration<double> RunTime() {
  const char* setting = std::getenv("TROVIX_BENCH_SECONDS");
  return std::chrono::duration<double>(setting ? std::atof(setting) : 3.0);
}

struct Figures {
  double callsPerSecond = 0, medianUs = 0, p99Us = 0, maxUs = 0;
};
Figures oneClient, onePair[2][2];  // the one-client rows, measured first
// The best raw row of each client count so far: the floor the service's rows
// are set against (the raw rows run first).
std::map<int, Figures> rawBest;

// Runs `call(i)` on `clients` threads (i the thread's number) for the run time;
// a call returns false when it failed.
Figures Measure(int clients, const std::function<bool(int)>& call) {
  std::vector<std::vector<float>> latencies(static_cast<size_t>(clients));
  std::atomic<int> ready{0};
  std::atomic<bool> go{false}, failed{false};
  std::vector<std::thread> threads;
  Clock::time_point start, end;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&, i] {
      auto& mine = latencies[static_cast<size_t>(i)];
      mine.reserve(1 << 20);
      ++ready;
      while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
      for (;;) {
        auto before = Clock::now();
        if (before >= end) break;
        if (!call(i)) failed = true;
        mine.push_back(std::chrono::duration<float, std::micro>(Clock::now() - before).count());
      }
    });
  }
  while (ready.load() < clients) std::this_thread::yield();
  start = Clock::now();
  end = start + std::chrono::duration_cast<Clock::duration>(RunTime());
  go.store(true, std::memory_order_release);
  for (auto& thread : threads) thread.join();
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (failed) {
    std::fprintf(stderr, "a call failed\n");
    std::exit(1);
  }

  std::vector<float> all;
  for (auto& mine : latencies) all.insert(all.end(), mine.begin(), mine.end());
  Figures figures;
  if (all.empty()) return figures;
  auto at = [&](double fraction) {
    auto n = static_cast<size_t>(fraction * static_cast<double>(all.size() - 1));
    std::nth_element(all.begin(), all.begin() + static_cast<long>(n), all.end());
    return static_cast<double>(all[n]);
  };
  figures.callsPerSecond = static_cast<double>(all.size()) / seconds;
  figures.medianUs = at(0.5);
  figures.p99Us = at(0.99);
  figures.maxUs = *std::max_element(all.begin(), all.end());
  return figures;
}

void Report(benchmark::State& state, int clients, const Figures& figures, Figures& one) {
  if (clients == 1) one = figures;
  state.counters["calls_per_s"] = figures.callsPerSecond;
  state.counters["median_us"] = figures.medianUs;
  state.counters["p99_us"] = figures.p99Us;
  state.counters["max_us"] = figures.maxUs;
  if (clients > 1 && one.callsPerSecond > 0) {
    // How the load scales against one client of the same kind.
    state.counters["x_one_client_calls"] = figures.callsPerSecond / one.callsPerSecond;
    state.counters["p99_x_one_client_median"] = figures.p99Us / one.medianUs;
  }
}

constexpr char kEchoArgument[] = "--echo-fds";

// Reads `n` bytes, first polling up to `poll` for them to come, then asleep.
bool ReadPolling(int fd, char* p, size_t n, std::chrono::microseconds poll) {
  if (poll.count() > 0) {
    const auto until = Clock::now() + poll;
    while (n) {
      ssize_t got = recv(fd, p, n, MSG_DONTWAIT);
      if (got > 0) {
        p += got;
        n -= static_cast<size_t>(got);
      } else if (got == 0 || errno != EAGAIN || Clock::now() >= until) {
        break;
      }
    }
  }
  return trovix::bench::RawPeer::ReadAll(fd, p, n);
}

// The second process of the raw rows: for each pair of sockets given, reads
// requests from the first and answers each on the second, on a thread of its
// own, until the other end closes.
int Echo(int count, char** arguments) {
  if (count < 1) return 2;
  const std::chrono::microseconds poll(std::atoi(arguments[0]));
  std::vector<std::thread> threads;
  for (int i = 1; i + 1 < count; i += 2)
    threads.emplace_back([in = std::atoi(arguments[i]), out = std::atoi(arguments[i + 1]), poll] {
      char message[64];
      for (;;) {
        if (!ReadPolling(in, message, sizeof message, poll) || write(out, message, sizeof message) != sizeof message)
          return;
      }
    });
  for (auto& thread : threads) thread.join();
  return 0;
}

void BM_RawSocketPairsUnderLoad(benchmark::State& state) {
  int clients = static_cast<int>(state.range(0));
  const bool ownSession = state.range(1) != 0;
  const std::chrono::microseconds poll(state.range(2));
  // Per client: the request stream (ours to write) and the reply stream (ours to read).
  std::vector<int> requests, replies, theirs;
  for (int i = 0; i < clients; ++i) {
    int request[2], reply[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, request) != 0 ||
        socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, reply) != 0)
      std::exit(1);
    requests.push_back(request[0]);
    replies.push_back(reply[0]);
    theirs.push_back(request[1]);
    theirs.push_back(reply[1]);
  }
  // The echoing process is this program run anew: by the time a row runs the
  // system may have started, and a fork of a program with threads may only exec.
  std::vector<std::string> arguments{"/proc/self/exe", kEchoArgument, std::to_string(poll.count())};
  for (int fd : theirs) arguments.push_back(std::to_string(fd));
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t echo = fork();
  if (echo == 0) {
    // Only the echoing ends stay open across the exec.
    for (int fd : theirs) fcntl(fd, F_SETFD, 0);
    if (ownSession) setsid();
    execv(argv[0], argv.data());
    _exit(127);
  }
  if (echo < 0) std::exit(1);
  for (int fd : theirs) close(fd);
  Figures figures;
  for (auto _ : state)
    figures = Measure(clients, [&](int i) {
      char message[64] = {};
      return write(requests[static_cast<size_t>(i)], message, sizeof message) == sizeof message &&
             ReadPolling(replies[static_cast<size_t>(i)], message, sizeof message, poll);
    });
  for (int fd : requests) close(fd);
  for (int fd : replies) close(fd);
  waitpid(echo, nullptr, 0);
  Report(state, clients, figures, onePair[ownSession][poll.count() > 0]);
  Figures& best = rawBest[clients];
  if (figures.callsPerSecond > best.callsPerSecond) best = figures;
}
BENCHMARK(BM_RawSocketPairsUnderLoad)
    ->ArgNames({"clients", "own_session", "poll_us"})
    ->ArgsProduct({{1, 8, 32}, {0, 1}, {0, 50}})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

void BM_AbortRequestUnderLoad(benchmark::State& state) {
  TheSystem();
  int clients = static_cast<int>(state.range(0));
  std::vector<HZAV> handles(static_cast<size_t>(clients));
  for (auto& handle : handles) {
    handle = ZavHandleOpenA("\\\\.", 0x20000000);
    if (!handle) {
      std::fprintf(stderr, "the local server did not open: 0x%08X\n", static_cast<unsigned>(GetLastError()));
      std::exit(1);
    }
  }
  Figures figures;
  for (auto _ : state)
    figures = Measure(clients, [&](int i) {
      TZavHandleQueryA record{28, "Abort", nullptr, 0, 3};
      return ZavHandleConfigA(handles[static_cast<size_t>(i)], &record) != 0;
    });
  for (auto handle : handles) ZavHandleClose(handle);
  Report(state, clients, figures, oneClient);
  // Against the floor: the best raw row of as many clients.
  auto floor = rawBest.find(clients);
  if (floor != rawBest.end() && floor->second.callsPerSecond > 0) {
    state.counters["x_raw_best_calls"] = figures.callsPerSecond / floor->second.callsPerSecond;
    state.counters["p99_x_raw_best_p99"] = figures.p99Us / floor->second.p99Us;
    state.counters["x_raw_best_median_time"] = figures.medianUs / floor->second.medianUs;
  }
}
BENCHMARK(BM_AbortRequestUnderLoad)->Arg(1)->Arg(8)->Arg(32)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], kEchoArgument) == 0) return Echo(argc - 2, argv + 2);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
