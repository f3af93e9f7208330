#include "zavl/zavl.h"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>

#include "zavl_internal.h"

namespace zavl {

using namespace internal;

uint32_t ElementSize(uint32_t type) {
  switch (type) {
    case kI16Var: case kI16Const: case kI16Pipe: case kI16Vector: return 2;
    case kI32Var: case kI32Const: case kI32Pipe: case kI32Vector: return 4;
    case kF32Var: case kF32Const: case kF32Pipe: case kF32Vector: return 4;
    case kF64Var: case kF64Const: case kF64Pipe: case kF64Vector: return 8;
    default: return 0;
  }
}

std::optional<ZavlGeneration> GenerationOfLibrary(const std::string& fileName) {
  std::string name = Lower(fileName.substr(fileName.find_last_of("/\\") + 1));
  if (name == "zavl@0300@0100.zlm") return ZavlGeneration::Zavl3000;
  if (name == "zavl@0200@0100.zlm") return ZavlGeneration::Zavl2000;
  return std::nullopt;
}

std::string LibraryOfGeneration(ZavlGeneration generation) {
  return generation == ZavlGeneration::Zavl2000 ? "zavl@0200@0100.zlm" : "zavl@0300@0100.zlm";
}

Zavl::Zavl(ZavlOptions options) : options_(std::move(options)), cpu_(std::make_unique<BoardCpu>()) {
  freeBlocks_[kHeapBase] = kHeapEnd - kHeapBase;
  for (int i = kFirstTaskDescriptor + 1; i < kMaxDescriptors; ++i) freeDescriptors_.insert(i);
  sysInfo_[17] = 1000;  // default block size in values
  cpu_->SetTrapHandler([this](uint32_t service) { OnTrap(service); });

  system_ = std::make_unique<Task>();
  system_->id = kSystemTask;
  system_->name = "system";
  system_->descriptor = kFirstTaskDescriptor;
  uint32_t stack = Alloc(256 * 1024, kBoardOwner);
  system_->stackTop = stack + 256 * 1024;
  systemTeb_ = Alloc(0x1000, kBoardOwner);
  cpu_->Write32(systemTeb_ + 0x18, systemTeb_);

  bool older = options_.generation == ZavlGeneration::Zavl2000;
  if (!options_.osVersion) options_.osVersion = older ? 200 : 150;
  if (!options_.osInterfaceVersion) options_.osInterfaceVersion = older ? 100 : 104;
  std::string dir = options_.libraryDir.empty() ? "." : options_.libraryDir;
  if (older) {
    zavl2_ = LoadModule(dir + "/" + LibraryOfGeneration(ZavlGeneration::Zavl2000));
  } else {
    zavl3_ = LoadModule(dir + "/" + LibraryOfGeneration(ZavlGeneration::Zavl3000));
    // Older modules find the ZAVL 2000 library next to it when it was built.
    std::ifstream probe(dir + "/" + LibraryOfGeneration(ZavlGeneration::Zavl2000));
    if (probe) zavl2_ = LoadModule(dir + "/" + LibraryOfGeneration(ZavlGeneration::Zavl2000));
  }
}

Zavl::~Zavl() {
  for (auto& [id, task] : tasks_) cpu_->FreeContext(task->context);
}

// ---------------------------------------------------------------- memory

uint32_t Zavl::Alloc(uint32_t bytes, int owner, bool zero) {
  uint32_t size = (std::max<uint32_t>(bytes, 1) + 15) & ~15u;
  for (auto it = freeBlocks_.begin(); it != freeBlocks_.end(); ++it) {
    if (it->second < size) continue;
    uint32_t address = it->first, left = it->second - size;
    freeBlocks_.erase(it);
    if (left) freeBlocks_[address + size] = left;
    allocations_[address] = {size, owner};
    if (zero) std::memset(cpu_->Host(address), 0, size);
    return address;
  }
  return 0;
}

bool Zavl::Free(uint32_t address) {
  auto it = allocations_.find(address);
  if (it == allocations_.end()) return false;
  uint32_t size = it->second.size;
  allocations_.erase(it);
  auto next = freeBlocks_.lower_bound(address);
  if (next != freeBlocks_.end() && next->first == address + size) {
    size += next->second;
    freeBlocks_.erase(next);
  }
  auto after = freeBlocks_.lower_bound(address);
  if (after != freeBlocks_.begin()) {
    auto prev = std::prev(after);
    if (prev->first + prev->second == address) {
      prev->second += size;
      return true;
    }
  }
  freeBlocks_[address] = size;
  return true;
}

void Zavl::FreeOwned(int owner) {
  std::vector<uint32_t> mine;
  for (auto& [address, a] : allocations_)
    if (a.owner == owner) mine.push_back(address);
  for (uint32_t address : mine) Free(address);
}

size_t Zavl::liveTaskAllocations() const {
  size_t n = 0;
  for (auto& [address, a] : allocations_)
    if (a.owner > 0) ++n;
  return n;
}

uint64_t Zavl::allocatedBytes() const {
  uint64_t bytes = 0;
  for (auto& [address, a] : allocations_) bytes += a.size;
  return bytes;
}

uint32_t Zavl::AllocBoardMemory(uint32_t bytes) { return Alloc(bytes, kBoardOwner); }
void Zavl::FreeBoardMemory(uint32_t address) { Free(address); }

bool Zavl::Readable(uint32_t address, uint32_t length) const {
  if (cpu_->InHeap(address, length)) return true;
  if (address >= kResultSlot && address <= kResultSlot + 0x1000 && length <= kResultSlot + 0x1000 - address)
    return true;
  for (const auto& m : modules_) {
    if (!m) continue;
    if (address >= m->base && address - m->base < m->image.imageSize() &&
        length <= m->image.imageSize() - (address - m->base))
      return true;
  }
  return false;
}

std::string Zavl::GuestString(uint32_t address, size_t maxLength) const {
  std::string text;
  while (true) {
    if (!Readable(address, 1)) throw ZavlError("text outside board memory");
    char c = static_cast<char>(*cpu_->Host(address));
    if (c == 0) return text;
    if (text.size() >= maxLength) throw ZavlError("text too long");
    text.push_back(c);
    ++address;
  }
}

// ---------------------------------------------------------------- loader

uint32_t Zavl::PlaceImage(const PeImage& image, bool forceRelocate) const {
  uint32_t size = (image.imageSize() + 0xFFFF) & ~0xFFFFu;
  auto fits = [&](uint32_t base) {
    if (base < kImageBase || base > kGuestEnd || kGuestEnd - base < size) return false;
    for (const auto& m : modules_) {
      if (!m) continue;
      uint32_t mEnd = m->base + ((m->image.imageSize() + 0xFFFF) & ~0xFFFFu);
      if (base < mEnd && m->base < base + size) return false;
    }
    return true;
  };
  if (!forceRelocate && fits(image.imageBase())) return image.imageBase();
  for (uint32_t base = kImageBase; base < kGuestEnd; base += 0x10000)
    if (base != image.imageBase() && fits(base)) return base;
  throw ZavlError("no room for the module in board memory");
}

int Zavl::LoadModule(const std::string& path, bool forceRelocate) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ZavlError("cannot read module " + path);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string name = path.substr(path.find_last_of('/') + 1);
  return LoadModuleBytes(std::move(bytes), name, forceRelocate);
}

