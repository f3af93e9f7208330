// The board's console, command channels and board pipes as the PC sees them.
#include "zavl/host_link.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <sstream>

#include "zavl/command_syntax.h"

namespace zavl {

namespace {

// Plays the board's end of the PC link in memory: bytes the PC puts into a pipe become console
// lines, command downloads, channel requests or pipe data, and the answers queue up in the
// opposite pipes. Serve is the heartbeat: it works through the console, then the two channels,
// then the pipes, and only then lets tasks run. Pipes are keyed by number and direction, and the
// console and channel code counts on the pipes made in the constructor being there. Channel
// requests pass through ChannelServe, Answer and Dispatch, and each reply leaves through
// SendPacket. Errors, task starts and module changes are also recorded in two numbered event logs,
// which a request can read back.
constexpr size_t kPacketBytes = 1020;
// A packet starts with 12 bytes: the length in words, the id, then status and type of 2 bytes
// each. That leaves 1020 - 12 = 1008 bytes of data, and SendPacket rounds them to 252 words plus
// 3, which is exactly 1020 bytes again.
constexpr size_t kPieceBytes = kPacketBytes - 12;
// Caps the length a data block may announce in its header, so ChannelServe never collects more
// than 64 MB for one request.
constexpr uint32_t kMaxBlockBytes = 64u << 20;
constexpr size_t kConsoleKeep = 1u << 20;
constexpr size_t kErrorQueueKeep = 64;

// Reply types are the answer formats the client converts from: 1 text, 3 binary
// (integers as 4 bytes), 7 text list, 64 variant.
constexpr uint16_t kTypeText = 1, kTypeInteger = 3, kTypeTextList = 7, kTypeVariant = 64;
constexpr size_t kEventTextKeep = 4096;
constexpr uint16_t kStatusBusy = 1, kStatusUnknownKey = 2, kStatusBadOption = 3, kStatusFailed = 4;

// The cast to unsigned char matters here and in Upper: tolower and toupper are undefined for
// negative values, which a plain char above 127 can be.
std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}
std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}
// Strips blanks and tabs at both ends only; a text made of nothing else gives an empty string, as
// does an empty one.
std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}
// Copied with memcpy because a packet field need not be aligned. Word and Le32 both use the byte
// order of the machine they run on, which on a PC is little-endian.
uint32_t Word(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
std::string Le32(uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }

// Parses a whole unsigned decimal number; false on anything else.
bool Number(const std::string& text, uint64_t limit, uint32_t* out) {
  // Ten digits are enough for a 32-bit value and cannot overflow the 64-bit sum, so the limit can
  // be checked once after the loop. Leading zeros count towards the ten. The output is written
  // only on success, so callers keep their default otherwise.
  if (text.empty() || text.size() > 10) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > limit) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

// "KEY argument [option=value] [flag]": the key, the argument text and the options
// (names lower-cased). False when a bracket is left open.
bool SplitRequest(const std::string& text, std::string* key, std::string* argument,
                  std::map<std::string, std::string>* options) {
  // For "ZavlObjectQuery_sys Foo [ObjType=module]" the key is "ZavlObjectQuery_sys", the argument
  // "Foo" and the options hold objtype with the value "module". Without a blank the whole text is
  // the key and the argument is empty.
  size_t space = text.find(' ');
  *key = text.substr(0, space);
  std::string rest = space == std::string::npos ? "" : text.substr(space + 1);
  std::string plain;
  for (size_t i = 0; i < rest.size();) {
    if (rest[i] != '[') {
      plain += rest[i++];
      continue;
    }
    size_t end = rest.find(']', i);
    if (end == std::string::npos) return false;
    std::string option = rest.substr(i + 1, end - i - 1);
    // An option without "=" is a flag and gets an empty value; substr with npos then takes the
    // whole option as its name. When a name comes twice, the later value wins.
    size_t eq = option.find('=');
    (*options)[Lower(Trim(option.substr(0, eq)))] = eq == std::string::npos ? "" : Trim(option.substr(eq + 1));
    i = end + 1;
  }
  *argument = Trim(plain);
  return true;
}

// One element type of a pipe definition: the word the PC uses, the element size in bytes, and the
// kernel pipe type. A kernel type of 0 means PipeCreate makes no kernel pipe, so the bytes stay on
// this side and tasks cannot be handed the pipe by type.
struct PipeType {
  const char* word;
  uint32_t width;
  uint32_t zavlType;
};
constexpr PipeType kPipeTypes[] = {{"BYTE", 1, 0},       {"WORD", 2, kI16Pipe},   {"LONG", 4, kI32Pipe},
                                   {"FLOAT", 4, kF32Pipe}, {"__INT64", 8, 0},     {"DOUBLE", 8, kF64Pipe}};

}  // namespace

// Lays down the fixed pipes first, because Out dereferences the console pipe without a check and
// the listener set below calls Out. The console pair is marked as not binary, so BlockSize answers
// 1 for it.
HostLink::HostLink(Zavl& zavl, HostOptions options) : zavl_(zavl), options_(std::move(options)) {
  AddSystemPipe(0, kBoardToPc, "$SysOut", 1, options_.systemPipeSize);
  AddSystemPipe(0, kPcToBoard, "$SysIn", 1, options_.systemPipeSize);
  AddSystemPipe(1, kBoardToPc, "$BinOut", 1, 16384);
  AddSystemPipe(1, kPcToBoard, "$BinIn", 1, 1024);
  AddSystemPipe(126, kBoardToPc, "SysConfOut", 4, 512);
  AddSystemPipe(126, kPcToBoard, "SysConfIn", 4, 512);
  AddSystemPipe(127, kBoardToPc, "SysInfoOut", 4, 512);
  AddSystemPipe(127, kPcToBoard, "SysInfoIn", 4, 512);
  Find(0, kBoardToPc)->binary = Find(0, kPcToBoard)->binary = false;
  zavl_.SetConsoleListener([this](const std::string& text) {
    // A task stopped by a fault, or a module that failed to start, is the kernel's to log.
    if (text.rfind("*** Error: ", 0) == 0) Record(kernelLog_, text);
    Out(text);
  });
  Record(systemLog_, options_.name + " started\r\nMemory " + std::to_string(options_.memoryTotal / 1024) + " KB");
  char line[128];
  std::snprintf(line, sizeof line, "%s mapped at 0x%08X", LibraryOfGeneration(zavl_.generation()).c_str(),
                zavl_.ModuleBase(zavl_.zavlLibrary()));
  Record(kernelLog_, line);
}

// Creates the pipe in place under its number and direction, or overwrites the fields of one
// already there. The system mark keeps PipeDelete away from it, except for number 1, and keeps
// NativePipe away altogether.
void HostLink::AddSystemPipe(int number, int direction, const std::string& name, uint32_t width, uint32_t elements) {
  BoardPipe& p = pipes_[{number, direction}];
  p.name = name;
  p.number = number;
  p.direction = direction;
  p.typeWord = width == 4 ? "LONG" : "BYTE";
  p.width = width;
  p.maxsize = elements;
  p.system = true;
}

// Returns null for a pair that does not exist. Number and direction together make the key, so
// input and output pipes may share a number, as the console pair does.
HostLink::BoardPipe* HostLink::Find(int number, int direction) {
  auto it = pipes_.find({number, direction});
  return it == pipes_.end() ? nullptr : &it->second;
}
const HostLink::BoardPipe* HostLink::Find(int number, int direction) const {
  auto it = pipes_.find({number, direction});
  return it == pipes_.end() ? nullptr : &it->second;
}
// Names are compared without regard to case and over both directions. PipeCreate refuses a name
// found here, so a pipe it adds never shares its name with another.
HostLink::BoardPipe* HostLink::FindByName(const std::string& name) {
  std::string wanted = Lower(name);
  for (auto& [key, pipe] : pipes_)
    if (Lower(pipe.name) == wanted) return &pipe;
  return nullptr;
}

// ---------------------------------------------------------------- transport side

std::vector<int> HostLink::Pipes(int direction) const {
  std::vector<int> numbers;
  for (auto& [key, pipe] : pipes_)
    if (key.second == direction) numbers.push_back(key.first);
  return numbers;
}

