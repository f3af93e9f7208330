// This process's connection to devhost and the device files opened through it.
#pragma once

#include <platform/devhost_protocol.h>
#include <platform/handle_table.h>
#include <platform/ntstatus.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace trovix::platform::devio {

// One request in flight: the first answer says whether it completed during
// dispatch or pended; a pended one completes later.
struct PendingIo {
  std::mutex lock;
  std::condition_variable changed;
  bool answered = false;  // first answer arrived
  bool pended = false;
  bool done = false;
  NTSTATUS status = STATUS_PENDING;
  uint64_t information = 0;
  // Where the output goes and who hears of the completion.
  uint8_t* output = nullptr;
  size_t outputSize = 0;
  std::function<void(PendingIo&)> onComplete;  // runs on the connection's reader once done
  uint64_t tag = 0;
  uint64_t file = 0;
  DWORD thread = 0;
  LPOVERLAPPED overlapped = nullptr;
};

// Replies to open, close and the other calls that answer once.
struct Reply {
  std::mutex lock;
  std::condition_variable changed;
  bool done = false;
  uint32_t type = 0;
  std::vector<uint8_t> payload;
};

// The two driver hosts a process may reach: the kernel-mode one and the user-mode one.
enum class DriverHost { Kernel, User };

class DevhostClient {
 public:
  static DevhostClient& Instance(DriverHost host = DriverHost::Kernel);

  // False when devhost cannot be reached.
  bool Call(devhost::Writer& message, uint64_t tag, uint32_t* type, std::vector<uint8_t>* payload);
  // The same on one connection only: false when that connection is gone.
  bool CallOnGeneration(devhost::Writer& message, uint64_t tag, uint64_t generation, uint32_t* type,
                        std::vector<uint8_t>* payload);
  // Sends an I/O request; the caller has registered `io` and waits on it. False
  // when the connection is gone (the request is then completed with an error).
  bool StartIo(devhost::Writer& message, const std::shared_ptr<PendingIo>& io, uint64_t generation);
  void Send(devhost::Writer& message, uint64_t generation);
  uint64_t NextTag();
  // The generation of the current connection (0 when none can be made).
  uint64_t Connect();
  // The generation of the live connection, 0 when there is none.
  uint64_t Generation();

 private:
  explicit DevhostClient(DriverHost host) : host_(host) {}
  void ReaderLoop(int fd, uint64_t generation);
  void ApplyMapping(uint32_t type, devhost::Reader& reader, int file, uint64_t regionBase, uint64_t generation);
  void FailAll(uint64_t generation);

  DriverHost host_;
  std::mutex lock_;
  int fd_ = -1;
  uint64_t generation_ = 0;
  uint64_t regionBase_ = 0;
  uint64_t nextTag_ = 1;
  std::mutex sendLock_;
  std::map<uint64_t, std::shared_ptr<Reply>> replies_;
  std::map<uint64_t, std::shared_ptr<PendingIo>> io_;
};

// A handle on a device of devhost: a control device, a board, a board pipe.
class DeviceFile : public IoObject {
 public:
  DeviceFile(DevhostClient& client, uint64_t id, uint64_t generation, bool overlapped,
             uint32_t readParameterBytes = UINT32_MAX)
      : client_(client),
        id_(id),
        generation_(generation),
        overlapped_(overlapped),
        readParameterBytes_(readParameterBytes) {}
  const char* TypeName() const override { return "DeviceFile"; }
  void OnLastHandleClosed() override;

  BOOL Read(LPVOID buffer, DWORD size, LPDWORD bytesRead, LPOVERLAPPED overlapped) override;
  BOOL Write(LPCVOID buffer, DWORD size, LPDWORD bytesWritten, LPOVERLAPPED overlapped) override;
  BOOL ReadEx(LPVOID buffer, DWORD size, LPOVERLAPPED overlapped, CompletionRoutine completion) override;
  BOOL WriteEx(LPCVOID buffer, DWORD size, LPOVERLAPPED overlapped, CompletionRoutine completion) override;
  BOOL IoControl(DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize, LPDWORD bytesReturned,
                 LPOVERLAPPED overlapped) override;
  BOOL Cancel() override;
  BOOL StartUnanswered(BOOL on) override;
  BOOL OverlappedResult(LPOVERLAPPED overlapped, LPDWORD bytesTransferred, BOOL wait) override;

  // Opens a device path through devhost; null with the last error set.
  static std::shared_ptr<DeviceFile> Open(const std::string& path, DWORD desiredAccess, DWORD shareMode,
                                          DWORD flagsAndAttributes);

 private:
  BOOL Issue(uint32_t kind, DWORD code, const void* input, size_t inputSize, void* output, size_t outputSize,
             LPDWORD transferred, LPOVERLAPPED overlapped, CompletionRoutine completion);

  DevhostClient& client_;  // the host that opened the file
  uint64_t id_;
  uint64_t generation_;
  bool overlapped_;
  uint32_t readParameterBytes_;  // how much of a read's buffer goes in with it
  std::atomic<bool> startUnanswered_{false};
  std::mutex lock_;
  std::map<uint64_t, std::shared_ptr<PendingIo>> inFlight_;
};

}  // namespace trovix::platform::devio