int Zavl::LoadModuleBytes(std::vector<uint8_t> bytes, const std::string& name, bool forceRelocate) {
  auto module = std::make_unique<Module>();
  module->fileName = name;
  try {
    module->image = PeImage::Parse(std::move(bytes));
  } catch (const PeError& e) {
    throw ZavlError(name + ": " + e.what());
  }
  const PeImage& image = module->image;
  if (!(image.characteristics() & 0x2000)) throw ZavlError(name + ": not a library");
  uint32_t base = PlaceImage(image, forceRelocate);
  if (base != image.imageBase() && !image.hasRelocationDirectory())
    throw ZavlError(name + ": cannot move a module without relocations");
  module->base = base;
  module->relocated = base != image.imageBase();

  uint8_t* host = cpu_->Host(base);
  std::memset(host, 0, image.imageSize());
  std::memcpy(host, image.bytes().data(), image.headersSize());
  for (const PeSection& s : image.sections()) {
    uint32_t length = std::min(s.rawSize, s.virtualSize ? s.virtualSize : s.rawSize);
    if (length) std::memcpy(host + s.virtualAddress, image.bytes().data() + s.rawOffset, length);
  }
  uint32_t delta = base - image.imageBase();
  if (delta)
    for (uint32_t rva : image.relocations()) cpu_->Write32(base + rva, cpu_->Read32(base + rva) + delta);

  for (const PeImport& import : image.imports()) {
    const Module* from = nullptr;
    for (const auto& m : modules_)
      if (m && Lower(m->image.exportName()) == Lower(import.library)) from = m.get();
    if (!from) throw ZavlError(name + ": imports from " + import.library + ", which is not loaded");
    for (size_t i = 0; i < import.names.size(); ++i) {
      auto it = from->exports.find(import.names[i]);
      if (it == from->exports.end())
        throw ZavlError(name + ": " + import.library + " does not export " + import.names[i]);
      cpu_->Write32(base + import.thunkRvas[i], it->second);
    }
  }
  for (const PeExport& e : image.exports())
    if (!e.name.empty()) module->exports[e.name] = base + e.rva;

  // Headers read-only, every section with its own protections.
  auto pages = [](uint32_t n) { return (n + 0xFFF) & ~0xFFFu; };
  cpu_->MapImagePages(base, pages(image.headersSize()), UC_PROT_READ);
  for (const PeSection& s : image.sections()) {
    uint32_t protections = (s.readable() ? UC_PROT_READ : 0) | (s.writable() ? UC_PROT_WRITE : 0) |
                           (s.executable() ? UC_PROT_EXEC : 0);
    uint32_t size = pages(std::max(s.virtualSize, s.rawSize));
    if (size) cpu_->MapImagePages(base + s.virtualAddress, size, protections ? protections : uint32_t(UC_PROT_READ));
  }

  modules_.push_back(std::move(module));
  int index = static_cast<int>(modules_.size() - 1);
  Module& m = *modules_[index];
  if (m.image.entryPoint()) {
    try {
      RunEntry(m, 1);
    } catch (...) {
      UnmapImage(m);
      modules_[index].reset();
      throw;
    }
  }
  m.attached = true;
  return index;
}

void Zavl::RunEntry(Module& module, uint32_t reason) {
  attachingBase_ = module.base;
  uint32_t result = CallGuest(module.base + module.image.entryPoint(), {module.base, reason, 0});
  attachingBase_ = 0;
  if (reason == 1 && result == 0) throw ZavlError(module.fileName + ": entry routine refused to attach");
}

InstallResult Zavl::InstallModule(int index) {
  Module& m = *modules_.at(index);
  InstallResult r;
  uint32_t record = Alloc(12, kBoardOwner);
  cpu_->Write32(record, 12);
  r.versionAnswered = CallExport(index, "_ModuleVersion@4", {record}) != 0;
  r.buildVersion = cpu_->Read32(record + 4);
  r.interfaceVersion = cpu_->Read32(record + 8);
  Free(record);
  if (!r.versionAnswered) return r;
  r.compatible =
      CallExport(index, "_ModuleCompatibilityCheck@12", {options_.osVersion, options_.osInterfaceVersion, 0}) != 0;
  if (!r.compatible) return r;
  r.installed = CallExport(index, "_ModuleInstall@4", {m.base}) != 0;
  return r;
}

