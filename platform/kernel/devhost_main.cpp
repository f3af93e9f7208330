// devhost: loads a kernel-mode driver on the kernel stand-in, with the hardware
// models of a bus library, and serves device I/O to every process of the system
// root over the socket in its run folder. Which driver and which hardware are
// its configuration; the driver's name is its file's ("libX.so" is "X").
//   devhost --driver FILE [--hardware FILE] [--socket PATH]
#include <kernel/devhost_server.h>
#include <kernel/wdm_host.h>
#include <platform/devhost_protocol.h>
#include <platform/root.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <filesystem>
#include <limits.h>
#include <memory>
#include <string>
#include <unistd.h>

namespace {

std::string DriverName(const std::string& file) {
  std::string name = std::filesystem::path(file).filename().string();
  if (name.rfind("lib", 0) == 0) name.erase(0, 3);
  if (auto dot = name.find('.'); dot != std::string::npos) name.resize(dot);
  return name;
}

}  // namespace

int main(int argc, char** argv) {
  trovix::platform::SystemRootOwn();  // the root's owner makes it
  std::string driverFile;
  std::string hardwareFile;
  std::filesystem::path socket = trovix::platform::devhost::SocketPath();
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string option = argv[i];
    if (option == "--driver") {
      driverFile = argv[i + 1];
    } else if (option == "--hardware") {
      hardwareFile = argv[i + 1];
    } else if (option == "--socket") {
      socket = argv[i + 1];
    } else {
      argc = 0;
      break;
    }
  }
  if (driverFile.empty() || argc % 2 == 0) {
    std::fprintf(stderr, "usage: devhost --driver FILE [--hardware FILE] [--socket PATH]\n");
    return 2;
  }

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // every thread inherits the mask
  std::signal(SIGPIPE, SIG_IGN);

  void* driverLibrary = ::dlopen(driverFile.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!driverLibrary) {
    std::fprintf(stderr, "devhost: cannot load the driver: %s\n", ::dlerror());
    return 1;
  }
  auto* driverEntry = reinterpret_cast<DRIVER_INITIALIZE*>(::dlsym(driverLibrary, "DriverEntry"));
  if (!driverEntry) {
    std::fprintf(stderr, "devhost: %s has no DriverEntry\n", driverFile.c_str());
    return 1;
  }
  trovix::kernel::BusDeviceFactory factory;
  void* hardware = hardwareFile.empty() ? nullptr : ::dlopen(hardwareFile.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (hardware) {
    auto create = reinterpret_cast<trovix::kernel::CreateBusDeviceFunction>(
        ::dlsym(hardware, trovix::kernel::kCreateBusDeviceSymbol));
    if (create) {
      factory = [create](const std::string& description, std::string* error) {
        char reason[256] = "";
        std::shared_ptr<trovix::kernel::BusDevice> device(create(description.c_str(), reason, sizeof reason));
        if (!device && error) *error = reason;
        return device;
      };
    }
  } else {
    std::fprintf(stderr, "devhost: no hardware models (%s); boards cannot be plugged\n",
                 hardwareFile.empty() ? "none given" : ::dlerror());
  }

  {
    // A driver of the driver model without a framework says so by a symbol.
    bool wdm = ::dlsym(driverLibrary, trovix::kernel::kWdmDriverMarker) != nullptr;
    std::unique_ptr<trovix::kernel::DeviceHost> host;
    NTSTATUS status;
    if (wdm) {
      auto wdmHost = std::make_unique<trovix::kernel::WdmHost>();
      status = wdmHost->LoadDriver(driverEntry, DriverName(driverFile));
      host = std::move(wdmHost);
    } else {
      auto kernelHost = std::make_unique<trovix::kernel::KernelHost>();
      status = kernelHost->LoadDriver(driverEntry, DriverName(driverFile).c_str());
      host = std::move(kernelHost);
    }
    if (!NT_SUCCESS(status)) {
      std::fprintf(stderr, "devhost: driver entry failed: 0x%08X\n", static_cast<unsigned>(status));
      return 1;
    }
    trovix::kernel::DevHostServer server(*host, factory);
    if (!server.Start(socket)) {
      std::fprintf(stderr, "devhost: cannot listen on %s: %s\n", socket.c_str(), std::strerror(errno));
      return 1;
    }
    std::printf("devhost: ready on %s\n", socket.c_str());
    std::fflush(stdout);
    int received = 0;
    sigwait(&signals, &received);
    std::printf("devhost: stopping\n");
    std::fflush(stdout);
    server.Stop();
  }
  return 0;
}
