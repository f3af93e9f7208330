// The simulated board operating system: loads modules into the board CPU, answers the
// services they import, and runs commands as cooperative tasks over pipes, triggers,
// vectors and variables.
//
// Contract for command modules, where the module's own rules leave the choice to the OS:
// - Services trap from the guest library (int 0x80, service number in EAX) and return with
//   their convention's stack clean-up; doubles come back on the x87 stack.
// - Tasks are cooperative and deterministic: a task runs until it calls a service that
//   yields (task_switch, task_pause) or must wait (pbuf_get, pipe_get, pipe_value_get,
//   pipe_rem, trigger_get, trigger_wait, and writes into a full pipe or trigger). Tasks run in the order
//   they were started. A task that waits is retried every round; a round in which no task
//   moves data and none yields leaves the board idle, and so do three rounds in a row in
//   which tasks only yield (commands that poll triggers).
// - param_process reads its variadic masks up to a terminating 0 mask. A run between
//   PARAM_GROUP_BEGIN and PARAM_GROUP_END repeats as often as the count needs, the masks after
//   it belong to the last positions; without a group, positions beyond the list take the last
//   mask. A count outside minimum..maximum (code 8 or 9) or a parameter whose type bit is not
//   in its mask (code 10) is reported and ends the task inside param_process, so a command
//   never sees parameters that break its request.
// - param_error_msg reports and returns; the command ends its own task by returning.
// - pbuf_get never hands out fewer values than the buffer's minimum (default 1) nor more than
//   its maximum; a read buffer opened with maximum 0 needs a data area before its first get.
// - A write that does not fit the pipe's capacity waits until the reader has made room; a
//   block larger than the capacity goes through when the pipe is empty.
// - pipe_get and pipe_put carry integers: float and double pipes convert numerically.
// - The virtual clock counts microsecond ticks and advances one tick on every read; when all
//   tasks wait and one is paused, the clock jumps to the earliest wake-up.
// - Memory from ralloc, malloc and alloc_zero_mem, pipe buffers, the stack and the run-time
//   data of a task are freed when the task ends; pipes it opened lose their reader or writer.
// - A divide error, bad memory access, bad handle or a slice without a yield ends the task
//   with a console line "*** Error: task N (NAME) stopped: ..."; the board carries on.
// - ModuleOpen("ZAVL") answers 0 when no run-time service is offered; ModuleProcAddressGet
//   answers 0 for a run-time service that is not offered.
// - ModuleAttachProcess writes 1 and the module's handle into the attach record's cells.
// - Triggers: positions are 32-bit sample positions. A trigger holds a queue of at most
//   triggerCapacity events; a writer putting into a full queue waits until the reader takes
//   one. trigger_set_status by the writer announces a status, by the reader reports how far
//   it has consumed. trigger_get_immediate gives the next event, else the latest status the
//   reader has reached; taking an event at P brings that status to P. The writer's update
//   point starts at 0: trigger_updt_put (k) asserts an event at update point + k - 1 and
//   moves the point past it, trigger_updt_status (k) moves it k on and announces the sample
//   before it. For the reader, trigger_updt_status (k) moves its consumed position k on.
//   trigger_wait (trigger, pipe, keep, take) waits for the next event at E, drops the
//   pipe's values before E - keep (a pipe counts positions from its first value; pipe 0
//   drops nothing), takes the event when take is not 0, and returns E.
//   trigger_get_opmode and trigger_get_property answer what SetTriggerMode and
//   SetTriggerProperty set (0 otherwise).
// - A ZAVL 2000 board loads only zavl@0200@0100.zlm, offers only that generation's services
//   and checks modules with its own versions.
// - A `keyword` parameter (the OS's own vocabulary, such as `keyword region`) reaches the
//   module as the address of its value, an int32: "inside" 0, "outside" 1, other words as
//   SetKeywordValue gives them; a command line with an unknown word is refused.
//   Keywords from a set declared in braces (kKeywordSet) and strings reach it as text.
// - Console on pipe 0 ("$SysIn" in, "$SysOut" out; HostLink):
// - A line ends at CR; LF is dropped wherever it comes. A line longer than the
//   pipe's size is cut there.
// - With SYSINECHO on, the line is echoed as it is read: its bytes and CR LF.
// - ';' begins a comment that runs to the end of the line (outside "...").
// - "OPT item,item,...": SAVE pushes the options, RESTORE pops them, and
//   SYSINECHO, PROMPT or ERRORQ "=ON"/"=OFF" set one; items apply in order; an
//   unknown item is an error and the rest are not applied. Defaults: echo on,
//   prompt and error queue off.
// - "OPTIONS" is "OPT"; "TERMINAL=ON|OFF" is taken and changes nothing here.
// - "BDOWNLOAD NAME $SIZE $LENGTH $SYSIN" (hexadecimal, LENGTH 1 to SIZE,
//   SIZE at most 0xFFFE, NAME a letter or "_" then letters, digits or "_",
//   at most 11) takes the next LENGTH bytes of "$SysIn" as the custom command
//   NAME; a line that does not fit is an error and takes nothing. "ERASE NAME"
//   drops a downloaded command (an unknown name is no error).
// - "RESET" ends every task; the board pipes stay, as do the options.
// - "D ENUM" (or "DISPLAY ENUM") prints the live tasks, or "no tasks".
// - "NAME args": starts the registered command NAME (case ignored). Arguments
//   are separated by commas or blanks: numbers (decimal, 0x hexadecimal, or
//   with a point or exponent), board pipe names, keywords and "strings". They
//   are checked against the command's syntax string: an input pipe only where the
//   board reads, an output pipe only where it writes, each of a type the syntax
//   admits; a number only where it fits the type. A line that does not fit
//   prints an error and starts nothing.
// - Errors print "*** Error: TEXT" CR LF, or go to the error queue when
//   ERRORQ is on. With PROMPT on, "> " follows every line handled.
// - Channels 127 (query) and 126 (configure): packets of 32-bit little-endian
//   words {length in words, id, u16 status (request: 0), u16 type, data}. A
//   request's data is its text with a NUL; a configure request of type 0x8001 is
//   answered at once (status 0 without data when the board knows its key, else
//   2) and, when accepted, followed by a data block {words, id, 0x00030000,
//   data} whose reply is the command's result; a command that uses no data
//   ignores the block, as the host sends its whole buffer. A request whose
//   length word is below 4 or beyond 255 drops what waits on the channel. The
//   reply carries the request's id; status 0 success, 1 busy, 2 unknown key, 3
//   bad option, 4 failure with ZAVL's text as data. Reply data are whole words
//   (zero padded). A reply longer than one packet (1008 data bytes) comes in
//   pieces: bit 15 of the type says more is pending, which "PendingResultGet"
//   fetches. " [_MaxBufferSize=n]" says how much the caller takes; a piece that
//   does not fit is still sent as it is, for the caller to refuse. Reply types
//   are the client's answer formats: 1 text, 3 binary (an integer as 4 bytes),
//   64 a 16-byte variant (kind 3 at byte 0, the
//   32-bit integer at byte 8). Keys (case ignored): ZavlVersion, ZavlName,
//   ZavlCapability_sys, ZavlMemTotal, ZavlAutoMap_sys, ZavlIfCheck_sys V,
//   ZavlConfIfCheck_sys V, ZavlSymbol NAME [property=maxsize|ifversion|
//   description|version|copyright], ZavlObjectQuery_sys NAME [objtype=cpipe|
//   module] [direction=] [type=] [maxsize=] [timestamp=] ("exact", "no",
//   "partial", "conflict"), ZavlCPCreate_sys DEFINITION, ZavlCPDelete_sys NAME,
//   ZavlCPEmpty_sys NAME (1 done, 0 refused), ZavlZavVersionSet_sys
//   [hardware=], ZavlModuleInstall_sys NAME with the module file as data, and
//   ZavlModuleEnum [index] (names, each with its NUL, then a NUL; when more
//   follow, the index to ask next goes before the final NUL). Installing a
//   loaded module replaces it unless others import it. ZavlModuleDelete_sys
//   NAME [force] unloads it, refused while loaded modules import it unless
//   forced, which unloads those first; ZavlModuleDependent NAME (text list)
//   and ZavlModuleHasDependent NAME (integer) name the importers.
// - Native pipe ends, as a board's converters and outputs feed and drain its pipes by
//   DMA without a task: "ZavlPipeSource_sys NAME" makes the board end of the custom
//   pipe NAME (board to PC, no task on it) a source that keeps it full with a counting
//   byte pattern, 0x00, 0x01, ... 0xFF, 0x00, ..., one count per pipe, from its first
//   byte on, in whole elements as the PC has room; "ZavlPipeSink_sys NAME" (PC to
//   board) takes everything the PC sends and drops it. Integer answer: 1 set, 0 when
//   the board has no such pipe. The data still moves through the transfer areas as
//   any pipe's.
// - A ZAVL 3000 board keeps two event logs, each of its newest entries (HostOptions):
//   "SysLog" (start, modules installed and deleted, tasks started, resets, downloads,
//   console errors) and "KnlLog" (module images mapped and unmapped, stopped tasks,
//   KnlEventLog). Entries are numbered from 1; an entry's identifier is its number.
//   "ZavlEventLog [target=SysLog|KnlLog]" answers a text list (type 7: each element
//   with its NUL, then a NUL) of the entries, oldest first; " [extended]" adds the
//   newest entry's identifier (hexadecimal) and number (decimal) as two more
//   elements, " [id=X]" (hexadecimal) starts at that identifier. "[query=N]" answers
//   the identifier of the first entry after number N, all bits set when none has come,
//   0 when the log has no number N. An answer larger than _MaxBufferSize fails with a
//   text beginning "Error 2283".
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "zavl/board_cpu.h"
#include "zavl/pe_image.h"

