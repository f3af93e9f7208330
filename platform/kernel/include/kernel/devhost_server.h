// devhost's server: serves a DeviceHost over the Unix socket in the run folder.
// Each connection is one process; its files are closed when it disconnects or
// dies. The same server runs inside test processes.
#pragma once

#include <kernel/device_nodes.h>
#include <kernel/kernel_host.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace trovix::kernel {

// Makes a bus device from a description ("pci bus=3 device=1"); null with a reason.
using BusDeviceFactory = std::function<std::shared_ptr<BusDevice>(const std::string& description, std::string* error)>;

class DevHostServer {
 public:
  DevHostServer(DeviceHost& host, BusDeviceFactory factory);
  ~DevHostServer();
  DevHostServer(const DevHostServer&) = delete;
  DevHostServer& operator=(const DevHostServer&) = delete;

  // Listens on the socket (a stale socket file is replaced); false with errno on failure.
  bool Start(const std::filesystem::path& socketPath);
  void Stop();
  // Serves a socket that is already connected (one end of a socketpair); the
  // server owns it from now on.
  void Adopt(int fd, const Caller& caller);
  // Connections still served; the threads of those that ended are joined first.
  size_t ConnectionCount() const;
  // I/O requests queued for or running on the server's workers; a request
  // runs on after the connection that sent it has ended.
  size_t IoInFlight() const;
  // Installed-system mode (no driver given): see DriverInstallation. Before Start.
  void SetDriverInstallation(DriverInstallation installation);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace trovix::kernel