// The unit in bytes in which a pipe is moved: element width times blocking for a binary pipe, with
// a blocking of 0 counted as 1. A LONG pipe with BLOCKING=256 gives 4 * 256 = 1024. A missing or
// text pipe gives 1.
uint32_t HostLink::BlockSize(int number, int direction) const {
  const BoardPipe* p = Find(number, direction);
  if (!p || !p->binary) return 1;
  return p->width * std::max<uint32_t>(p->blocking, 1);
}

uint32_t HostLink::Width(int number, int direction) const {
  const BoardPipe* p = Find(number, direction);
  return p ? p->width : 1;
}

size_t HostLink::OutputAvailable(int number) const {
  const BoardPipe* p = Find(number, kBoardToPc);
  return p ? p->bytes.size() : 0;
}

// Copies without removing, so the reader can look first and then call OutputConsume with the
// number of bytes it really took.
size_t HostLink::OutputPeek(int number, uint8_t* out, size_t bytes) const {
  const BoardPipe* p = Find(number, kBoardToPc);
  if (!p) return 0;
  return p->bytes.CopyOut(out, bytes);
}

// The pointer is borrowed from the pipe's own queue. Use it before the next OutputConsume or
// Serve, since both change that queue. Null when there is no such pipe.
const uint8_t* HostLink::OutputData(int number) const {
  const BoardPipe* p = Find(number, kBoardToPc);
  return p ? p->bytes.data() : nullptr;
}

void HostLink::OutputConsume(int number, size_t bytes) {
  BoardPipe* p = Find(number, kBoardToPc);
  if (!p) return;
  p->bytes.Drop(bytes);
}

size_t HostLink::InputRoom(int number) const {
  const BoardPipe* p = Find(number, kPcToBoard);
  if (!p) return 0;
  // The comparison comes first because the sizes are unsigned: subtracting from a smaller capacity
  // would wrap to a huge room.
  return p->capacity() > p->bytes.size() ? p->capacity() - p->bytes.size() : 0;
}

// Takes as much as fits and returns that count, 0 for a missing pipe; the caller has to offer the
// rest again. The bytes only wait here until Serve handles them.
size_t HostLink::InputPut(int number, const uint8_t* data, size_t bytes) {
  BoardPipe* p = Find(number, kPcToBoard);
  if (!p) return 0;
  bytes = std::min(bytes, InputRoom(number));
  p->bytes.Append(data, bytes);
  return bytes;
}

// The native ends: a source tops its pipe up with its counting pattern (whole
// elements), a sink empties its pipe. Tasks never see these pipes, so this runs
// once a turn, not between task rounds.
bool HostLink::MoveNativeData() {
  bool moved = false;
  for (auto& [key, p] : pipes_) {
    if (p.native == kNativeSource && p.bytes.size() < p.capacity()) {
      // Rounds the free space down to whole elements: 10 free bytes in a pipe of 4-byte elements
      // take 8. When less than one element fits, n is 0 and nothing counts as moved.
      size_t n = (p.capacity() - p.bytes.size()) / p.width * p.width;
      // The pattern repeats every 256 bytes: copied in pieces from a table of it.
      static const auto kCount = [] {
        // The extra 256 entries let a copy of 65536 bytes start at any value of sourceNext: the
        // furthest read is 255 + 65536, still inside the table.
        std::array<uint8_t, 65536 + 256> table{};
        for (size_t i = 0; i < table.size(); ++i) table[i] = static_cast<uint8_t>(i);
        return table;
      }();
      uint8_t* to = p.bytes.Extend(n);
      for (size_t done = 0; done < n;) {
        const size_t piece = std::min<size_t>(n - done, 65536);
        std::memcpy(to + done, kCount.data() + p.sourceNext, piece);
        // The cast keeps the position modulo 256, so the pattern runs on without a break between
        // pieces and between calls. Starting at 0, after 1000 bytes the next value is 1000 - 3 *
        // 256 = 232.
        p.sourceNext = static_cast<uint8_t>(p.sourceNext + piece);
        done += piece;
      }
      moved |= n != 0;
    } else if (p.native == kNativeSink && !p.bytes.empty()) {
      p.bytes.clear();
      moved = true;
    }
  }
  return moved;
}

// Carries whole elements between the PC's queues and the kernel pipes, limited by what the giving
// side has and the taking side can hold. Pipes without a kernel pipe are skipped; the console,
// channel and native pipes are among them. The result tells Serve whether waiting tasks may have
// something new to look at.
bool HostLink::MovePipeData() {
  bool moved = false;
  for (auto& [key, p] : pipes_) {
    if (!p.zavlPipe) continue;
    if (p.direction == kBoardToPc) {
      size_t room = p.capacity() > p.bytes.size() ? p.capacity() - p.bytes.size() : 0;
      size_t n = std::min(room / p.width, zavl_.PipeCount(p.zavlPipe));
      if (!n) continue;
      // The space is reserved first so the kernel can write straight into the queue. PipeRead may
      // deliver fewer elements than asked, and DropBack then removes the unused tail, which would
      // otherwise reach the PC as data.
      uint8_t* to = p.bytes.Extend(n * p.width);
      size_t got = zavl_.PipeRead(p.zavlPipe, to, n);
      p.bytes.DropBack((n - got) * p.width);
      moved |= got != 0;
    } else {
      // A partial element stays queued until its rest arrives: with 10 bytes of a 4-byte type, 2
      // elements go to the kernel and 2 bytes wait.
      size_t n = std::min(p.bytes.size() / p.width, zavl_.PipeRoom(p.zavlPipe));
      if (!n) continue;
      n = zavl_.PipeWrite(p.zavlPipe, p.bytes.data(), n);
      p.bytes.Drop(n * p.width);
      moved |= n != 0;
    }
  }
  return moved;
}

// One turn of the board. Incoming commands and data go first, so a task started or fed by them can
// run in the same turn. Returns true when any bytes moved, in or out.
bool HostLink::Serve() {
  bool moved = ConsoleServe();
  moved |= ChannelServe(query_);
  moved |= ChannelServe(configure_);
  moved |= MovePipeData();
  // Tasks that were left idle, all of them waiting, stay so until something
  // reaches them: retrying them costs the emulated CPU a slice each.
  if (moved) tasksIdle_ = false;
  // Comes after the check of moved on purpose: native pipes are invisible to tasks, so traffic on
  // them must not wake idle ones.
  moved |= MoveNativeData();
  // With no task left the flag is cleared, so that the next task to be started does not inherit an
  // idle state from earlier ones and go without a run.
  if (zavl_.TaskList().empty()) tasksIdle_ = false;
  if (!zavl_.TaskList().empty() && !tasksIdle_) {
    try {
      // The callback runs between task rounds and moves pipe data, so a task blocked on a full or
      // empty pipe can go on within this turn. The options limit the number of rounds.
      tasksIdle_ = zavl_.RunUntilIdle(options_.rounds, [&] {
        bool m = MovePipeData();
        moved |= m;
        return m;
      });
      // A task that polls (yields) is run on every turn, as it may wait for the clock.
      for (const auto& [task, name] : zavl_.TaskList())
        tasksIdle_ = tasksIdle_ && zavl_.taskState(task) == TaskState::Blocked;
    } catch (const ZavlError& e) {
      // After a kernel error the tasks count as not idle, so the next turn runs them again. The
      // error goes to the console or its queue and does not reach the caller of Serve.
      tasksIdle_ = false;
      Error(e.what());
    }
    // Picks up what the last round wrote and refills what it read. Movement here can unblock a
    // task that was just found waiting, hence the cleared flag.
    if (MovePipeData()) {
      moved = true;
      tasksIdle_ = false;
    }
  }
  KernelReportsTake();
  return moved;
}

// ---------------------------------------------------------------- console

void HostLink::Out(const std::string& text) {
  BoardPipe& out = *Find(0, kBoardToPc);
  out.bytes.Append(text.data(), text.size());
  // Nobody reads the console: keep its newest output.
  if (out.bytes.size() > kConsoleKeep) out.bytes.Drop(out.bytes.size() - kConsoleKeep);
}

