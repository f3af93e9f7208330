// devhost: loads a kernel-mode driver on the kernel stand-in, with the hardware
// models of a bus library, and serves device I/O to every process of the system
// root over the socket in its run folder. Which driver and which hardware are
// its configuration; the driver's name is its file's ("libX.so" is "X").
// Without --driver it runs an installed system: a board starts on the driver
// its node's service names, and one without a driver is installed by newdevice.
//   devhost [--driver FILE] [--hardware FILE] [--socket PATH]
#include <kernel/devhost_server.h>
#include <kernel/kernel_scheduling.h>
#include <kernel/wdm_host.h>
#include <platform/devhost_protocol.h>
#include <platform/files.h>
#include <platform/registry.h>
#include <platform/root.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <dlfcn.h>
#include <filesystem>
#include <limits.h>
#include <memory>
#include <sched.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace {

std::string DriverName(const std::string& file) {
  std::string name = std::filesystem::path(file).filename().string();
  if (name.rfind("lib", 0) == 0) name.erase(0, 3);
  if (auto dot = name.find('.'); dot != std::string::npos) name.resize(dot);
  return name;
}

bool IsWdmDriver(const std::string& file) {
  void* library = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  return library && ::dlsym(library, trovix::kernel::kWdmDriverMarker) != nullptr;
}

// The host file of a driver service's program ("%SystemRoot%\System32\Drivers\X.sys"
// is the build's libX.so there); empty when the service or its file is missing,
// or the service is marked for deletion (it starts no more).
std::string ServiceDriverFile(const std::string& service) {
  HKEY key = nullptr;
  std::string path = "SYSTEM\\CurrentControlSet\\Services\\" + service;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return {};
  char image[MAX_PATH] = {};
  DWORD size = sizeof image - 1;
  LSTATUS status = RegQueryValueExA(key, "ImagePath", nullptr, nullptr, reinterpret_cast<BYTE*>(image), &size);
  DWORD deleteFlag = 0, flagSize = sizeof deleteFlag;
  if (RegQueryValueExA(key, "DeleteFlag", nullptr, nullptr, reinterpret_cast<BYTE*>(&deleteFlag), &flagSize) !=
      ERROR_SUCCESS) {
    deleteFlag = 0;
  }
  RegCloseKey(key);
  if (status != ERROR_SUCCESS || deleteFlag != 0) return {};
  std::string windowsPath = image;
  const std::string root = "%SystemRoot%";
  if (windowsPath.compare(0, root.size(), root) == 0) {
    char windows[MAX_PATH] = {};
    UINT length = GetWindowsDirectoryA(windows, sizeof windows);
    windowsPath = std::string(windows, length) + windowsPath.substr(root.size());
  }
  std::filesystem::path file = trovix::platform::HostPathFromWindowsPath(windowsPath);
  if (file.empty()) return {};
  if (std::filesystem::exists(file)) return file.string();
  std::string name = file.filename().string();
  if (name.size() > 4 && name.compare(name.size() - 4, 4, ".sys") == 0) {
    return trovix::platform::BuildLibraryFile(file.parent_path(), name.substr(0, name.size() - 4)).string();
  }
  return {};
}

// One above the highest level a program's real-time class takes (time critical).
constexpr int kHardwarePriority = 17;

// The drivers stand for the kernel, which no program's priority slows. Where
// this process may use real-time scheduling, and so a service of the system
// may run in the real-time class, its threads run above all of that class's
// levels: a service in that class can never take the processors from the
// interrupts and requests it waits for. They are the kernel's short paths and
// block whenever they have no work; the bound below keeps them so. What stands
// for the boards' own processors and engines (the board processes, the
// threads that serve their links, DMA copies) runs at ordinary priority, as
// the host's programs do. Elsewhere no program of the system can take the
// processors either.
void RunAboveTheRealTimeClass() {
  const sched_param above{kHardwarePriority};
  if (DIR* tasks = ::opendir("/proc/self/task")) {
    while (dirent* entry = ::readdir(tasks)) {
      if (entry->d_name[0] != '.') sched_setscheduler(static_cast<pid_t>(std::atoi(entry->d_name)), SCHED_RR, &above);
    }
    ::closedir(tasks);
  }
}