struct uc_context;

namespace zavl {

class ZavlError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Parameter type bits.
enum ParamType : uint32_t {
  kI16Var = 0x1,
  kI32Var = 0x2,
  kI16Const = 0x4,
  kI32Const = 0x8,
  kTrigger = 0x10,
  kI16Pipe = 0x40,
  kI32Pipe = 0x80,
  kKeyword = 0x100,
  kString = 0x200,
  kI16Vector = 0x400,
  kI32Vector = 0x800,
  kF32Var = 0x1000,
  kF32Pipe = 0x2000,
  kF64Var = 0x4000,
  kF64Pipe = 0x8000,
  kF32Const = 0x10000,
  kF32Vector = 0x20000,
  kF64Const = 0x40000,
  kF64Vector = 0x80000,
  kKeywordSet = 0x200000,
  kGroupBegin = 0x10000000,
  kGroupEnd = 0x20000000,
};

// Size in bytes of one element of a pipe, vector, variable or constant of this type bit.
uint32_t ElementSize(uint32_t typeBit);

// One parameter of a command line.
struct ParamValue {
  uint32_t type = 0;
  double number = 0;   // constants
  int id = 0;          // pipes, triggers, vectors
  std::string text;    // strings, keywords, variable names

  static ParamValue Constant(uint32_t type, double value) { return {type, value, 0, {}}; }
  static ParamValue Pipe(uint32_t type, int pipe) { return {type, 0, pipe, {}}; }
  static ParamValue Trigger(int trigger) { return {kTrigger, 0, trigger, {}}; }
  static ParamValue Vector(uint32_t type, int vector) { return {type, 0, vector, {}}; }
  static ParamValue Variable(uint32_t type, const std::string& name) { return {type, 0, 0, name}; }
  static ParamValue Text(uint32_t type, const std::string& text) { return {type, 0, 0, text}; }
};

enum class ZavlGeneration { Zavl3000, Zavl2000 };

// The generation whose operating-system library has this file name, if any.
std::optional<ZavlGeneration> GenerationOfLibrary(const std::string& fileName);
// The file name of a generation's operating-system library.
std::string LibraryOfGeneration(ZavlGeneration generation);

struct ZavlOptions {
  ZavlGeneration generation = ZavlGeneration::Zavl3000;
  std::string libraryDir;  // holds zavl@0300@0100.zlm and zavl@0200@0100.zlm
  // Run-time services offered to modules by name; empty optional offers all of them.
  std::optional<std::set<std::string>> runtimeServices;
  uint32_t pipeCapacity = 4096;          // values
  uint64_t sliceTimeoutMicroseconds = 5'000'000;
  // Arguments of the compatibility check; 0 takes the generation's own (3000: 150 and
  // 104, 2000: 200 and 100).
  uint32_t osVersion = 0;
  uint32_t osInterfaceVersion = 0;
  uint32_t triggerCapacity = 4096;       // events a trigger holds before its writer waits
  uint32_t stackSize = 64 * 1024;
};

struct CommandRecord {
  std::string name;
  int module = -1;
  uint32_t entry = 0;
  uint32_t infoSize = 0;
  uint32_t flags = 0;
  uint32_t word2 = 0;
  bool hasSyntax = false;
  std::string syntax;
};

struct InstallResult {
  bool versionAnswered = false;
  uint32_t buildVersion = 0;
  uint32_t interfaceVersion = 0;
  bool compatible = false;
  bool installed = false;
};

enum class TaskState { Ready, Blocked, Paused, Done };

// One entry of a trigger's stream: an event, or a status announcement.
struct TriggerItem {
  bool event = false;
  uint32_t position = 0;
  bool operator==(const TriggerItem&) const = default;
};

struct ServiceTable;

class Zavl {
 public:
  explicit Zavl(ZavlOptions options);
  ~Zavl();
  Zavl(const Zavl&) = delete;
  Zavl& operator=(const Zavl&) = delete;