// Records the line in the system log in either case, then queues it when the ERRORQ option is on
// or prints it otherwise. The queue keeps the newest 64 lines. It writes through Out directly, so
// the constructor's listener does not copy these lines to the kernel log.
void HostLink::Error(const std::string& text) {
  std::string line = "*** Error: " + text;
  Record(systemLog_, "Console: " + line);
  if (current_.errorQueue) {
    errors_.push_back(line);
    if (errors_.size() > kErrorQueueKeep) errors_.pop_front();
  } else {
    Out(line + "\r\n");
  }
}

bool HostLink::ConsoleServe() {
  BoardPipe& in = *Find(0, kPcToBoard);
  if (in.bytes.empty()) return false;
  while (!in.bytes.empty()) {
    char c = static_cast<char>(in.bytes.front());
    in.bytes.pop_front();
    // While a download runs, each byte is data, line ends included. The count starts right after
    // the "\r" of the BDOWNLOAD line, so a "\n" sent behind it would be taken as the first data
    // byte.
    if (downloadLeft_) {
      downloadData_ += c;
      if (--downloadLeft_ == 0) {
        if (options_.log)
          options_.log("command " + downloadName_ + " downloaded, " + std::to_string(downloadData_.size()) + " bytes");
        Record(systemLog_, "Command " + downloadName_ + " downloaded, " + std::to_string(downloadData_.size()) + " bytes");
        // Stored under the upper-case name, which ERASE also uses; a second download of the same
        // name replaces the first.
        downloaded_[Upper(downloadName_)] = std::move(downloadData_);
        downloadData_.clear();
      }
      continue;
    }
    // Only "\r" ends a line. Ignoring "\n" makes "\r\n" count as one line end and not as an extra
    // empty line.
    if (c == '\n') continue;
    if (c == '\r') {
      std::string line;
      // The buffer is emptied before the line runs, so line_ is already clean for the next
      // character whatever ConsoleLine does.
      line.swap(line_);
      lineCut_ = false;
      ConsoleLine(line);
      continue;
    }
    // A line keeps at most as many characters as the input pipe's capacity; more are dropped up to
    // the next "\r".
    if (line_.size() < in.capacity()) line_ += c;
    else lineCut_ = true;
  }
  return true;
}

void HostLink::ConsoleLine(const std::string& line) {
  // The echo goes out before the line takes effect and the prompt after it. So "OPT SYSINECHO=OFF"
  // is still echoed itself, while "OPT PROMPT=OFF" already ends without a prompt.
  if (current_.echo) {
    std::string echo = line;
    if (options_.faults.wrongEcho && !echo.empty()) echo[0] = echo[0] == '#' ? '*' : '#';
    Out(echo + "\r\n");
  }
  std::string text;
  bool quoted = false;
  for (char c : line) {
    if (c == '"') quoted = !quoted;
    // A semicolon starts a comment unless it stands inside double quotes. The quotes stay in the
    // text, for the argument splitter to see.
    if (c == ';' && !quoted) break;
    text += c;
  }
  text = Trim(text);
  // A blank or comment-only line stops here, before the prompt is sent.
  if (text.empty()) return;
  size_t space = text.find_first_of(" \t,");
  std::string word = Upper(text.substr(0, space));
  std::string rest = space == std::string::npos ? "" : Trim(text.substr(space + 1));
  if (word == "OPT" || word == "OPTIONS") {
    OptionLine(rest);
  } else if (word == "RESET" && rest.empty()) {
    // The count is taken before the tasks are stopped, since afterwards there would be none to
    // report. RESET with anything behind it does not match here and is tried as a command name.
    Record(systemLog_, "Reset: " + std::to_string(zavl_.liveTasks()) + " tasks ended");
    zavl_.StopAllTasks();
  } else if (word == "BDOWNLOAD") {
    DownloadLine(rest);
  } else if (word == "ERASE" && !rest.empty()) {
    downloaded_.erase(Upper(rest));
  } else if (word == "D" || word == "DISPLAY") {
    if (Upper(rest) == "ENUM") {
      auto tasks = zavl_.TaskList();
      if (tasks.empty()) Out("no tasks\r\n");
      for (auto& [id, name] : tasks) Out("task " + std::to_string(id) + " " + name + "\r\n");
    } else {
      Error("D: unknown item " + rest);
    }
  } else {
    // Anything that is no built-in word is taken for a command of a loaded module. The name is
    // passed as typed, so an error message shows the user's own spelling.
    StartLine(text.substr(0, space), rest);
  }
  if (current_.prompt) Out("> ");
}

// Items may be separated by commas, blanks or both: "SAVE, SYSINECHO=OFF PROMPT=OFF" gives three.
// They take effect from left to right, and a bad item stops the line but leaves the earlier ones
// in force.
void HostLink::OptionLine(const std::string& items) {
  std::string item;
  std::istringstream in(items);
  std::vector<std::string> list;
  for (std::string piece; std::getline(in, piece, ',');) {
    std::istringstream words(piece);
    for (std::string w; words >> w;) list.push_back(Upper(w));
  }
  if (list.empty()) {
    Error("OPT: no option");
    return;
  }
  for (const std::string& it : list) {
    if (it == "SAVE") {
      // Saves the whole option set on a stack, so SAVE and RESTORE nest: each RESTORE brings back
      // the set of the latest SAVE not yet restored.
      saved_.push_back(current_);
      continue;
    }
    if (it == "RESTORE") {
      if (saved_.empty()) {
        Error("OPT RESTORE: nothing saved");
        return;
      }
      current_ = saved_.back();
      saved_.pop_back();
      continue;
    }
    size_t eq = it.find('=');
    std::string name = it.substr(0, eq), value = eq == std::string::npos ? "" : it.substr(eq + 1);
    // TERMINAL is accepted and its value checked like the others, but it lands in this local and
    // changes nothing.
    bool terminal = false;
    bool* option = name == "TERMINAL"    ? &terminal
                   : name == "SYSINECHO" ? &current_.echo
                   : name == "PROMPT"  ? &current_.prompt
                   : name == "ERRORQ"  ? &current_.errorQueue
                                       : nullptr;
    if (!option || (value != "ON" && value != "OFF")) {
      Error("OPT: unknown option " + it);
      return;
    }
    *option = value == "ON";
  }
}

// Expects a name, a size, a length and "$SysIn", the numbers as "$" and hex digits. "foo $200 $1A0
// $SysIn" announces 416 bytes for a size of 512. Nothing changes unless all four words are right;
// then ConsoleServe takes the next 416 bytes as data.
void HostLink::DownloadLine(const std::string& arguments) {
  std::istringstream in(arguments);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  uint32_t size = 0, length = 0;
  auto hex = [](const std::string& word, uint32_t* value) {
    // At most four hex digits after the "$", so the value cannot exceed 0xFFFF and the final check
    // only has to refuse that one value.
    if (word.size() < 2 || word.size() > 5 || word[0] != '$') return false;
    uint32_t v = 0;
    for (size_t i = 1; i < word.size(); ++i) {
      if (!std::isxdigit(static_cast<unsigned char>(word[i]))) return false;
      // The digit was checked just above, so setting bit 0x20 only folds "A" to "a": for "C" this
      // gives "c" - "a" + 10 = 12.
      v = v * 16 + static_cast<uint32_t>(std::isdigit(static_cast<unsigned char>(word[i])) ? word[i] - '0'
                                                                                       : (word[i] | 0x20) - 'a' + 10);
    }
    *value = v;
    return v <= 0xFFFE;
  };
  const bool named = !words.empty() && words[0].size() <= 11 &&
                     (std::isalpha(static_cast<unsigned char>(words[0][0])) || words[0][0] == '_') &&
                     std::all_of(words[0].begin(), words[0].end(),
                                 [](unsigned char c) { return std::isalnum(c) || c == '_'; });
  if (words.size() != 4 || !named || !hex(words[1], &size) || !hex(words[2], &length) || length < 1 ||
      length > size || Upper(words[3]) != "$SYSIN") {
    Error("BDOWNLOAD: bad arguments " + arguments);
    return;
  }
  downloadName_ = words[0];
  downloadData_.clear();
  downloadLeft_ = length;
}

