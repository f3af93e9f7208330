// Feeds arbitrary bytes to devhost's server as one process's connection, with
// TrovixDriverKernel loaded (UlonK on its own host when built with
// TROVIX_FUZZ_ULONK) and simulated boards pluggable: the wire reader, the I/O
// manager and the driver's request checks all see outside bytes.
#include <kernel/devhost_server.h>
#include <kernel/wdm_host.h>
#include <sim_board.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <sys/socket.h>
#include <unistd.h>

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driverObject, PCUNICODE_STRING registryPath);

namespace {

#ifdef TROVIX_FUZZ_ULONK
using Host = trovix::kernel::WdmHost;
constexpr const char* kService = "UlonK";
#else
using Host = trovix::kernel::KernelHost;
constexpr const char* kService = "TrovixDriverKernel";
#endif

struct Devhost {
  Host host;
  trovix::kernel::DevHostServer server{host, [](const std::string& description, std::string* error) {
                                         return std::shared_ptr<trovix::kernel::BusDevice>(
                                             trovix::sim::ParseBoard(description, error).release());
                                       }};
  Devhost() {
    if (!NT_SUCCESS(host.LoadDriver(DriverEntry, kService))) std::abort();
  }
};

Devhost& Instance() {
  static auto* devhost = new Devhost;
  return *devhost;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Devhost& devhost = Instance();
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  devhost.server.Adopt(fds[0], trovix::kernel::Caller{1000, 1, nullptr});
  size_t sent = 0;
  while (sent < size) {
    ssize_t n = ::send(fds[1], data + sent, size - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  ::shutdown(fds[1], SHUT_WR);
  // The fuzzer's timer signals interrupt the wait; only the server's end of
  // the stream ends it.
  char buffer[4096];
  for (;;) {
    ssize_t n = ::recv(fds[1], buffer, sizeof buffer, 0);
    if (n == 0 || (n < 0 && errno != EINTR)) break;
  }
  ::close(fds[1]);
  // Its files are closed and its thread gone before the next input starts.
  while (devhost.server.ConnectionCount() > 0) ::usleep(100);
  // Boards plugged by this input go, so inputs do not pile devices up.
  for (const auto& device : devhost.host.Devices()) devhost.host.Unplug(device.instanceId, true);
  // Requests the input sent may still run on the workers (a 64 MiB read takes
  // a while to set up); the input is over when they are.
  while (devhost.server.IoInFlight() > 0) ::usleep(100);
  return 0;
}