  // Modules. Loading maps, relocates, binds imports and runs the entry routine (attach).
  int LoadModule(const std::string& path, bool forceRelocate = false);
  int LoadModuleBytes(std::vector<uint8_t> bytes, const std::string& name, bool forceRelocate = false);
  InstallResult InstallModule(int module);
  void UnloadModule(int module);
  uint32_t ModuleBase(int module) const;
  bool ModuleRelocated(int module) const;
  const PeImage& ModuleImage(int module) const;
  uint32_t ExportAddress(int module, const std::string& name) const;
  // Calls guest code on the board's system stack; the code must not wait.
  uint32_t CallGuest(uint32_t function, const std::vector<uint32_t>& args);
  uint32_t CallExport(int module, const std::string& name, const std::vector<uint32_t>& args);
  // CommandInstall answers 0 for these names.
  void RefuseCommand(const std::string& name) { refused_.insert(name); }
  const std::vector<CommandRecord>& commands() const { return commands_; }
  // The operating-system library this board loaded.
  int zavlLibrary() const { return zavl3_ >= 0 ? zavl3_ : zavl2_; }
  ZavlGeneration generation() const { return options_.generation; }
  bool moduleAttached(int module) const;
  // Guest memory for callers that hand buffers to guest code (owned by the board).
  uint32_t AllocBoardMemory(uint32_t bytes);
  void FreeBoardMemory(uint32_t address);