void Zavl::UnloadModule(int index) {
  Module& m = *modules_.at(index);
  if (m.image.entryPoint()) RunEntry(m, 0);
  m.attached = false;
  std::erase_if(commands_, [&](const CommandRecord& c) { return c.module == index; });
  UnmapImage(m);
  modules_[index].reset();
}

void Zavl::UnmapImage(const Module& m) {
  auto pages = [](uint32_t n) { return (n + 0xFFF) & ~0xFFFu; };
  cpu_->UnmapImagePages(m.base, pages(m.image.headersSize()));
  for (const PeSection& s : m.image.sections()) {
    uint32_t size = pages(std::max(s.virtualSize, s.rawSize));
    if (size) cpu_->UnmapImagePages(m.base + s.virtualAddress, size);
  }
}

uint32_t Zavl::ModuleBase(int module) const { return modules_.at(module)->base; }
bool Zavl::ModuleRelocated(int module) const { return modules_.at(module)->relocated; }
const PeImage& Zavl::ModuleImage(int module) const { return modules_.at(module)->image; }
bool Zavl::moduleAttached(int module) const { return modules_.at(module) && modules_.at(module)->attached; }

uint32_t Zavl::ExportAddress(int module, const std::string& name) const {
  const auto& exports = modules_.at(module)->exports;
  auto it = exports.find(name);
  if (it == exports.end()) throw ZavlError("no export " + name);
  return it->second;
}

uint32_t Zavl::CallExport(int module, const std::string& name, const std::vector<uint32_t>& args) {
  return CallGuest(ExportAddress(module, name), args);
}

uint32_t Zavl::CallGuest(uint32_t function, const std::vector<uint32_t>& args) {
  if (current_ != nullptr) throw ZavlError("guest call from inside a task");
  uint32_t esp = system_->stackTop - 64 - 4 * static_cast<uint32_t>(args.size()) - 4;
  cpu_->Write32(esp, kSentinelPage);
  for (size_t i = 0; i < args.size(); ++i) cpu_->Write32(esp + 4 + 4 * static_cast<uint32_t>(i), args[i]);
  uint16_t fs = cpu_->SetTaskDescriptor(system_->descriptor, systemTeb_);
  cpu_->ResetState(fs, esp, function);
  Task& task = *system_;
  task.state = TaskState::Ready;
  current_ = &task;
  while (true) {
    StopReason why = cpu_->Run(options_.sliceTimeoutMicroseconds);
    if (why == StopReason::Returned) break;
    if (why == StopReason::Trap && task.state == TaskState::Ready) continue;  // yielded
    current_ = nullptr;
    if (why == StopReason::Fault) throw ZavlError("module code failed: " + cpu_->faultText());
    if (why == StopReason::Timeout) throw ZavlError("module code did not return");
    throw ZavlError("module code waited or ended outside a task");
  }
  current_ = nullptr;
  return cpu_->Reg(UC_X86_REG_EAX);
}

// ---------------------------------------------------------------- board objects

int Zavl::CreatePipe(uint32_t type, uint32_t capacity) {
  if (type != kI16Pipe && type != kI32Pipe && type != kF32Pipe && type != kF64Pipe)
    throw ZavlError("not a pipe type");
  auto pipe = std::make_unique<Pipe>();
  pipe->id = nextPipe_++;
  pipe->type = type;
  pipe->elementSize = ElementSize(type);
  pipe->capacity = capacity ? capacity : options_.pipeCapacity;
  pipe->handle = Alloc(8, kBoardOwner);
  cpu_->Write32(pipe->handle, kHandleMagicPipe);
  cpu_->Write32(pipe->handle + 4, pipe->id);
  pipeHandles_[pipe->handle] = pipe->id;
  int id = pipe->id;
  pipes_[id] = std::move(pipe);
  return id;
}

int Zavl::CreateTrigger() {
  auto trigger = std::make_unique<Trigger>();
  trigger->id = static_cast<int>(triggers_.size() + 1);
  trigger->handle = Alloc(8, kBoardOwner);
  cpu_->Write32(trigger->handle, kHandleMagicTrigger);
  cpu_->Write32(trigger->handle + 4, trigger->id);
  triggerHandles_[trigger->handle] = trigger->id;
  int id = trigger->id;
  triggers_[id] = std::move(trigger);
  return id;
}

int Zavl::CreateVector(uint32_t type, const void* data, uint32_t count) {
  uint32_t size = ElementSize(type);
  if (!size || !(type & (kI16Vector | kI32Vector | kF32Vector | kF64Vector))) throw ZavlError("not a vector type");
  auto vector = std::make_unique<Vector>();
  vector->type = type;
  vector->length = count;
  vector->data = Alloc(size * count, kBoardOwner);
  if (count) std::memcpy(cpu_->Host(vector->data), data, size * count);
  vector->handle = Alloc(8, kBoardOwner);
  cpu_->Write32(vector->handle, kHandleMagicVector);
  int id = static_cast<int>(vectors_.size() + 1);
  cpu_->Write32(vector->handle + 4, id);
  vectorHandles_[vector->handle] = id;
  vectors_[id] = std::move(vector);
  return id;
}

void Zavl::CreateVariable(const std::string& name, uint32_t type, double value) {
  if (!(type & (kI16Var | kI32Var | kF32Var | kF64Var))) throw ZavlError("not a variable type");
  Variable v{type, Alloc(8, kBoardOwner)};
  StoreNumber(cpu_->Host(v.address), type, value);
  variables_[name] = v;
}

double Zavl::ReadVariable(const std::string& name) const {
  const Variable& v = variables_.at(name);
  return LoadNumber(cpu_->Host(v.address), v.type);
}