// Runs newdevice (beside this program) for a board and reaps it. It is a
// program, so it runs as programs do, whatever this process runs at.
void StartNewDeviceInstallation(const std::string& instanceId) {
  std::error_code error;
  std::string program = (std::filesystem::read_symlink("/proc/self/exe", error).parent_path() / "newdevice").string();
  std::thread([program, instanceId] {
    const char* arguments[] = {program.c_str(), instanceId.c_str(), nullptr};
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    const sched_param ordinary{0};
    posix_spawnattr_setschedpolicy(&attributes, SCHED_OTHER);
    posix_spawnattr_setschedparam(&attributes, &ordinary);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSCHEDULER);
    pid_t child = 0;
    const int spawned =
        posix_spawn(&child, program.c_str(), nullptr, &attributes, const_cast<char**>(arguments), environ);
    posix_spawnattr_destroy(&attributes);
    if (spawned != 0) {
      std::fprintf(stderr, "devhost: cannot start %s\n", program.c_str());
      return;
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

}  // namespace

int main(int argc, char** argv) {
  RunAboveTheRealTimeClass();
  trovix::kernel::KernelSchedulingKeep();
  trovix::kernel::RealTimeBoundStart();
  trovix::platform::SystemRootOwn();  // the root's owner makes it
  if (const std::string refusal = trovix::platform::SystemRootRefusal(); !refusal.empty()) {
    std::fprintf(stderr, "devhost: %s\n", refusal.c_str());
    return 1;
  }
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
  if (argc % 2 == 0) {
    std::fprintf(stderr, "usage: devhost [--driver FILE] [--hardware FILE] [--socket PATH]\n");
    return 2;
  }

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // every thread inherits the mask
  std::signal(SIGPIPE, SIG_IGN);

  // Loads a driver library into the host under its service's name.
  auto loadDriver = [](auto& host, const std::string& file, const std::string& service) {
    void* library = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    auto* entry = library ? reinterpret_cast<DRIVER_INITIALIZE*>(::dlsym(library, "DriverEntry")) : nullptr;
    if (!entry) {
      std::fprintf(stderr, "devhost: cannot load the driver %s: %s\n", file.c_str(), library ? "no DriverEntry" : ::dlerror());
      return STATUS_NO_SUCH_DEVICE;
    }
    NTSTATUS status = host.LoadDriver(entry, service);
    if (!NT_SUCCESS(status)) std::fprintf(stderr, "devhost: driver entry failed: 0x%08X\n", static_cast<unsigned>(status));
    return status;
  };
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
    // A driver of the driver model without a framework says so by a symbol; an
    // installed system runs the framework model.
    std::unique_ptr<trovix::kernel::DeviceHost> host;
    if (!driverFile.empty() && IsWdmDriver(driverFile)) {
      auto wdmHost = std::make_unique<trovix::kernel::WdmHost>();
      if (!NT_SUCCESS(loadDriver(*wdmHost, driverFile, DriverName(driverFile)))) return 1;
      host = std::move(wdmHost);
    } else {
      auto kernelHost = std::make_unique<trovix::kernel::KernelHost>();
      if (!driverFile.empty() && !NT_SUCCESS(loadDriver(*kernelHost, driverFile, DriverName(driverFile)))) return 1;
      host = std::move(kernelHost);
    }
    trovix::kernel::DevHostServer server(*host, factory);
    if (driverFile.empty()) {
      auto* kernelHost = static_cast<trovix::kernel::KernelHost*>(host.get());
      server.SetDriverInstallation({[&, kernelHost](const std::string& service) {
                                      std::string file = ServiceDriverFile(service);
                                      return file.empty() ? STATUS_NO_SUCH_DEVICE : loadDriver(*kernelHost, file, service);
                                    },
                                    StartNewDeviceInstallation});
    }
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
