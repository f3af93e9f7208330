// simboard: plugs, unplugs and lists simulated boards of the devhost of the
// system root (TROVIX_ROOT), and lets the PC sleep and wake.
//   simboard plug pci bus=3 device=1 [subvendor=0x1111] [irq=11]
//   simboard plug usb port=2 [bus=1] [product=0x2280] [serial=N]
//   simboard unplug INSTANCE-ID [--surprise]
//   simboard list
//   simboard sleep
#include <platform/devhost_protocol.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace wire = trovix::platform::devhost;

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: simboard plug pci|usb name=value ...\n"
               "       simboard unplug INSTANCE-ID [--surprise]\n"
               "       simboard list\n"
               "       simboard sleep\n");
  return 2;
}

int Connect() {
  std::string path = wire::SocketPath().string();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return -1;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    fd = -1;
  }
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  std::string verb = argv[1];
  wire::Writer request(0);
  if (verb == "plug" && argc >= 3) {
    std::string description;
    for (int i = 2; i < argc; ++i) description += (i > 2 ? " " : "") + std::string(argv[i]);
    request = wire::Writer(wire::kPlug);
    request.U64(1).Text(description);
  } else if (verb == "unplug" && (argc == 3 || (argc == 4 && std::strcmp(argv[3], "--surprise") == 0))) {
    request = wire::Writer(wire::kUnplug);
    request.U64(1).Text(argv[2]).U8(argc == 4 ? 1 : 0);
  } else if (verb == "list" && argc == 2) {
    request = wire::Writer(wire::kList);
    request.U64(1);
  } else if (verb == "sleep" && argc == 2) {
    request = wire::Writer(wire::kSleep);
    request.U64(1);
  } else {
    return Usage();
  }
  int fd = Connect();
  if (fd < 0) {
    std::fprintf(stderr, "simboard: devhost is not running (%s)\n", wire::SocketPath().c_str());
    return 1;
  }
  uint32_t type = 0;
  std::vector<uint8_t> payload;
  if (!wire::SendAll(fd, request.Finish()) || !wire::ReceiveMessage(fd, &type, &payload) ||
      type != wire::kStatusReply) {
    std::fprintf(stderr, "simboard: devhost did not answer\n");
    return 1;
  }
  ::close(fd);
  wire::Reader reader(payload.data(), payload.size());
  reader.U64();
  int32_t status = reader.I32();
  std::string text = reader.Text();
  if (status < 0) {
    std::fprintf(stderr, "simboard: %s failed: 0x%08X %s\n", verb.c_str(), static_cast<unsigned>(status), text.c_str());
    return 1;
  }
  if (!text.empty()) std::printf("%s%s", text.c_str(), text.back() == '\n' ? "" : "\n");
  return 0;
}
