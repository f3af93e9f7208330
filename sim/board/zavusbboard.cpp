// zavusbboard: the processor of one simulated USB board, started by the
// board's model in devhost at plug and after every return to the bus. It runs
// the simulated ZAVL (or the loader) and exchanges the control and data
// messages with the PC through the model's message endpoints: the console,
// the command channels and the board pipes ride on them.
//
// The loader answers like ZAVL under a name with "LDR" and takes a system
// image with "ZavlOsModuleLoad_sys [ROM=false]"; ZAVL takes one the same way
// for a reload. A taken image is answered first; once the answer has left,
// the board asks the PC to stop its side, waits the drop delay and leaves the
// bus, to come back (the same serial) running the image.
//   zavusbboard --link FD --image FD --mode loader|zavl --epoch N --drop-ms N --return-ms N --piece N
#include "board_system.h"
#include "usb_link.h"
#include "usb_message_board.h"
#include "zavl_image.h"

#include <platform/devhost_protocol.h>
#include <platform/local_socket.h>
#include <zavl/host_link.h>
#include <zavl/zavl.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <malloc.h>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace wire = trovix::platform::devhost;
namespace usblink = trovix::sim::usblink;
namespace image = trovix::sim::image;

namespace {

using Clock = std::chrono::steady_clock;
// The board's clock: with nothing to do the board sleeps until the PC sends,
// and wakes on each tick only for what time brings: a task that polls, the
// steps of leaving the bus.
constexpr int kClockTickMs = 5;
constexpr uint32_t kLeadWord = 4;  // the download starts with the lead length: main image offset - image offset
constexpr int kDrainLimitMs = 5000;  // an answer the PC never takes does not keep the board on the bus

void Log(const std::string& text) {
  std::fprintf(stderr, "zavusbboard[%d]: %s\n", static_cast<int>(::getpid()), text.c_str());
}

// A download as the loader takes it: the lead word, then the boot block,
// whose header gives the main image's size, and the main image at 4 + lead.
// Empty text when it is good.
std::string ImageCheck(const std::vector<uint8_t>& data, image::MainHeader* header, size_t* mainAt) {
  if (data.size() < kLeadWord) return "image shorter than its lead word";
  uint32_t lead;
  std::memcpy(&lead, data.data(), 4);
  if (lead > data.size() - kLeadWord) return "lead length past the image";
  image::BootBlock boot;
  if (lead < sizeof boot) return "no boot block";
  std::memcpy(&boot, data.data() + kLeadWord, sizeof boot);
  *mainAt = kLeadWord + lead;
  if (boot.magic != image::kBootMagic) return "no boot block";
  if (boot.size > data.size() - *mainAt) return "main image past the download";
  std::string why;
  if (!image::MainImageCheck(data.data() + *mainAt, boot.size, header, &why)) return why;
  if (!(header->interfaces & image::kInterfaceUsb)) return "image is not for USB boards";
  return "";
}

class HostPipes : public zavsim::BoardPipeEnds {
 public:
  explicit HostPipes(zavl::HostLink& host) : host_(host) {}
  std::vector<int> Outputs() const override { return host_.Pipes(zavl::kBoardToPc); }
  bool InputExists(int number) const override { return host_.Exists(number, zavl::kPcToBoard); }
  uint32_t Width(int number, bool output) const override {
    return host_.Width(number, output ? zavl::kBoardToPc : zavl::kPcToBoard);
  }
  size_t OutputAvailable(int number) const override { return host_.OutputAvailable(number); }
  size_t OutputPeek(int number, uint8_t* out, size_t bytes) const override {
    return host_.OutputPeek(number, out, bytes);
  }
  void OutputConsume(int number, size_t bytes) override { host_.OutputConsume(number, bytes); }
  size_t InputRoom(int number) const override { return host_.InputRoom(number); }
  size_t InputPut(int number, const uint8_t* data, size_t bytes) override { return host_.InputPut(number, data, bytes); }

 private:
  zavl::HostLink& host_;
};

class Link {
 public:
  explicit Link(int fd) : fd_(fd) {}
  void Send(const std::vector<uint8_t>& message) {
    if (!wire::SendAll(fd_, message)) std::_Exit(0);  // devhost is gone or cut the board off
  }
  // A message for an IN endpoint, its bytes sent from where they lie.
  void SendToHost(uint32_t epoch, uint32_t endpoint, const uint8_t* bytes, size_t length) {
    uint32_t head[5] = {static_cast<uint32_t>(12 + length), usblink::kToHost, epoch, endpoint,
                        static_cast<uint32_t>(length)};
    iovec parts[2] = {{head, sizeof head}, {const_cast<uint8_t*>(bytes), length}};
    if (!trovix::platform::local::SendAll(fd_, parts, length ? 2 : 1)) std::_Exit(0);
  }
  // Waits up to timeoutMs for a message from the model; false when none came.
  bool Receive(int timeoutMs, uint32_t* type, std::vector<uint8_t>* payload) {
    pollfd entry{fd_, POLLIN, 0};
    int ready = ::poll(&entry, 1, timeoutMs);
    if (ready < 0 && errno != EINTR) std::_Exit(0);
    if (ready <= 0) return false;
    if (!wire::ReceiveMessage(fd_, type, payload)) std::_Exit(0);
    return true;
  }