  // Board objects.
  int CreatePipe(uint32_t typeBit, uint32_t capacity = 0);
  int CreateTrigger();
  int CreateVector(uint32_t typeBit, const void* data, uint32_t count);
  void CreateVariable(const std::string& name, uint32_t typeBit, double value);
  double ReadVariable(const std::string& name) const;
  void WriteVariable(const std::string& name, double value);

  // Pipes seen from outside the board: values of the pipe's element type.
  size_t PipeWrite(int pipe, const void* data, size_t count);
  size_t PipeRead(int pipe, void* data, size_t maxCount);
  size_t PipeCount(int pipe) const;
  size_t PipeRoom(int pipe) const;
  uint32_t PipeType(int pipe) const;
  // A pipe a live task was started with; such a pipe is not deleted.
  bool PipeInUse(int pipe) const;
  void PipeEmpty(int pipe);
  // False when the pipe is in use or does not exist.
  bool DeletePipe(int pipe);
  // Triggers seen from outside the board: feeding as their writer, reading as their reader.
  bool TriggerPut(int trigger, uint32_t position);  // false when the queue is full
  void TriggerSetStatus(int trigger, uint32_t position);
  // Takes the events and status announcements waiting, in order.
  std::vector<TriggerItem> TriggerRead(int trigger);
  // Takes the events waiting; status announcements are dropped.
  std::vector<int32_t> TriggerEvents(int trigger);
  uint32_t TriggerStatus(int trigger) const;    // the writer's latest announcement
  uint32_t TriggerConsumed(int trigger) const;  // what the reader reported as consumed
  size_t TriggerPending(int trigger) const;     // events waiting
  void SetTriggerMode(int trigger, uint32_t mode);
  void SetTriggerProperty(int trigger, uint32_t number, int32_t value);
  // The value a `keyword` parameter word stands for.
  void SetKeywordValue(const std::string& word, int32_t value) { keywordValues_[word] = value; }