void Zavl::WriteVariable(const std::string& name, double value) {
  const Variable& v = variables_.at(name);
  StoreNumber(cpu_->Host(v.address), v.type, value);
  ++progress_;
}

size_t Zavl::PipeWrite(int id, const void* data, size_t count) {
  Pipe& pipe = *pipes_.at(id);
  size_t room = pipe.capacity > pipe.count() ? pipe.capacity - pipe.count() : 0;
  count = std::min(count, room);
  if (count) {
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    pipe.data.insert(pipe.data.end(), bytes, bytes + count * pipe.elementSize);
    ++progress_;
  }
  return count;
}

size_t Zavl::PipeRead(int id, void* data, size_t maxCount) {
  Pipe& pipe = *pipes_.at(id);
  size_t count = std::min(maxCount, pipe.count());
  if (count) {
    PipeTake(pipe, static_cast<uint8_t*>(data), count);
  }
  return count;
}

size_t Zavl::PipeCount(int id) const { return pipes_.at(id)->count(); }
size_t Zavl::PipeRoom(int id) const {
  const Pipe& p = *pipes_.at(id);
  return p.capacity > p.count() ? p.capacity - p.count() : 0;
}

uint32_t Zavl::PipeType(int id) const { return pipes_.at(id)->type; }

bool Zavl::PipeInUse(int id) const {
  auto found = pipes_.find(id);
  if (found == pipes_.end()) return false;
  uint32_t handle = found->second->handle;
  for (auto& [tid, task] : tasks_) {
    if (task->state == TaskState::Done) continue;
    for (uint32_t entry : task->paramEntries)
      if (entry == handle) return true;
  }
  return found->second->reader != 0 || found->second->writer != 0;
}

void Zavl::PipeEmpty(int id) {
  Pipe& pipe = *pipes_.at(id);
  pipe.taken += static_cast<uint32_t>(pipe.count());
  pipe.data.clear();
  pipe.head = 0;
  ++progress_;
}

bool Zavl::DeletePipe(int id) {
  auto found = pipes_.find(id);
  if (found == pipes_.end() || PipeInUse(id)) return false;
  pipeHandles_.erase(found->second->handle);
  Free(found->second->handle);
  pipes_.erase(found);
  return true;
}

bool Zavl::TriggerPut(int id, uint32_t position) {
  Trigger& t = *triggers_.at(id);
  if (t.events >= options_.triggerCapacity) return false;
  TriggerPutEvent(t, position);
  return true;
}

void Zavl::TriggerSetStatus(int id, uint32_t position) {
  Trigger& t = *triggers_.at(id);
  if (t.announced == position && (t.items.empty() || !t.items.back().event)) return;  // nothing new
  t.announced = position;
  if (!t.items.empty() && !t.items.back().event) t.items.back().position = position;
  else t.items.push_back({false, position});
  ++progress_;
}

std::vector<TriggerItem> Zavl::TriggerRead(int id) {
  Trigger& t = *triggers_.at(id);
  std::vector<TriggerItem> items(t.items.begin(), t.items.end());
  t.items.clear();
  t.events = 0;
  if (!items.empty()) ++progress_;
  return items;
}

std::vector<int32_t> Zavl::TriggerEvents(int id) {
  std::vector<int32_t> events;
  for (const TriggerItem& item : TriggerRead(id))
    if (item.event) events.push_back(static_cast<int32_t>(item.position));
  return events;
}

uint32_t Zavl::TriggerStatus(int id) const { return triggers_.at(id)->announced; }
uint32_t Zavl::TriggerConsumed(int id) const { return triggers_.at(id)->consumed; }
size_t Zavl::TriggerPending(int id) const { return triggers_.at(id)->events; }
void Zavl::SetTriggerMode(int id, uint32_t mode) { triggers_.at(id)->mode = mode; }
void Zavl::SetTriggerProperty(int id, uint32_t number, int32_t value) {
  triggers_.at(id)->properties[number] = value;
}

void Zavl::TriggerPutEvent(Trigger& t, uint32_t position) {
  t.items.push_back({true, position});
  ++t.events;
  ++progress_;
}

bool Zavl::TriggerPopEvent(Trigger& t, uint32_t& position) {
  if (!t.events) return false;
  while (!t.items.front().event) {
    t.readerStatus = t.items.front().position;
    t.items.pop_front();
  }
  position = t.items.front().position;
  t.items.pop_front();
  --t.events;
  t.readerStatus = position;
  ++progress_;
  return true;
}

bool Zavl::PipeTake(Pipe& pipe, uint8_t* out, size_t count) {
  size_t bytes = count * pipe.elementSize;
  if (pipe.data.size() - pipe.head < bytes) return false;
  if (out) std::memcpy(out, pipe.data.data() + pipe.head, bytes);
  pipe.head += bytes;
  pipe.taken += static_cast<uint32_t>(count);
  if (pipe.head == pipe.data.size()) {
    pipe.data.clear();
    pipe.head = 0;
  } else if (pipe.head > 65536 && pipe.head * 2 > pipe.data.size()) {
    pipe.data.erase(pipe.data.begin(), pipe.data.begin() + static_cast<std::ptrdiff_t>(pipe.head));
    pipe.head = 0;
  }
  ++progress_;
  return true;
}

bool Zavl::PipePutValues(Pipe& pipe, const uint8_t* data, size_t count) {
  size_t waiting = pipe.count();
  if (waiting > 0 && waiting + count > pipe.capacity) return false;
  pipe.data.insert(pipe.data.end(), data, data + count * pipe.elementSize);
  ++progress_;
  return true;
}

// ---------------------------------------------------------------- tasks