void HostLink::StartLine(const std::string& name, const std::string& arguments) {
  const CommandRecord* command = nullptr;
  // Looks for the name without regard to case and goes through the whole list, so of several
  // commands with one name the last in the list is used.
  for (const CommandRecord& c : zavl_.commands())
    if (Upper(c.name) == Upper(name)) command = &c;
  if (!command) {
    Error("unknown command " + name);
    return;
  }
  try {
    std::vector<LineArgument> args = SplitLineArguments(arguments);
    std::vector<ParamValue> params;
    // Describes a board pipe to the syntax matcher. Type and id are 0 for a pipe without a kernel
    // pipe, and the direction is given as the board sees it: the board reads what the PC sends.
    auto lookup = [this](const std::string& pipeName) -> std::optional<LinePipe> {
      BoardPipe* p = FindByName(pipeName);
      if (!p) return std::nullopt;
      LinePipe line;
      line.type = p->zavlPipe ? zavl_.PipeType(p->zavlPipe) : 0;
      line.id = p->zavlPipe;
      line.boardReads = p->direction == kPcToBoard;
      line.boardWrites = p->direction == kBoardToPc;
      return line;
    };
    if (command->hasSyntax) {
      std::string why;
      auto matched = MatchCommandSyntax(command->syntax, args, lookup, &why);
      if (!matched) {
        Error(command->name + ": " + why);
        return;
      }
      params = std::move(*matched);
    } else {
      // Without a syntax string (the ZAVL 2000 modules) each argument stands for itself: a
      // number, a board pipe by its name, or else a string; the command checks the kinds.
      for (const LineArgument& a : args) {
        if (a.kind == LineArgument::Kind::Number) {
          params.push_back(ParamValue::Constant(a.integral ? kI32Const : kF64Const, a.number));
          continue;
        }
        std::optional<LinePipe> pipe = a.kind == LineArgument::Kind::Word ? lookup(a.text) : std::nullopt;
        // Type 0 marks a pipe with no kernel pipe behind it, such as the console or a BYTE pipe,
        // so there is nothing a task could be given.
        if (pipe && pipe->type == 0) {
          Error(command->name + ": " + a.text + " is no pipe of values");
          return;
        }
        // Only a plain word is looked up as a pipe name. Other texts, and words that name no pipe,
        // go to the command as strings.
        params.push_back(pipe ? ParamValue::Pipe(pipe->type, pipe->id) : ParamValue::Text(kString, a.text));
      }
    }
    // Parameters are complete before the task is made, so an error in them starts nothing. A
    // ZavlError from here is reported with the command's name in front.
    int task = zavl_.StartCommand(command->name, params);
    Record(systemLog_, "Task " + std::to_string(task) + " started: " + command->name +
                           (arguments.empty() ? "" : " " + arguments));
  } catch (const ZavlError& e) {
    Error(command->name + ": " + e.what());
  }
}

// ---------------------------------------------------------------- channels

bool HostLink::ChannelServe(Channel& channel) {
  BoardPipe& in = *Find(channel.number, kPcToBoard);
  bool moved = false;
  // Moves n bytes out of the pipe; a null target throws them away. The callers make sure that n
  // bytes are there.
  auto take = [&](size_t n, std::vector<uint8_t>* to) {
    if (to) to->insert(to->end(), in.bytes.data(), in.bytes.data() + n);
    in.bytes.Drop(n);
    moved = true;
  };
  for (;;) {
    if (channel.awaitingData) {
      // The data block: its header says how many words follow.
      // The request sits in the first kPacketBytes, the block after it.
      std::vector<uint8_t>& block = channel.request;
      size_t headerAt = kPacketBytes;
      // True only until the block's 12-byte header has been taken, so the length is checked once
      // and can be relied on in later turns.
      if (block.size() < headerAt + 12) {
        size_t need = headerAt + 12 - block.size();
        if (in.bytes.size() < need) return moved;
        take(need, &block);
        uint32_t words = Word(block.data() + headerAt);
        // The length counts the header's own 3 words, so less than 3 is impossible. The product is
        // formed in 64 bits, because a large word count times 4 would wrap in 32.
        if (words < 3 || uint64_t{words} * 4 > kMaxBlockBytes) {
          // Nothing sensible follows: drop what is there and fail the command.
          take(in.bytes.size(), nullptr);
          channel.awaitingData = false;
          std::vector<uint8_t> request(block.begin(), block.begin() + headerAt);
          channel.request.clear();
          uint32_t id = Word(request.data() + 4);
          SendPacket(channel, id, kStatusFailed, kTypeText, std::string("bad data block") + '\0');
          continue;
        }
      }
      uint32_t words = Word(block.data() + headerAt);
      size_t total = headerAt + size_t{words} * 4;
      // Never takes more than this block still lacks, so a following request stays in the pipe.
      // With a header of 103 words the block is 412 bytes, 400 of them data, and total is 1020 +
      // 412 = 1432.
      size_t n = std::min(in.bytes.size(), total - block.size());
      if (n) take(n, &block);
      if (block.size() < total) return moved;
      channel.awaitingData = false;
      std::vector<uint8_t> data(block.begin() + static_cast<std::ptrdiff_t>(headerAt + 12), block.end());
      // Text and id come from the request packet kept in front of the block, so the final answer
      // carries the id of the command and not one from the block's header.
      std::string text(reinterpret_cast<const char*>(block.data() + 12));
      uint32_t id = Word(block.data() + 4);
      channel.request.clear();
      Answer(channel, id, text, &data);
      continue;
    }
    // A length word that has not fully arrived stays in the pipe; it is copied out first and
    // removed only together with its packet.
    if (in.bytes.size() < 4) return moved;
    uint8_t head[4];
    in.bytes.CopyOut(head, 4);
    uint32_t words = Word(head);
    if (words < 4 || words * 4 > kPacketBytes) {
      take(in.bytes.size(), nullptr);  // out of step: start afresh with the next request
      continue;
    }
    if (in.bytes.size() < words * 4) return moved;
    std::vector<uint8_t> packet;
    take(words * 4, &packet);
    uint32_t id = Word(packet.data() + 4);
    uint16_t type;
    std::memcpy(&type, packet.data() + 10, 2);
    // The padding serves two ends: it gives the text a closing NUL, and it puts a following data
    // block at the fixed offset ChannelServe counts from.
    packet.resize(kPacketBytes, 0);  // the text ends within the packet's zero tail
    packet[kPacketBytes - 1] = 0;
    std::string text(reinterpret_cast<const char*>(packet.data() + 12));
    if (channel.number == 126 && (type & 0x8000)) {
      // A command with data: the first reply says whether the block may come.
      if (AcceptData(channel, id, text)) {
        channel.request = std::move(packet);
        channel.awaitingData = true;
      }
      continue;
    }
    Answer(channel, id, text, nullptr);
  }
}

// Builds one reply: length in words, id, status, type, then the data padded with NULs to a full
// word. Five bytes of data make 3 + 2 = 5 words, or 20 bytes. It does not look at the pipe's
// capacity, so callers keep the data within kPieceBytes.
void HostLink::SendPacket(Channel& channel, uint32_t id, uint16_t status, uint16_t type, const std::string& data) {
  BoardPipe& out = *Find(channel.number, kBoardToPc);
  uint32_t words = static_cast<uint32_t>(3 + (data.size() + 3) / 4);
  // The badLength fault puts 0 in the length word, while the packet itself keeps its real size.
  std::string packet = Le32(options_.faults.badLength ? 0 : words) + Le32(id);
  packet.append(reinterpret_cast<const char*>(&status), 2);
  packet.append(reinterpret_cast<const char*>(&type), 2);
  packet += data;
  packet.resize(size_t{words} * 4, '\0');
  out.bytes.Append(packet.data(), packet.size());
}