  // Tasks.
  int StartCommand(const std::string& name, const std::vector<ParamValue>& params);
  TaskState taskState(int task) const;
  int32_t taskResult(int task) const;
  void StopTask(int task);
  void StopAllTasks();
  // Live tasks by id with their command names.
  std::vector<std::pair<int, std::string>> TaskList() const;
  // One round over every task; returns true when anything moved or a task yielded.
  bool RunRound();
  // Rounds until the board is idle or maxRounds have run; the hook runs before every round
  // and returns true when it moved data. Returns true when idle.
  bool RunUntilIdle(size_t maxRounds = 1'000'000, const std::function<bool()>& hook = {});

  // Console and system.
  const std::string& console() const { return console_; }
  std::string TakeConsole();
  void SetConsoleListener(std::function<void(const std::string&)> listener) { listener_ = std::move(listener); }
  const std::vector<std::string>& eventLog() const { return eventLog_; }
  void SetSysInfo(int number, int32_t value) { sysInfo_[number] = value; }
  uint64_t clock() const { return clock_; }
  uint64_t digitalOutputs() const { return digital_; }
  size_t liveTaskAllocations() const;
  // Bytes of the heap allocated now, whoever owns them.
  uint64_t allocatedBytes() const;
  // How often the guest called a service, by service number.
  uint64_t serviceCalls(uint32_t service) const {
    auto it = serviceCalls_.find(service);
    return it == serviceCalls_.end() ? 0 : it->second;
  }
  size_t liveTasks() const;
  BoardCpu& cpu() { return *cpu_; }

 private:
  friend struct ServiceTable;
  struct Module;
  struct Task;
  struct Pipe;
  struct PipeBuffer;
  struct Trigger;
  struct Vector;
  struct Allocation { uint32_t size; int owner; };

  // Memory.
  uint32_t Alloc(uint32_t bytes, int owner, bool zero = true);
  bool Free(uint32_t address);
  void FreeOwned(int owner);
  bool Readable(uint32_t address, uint32_t length) const;
  std::string GuestString(uint32_t address, size_t maxLength = 65536) const;

  // Loader.
  uint32_t PlaceImage(const PeImage& image, bool forceRelocate) const;
  void RunEntry(Module& module, uint32_t reason);
  void UnmapImage(const Module& module);