int Zavl::StartCommand(const std::string& name, const std::vector<ParamValue>& params) {
  const CommandRecord* command = nullptr;
  for (const CommandRecord& c : commands_)
    if (c.name == name) command = &c;
  if (!command) throw ZavlError("unknown command " + name);
  if (freeDescriptors_.empty()) throw ZavlError("too many tasks");

  auto task = std::make_unique<Task>();
  task->id = nextTask_++;
  task->name = name;
  int owner = task->id;
  // Parameters: the context record holds the count, the entries and the type bits.
  size_t n = params.size();
  task->paramTypes.assign(n + 1, 0);
  task->paramEntries.assign(n + 1, 0);
  for (size_t i = 0; i < n; ++i) {
    const ParamValue& p = params[i];
    uint32_t entry = 0;
    switch (p.type) {
      case kI16Const: case kI32Const: case kF32Const: case kF64Const:
        entry = Alloc(8, owner);
        StoreNumber(cpu_->Host(entry), p.type, p.number);
        break;
      case kI16Var: case kI32Var: case kF32Var: case kF64Var: {
        auto it = variables_.find(p.text);
        if (it == variables_.end() || it->second.type != p.type) {
          FreeOwned(owner);
          throw ZavlError("no variable " + p.text + " of that type");
        }
        entry = it->second.address;
        break;
      }
      case kI16Pipe: case kI32Pipe: case kF32Pipe: case kF64Pipe:
        if (!pipes_.count(p.id) || pipes_[p.id]->type != p.type) {
          FreeOwned(owner);
          throw ZavlError("no pipe of that type");
        }
        entry = pipes_[p.id]->handle;
        break;
      case kTrigger:
        if (!triggers_.count(p.id)) {
          FreeOwned(owner);
          throw ZavlError("no such trigger");
        }
        entry = triggers_[p.id]->handle;
        break;
      case kI16Vector: case kI32Vector: case kF32Vector: case kF64Vector:
        if (!vectors_.count(p.id) || vectors_[p.id]->type != p.type) {
          FreeOwned(owner);
          throw ZavlError("no vector of that type");
        }
        entry = vectors_[p.id]->handle;
        break;
      case kKeyword: {
        auto it = keywordValues_.find(p.text);
        if (it == keywordValues_.end()) {
          FreeOwned(owner);
          throw ZavlError("no keyword " + p.text);
        }
        entry = Alloc(4, owner);
        cpu_->Write32(entry, static_cast<uint32_t>(it->second));
        break;
      }
      case kString: case kKeywordSet:
        entry = Alloc(static_cast<uint32_t>(p.text.size() + 1), owner);
        std::memcpy(cpu_->Host(entry), p.text.c_str(), p.text.size() + 1);
        break;
      default:
        FreeOwned(owner);
        throw ZavlError("not a parameter type");
    }
    task->paramTypes[i + 1] = p.type;
    task->paramEntries[i + 1] = entry;
  }
  uint32_t context = Alloc(static_cast<uint32_t>(4 + 8 * (n + 1)), owner);
  cpu_->Write32(context, static_cast<uint32_t>(n));
  for (size_t i = 0; i <= n; ++i) {
    cpu_->Write32(context + 4 + 4 * static_cast<uint32_t>(i), task->paramEntries[i]);
    cpu_->Write32(context + 4 + 4 * static_cast<uint32_t>(n + 1 + i), task->paramTypes[i]);
  }
  task->paramContext = context;

  uint32_t stack = Alloc(options_.stackSize, owner, false);
  uint32_t teb = Alloc(0x1000, owner);
  if (!stack || !teb || !context) {
    FreeOwned(owner);
    throw ZavlError("board memory exhausted");
  }
  cpu_->Write32(teb + 0x18, teb);  // self pointer
  task->descriptor = *freeDescriptors_.begin();
  freeDescriptors_.erase(freeDescriptors_.begin());
  uint16_t fs = cpu_->SetTaskDescriptor(task->descriptor, teb);
  task->stackTop = stack + options_.stackSize;
  uint32_t esp = task->stackTop - 16 - 8;
  cpu_->Write32(esp, kSentinelPage);
  cpu_->Write32(esp + 4, context);
  task->context = cpu_->NewContext();
  cpu_->ResetState(fs, esp, command->entry);
  cpu_->Save(task->context);
  int id = task->id;
  tasks_[id] = std::move(task);
  ++progress_;
  return id;
}

TaskState Zavl::taskState(int task) const { return tasks_.at(task)->state; }
int32_t Zavl::taskResult(int task) const { return tasks_.at(task)->result; }

size_t Zavl::liveTasks() const {
  size_t n = 0;
  for (auto& [id, t] : tasks_)
    if (t->state != TaskState::Done) ++n;
  return n;
}

void Zavl::EndTask(Task& task, const std::string& why) {
  if (task.state == TaskState::Done) return;
  task.state = TaskState::Done;
  if (task.id == kSystemTask) return;
  for (auto it = buffers_.begin(); it != buffers_.end();) {
    if (it->second->owner == task.id) {
      Free(it->first);
      it = buffers_.erase(it);
    } else {
      ++it;
    }
  }
  for (auto& [id, pipe] : pipes_) {
    if (pipe->reader == task.id) pipe->reader = 0;
    if (pipe->writer == task.id) pipe->writer = 0;
  }
  for (auto& [id, trigger] : triggers_) {
    if (trigger->reader == task.id) trigger->reader = 0;
    if (trigger->writer == task.id) trigger->writer = 0;
  }
  FreeOwned(task.id);
  freeDescriptors_.insert(task.descriptor);
  cpu_->FreeContext(task.context);
  task.context = nullptr;
  ++progress_;
  (void)why;
}

void Zavl::StopTask(int id) {
  auto it = tasks_.find(id);
  if (it != tasks_.end()) EndTask(*it->second, "stopped");
}

