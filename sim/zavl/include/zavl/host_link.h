// The board's side of what it shares with the PC: the board pipes by number and
// direction as byte streams, the console on pipe 0 and the query (127) and
// configure (126) channels. A transport (the PCI transfer areas) moves the bytes;
// this class reads what arrived, answers, and moves data between the board pipes
// and ZAVL's own pipes, so that back-pressure reaches the tasks.
//
// The console and channel grammar is part of the ZAVL contract in zavl.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "zavl/byte_fifo.h"
#include "zavl/zavl.h"

namespace zavl {

// Directions as the PC counts them.
constexpr int kBoardToPc = 1;
constexpr int kPcToBoard = 2;

// Native pipe ends the board offers for throughput measurements.
constexpr int kNativeSource = 1;
constexpr int kNativeSink = 2;

// Faults a test can ask of the board's host side.
struct HostFaults {
  bool silentChannel = false;  // the channels take requests and never answer
  int busyReplies = 0;         // this many requests are first answered "busy"
  bool staleIds = false;       // a packet with an earlier id goes before every reply
  bool badLength = false;      // replies carry a length word of 0
  bool wrongEcho = false;      // echoed lines have their first character replaced
  bool partial = false;        // object queries for existing pipes answer "partial"
};

struct HostOptions {
  std::string name = "ZAVL3000";  // answer of "ZavlName"
  int32_t version = 310;          // answer of "ZavlVersion"
  uint32_t capabilities = 0;
  uint32_t memoryTotal = 16u << 20;
  uint32_t systemPipeSize = 8192;  // bytes of "$SysIn" and "$SysOut"
  uint32_t rounds = 64;            // task rounds per Serve
  uint32_t pieceBytes = 1008;      // largest reply data per packet (at most 1008)
  // Takes the data of "ZavlOsModuleLoad_sys" (a new system image for the board)
  // with the command's ROM option; returns "" when it was taken, else why not.
  // Unset: the board does not know the command.
  std::function<std::string(bool rom, const std::vector<uint8_t>& image)> osModuleLoad;
  HostFaults faults;
  std::function<void(const std::string&)> log;  // what the board reports of itself
  size_t eventLogEntries = 512;  // entries each event log keeps (the oldest go first)
};

class HostLink {
 public:
  HostLink(Zavl& zavl, HostOptions options);

  // The keys the query and configure channels take (case ignored), ended by a
  // null key; any other key is answered as unknown.
  static const char* const kKeys[];

  // The transport's side. Numbers of the pipes that exist in a direction.
  std::vector<int> Pipes(int direction) const;
  bool Exists(int number, int direction) const { return pipes_.count({number, direction}) != 0; }
  uint32_t BlockSize(int number, int direction) const;  // bytes moved whole
  uint32_t Width(int number, int direction) const;      // bytes of one element (1 when absent)
  size_t OutputAvailable(int number) const;
  size_t OutputPeek(int number, uint8_t* out, size_t bytes) const;
  // The bytes an output pipe holds, oldest first: valid until the pipe changes.
  const uint8_t* OutputData(int number) const;
  void OutputConsume(int number, size_t bytes);
  size_t InputRoom(int number) const;
  size_t InputPut(int number, const uint8_t* data, size_t bytes);

  // Handles what arrived, runs the tasks for a few rounds and moves pipe data.
  // True when anything moved.
  bool Serve();
  // Tops the native sources up and empties the native sinks, which a
  // transport may do between turns to keep up with the other side; true when
  // any moved.
  bool MoveNativeData();
  // Whether a task wants the processor again without anything reaching it: it
  // polls, or its rounds ran out. Otherwise the board may sleep until the PC
  // sends something.
  bool TasksRunnable() const { return !tasksIdle_ && !zavl_.TaskList().empty(); }

  HostOptions& options() { return options_; }
  const std::string& hostDescription() const { return hostDescription_; }
  const std::deque<std::string>& errorQueue() const { return errors_; }
  // Installed modules by the name they were installed under.
  const std::map<std::string, int>& modules() const { return modules_; }