// The faults a test asked for, before a reply; false when no reply follows.
bool HostLink::ReplyFaults(Channel& channel, uint32_t id) {
  HostFaults& faults = options_.faults;
  if (faults.silentChannel) return false;
  // Each busy reply uses up one of the count, so a client that repeats its request gets through in
  // the end. A request with data can meet this twice: before its block is accepted and again
  // before its answer.
  if (faults.busyReplies > 0) {
    --faults.busyReplies;
    SendPacket(channel, id, kStatusBusy, 0, "");
    return false;
  }
  // Sends an extra reply with another id ahead of the real one: request 7 first sees a reply for
  // 6, and request 1 one for 0x7FFFFFFF. A client that compares ids skips it.
  if (faults.staleIds) SendPacket(channel, id > 1 ? id - 1 : 0x7FFFFFFF, 0, kTypeInteger, Le32(0));
  return true;
}

// A configuration key always brings the host's buffer as data, whether its
// command uses it or not: every key the board knows takes the block, and its
// answer follows it. Only a key it does not know is refused here.
bool HostLink::AcceptData(Channel& channel, uint32_t id, const std::string& text) {
  if (!ReplyFaults(channel, id)) return false;
  const std::string key = text.substr(0, text.find(' '));
  if (KeyKnown(Lower(key))) {
    // An empty reply with status 0 tells the PC to send its block. The command itself runs later,
    // from Answer.
    SendPacket(channel, id, 0, 0, "");
    return true;
  }
  SendPacket(channel, id, kStatusUnknownKey, kTypeText, "unknown key " + key + '\0');
  return false;
}

// Expects the key in lower case. Two listed keys depend on the set-up: module loading into the
// system needs the host's osModuleLoad function, and the event log exists only in the Zavl3000
// generation.
bool HostLink::KeyKnown(const std::string& key) const {
  if (key == "zavlosmoduleload_sys" && !options_.osModuleLoad) return false;
  if (key == "zavleventlog" && zavl_.generation() != ZavlGeneration::Zavl3000) return false;
  for (const char* const* entry = kKeys; *entry; ++entry)
    if (key == Lower(*entry)) return true;
  return false;
}

// Runs a request and sends the first piece of its result; the rest waits in channel.pending for
// "PendingResultGet" requests. Any other request that gets past the option check replaces or
// clears what was waiting, so a long result must be fetched before the next question.
void HostLink::Answer(Channel& channel, uint32_t id, const std::string& request, const std::vector<uint8_t>* data) {
  if (!ReplyFaults(channel, id)) return;

  // The caller's room is taken off the text; a piece is sent whole either way.
  std::string text = request;
  std::optional<uint32_t> room;
  size_t option = text.rfind(" [_MaxBufferSize=");
  if (option != std::string::npos) {
    // The marker " [_MaxBufferSize=" is 17 characters long, so the value starts there and has to
    // end in "]". Searching from the end finds the last such option, and everything from it on is
    // cut off.
    std::string value = text.substr(option + 17);
    room.emplace();
    if (value.empty() || value.back() != ']' || !Number(value.substr(0, value.size() - 1), 0xFFFFFFFFu, &*room)) {
      SendPacket(channel, id, kStatusBadOption, kTypeText, std::string("bad _MaxBufferSize") + '\0');
      return;
    }
    text.erase(option);
  }
  if (text == "PendingResultGet") {
    if (channel.pending.empty()) {
      SendPacket(channel, id, kStatusFailed, kTypeText, std::string("no result pending") + '\0');
      return;
    }
  } else {
    Reply reply = Dispatch(text, data, room);
    if (reply.status != 0) {
      channel.pending.clear();
      // An error comes in a single packet: its text is cut to what fits, and no more pieces follow
      // it.
      SendPacket(channel, id, reply.status, reply.type, reply.data.substr(0, kPieceBytes));
      return;
    }
    channel.pending = std::move(reply.data);
    channel.pendingType = reply.type;
  }
  // The piece size comes from the options but is held between 4 and 1008 bytes, so every piece
  // makes progress and fits a packet.
  size_t n = std::min<size_t>(channel.pending.size(), std::clamp<uint32_t>(options_.pieceBytes, 4, kPieceBytes));
  std::string piece = channel.pending.substr(0, n);
  channel.pending.erase(0, n);
  // Bit 0x8000 in the type says that more follows. A result of 2500 bytes in pieces of 1008 goes
  // out as 1008 and 1008 with the bit, then 484 without it.
  uint16_t type = static_cast<uint16_t>(channel.pendingType | (channel.pending.empty() ? 0 : 0x8000));
  SendPacket(channel, id, 0, type, piece);
}

// The keys this board answers, ended by a null pointer for KeyKnown's loop. A new branch in
// Dispatch stays out of reach until its key is listed here.
const char* const HostLink::kKeys[] = {
    "ZavlVersion", "ZavlName", "ZavlCapability_sys", "ZavlMemTotal", "ZavlMemFree", "ZavlAutoMap_sys",
    "ZavlIfCheck_sys", "ZavlConfIfCheck_sys", "ZavlSymbol", "ZavlObjectQuery_sys", "ZavlZavVersionSet_sys",
    "ZavlOsModuleLoad_sys", "ZavlCPCreate_sys", "ZavlCPDelete_sys", "ZavlCPEmpty_sys", "ZavlModuleInstall_sys",
    "ZavlModuleEnum", "ZavlModuleDelete_sys", "ZavlModuleDependent", "ZavlModuleHasDependent", "ZavlEventLog",
    "ZavlPipeSource_sys", "ZavlPipeSink_sys", nullptr,
};

// Maps a request to its handler. Keys that take options are handled first, each with its own list
// of allowed names; after them any option at all is an error. A new key with options therefore
// belongs above that check.
HostLink::Reply HostLink::Dispatch(const std::string& text, const std::vector<uint8_t>* data,
                                   std::optional<uint32_t> room) {
  auto integer = [](uint32_t v) { return Reply{0, kTypeInteger, Le32(v)}; };
  auto textReply = [](const std::string& s) { return Reply{0, kTypeText, s + '\0'}; };
  const Reply badOption{kStatusBadOption, kTypeText, std::string("invalid option") + '\0'};

  std::string key, argument;
  std::map<std::string, std::string> options;
  if (!SplitRequest(text, &key, &argument, &options)) return badOption;
  std::string k = Lower(key);
  // A key the table lacks is unknown, whatever the code below would make of it.
  if (!KeyKnown(k)) return Reply{kStatusUnknownKey, kTypeText, std::string("unknown key ") + key + '\0'};
  // True when each option given is among the allowed names, which have to be written in lower case
  // because SplitRequest lowers the names.
  auto onlyOptions = [&](std::initializer_list<const char*> allowed) {
    for (const auto& option : options) {
      const std::string& name = option.first;
      if (std::none_of(allowed.begin(), allowed.end(), [&](const char* a) { return name == a; })) return false;
    }
    return true;
  };
  bool zavl3000 = zavl_.generation() == ZavlGeneration::Zavl3000;

  if (k == "zavlsymbol") {
    if (!onlyOptions({"property"})) return badOption;
    return Symbol(argument, options);
  }
  if (k == "zavlobjectquery_sys") {
    if (!onlyOptions({"objtype", "direction", "type", "maxsize", "timestamp"})) return badOption;
    return ObjectQuery(argument, options);
  }
  if (k == "zavlzavversionset_sys") {
    if (!onlyOptions({"hardware"})) return badOption;
    hostDescription_ = options["hardware"];
    return Reply{0, 0, ""};
  }
  if (k == "zavlosmoduleload_sys" && options_.osModuleLoad) {
    if (!onlyOptions({"rom"}) || !argument.empty()) return badOption;
    std::string rom = Lower(options.count("rom") ? options["rom"] : "false");
    if (rom != "false" && rom != "true") return badOption;
    if (!data || data->empty()) return Reply{kStatusFailed, kTypeText, std::string("no image") + '\0'};
    std::string why = options_.osModuleLoad(rom == "true", *data);
    if (!why.empty()) return Reply{kStatusFailed, kTypeText, why + '\0'};
    return Reply{0, 0, ""};
  }
  // The index in brackets looks like a flag to SplitRequest: "[5]" becomes an option named "5"
  // with an empty value, so its name is passed on as the index.
  if (k == "zavlmoduleenum" && options.size() == 1 && options.begin()->second.empty() && argument.empty())
    return ModuleEnum(options.begin()->first);  // "ZavlModuleEnum [index]"
  if (k == "zavlmoduledelete_sys") {
    if (!onlyOptions({"force"})) return badOption;
    return ModuleDelete(argument, options.count("force") != 0);
  }
  if (k == "zavleventlog") {
    if (!zavl3000) return Reply{kStatusUnknownKey, kTypeText, std::string("unknown key ") + key + '\0'};
    if (!onlyOptions({"target", "extended", "id", "query"}) || !argument.empty()) return badOption;
    return EventLogAnswer(options, room);
  }
  // From here on the keys take no options.
  if (!options.empty()) return badOption;
  if (k == "zavlversion") return integer(static_cast<uint32_t>(options_.version));
  if (k == "zavlname") return textReply(options_.name);
  if (k == "zavlcapability_sys") return integer(options_.capabilities);
  if (k == "zavlmemtotal") return integer(options_.memoryTotal);
  if (k == "zavlmemfree") {
    // The pipes take their capacity, and the board's heap what it handed out (tasks, modules).
    uint64_t used = zavl_.allocatedBytes();
    for (const auto& [key, pipe] : pipes_) used += pipe.capacity();
    // Stops at 0 when the use reaches the total, as the unsigned subtraction would otherwise wrap
    // to a huge amount of free memory.
    return integer(static_cast<uint32_t>(used >= options_.memoryTotal ? 0 : options_.memoryTotal - used));
  }
  if (k == "zavlautomap_sys") return integer(1);
  if (k == "zavlifcheck_sys") return integer(argument == "1.00" || argument == "2.00");
  // ZAVL 2000 configures (module loading) through the first interface only; its pipe
  // commands stay on the console.
  if (k == "zavlconfifcheck_sys") return integer(argument == "1.00" || (zavl3000 && argument == "2.00"));
  if (k == "zavlcpcreate_sys") return PipeCreate(argument);
  if (k == "zavlcpdelete_sys") return PipeDelete(argument);
  if (k == "zavlcpempty_sys") return PipeEmpty(argument);
  if (k == "zavlmoduleinstall_sys") return ModuleInstall(argument, data);
  if (k == "zavlmoduleenum") return ModuleEnum(argument);
  if (k == "zavlmoduledependent") {
    std::string list;
    // Each name ends in a NUL and one more NUL ends the list, so an empty list is a single NUL.
    for (const std::string& name : ModuleDependents(argument)) list += name + '\0';
    return Reply{0, kTypeText, list + '\0'};
  }
  if (k == "zavlmodulehasdependent") return integer(!ModuleDependents(argument).empty());
  if (k == "zavlpipesource_sys") return NativePipe(argument, kBoardToPc, kNativeSource);
  if (k == "zavlpipesink_sys") return NativePipe(argument, kPcToBoard, kNativeSink);
  return Reply{kStatusUnknownKey, kTypeText, std::string("unknown key ") + key + '\0'};
}

