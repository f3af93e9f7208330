// simboard: plugs, unplugs and lists simulated boards of the devhost of the
// system root (TROVIX_ROOT), and lets the PC sleep and wake.
//   simboard plug pci bus=3 device=1 [subvendor=0x1111] [irq=11] [ready=0x243]
//   simboard plug usb port=2 [bus=1] [product=0x2280] [serial=N] [protocol=2282|3380]
//                 [eeprom=FILE] [fault=stall|silent|busy-eeprom] [host=user]
//                 [loader=1] [cpu=0] [reenum-drop=MS] [reenum-return=MS] [piece=BYTES]
//                 [replace=ctrlin|datain,N,HEXBYTES] [drop=BYTES [return=MS]]
//   simboard unplug INSTANCE-ID [--surprise]
//   simboard list
//   simboard sleep
#include <platform/devhost_protocol.h>

#include <cerrno>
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

// host=user: the devhost that runs the user-mode driver.
int Connect(bool user) {
  std::string path = (user ? wire::UserSocketPath() : wire::SocketPath()).string();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return -1;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    const int error = errno;
    ::close(fd);
    errno = error;
    fd = -1;
  }
  return fd;
}

constexpr int32_t kNoSuchDevice = static_cast<int32_t>(0xC000000E);

// Why a host was not reached: not running, or its socket refuses this user.
enum class Unreached { kNotRunning, kRefused, kNoAnswer };

// Sends one request to a host; false when that host is not running or did not answer.
bool Ask(bool user, const std::vector<uint8_t>& request, int32_t* status, std::string* text, Unreached* why) {
  int fd = Connect(user);
  if (fd < 0) {
    *why = errno == EACCES || errno == EPERM ? Unreached::kRefused : Unreached::kNotRunning;
    return false;
  }
  *why = Unreached::kNoAnswer;
  uint32_t type = 0;
  std::vector<uint8_t> payload;
  bool answered = wire::SendAll(fd, request) && wire::ReceiveMessage(fd, &type, &payload) && type == wire::kStatusReply;
  ::close(fd);
  if (!answered) return false;
  wire::Reader reader(payload.data(), payload.size());
  reader.U64();
  *status = reader.I32();
  *text = reader.Text();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  std::string verb = argv[1];
  wire::Writer request(0);
  bool user = false;
  if (verb == "plug" && argc >= 3) {
    std::string description;
    for (int i = 2; i < argc; ++i) {
      if (std::strcmp(argv[i], "host=user") == 0) {
        user = true;
        continue;
      }
      description += (description.empty() ? "" : " ") + std::string(argv[i]);
    }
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
  auto finished = request.Finish();
  // Plugs go to one host; the other verbs reach both, the kernel-mode host first.
  std::vector<bool> hosts = verb == "plug" ? std::vector<bool>{user} : std::vector<bool>{false, true};
  bool reached = false;
  int32_t status = 0;
  std::string text;
  Unreached why = Unreached::kNotRunning;  // of the first host, the one named in the failure
  for (bool onUser : hosts) {
    int32_t answer = 0;
    std::string said;
    Unreached missed = Unreached::kNotRunning;
    if (!Ask(onUser, finished, &answer, &said, &missed)) {
      if (onUser == hosts.front()) why = missed;
      continue;
    }
    // A board the first host does not know may be the other's.
    bool unknown = verb == "unplug" && answer == kNoSuchDevice;
    if (!reached || answer < 0) status = answer;
    if (unknown && text.empty()) text = said;  // kept for the failure message
    if (!said.empty() && !unknown) text += said.back() == '\n' ? said : said + "\n";
    if (!unknown && verb == "unplug") status = answer;
    reached = true;
    if (verb == "unplug" && !unknown) break;
  }
  if (!reached) {
    const std::string socket = (user ? wire::UserSocketPath() : wire::SocketPath()).string();
    if (why == Unreached::kRefused)
      std::fprintf(stderr, "simboard: devhost refuses this user (%s: permission denied)\n", socket.c_str());
    else if (why == Unreached::kNoAnswer)
      std::fprintf(stderr, "simboard: devhost did not answer (%s)\n", socket.c_str());
    else
      std::fprintf(stderr, "simboard: devhost is not running (%s)\n", socket.c_str());
    return 1;
  }
  if (status < 0) {
    std::fprintf(stderr, "simboard: %s failed: 0x%08X %s\n", verb.c_str(), static_cast<unsigned>(status), text.c_str());
    return 1;
  }
  if (!text.empty()) std::printf("%s", text.c_str());
  return 0;
}
