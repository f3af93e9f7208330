// A ZAVL stand-in for the server's protocol tests: a board whose host buffers
// are memory and a thread that plays ZAVL on its pipes: the console on pipe 0
// (lines, echo, OPT SAVE/RESTORE, RESET, D ENUM), the query channel (127) and
// the configure channel (126) with their packets and data blocks.
#pragma once

#include "com_pipe.h"
#include "registry_config.h"
#include "sys_channel.h"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <chrono>
#include <thread>
#include <vector>

namespace fakezavl {

struct Answer {
  uint16_t status = 0;
  std::string data;
  bool silent = false;  // no reply at all
};

inline Answer Number(int32_t value) { return {0, std::string(reinterpret_cast<const char*>(&value), 4)}; }
inline Answer Text(const std::string& text) { return {0, text + std::string(1, '\0')}; }

class Board : public TZavInfo {
 public:
  Board() {
    StateSet(kStateReady);
    boardMutex = CreateMutexA(nullptr, FALSE, nullptr);
    configMutex = CreateMutexA(nullptr, FALSE, nullptr);
    flags |= 0x8000;
  }
  ~Board() override { ComPipesDelete(*this); }
  uint64_t HostBufferAlloc(uint32_t size) override {
    if (size > hostBufferRoom) return 0;
    return reinterpret_cast<uint64_t>(std::aligned_alloc(4096, (size + 4095) & ~4095u));
  }
  uint32_t hostBufferRoom = UINT32_MAX;  // larger host buffers are refused, as by an exhausted pool
  void HostBufferFree(uint64_t address) override { std::free(reinterpret_cast<void*>(address)); }
  void OutputPipeQueue(TPcComPipe*) override { Ring(); }
  void InputPipeQueue(TPcComPipe*) override {}

  void Ring() {
    {
      std::lock_guard<std::mutex> lock(wakeLock);
      rung = true;
    }
    wake.notify_one();
  }
  std::mutex wakeLock;
  std::condition_variable wake;
  bool rung = false;
};

class Zavl {
 public:
  explicit Zavl(Board& board) : board_(board), thread_([this] { Run(); }) {}
  ~Zavl() {
    stop_ = true;
    board_.Ring();
    thread_.join();
  }

  // What the board answers to a query or command text (its option suffix cut off).
  std::function<Answer(const std::string&)> answer = [](const std::string& text) { return Default(text); };
  std::atomic<bool> silentConsole{false}, wrongEcho{false};
  // A slow link: each console line reaches ZAVL only this long after the one before.
  std::atomic<int> consoleLineDelayMs{0};

  std::vector<std::string> Lines() { return Locked(lines_); }
  std::vector<std::string> Requests() { return Locked(requests_); }
  std::string Data() {
    std::lock_guard<std::mutex> lock(mutex_);
    return data_;
  }
  bool Echo() { return echo_; }

  static Answer Default(const std::string& text) {
    auto starts = [&](const char* prefix) { return text.rfind(prefix, 0) == 0; };
    if (text == "ZavlVersion") return Number(320);
    if (text == "ZavlName") return Text("ZAVL3000-3.20");
    if (text == "ZavlCapability_sys") return Number(7);
    if (starts("ZavlIfCheck_sys") || starts("ZavlConfIfCheck_sys") || text == "ZavlAutoMap_sys") return Number(1);
    if (text == "ZavlMemTotal") return Number(16 << 20);
    if (starts("ZavlSymbol $SysIn")) return Variant(4096);
    if (starts("ZavlSymbol $SysOut")) return Variant(16384);
    if (starts("ZavlObjectQuery_sys")) return Text("no");
    if (starts("ZavlCP") || starts("ZavlModuleInstall_sys")) return Number(1);
    if (starts("ZavlZavVersionSet_sys")) return {};
    return {2, ""};
  }
  static Answer Variant(int32_t value) {
    std::string variant(16, '\0');
    variant[0] = 3;
    std::memcpy(variant.data() + 8, &value, 4);
    return {0, variant};
  }

 private:
  template <typename T>
  T Locked(const T& value) {
    std::lock_guard<std::mutex> lock(mutex_);
    return value;
  }