// A custom byte pipe of the board whose board end is native: a source keeps it
// full, a sink empties it. 1 when set, 0 when the board has no such pipe.
HostLink::Reply HostLink::NativePipe(const std::string& name, int direction, int role) {
  BoardPipe* p = FindByName(name);
  // A pipe with a kernel pipe is refused, so no pipe is ever served by both MoveNativeData and
  // MovePipeData.
  bool fits = p && !p->system && p->direction == direction && !p->zavlPipe;
  if (fits) p->native = role;
  return Reply{0, kTypeInteger, Le32(fits ? 1 : 0)};
}

// "NAME PC NUM=n INPUT|OUTPUT BINARY|TEXT TYPE MAXSIZE=m [BLOCKING=b]"
HostLink::Reply HostLink::PipeCreate(const std::string& definition) {
  auto answer = [](uint32_t v) { return Reply{0, kTypeInteger, Le32(v)}; };
  std::istringstream in(definition);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  if (words.size() < 7 || words.size() > 8 || Upper(words[1]) != "PC")
    return Reply{kStatusBadOption, kTypeText, std::string("bad pipe definition") + '\0'};
  BoardPipe p;
  p.name = words[0];
  uint32_t number = 0, maxsize = 0, blocking = 1;
  std::string num = Upper(words[2]), dir = Upper(words[3]), kind = Upper(words[4]), type = Upper(words[5]),
              size = Upper(words[6]);
  // Numbers run from 1 to 125, which keeps clear of the console at 0 and the channel pipes at 126
  // and 127. The && chain parses each number only after its prefix has matched.
  bool ok = num.rfind("NUM=", 0) == 0 && Number(num.substr(4), 125, &number) && number >= 1;
  ok = ok && size.rfind("MAXSIZE=", 0) == 0 && Number(size.substr(8), 1u << 26, &maxsize) && maxsize >= 1;
  if (words.size() == 8) {
    std::string b = Upper(words[7]);
    ok = ok && b.rfind("BLOCKING=", 0) == 0 && Number(b.substr(9), 1u << 16, &blocking) && blocking >= 1;
  }
  ok = ok && (dir == "INPUT" || dir == "OUTPUT") && (kind == "BINARY" || kind == "TEXT");
  const PipeType* pt = nullptr;
  for (const PipeType& t : kPipeTypes)
    if (type == t.word) pt = &t;
  if (!ok || !pt) return Reply{kStatusBadOption, kTypeText, std::string("bad pipe definition") + '\0'};
  // Text pipes carry single bytes, so only BYTE can go with TEXT.
  if (kind == "TEXT" && pt->width != 1) return answer(0);
  // Multiplied in 64 bits, then limited to 64 MB: a LONG pipe may have up to 16777216 elements, a
  // DOUBLE pipe 8388608.
  uint64_t bytes = uint64_t{maxsize} * pt->width;
  if (bytes > (64u << 20)) return answer(0);
  p.direction = dir == "INPUT" ? kPcToBoard : kBoardToPc;
  p.number = static_cast<int>(number);
  if (Find(p.number, p.direction) || FindByName(p.name)) return answer(0);
  p.binary = kind == "BINARY";
  p.typeWord = pt->word;
  p.width = pt->width;
  p.maxsize = maxsize;
  p.blocking = blocking;
  // Made only after all checks have passed, so a refused definition leaves no kernel pipe behind.
  if (pt->zavlType) p.zavlPipe = zavl_.CreatePipe(pt->zavlType, maxsize);
  pipes_[{p.number, p.direction}] = std::move(p);
  return answer(1);
}

HostLink::Reply HostLink::PipeDelete(const std::string& name) {
  BoardPipe* p = FindByName(name);
  // The console and the channels stay; "$BinIn" and "$BinOut" are the PC's to size.
  if (!p || (p->system && p->number != 1)) return Reply{0, kTypeInteger, Le32(0)};
  // When the kernel does not delete its pipe, the entry stays here too and the answer is 0, so
  // both sides keep agreeing on what exists.
  if (p->zavlPipe && !zavl_.DeletePipe(p->zavlPipe)) return Reply{0, kTypeInteger, Le32(0)};
  pipes_.erase({p->number, p->direction});
  return Reply{0, kTypeInteger, Le32(1)};
}

HostLink::Reply HostLink::PipeEmpty(const std::string& name) {
  BoardPipe* p = FindByName(name);
  if (!p) return Reply{kStatusFailed, kTypeText, "no pipe " + name + '\0'};
  // Clears both halves: the bytes waiting on the PC side and the elements already in the kernel
  // pipe.
  p->bytes.clear();
  if (p->zavlPipe) zavl_.PipeEmpty(p->zavlPipe);
  return Reply{0, kTypeInteger, Le32(1)};
}