void Zavl::StopAllTasks() {
  for (auto& [id, task] : tasks_) EndTask(*task, "stopped");
}

std::vector<std::pair<int, std::string>> Zavl::TaskList() const {
  std::vector<std::pair<int, std::string>> list;
  for (auto& [id, task] : tasks_)
    if (task->state != TaskState::Done) list.emplace_back(id, task->name);
  return list;
}

void Zavl::RunSlice(Task& task) {
  cpu_->Restore(task.context);
  current_ = &task;
  task.state = TaskState::Ready;
  rewind_ = false;
  StopReason why = cpu_->Run(options_.sliceTimeoutMicroseconds);
  current_ = nullptr;
  if (rewind_ && why == StopReason::Trap) cpu_->SetReg(UC_X86_REG_EIP, cpu_->Reg(UC_X86_REG_EIP) - 2);
  rewind_ = false;
  switch (why) {
    case StopReason::Returned:
      task.result = static_cast<int32_t>(cpu_->Reg(UC_X86_REG_EAX));
      EndTask(task, "returned");
      return;
    case StopReason::Trap:
      break;
    case StopReason::Fault:
      Print("*** Error: task " + std::to_string(task.id) + " (" + task.name + ") stopped: " +
            cpu_->faultText() + "\r\n");
      EndTask(task, "fault");
      return;
    case StopReason::Timeout:
      Print("*** Error: task " + std::to_string(task.id) + " (" + task.name +
            ") stopped: it did not yield\r\n");
      EndTask(task, "timeout");
      return;
  }
  if (task.state != TaskState::Done) cpu_->Save(task.context);
}

bool Zavl::RunRound() {
  uint64_t before = progress_;
  bool yielded = false;
  std::vector<int> order;
  for (auto& [id, task] : tasks_)
    if (task->state != TaskState::Done) order.push_back(id);
  for (int id : order) {
    Task& task = *tasks_[id];
    if (task.state == TaskState::Done) continue;
    if (task.state == TaskState::Paused && clock_ < task.wake) continue;
    RunSlice(task);
    if (task.state == TaskState::Ready) yielded = true;
  }
  return yielded || progress_ != before;
}

bool Zavl::RunUntilIdle(size_t maxRounds, const std::function<bool()>& hook) {
  // Tasks that only poll and yield move nothing: a few such rounds in a row are idle too.
  constexpr int kQuietRounds = 3;
  int quiet = 0;
  for (size_t round = 0; round < maxRounds; ++round) {
    bool moved = hook ? hook() : false;
    uint64_t before = progress_;
    bool yielded = RunRound();
    if (moved || progress_ != before) {
      quiet = 0;
      continue;
    }
    if (yielded && ++quiet < kQuietRounds) continue;
    quiet = 0;
    uint64_t wake = UINT64_MAX;
    for (auto& [id, task] : tasks_)
      if (task->state == TaskState::Paused) wake = std::min(wake, task->wake);
    if (wake == UINT64_MAX) return true;
    clock_ = std::max(clock_, wake);
  }
  return false;
}

std::string Zavl::TakeConsole() {
  std::string text;
  text.swap(console_);
  return text;
}

void Zavl::Print(const std::string& text) {
  console_ += text;
  if (listener_) listener_(text);
}

// ---------------------------------------------------------------- traps

uint32_t Zavl::Arg(int index) const {
  uint32_t at = cpu_->Reg(UC_X86_REG_ESP) + 4 + 4 * index;
  if (!cpu_->InHeap(at, 4)) throw ZavlError("argument outside the stack");
  return cpu_->Read32(at);
}

double Zavl::ArgDouble(int index) const {
  uint32_t at = cpu_->Reg(UC_X86_REG_ESP) + 4 + 4 * index;
  if (!cpu_->InHeap(at, 8)) throw ZavlError("argument outside the stack");
  double v;
  std::memcpy(&v, cpu_->Host(at), 8);
  return v;
}

void Zavl::Return(uint32_t value) { cpu_->SetReg(UC_X86_REG_EAX, value); }

void Zavl::Return64(uint64_t value) {
  cpu_->SetReg(UC_X86_REG_EAX, static_cast<uint32_t>(value));
  cpu_->SetReg(UC_X86_REG_EDX, static_cast<uint32_t>(value >> 32));
}

void Zavl::ReturnDouble(double value) { std::memcpy(cpu_->Host(kResultSlot), &value, 8); }

void Zavl::Block() {
  if (current_->id == kSystemTask) throw ZavlError("a service waited outside a task");
  // Back onto the trap once the CPU has stopped, so the service runs again when the task
  // gets its next slice (EIP written inside the hook would restart the emulator at once).
  rewind_ = true;
  current_->state = TaskState::Blocked;
  cpu_->RequestStop();
}

void Zavl::Yield() {
  current_->state = TaskState::Ready;
  cpu_->RequestStop();
}

void Zavl::FaultTask(const std::string& why) {
  Task& task = *current_;
  if (task.id == kSystemTask) {
    Print("*** Error: module start-up failed: " + why + "\r\n");
    task.state = TaskState::Done;
  } else {
    Print("*** Error: task " + std::to_string(task.id) + " (" + task.name + ") stopped: " + why + "\r\n");
    EndTask(task, why);
  }
  cpu_->RequestStop();
}

Zavl::Pipe* Zavl::PipeOf(uint32_t handle) {
  auto it = pipeHandles_.find(handle);
  if (it == pipeHandles_.end()) throw ZavlError("bad pipe handle");
  return pipes_.at(it->second).get();
}

Zavl::PipeBuffer* Zavl::BufferOf(uint32_t handle) {
  auto it = buffers_.find(handle);
  if (it == buffers_.end() || it->second->owner != current_->id) throw ZavlError("bad pipe buffer handle");
  return it->second.get();
}