  // Takes what the PC wrote into one of its pipes to the board.
  std::string Take(uint32_t number) {
    std::string bytes;
    ServerLockEnter();
    if (auto* pipe = static_cast<TPcComPipe*>(board_.PipeGet(number, PIPEDIR_IN))) {
      bytes.resize(static_cast<size_t>(pipe->Available()));
      pipe->Read(bytes.data(), bytes.size());
      pipe->DataSignal();
    }
    ServerLockLeave();
    return bytes;
  }

  void Put(uint32_t number, const std::string& bytes) {
    ServerLockEnter();
    if (auto* pipe = static_cast<TPcComPipe*>(board_.PipeGet(number, PIPEDIR_OUT))) {
      pipe->Put(bytes.data(), std::min<size_t>(bytes.size(), static_cast<size_t>(pipe->Room())));
      pipe->DataSignal();
    }
    ServerLockLeave();
  }

  void Run() {
    while (!stop_) {
      {
        std::unique_lock<std::mutex> lock(board_.wakeLock);
        board_.wake.wait_for(lock, std::chrono::milliseconds(5), [&] { return board_.rung || stop_; });
        board_.rung = false;
      }
      Console(Take(0));
      Channel(kQueryChannel, query_, Take(kQueryChannel));
      Channel(kConfigChannel, config_, Take(kConfigChannel));
    }
  }

  void Console(const std::string& bytes) {
    for (char c : bytes) {
      if (c == '\n') continue;
      if (c != '\r') {
        line_ += c;
        continue;
      }
      std::string line = line_;
      line_.clear();
      if (int delay = consoleLineDelayMs) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
      {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(line);
      }
      if (silentConsole) continue;
      std::string out;
      if (echo_) out = (wrongEcho ? "#" + line.substr(std::min<size_t>(1, line.size())) : line) + "\r\n";
      if (line.rfind("OPT SAVE", 0) == 0) {
        saved_.push_back(echo_);
        if (line.find("SYSINECHO=OFF") != std::string::npos) echo_ = false;
      } else if (line == "OPT RESTORE") {
        if (!saved_.empty()) echo_ = saved_.back(), saved_.pop_back();
      } else if (line == "OPT SYSINECHO=ON") {
        echo_ = true;
      } else if (line == "RESET") {
        out += "ZAVL reset\r\n";
      } else if (line == "D ENUM") {
        out += "no tasks\r\n";
      }
      Put(0, out);
    }
  }

  struct Stream {
    std::string bytes;
    uint32_t blockWords = 0;  // a configuration command's data block still to come
    uint32_t blockId = 0;
    std::string pending;      // that command's text
  };

  void Reply(uint32_t number, uint32_t id, const Answer& answer) {
    if (answer.silent) return;
    std::string data = answer.data;
    data.resize((data.size() + 3) / 4 * 4, '\0');
    std::string packet(12, '\0');
    uint32_t words = static_cast<uint32_t>(3 + data.size() / 4);
    std::memcpy(packet.data(), &words, 4);
    std::memcpy(packet.data() + 4, &id, 4);
    std::memcpy(packet.data() + 8, &answer.status, 2);
    Put(number, packet + data);
  }

  void Channel(uint32_t number, Stream& stream, const std::string& bytes) {
    stream.bytes += bytes;
    for (;;) {
      if (stream.bytes.size() < 4) return;
      uint32_t words;
      std::memcpy(&words, stream.bytes.data(), 4);
      if (words == 0 || stream.bytes.size() < words * 4) return;
      std::string packet = stream.bytes.substr(0, words * 4);
      stream.bytes.erase(0, words * 4);
      uint32_t id;
      std::memcpy(&id, packet.data() + 4, 4);
      if (stream.blockWords) {
        {
          std::lock_guard<std::mutex> lock(mutex_);
          data_ = packet.substr(12);
        }
        stream.blockWords = 0;
        Reply(number, id, answer(stream.pending));
        continue;
      }
      uint16_t type;
      std::memcpy(&type, packet.data() + 10, 2);
      std::string text(packet.c_str() + 12);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(text);
      }
      std::string key = text.substr(0, text.find(" [_MaxBufferSize="));
      if (number == kConfigChannel && type == 0x8001) {
        stream.blockWords = 1;
        stream.pending = key;
        Reply(number, id, {});
        continue;
      }
      Reply(number, id, answer(key));
    }
  }

  Board& board_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<std::string> lines_, requests_;
  std::string data_, line_;
  std::atomic<bool> echo_{true};
  std::vector<bool> saved_;
  Stream query_, config_;
  std::thread thread_;
};

}  // namespace fakezavl