  // Tasks and traps.
  void OnTrap(uint32_t service);
  void RunSlice(Task& task);
  void EndTask(Task& task, const std::string& why);
  void FaultTask(const std::string& why);
  uint32_t Arg(int index) const;
  double ArgDouble(int index) const;
  void Return(uint32_t value);
  void Return64(uint64_t value);
  void ReturnDouble(double value);
  void Block();
  void Yield();
  std::string Format(uint32_t format, uint32_t args) const;
  int Scan(const std::string& text, const std::string& format, uint32_t args);
  uint32_t Tick() { return static_cast<uint32_t>(++clock_); }

  // One handler per service of the service list; the dispatch table is made from it too.
#define ZAVL_SERVICE(number, name, conv, pop, gens) void Service_##name();
#include "zavl/service_list.h"
#undef ZAVL_SERVICE
  void PipeValueGet(bool asInteger);
  void PipeValuePut(bool fromInteger);
  void TaskAlloc();
  void TaskFree();
  void EndByRequest();
  void TriggerPutEvent(Trigger& t, uint32_t position);
  bool TriggerPopEvent(Trigger& t, uint32_t& position);
  int SideOf(const Trigger& t) const;  // 1 writer, 0 reader

  // Services with some body.
  void ParamProcess();
  void ParamErrorMessage(int code, int position);
  Pipe* PipeOf(uint32_t handle);
  PipeBuffer* BufferOf(uint32_t handle);
  Trigger* TriggerOf(uint32_t handle);
  Vector* VectorOf(uint32_t handle);
  bool PipeTake(Pipe& pipe, uint8_t* out, size_t count);
  bool PipePutValues(Pipe& pipe, const uint8_t* data, size_t count);
  uint32_t ModuleOpen(const std::string& name);
  uint32_t ModuleProcAddress(uint32_t handle, const std::string& name);

  ZavlOptions options_;
  std::unique_ptr<BoardCpu> cpu_;
  std::vector<std::unique_ptr<Module>> modules_;
  int zavl3_ = -1, zavl2_ = -1;
  std::vector<CommandRecord> commands_;
  std::set<std::string> refused_;
  std::map<uint32_t, Allocation> allocations_;
  std::map<uint32_t, uint32_t> freeBlocks_;  // address -> size
  std::map<int, std::unique_ptr<Task>> tasks_;
  int nextTask_ = 1;
  Task* current_ = nullptr;
  bool resuming_ = false;  // the service being served was blocked before
  std::unique_ptr<Task> system_;
  std::map<int, std::unique_ptr<Pipe>> pipes_;
  int nextPipe_ = 1;
  std::map<uint32_t, int> pipeHandles_;
  std::map<uint32_t, std::unique_ptr<PipeBuffer>> buffers_;
  std::map<int, std::unique_ptr<Trigger>> triggers_;
  std::map<uint32_t, int> triggerHandles_;
  std::map<int, std::unique_ptr<Vector>> vectors_;
  std::map<uint32_t, int> vectorHandles_;
  struct Variable { uint32_t type; uint32_t address; };
  std::map<std::string, Variable> variables_;
  std::set<int> freeDescriptors_;
  std::map<int, int32_t> sysInfo_;
  std::map<std::string, int32_t> keywordValues_{{"inside", 0}, {"outside", 1}};
  std::string console_;
  std::vector<std::string> eventLog_;
  std::function<void(const std::string&)> listener_;
  uint64_t clock_ = 0;
  uint64_t digital_ = 0;
  uint64_t progress_ = 0;
  uint32_t pointerKey_ = 0x5A3C96E1u;
  uint32_t stackGuard_ = 0;  // handed to modules at start-up; 0 until the first asks
  uint32_t systemTeb_ = 0;
  uint32_t attachingBase_ = 0;
  bool rewind_ = false;
  std::map<int, int> locks_;
  std::map<uint32_t, uint64_t> serviceCalls_;
  void Print(const std::string& text);
};

}  // namespace zavl