Zavl::Trigger* Zavl::TriggerOf(uint32_t handle) {
  auto it = triggerHandles_.find(handle);
  if (it == triggerHandles_.end()) throw ZavlError("bad trigger handle");
  return triggers_.at(it->second).get();
}

Zavl::Vector* Zavl::VectorOf(uint32_t handle) {
  auto it = vectorHandles_.find(handle);
  if (it == vectorHandles_.end()) throw ZavlError("bad vector handle");
  return vectors_.at(it->second).get();
}

uint32_t Zavl::ModuleOpen(const std::string& name) {
  if (name == "ZAVL") {
    bool offered = !options_.runtimeServices || !options_.runtimeServices->empty();
    return offered && zavl3_ >= 0 ? modules_[zavl3_]->base : 0;
  }
  for (const auto& m : modules_) {
    if (!m) continue;
    std::string exportName = Lower(m->image.exportName());
    if (exportName == Lower(name) || exportName.substr(0, exportName.find('@')) == Lower(name)) return m->base;
  }
  return 0;
}

uint32_t Zavl::ModuleProcAddress(uint32_t handle, const std::string& name) {
  for (size_t i = 0; i < modules_.size(); ++i) {
    const auto& m = modules_[i];
    if (!m || m->base != handle) continue;
    if (static_cast<int>(i) == zavl3_ && IsRuntimeExport(name) && options_.runtimeServices &&
        !options_.runtimeServices->count(name))
      return 0;
    auto it = m->exports.find(name);
    return it == m->exports.end() ? 0 : it->second;
  }
  return 0;
}

void Zavl::ParamErrorMessage(int code, int position) {
  char text[160];
  std::snprintf(text, sizeof text, "*** Parameter error: %s (parameter %d)\r\n", ParamErrorText(code), position);
  Print(text);
}

void Zavl::ParamProcess() {
  Task& task = *current_;
  uint32_t context = Arg(0), countAddress = Arg(1);
  int32_t minimum = static_cast<int32_t>(Arg(2)), maximum = static_cast<int32_t>(Arg(3));
  if (context != task.paramContext || !task.paramContext) throw ZavlError("param_process without the task's context");
  if (!Readable(countAddress, 4)) throw ZavlError("bad count address");
  int32_t n = static_cast<int32_t>(task.paramTypes.size()) - 1;
  if (n < minimum) {
    ParamErrorMessage(8, n + 1);
    EndTask(task, "parameters");
    cpu_->RequestStop();
    return;
  }
  if (n > maximum) {
    ParamErrorMessage(9, maximum + 1);
    EndTask(task, "parameters");
    cpu_->RequestStop();
    return;
  }
  std::vector<uint32_t> list;
  for (int i = 0;; ++i) {
    if (i > 4096) throw ZavlError("mask list without its terminating 0");
    uint32_t mask = Arg(4 + i);
    if (mask == 0) break;
    list.push_back(mask);
  }
  // Expand the list into one mask per position.
  std::vector<uint32_t> masks;
  auto begin = std::find(list.begin(), list.end(), kGroupBegin);
  if (begin != list.end()) {
    auto end = std::find(begin, list.end(), kGroupEnd);
    std::vector<uint32_t> prefix(list.begin(), begin), group(begin + 1, end),
        suffix(end == list.end() ? end : end + 1, list.end());
    masks = prefix;
    int32_t slots = n - static_cast<int32_t>(prefix.size() + suffix.size());
    for (int32_t i = 0; i < slots && !group.empty(); ++i) masks.push_back(group[i % group.size()]);
    int32_t suffixStart = std::max<int32_t>(0, static_cast<int32_t>(masks.size() + suffix.size()) - n);
    masks.resize(std::min<size_t>(masks.size(), n - (suffix.size() - suffixStart)));
    masks.insert(masks.end(), suffix.begin() + suffixStart, suffix.end());
  } else {
    masks = list;
  }
  for (int32_t i = 1; i <= n; ++i) {
    uint32_t mask = masks.empty() ? ~0u : i <= static_cast<int32_t>(masks.size()) ? masks[i - 1] : masks.back();
    if (!(task.paramTypes[i] & mask)) {
      ParamErrorMessage(10, i);
      EndTask(task, "parameters");
      cpu_->RequestStop();
      return;
    }
  }
  cpu_->Write32(countAddress, static_cast<uint32_t>(n));
  Return(task.paramContext + 4);
}