// Tells whether an object exists as described: "no" when the name is unknown, "conflict" when it
// belongs to the other kind of object, "partial" when some given property differs and "exact"
// otherwise. Properties that are not given are not compared, and the kind defaults to a pipe.
HostLink::Reply HostLink::ObjectQuery(const std::string& name, const std::map<std::string, std::string>& options) {
  auto textReply = [](const std::string& s) { return Reply{0, kTypeText, s + '\0'}; };
  auto option = [&](const char* key) -> const std::string* {
    auto it = options.find(key);
    return it == options.end() ? nullptr : &it->second;
  };
  std::string objtype = option("objtype") ? Lower(*option("objtype")) : "cpipe";
  BoardPipe* pipe = FindByName(name);
  auto module = modules_.end();
  for (auto it = modules_.begin(); it != modules_.end(); ++it)
    if (Lower(it->first) == Lower(name)) module = it;
  if (objtype == "cpipe") {
    if (!pipe) return textReply(module != modules_.end() ? "conflict" : "no");
    if (options_.faults.partial) return textReply("partial");
    bool same = true;
    if (const std::string* d = option("direction")) {
      std::string want = Lower(*d);
      if (want != "hosttozav" && want != "zavtohost")
        return Reply{kStatusBadOption, kTypeText, std::string("bad direction") + '\0'};
      // Compares two yes-or-no facts, so it holds when both say PC to board or both say the
      // opposite. Unknown direction words were refused just before.
      same &= (want == "hosttozav") == (pipe->direction == kPcToBoard);
    }
    if (const std::string* t = option("type")) same &= Upper(*t) == pipe->typeWord;
    if (const std::string* m = option("maxsize")) {
      uint32_t size;
      if (!Number(*m, 0xFFFFFFFFu, &size)) return Reply{kStatusBadOption, kTypeText, std::string("bad maxsize") + '\0'};
      same &= size == pipe->maxsize;
    }
    return textReply(same ? "exact" : "partial");
  }
  if (objtype == "module") {
    if (module == modules_.end()) return textReply(pipe ? "conflict" : "no");
    if (const std::string* stamp = option("timestamp")) {
      char buffer[16];
      // The stamp is compared as text, in upper-case hex without leading zeros: 0x0ABC matches
      // "abc" but not "0ABC".
      std::snprintf(buffer, sizeof buffer, "%X", zavl_.ModuleImage(module->second).timeDateStamp());
      return textReply(Upper(*stamp) == buffer ? "exact" : "partial");
    }
    return textReply("exact");
  }
  return Reply{kStatusBadOption, kTypeText, "unknown object type " + objtype + '\0'};
}

// Answers one property of a named thing, trying the system itself, then the pipes, then the
// modules. A module with the same name as a pipe is therefore not reached.
HostLink::Reply HostLink::Symbol(const std::string& name, const std::map<std::string, std::string>& options) {
  auto it = options.find("property");
  if (it == options.end()) return Reply{kStatusBadOption, kTypeText, std::string("property needed") + '\0'};
  std::string property = Lower(it->second);
  if (Upper(name) == "ZAVL" && property == "ifversion") {
    // The interface version the operating-system library's name carries ("zavl@0300@0100.zlm": 3.00),
    // the one a module's import of it names.
    const std::string library = LibraryOfGeneration(zavl_.generation());
    // Reads the digits behind the first "@" up to the next one. Base 10 is given outright because
    // of the leading zero: "0300" becomes 300 and is printed as 3.00.
    const unsigned version = static_cast<unsigned>(std::strtoul(library.c_str() + library.find('@') + 1, nullptr, 10));
    char text[16];
    std::snprintf(text, sizeof text, "%u.%02u", version / 100, version % 100);
    return Reply{0, kTypeText, std::string(text) + '\0'};
  }
  if (BoardPipe* p = FindByName(name)) {
    if (property != "maxsize") return Reply{kStatusBadOption, kTypeText, std::string("unknown property") + '\0'};
    // A variant of 16 bytes: the type 3 at its start and the 4-byte size at offset 8, with zeros
    // between and behind.
    std::string variant(16, '\0');
    variant[0] = 3;
    uint32_t size = p->maxsize;
    std::memcpy(variant.data() + 8, &size, 4);
    return Reply{0, kTypeVariant, variant};
  }
  for (auto& [moduleName, index] : modules_) {
    if (Lower(moduleName) != Lower(name)) continue;
    // The version is what the module told this ZAVL when it was loaded; the
    // version block's FileVersion is the PC side's.
    if (property == "version") {
      auto versions = moduleVersions_.find(moduleName);
      // A module that did not answer with its versions gives "not available", with status 0, so
      // the caller sees text and not an error.
      if (versions == moduleVersions_.end() || !versions->second.versionAnswered)
        return Reply{0, kTypeText, std::string("not available") + '\0'};
      char text[64];
      std::snprintf(text, sizeof text, "interface: %u.%02u, build: %u.%02u", versions->second.interfaceVersion / 100,
                    versions->second.interfaceVersion % 100, versions->second.buildVersion / 100,
                    versions->second.buildVersion % 100);
      return Reply{0, kTypeText, std::string(text) + '\0'};
    }
    // Only these two properties are read from the image's version strings. Inside this function
    // the name hides the class's list of request keys.
    static const std::map<std::string, std::string> kKeys = {
        {"description", "FileDescription"}, {"copyright", "LegalCopyright"}};
    auto key = kKeys.find(property);
    if (key == kKeys.end()) return Reply{kStatusBadOption, kTypeText, std::string("unknown property") + '\0'};
    const auto& strings = zavl_.ModuleImage(index).versionStrings();
    auto value = strings.find(key->second);
    return Reply{0, kTypeText, (value == strings.end() ? std::string("not available") : value->second) + '\0'};
  }
  return Reply{kStatusFailed, kTypeText, "unknown symbol " + name + '\0'};
}

namespace {

// The module name an import or export name stands for: the text before "@" or ".".
std::string ModuleBaseName(const std::string& name) { return Lower(name.substr(0, name.find_first_of("@."))); }

}  // namespace

// Collects the modules that import the named one directly or through others, without the module
// itself. It repeats until a pass adds nothing: if x imports a and b imports x, a first pass that
// meets b before x adds only x, and the second adds b. Each module is added at most once, so it
// ends, even with imports in a circle.
std::vector<std::string> HostLink::ModuleDependents(const std::string& name) const {
  std::set<std::string> wanted{Lower(name)};
  std::vector<std::string> dependents;
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [loaded, index] : modules_) {
      if (wanted.count(Lower(loaded))) continue;
      for (const PeImport& import : zavl_.ModuleImage(index).imports()) {
        if (!wanted.count(ModuleBaseName(import.library))) continue;
        wanted.insert(Lower(loaded));
        dependents.push_back(loaded);
        grew = true;
        break;
      }
    }
  }
  return dependents;
}

// Loads an image under the given name and records it in modules_ only once its installation has
// succeeded. An older module of that name is unloaded first, and only when no other module imports
// it.
HostLink::Reply HostLink::ModuleInstall(const std::string& name, const std::vector<uint8_t>* data) {
  if (name.empty() || !data || data->empty())
    return Reply{kStatusBadOption, kTypeText, std::string("module name and image needed") + '\0'};
  for (auto& [loaded, index] : modules_) {
    if (Lower(loaded) != Lower(name)) continue;
    std::vector<std::string> users = ModuleDependents(loaded);
    if (!users.empty()) return Reply{kStatusFailed, kTypeText, name + " is used by " + users.front() + '\0'};
    // A new image of a module nobody imports replaces it; one that does not
    // read as a module leaves the loaded one alone.
    try {
      // The result is thrown away; the parse only serves to find a bad image while the old module
      // is still loaded.
      PeImage::Parse(std::vector<uint8_t>(*data));
    } catch (const PeError& e) {
      return Reply{kStatusFailed, kTypeText, name + ": " + e.what() + '\0'};
    }
    zavl_.UnloadModule(index);
    Record(kernelLog_, loaded + " unmapped");
    modules_.erase(loaded);
    break;
  }
  try {
    int index = zavl_.LoadModuleBytes(*data, name);
    InstallResult result = zavl_.InstallModule(index);
    char line[160];
    std::snprintf(line, sizeof line, "%s mapped at 0x%08X%s", name.c_str(), zavl_.ModuleBase(index),
                  zavl_.ModuleRelocated(index) ? " (relocated)" : "");
    Record(kernelLog_, line);
    if (!result.installed) {
      // The image was mapped but not installed, so it is unmapped again. The message tells a
      // refusal by the module itself from a mismatch with this system.
      zavl_.UnloadModule(index);
      Record(kernelLog_, name + " unmapped");
      std::string why = name + (result.compatible ? " refused to install" : " does not fit this ZAVL");
      Record(systemLog_, "Module " + name + " not installed\r\n" + why);
      return Reply{kStatusFailed, kTypeText, why + '\0'};
    }
    modules_[name] = index;
    moduleVersions_[name] = result;
  } catch (const std::exception& e) {
    // A ZavlError is passed on with its own text; any other exception gets the module's name in
    // front, so the PC can tell what failed.
    std::string why = dynamic_cast<const ZavlError*>(&e) ? e.what() : name + ": " + e.what();
    Record(systemLog_, "Module " + name + " not installed\r\n" + why);
    return Reply{kStatusFailed, kTypeText, why + '\0'};
  }
  const std::vector<CommandRecord>& commands = zavl_.commands();
  size_t owned = static_cast<size_t>(std::count_if(commands.begin(), commands.end(), [&](const CommandRecord& c) {
    return c.module == modules_[name];
  }));
  Record(systemLog_, "Module " + name + " installed\r\n" + std::to_string(owned) + " commands");
  return Reply{0, 0, ""};
}