 private:
  struct BoardPipe {
    std::string name;
    int number = 0;
    int direction = 0;
    bool binary = true;
    std::string typeWord;   // BYTE, WORD, LONG, FLOAT, __INT64, DOUBLE
    uint32_t width = 1;
    uint32_t maxsize = 0;   // elements
    uint32_t blocking = 1;
    int zavlPipe = 0;       // 0: a byte stream only this side uses
    ByteFifo bytes;
    bool system = false;
    int native = 0;  // kNativeSource: refilled with a counting pattern; kNativeSink: emptied
    uint8_t sourceNext = 0;  // a native source's next pattern byte
    size_t capacity() const { return size_t{maxsize} * width; }
  };
  struct ConsoleOptions {
    bool echo = true, prompt = false, errorQueue = false;
  };
  struct Channel {
    int number = 0;
    std::string pending;    // reply data not yet fetched
    uint16_t pendingType = 0;
    bool awaitingData = false;
    std::vector<uint8_t> request;  // the command waiting for its data block
    uint32_t lastId = 0;
  };
  struct Reply {
    uint16_t status = 0;
    uint16_t type = 0;
    std::string data;
  };

  BoardPipe* Find(int number, int direction);
  const BoardPipe* Find(int number, int direction) const;
  BoardPipe* FindByName(const std::string& name);
  void AddSystemPipe(int number, int direction, const std::string& name, uint32_t width, uint32_t bytes);
  bool MovePipeData();

  // Console.
  bool ConsoleServe();
  void ConsoleLine(const std::string& line);
  void OptionLine(const std::string& items);
  void DownloadLine(const std::string& arguments);
  void StartLine(const std::string& name, const std::string& arguments);
  void Error(const std::string& text);
  void Out(const std::string& text);

  // Channels.
  bool ChannelServe(Channel& channel);
  bool ReplyFaults(Channel& channel, uint32_t id);
  bool AcceptData(Channel& channel, uint32_t id, const std::string& text);
  bool KeyKnown(const std::string& lowerKey) const;
  void Answer(Channel& channel, uint32_t id, const std::string& text, const std::vector<uint8_t>* data);
  Reply Dispatch(const std::string& text, const std::vector<uint8_t>* data, std::optional<uint32_t> room);
  void SendPacket(Channel& channel, uint32_t id, uint16_t status, uint16_t type, const std::string& data);

  // Keys.
  Reply PipeCreate(const std::string& definition);
  Reply PipeDelete(const std::string& name);
  Reply PipeEmpty(const std::string& name);
  Reply ObjectQuery(const std::string& name, const std::map<std::string, std::string>& options);
  Reply NativePipe(const std::string& name, int direction, int role);
  Reply Symbol(const std::string& name, const std::map<std::string, std::string>& options);
  Reply ModuleInstall(const std::string& name, const std::vector<uint8_t>* data);
  Reply ModuleEnum(const std::string& index);
  Reply ModuleDelete(const std::string& name, bool force);
  // The loaded modules that import the named one, directly or through others.
  std::vector<std::string> ModuleDependents(const std::string& name) const;

  // Event logs: the system log of what the board was asked to do, the kernel log of
  // module images, stopped tasks and what modules report through KnlEventLog. An
  // entry's identifier is its number.
  struct EventLog {
    std::deque<std::pair<uint64_t, std::string>> entries;  // number, text
    uint64_t last = 0;                                      // number of the newest entry
  };
  void Record(EventLog& log, const std::string& text);
  void KernelReportsTake();
  Reply EventLogAnswer(const std::map<std::string, std::string>& options, std::optional<uint32_t> room);

  Zavl& zavl_;
  HostOptions options_;
  std::map<std::pair<int, int>, BoardPipe> pipes_;
  bool tasksIdle_ = false;  // the last task rounds ended with every task waiting
  std::string line_;
  bool lineCut_ = false;
  ConsoleOptions current_;
  std::vector<ConsoleOptions> saved_;
  std::deque<std::string> errors_;
  Channel query_ = NewChannel(127), configure_ = NewChannel(126);
  static Channel NewChannel(int number) {
    Channel c;
    c.number = number;
    return c;
  }
  std::string hostDescription_;
  std::map<std::string, int> modules_;
  std::map<std::string, InstallResult> moduleVersions_;  // as each loaded module answered
  // "BDOWNLOAD": the bytes still to take from "$SysIn" for the named command.
  size_t downloadLeft_ = 0;
  std::string downloadName_;
  std::string downloadData_;
  std::map<std::string, std::string> downloaded_;
  EventLog systemLog_, kernelLog_;
  size_t kernelReportsSeen_ = 0;  // entries of Zavl::eventLog() already in the kernel log
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
};

}  // namespace zavl