std::string Zavl::Format(uint32_t format, uint32_t args) const {
  std::string f = GuestString(format), out;
  uint32_t at = args;
  auto next32 = [&]() {
    if (!cpu_->InHeap(at, 4)) throw ZavlError("printf arguments outside the stack");
    uint32_t v = cpu_->Read32(at);
    at += 4;
    return v;
  };
  for (size_t i = 0; i < f.size(); ++i) {
    if (f[i] != '%') {
      out.push_back(f[i]);
      continue;
    }
    size_t start = i++;
    std::string spec = "%";
    while (i < f.size() && std::strchr("-+ #0", f[i])) spec.push_back(f[i++]);
    auto number = [&]() {
      if (i < f.size() && f[i] == '*') {
        spec += std::to_string(static_cast<int32_t>(next32()));
        ++i;
      }
      while (i < f.size() && std::isdigit(static_cast<unsigned char>(f[i]))) spec.push_back(f[i++]);
    };
    number();
    if (i < f.size() && f[i] == '.') {
      spec.push_back(f[i++]);
      number();
    }
    bool wide = false;
    while (i < f.size() && std::strchr("hlLqjzt", f[i])) {
      if (f[i] == 'l' && i + 1 < f.size() && f[i + 1] == 'l') wide = true;
      if (f[i] == 'L' || f[i] == 'q' || f[i] == 'j') wide = true;
      ++i;
    }
    if (i + 2 < f.size() && f[i] == 'I' && f[i + 1] == '6' && f[i + 2] == '4') {
      wide = true;
      i += 3;
    }
    if (i >= f.size()) {
      out += f.substr(start);
      break;
    }
    char c = f[i];
    char buf[512];
    switch (c) {
      case '%': out.push_back('%'); continue;
      case 'd': case 'i': case 'u': case 'x': case 'X': case 'o': case 'c': {
        uint64_t v = next32();
        if (wide) v |= uint64_t(next32()) << 32;
        spec += "ll";
        spec.push_back(c == 'i' ? 'd' : c);
        if (c == 'c') {
          spec = spec.substr(0, spec.size() - 3) + "c";
          std::snprintf(buf, sizeof buf, spec.c_str(), static_cast<int>(v & 0xFF));
        } else if (c == 'd' || c == 'i') {
          int64_t s = wide ? static_cast<int64_t>(v) : static_cast<int32_t>(v);
          std::snprintf(buf, sizeof buf, spec.c_str(), static_cast<long long>(s));
        } else {
          std::snprintf(buf, sizeof buf, spec.c_str(), static_cast<unsigned long long>(v));
        }
        break;
      }
      case 'p':
        std::snprintf(buf, sizeof buf, "%08X", next32());
        break;
      case 'f': case 'F': case 'e': case 'E': case 'g': case 'G': {
        uint64_t bits = next32();
        bits |= uint64_t(next32()) << 32;
        double v;
        std::memcpy(&v, &bits, 8);
        spec.push_back(c);
        std::snprintf(buf, sizeof buf, spec.c_str(), v);
        break;
      }
      case 's': {
        uint32_t s = next32();
        std::string text = s ? GuestString(s) : "(null)";
        spec.push_back('s');
        std::snprintf(buf, sizeof buf, spec.c_str(), text.c_str());
        if (text.size() >= sizeof buf) {
          out += text;
          continue;
        }
        break;
      }
      default:
        out += f.substr(start, i - start + 1);
        continue;
    }
    out += buf;
  }
  return out;
}

int Zavl::Scan(const std::string& text, const std::string& f, uint32_t args) {
  size_t t = 0;
  int assigned = 0;
  uint32_t at = args;
  auto target = [&](uint32_t length) {
    if (!cpu_->InHeap(at, 4)) throw ZavlError("sscanf arguments outside the stack");
    uint32_t address = cpu_->Read32(at);
    at += 4;
    if (!Readable(address, length)) throw ZavlError("sscanf target outside board memory");
    return cpu_->Host(address);
  };
  for (size_t i = 0; i < f.size(); ++i) {
    if (std::isspace(static_cast<unsigned char>(f[i]))) {
      while (t < text.size() && std::isspace(static_cast<unsigned char>(text[t]))) ++t;
      continue;
    }
    if (f[i] != '%' || (i + 1 < f.size() && f[i + 1] == '%')) {
      if (f[i] == '%') ++i;
      if (t >= text.size() || text[t] != f[i]) return assigned;
      ++t;
      continue;
    }
    ++i;
    bool skip = false, wide = false, half = false;
    if (i < f.size() && f[i] == '*') { skip = true; ++i; }
    size_t width = 0;
    while (i < f.size() && std::isdigit(static_cast<unsigned char>(f[i]))) width = width * 10 + (f[i++] - '0');
    while (i < f.size() && std::strchr("hlL", f[i])) { if (f[i] == 'h') half = true; else wide = true; ++i; }
    if (i >= f.size()) break;
    char c = f[i];
    if (c != 'c' && c != 'n')
      while (t < text.size() && std::isspace(static_cast<unsigned char>(text[t]))) ++t;
    std::string field = text.substr(t, width ? width : std::string::npos);
    if (c == 'n') {
      if (!skip) { int32_t v = static_cast<int32_t>(t); std::memcpy(target(4), &v, 4); }
      continue;
    }
    if (t >= text.size()) return assigned ? assigned : -1;
    char* end = nullptr;
    switch (c) {
      case 'd': case 'i': case 'u': case 'x': case 'X': {
        int base = c == 'x' || c == 'X' ? 16 : c == 'i' ? 0 : 10;
        long long v = std::strtoll(field.c_str(), &end, base);
        if (end == field.c_str()) return assigned;
        t += static_cast<size_t>(end - field.c_str());
        if (!skip) {
          if (half) { int16_t s = static_cast<int16_t>(v); std::memcpy(target(2), &s, 2); }
          else { int32_t s = static_cast<int32_t>(v); std::memcpy(target(4), &s, 4); }
          ++assigned;
        }
        break;
      }
      case 'f': case 'e': case 'g': case 'E': case 'G': {
        double v = std::strtod(field.c_str(), &end);
        if (end == field.c_str()) return assigned;
        t += static_cast<size_t>(end - field.c_str());
        if (!skip) {
          if (wide) std::memcpy(target(8), &v, 8);
          else { float s = static_cast<float>(v); std::memcpy(target(4), &s, 4); }
          ++assigned;
        }
        break;
      }
      case 's': {
        size_t n = 0;
        while (n < field.size() && !std::isspace(static_cast<unsigned char>(field[n]))) ++n;
        if (!skip) {
          uint8_t* out = target(static_cast<uint32_t>(n + 1));
          std::memcpy(out, field.data(), n);
          out[n] = 0;
          ++assigned;
        }
        t += n;
        break;
      }
      case 'c': {
        size_t n = std::min(width ? width : 1, field.size());
        if (!skip) {
          std::memcpy(target(static_cast<uint32_t>(n)), field.data(), n);
          ++assigned;
        }
        t += n;
        break;
      }
      default:
        return assigned;
    }
  }
  return assigned;
}

}  // namespace zavl