// Forced, the importers go first: their bound imports would point into the
// freed image otherwise.
HostLink::Reply HostLink::ModuleDelete(const std::string& name, bool force) {
  auto found = std::find_if(modules_.begin(), modules_.end(),
                            [&](const auto& entry) { return Lower(entry.first) == Lower(name); });
  if (found == modules_.end()) return Reply{kStatusFailed, kTypeText, name + " is not loaded" + '\0'};
  std::vector<std::string> users = ModuleDependents(found->first);
  if (!users.empty() && !force) return Reply{kStatusFailed, kTypeText, name + " is used by " + users.front() + '\0'};
  // Puts the named module in front of its dependents; the loop walks from the back, so it is the
  // last to be unloaded.
  users.insert(users.begin(), found->first);
  for (auto user = users.rbegin(); user != users.rend(); ++user) {
    auto entry = modules_.find(*user);
    zavl_.UnloadModule(entry->second);
    modules_.erase(entry);
    Record(kernelLog_, *user + " unmapped");
    Record(systemLog_, "Module " + *user + " deleted");
  }
  return Reply{0, kTypeInteger, Le32(1)};
}

// The loaded modules from an index on; when more follow than one reply holds,
// the list ends with the index to ask next.
HostLink::Reply HostLink::ModuleEnum(const std::string& index) {
  uint32_t first = 0;
  if (!index.empty() && !Number(index, 0xFFFFFFu, &first))
    return Reply{kStatusBadOption, kTypeText, std::string("bad index") + '\0'};
  std::vector<std::string> names;
  for (auto& [name, i] : modules_) names.push_back(name);
  std::string list;
  uint32_t at = first;
  for (; at < names.size(); ++at) {
    // Holds back 12 bytes for the ending: up to ten digits of the next index, its NUL and the NUL
    // that closes the list. The whole reply then fits one piece of 1008 bytes.
    if (list.size() + names[at].size() + 1 + 12 > kPieceBytes) break;
    list += names[at] + '\0';
  }
  // The number is a position in the present list, so loading or deleting modules between two
  // requests shifts what it points at. An index past the end gives an empty list.
  if (at < names.size()) list += std::to_string(at) + '\0';
  list += '\0';
  return Reply{0, kTypeText, list};
}

// ---------------------------------------------------------------- event logs

void HostLink::Record(EventLog& log, const std::string& text) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started_).count();
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "[%5lld.%03lld] ", static_cast<long long>(ms / 1000),
                static_cast<long long>(ms % 1000));
  // NULs would end the answer's list early; a console line's own line end is dropped.
  std::string entry = stamp;
  for (char c : text.substr(0, kEventTextKeep))
    if (c != '\0') entry += c;
  while (!entry.empty() && (entry.back() == '\r' || entry.back() == '\n')) entry.pop_back();
  log.entries.emplace_back(++log.last, std::move(entry));
  while (log.entries.size() > std::max<size_t>(options_.eventLogEntries, 1)) log.entries.pop_front();
}

// Copies the kernel's new reports into the kernel log, remembering how many were taken so none is
// recorded twice. EventLogAnswer calls it as well, so an answer holds reports made since the last
// turn.
void HostLink::KernelReportsTake() {
  const std::vector<std::string>& reports = zavl_.eventLog();
  for (; kernelReportsSeen_ < reports.size(); ++kernelReportsSeen_) Record(kernelLog_, reports[kernelReportsSeen_]);
}

namespace {
// A whole unsigned 64-bit number in the base; false on anything else.
bool Number64(const std::string& text, int base, uint64_t* out) {
  if (text.empty() || text.size() > (base == 16 ? 16u : 20u)) return false;
  uint64_t v = 0;
  for (char c : text) {
    int digit = std::isdigit(static_cast<unsigned char>(c))                        ? c - '0'
                : base == 16 && std::isxdigit(static_cast<unsigned char>(c)) ? (c | 0x20) - 'a' + 10
                                                                                   : -1;
    // Checks before multiplying, so the sum never wraps. 18446744073709551615 is accepted, while
    // with a last digit of 6 the comparison fails and the text is refused.
    if (digit < 0 || v > (UINT64_MAX - static_cast<uint64_t>(digit)) / static_cast<uint64_t>(base)) return false;
    v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
  }
  *out = v;
  return true;
}
std::string Hex64(uint64_t v) {
  char text[24];
  std::snprintf(text, sizeof text, "%" PRIX64, v);
  return text;
}
}  // namespace

// "[query=n]" answers the identifier of the first entry after number n: all bits set when
// none has come yet, 0 when this log never wrote n (it started again). Otherwise the
// entries, from "[id=x]" on, and "[extended]" adds the newest entry's identifier and number.
HostLink::Reply HostLink::EventLogAnswer(const std::map<std::string, std::string>& options,
                                         std::optional<uint32_t> room) {
  auto bad = [](const std::string& why) { return Reply{kStatusBadOption, kTypeText, why + '\0'}; };
  auto target = options.find("target");
  if (target == options.end()) return bad("target needed");
  std::string which = Lower(target->second);
  if (which != "syslog" && which != "knllog") return bad("unknown target " + target->second);
  KernelReportsTake();
  const EventLog& log = which == "syslog" ? systemLog_ : kernelLog_;

  if (auto query = options.find("query"); query != options.end()) {
    uint64_t number = 0;
    // Exactly two options are allowed, the target and the query itself, so the query cannot be
    // combined with "id" or "extended".
    if (options.size() != 2 || !Number64(query->second, 10, &number)) return bad("bad query");
    uint64_t id = 0;
    if (number == log.last) {
      id = UINT64_MAX;
    } else if (number < log.last) {
      // Older entries may be gone, so this finds the oldest one still kept above the number. With
      // entries 40 to 50 kept, a query for 45 gives 46, sent as "2E", and a query for 10 gives 40,
      // sent as "28".
      auto next = std::find_if(log.entries.begin(), log.entries.end(), [&](const auto& e) { return e.first > number; });
      id = next->first;  // the newest entry is always kept
    }
    return Reply{0, kTypeTextList, Hex64(id) + '\0' + '\0'};
  }
  auto extended = options.find("extended");
  if (extended != options.end() && !extended->second.empty()) return bad("bad extended");
  uint64_t from = 0;
  if (auto id = options.find("id"); id != options.end() && !Number64(id->second, 16, &from)) return bad("bad id");
  std::string list;
  // An identifier is the entry's number in hex and is itself included: "[id=2E]" starts with entry
  // 46. Without it the list starts at the oldest entry kept.
  for (const auto& [number, text] : log.entries)
    if (number >= from) list += text + '\0';
  if (extended != options.end()) list += Hex64(log.last) + '\0' + std::to_string(log.last) + '\0';
  list += '\0';
  // A list too big for the caller's buffer is not shortened; the answer is an error that names the
  // size needed, closing NUL included, so the caller can ask again with enough room.
  if (room && list.size() > *room)
    return Reply{kStatusFailed, kTypeText,
                 "Error 2283: the event log needs " + std::to_string(list.size()) + " bytes" + '\0'};
  return Reply{0, kTypeTextList, list};
}

}  // namespace zavl