 private:
  int fd_;
};

std::vector<uint8_t> ReadAll(int fd) {
  std::vector<uint8_t> bytes;
  struct stat info {};
  if (fd < 0 || ::fstat(fd, &info) != 0 || info.st_size <= 0 || info.st_size > (64 << 20)) return bytes;
  bytes.resize(static_cast<size_t>(info.st_size));
  ssize_t got = ::pread(fd, bytes.data(), bytes.size(), 0);
  bytes.resize(got > 0 ? static_cast<size_t>(got) : 0);
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  int linkFd = -1, imageFd = -1;
  std::string mode = "zavl";
  uint32_t epoch = 0, dropMs = 50, returnMs = 200, piece = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string option = argv[i];
    const char* value = argv[i + 1];
    auto number = [&] { return static_cast<uint32_t>(std::strtoul(value, nullptr, 0)); };
    if (option == "--link") linkFd = std::atoi(value);
    else if (option == "--image") imageFd = std::atoi(value);
    else if (option == "--mode") mode = value;
    else if (option == "--epoch") epoch = number();
    else if (option == "--drop-ms") dropMs = number();
    else if (option == "--return-ms") returnMs = number();
    else if (option == "--piece") piece = number();
  }
  if (linkFd < 0 || (mode != "zavl" && mode != "loader")) {
    std::fprintf(stderr, "usage: zavusbboard --link FD --image FD --mode loader|zavl ...\n");
    return 2;
  }
  // Messages of a megabyte come and go all the time: keep them off mmap.
  ::mallopt(M_MMAP_THRESHOLD, 64 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 128 << 20);
  Link link(linkFd);
  std::vector<uint8_t> system = ReadAll(imageFd);
  if (imageFd >= 0) ::close(imageFd);

  // The system: the image the board took last, else the one in its flash.
  std::unique_ptr<zavl::Zavl> zavl;
  zavl::HostOptions hostOptions;
  hostOptions.name = mode == "loader" ? "ZAVL3000-LDR" : "ZAVL3000";
  try {
    image::MainHeader header;
    size_t mainAt = 0;
    if (!system.empty() && mode == "zavl") {
      std::string why = ImageCheck(system, &header, &mainAt);
      if (!why.empty()) throw zavl::ZavlError(why);
      zavl = trovix::sim::StartSystem(system.data() + mainAt, header);
      hostOptions.name = std::string(header.name).substr(0, 23);
      if (header.memoryTotal) hostOptions.memoryTotal = header.memoryTotal;
    } else {
      zavl::ZavlOptions options;
      options.libraryDir = std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
      zavl = std::make_unique<zavl::Zavl>(options);
    }
  } catch (const std::exception& error) {
    Log(std::string("does not start: ") + error.what());
    uint32_t type;
    std::vector<uint8_t> ignored;
    for (;;) link.Receive(-1, &type, &ignored);  // a silent board until devhost ends it
  }
  hostOptions.version = zavl->generation() == zavl::ZavlGeneration::Zavl3000 ? 310 : 210;

  std::vector<uint8_t> taken;  // a downloaded image waiting for the board to leave the bus
  hostOptions.osModuleLoad = [&](bool rom, const std::vector<uint8_t>& data) -> std::string {
    if (rom) return "no ROM on this board";
    image::MainHeader header;
    size_t mainAt = 0;
    std::string why = ImageCheck(data, &header, &mainAt);
    if (why.empty()) taken = data;
    return why;
  };
  zavl::HostLink host(*zavl, hostOptions);
  HostPipes pipes(host);
  zavsim::UsbMessageOptions messageOptions;
  messageOptions.dataInPiece = piece;
  zavsim::UsbMessageBoard board(
      pipes,
      [&](uint8_t endpoint, const uint8_t* bytes, size_t length) { link.SendToHost(epoch, endpoint, bytes, length); },
      Log, messageOptions);
  {
    wire::Writer running(usblink::kIdText);
    running.Text("running");
    link.Send(running.Finish());
  }
  Log(hostOptions.name + " running");

  // Leaving the bus after a download: the answer drains, the PC is asked to
  // stop, then the drop delay.
  enum class Leave { No, Draining, Stopping } leave = Leave::No;
  Clock::time_point leaveAt{};
  bool moved = true;
  for (;;) {
    uint32_t type = 0;
    std::vector<uint8_t> payload;
    int waitMs = moved ? 0 : (leave != Leave::No || !taken.empty() || host.TasksRunnable()) ? kClockTickMs : -1;
    while (link.Receive(waitMs, &type, &payload)) {
      wire::Reader reader(payload.data(), payload.size());
      if (type == usblink::kFromHost) {
        uint32_t endpoint = reader.U32();
        std::vector<uint8_t> bytes = reader.Bytes();
        if (reader.ok()) board.FromHost(static_cast<uint8_t>(endpoint), bytes.data(), bytes.size());
      } else if (type == usblink::kRestart) {
        epoch = reader.U32();
        board.Reset();
      }
      waitMs = 0;
    }
    moved = host.Serve();
    moved |= board.Pump();

    if (leave == Leave::No && !taken.empty()) {
      leave = Leave::Draining;
      leaveAt = Clock::now() + std::chrono::milliseconds(kDrainLimitMs);
    }
    if (leave == Leave::Draining && ((host.OutputAvailable(126) == 0 && board.Idle()) || Clock::now() > leaveAt)) {
      board.RequestStop();
      board.Pump();
      leave = Leave::Stopping;
      leaveAt = Clock::now() + std::chrono::milliseconds(dropMs);
    }
    if (leave == Leave::Stopping && Clock::now() >= leaveAt) {
      Log("leaves the bus to run the downloaded system");
      wire::Writer message(usblink::kReenumerate);
      message.U32(returnMs).Bytes(taken.data(), taken.size());
      link.Send(message.Finish());
      for (;;) link.Receive(-1, &type, &payload);  // devhost ends this process
    }
  }
}
