// The native side of every service the guest libraries export: the trap arrives with the
// service number, the dispatch table made from the service list picks its handler.
#include <unicorn/unicorn.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <random>

#include "zavl/zavl.h"
#include "zavl_internal.h"

namespace zavl {

using namespace internal;

namespace {

constexpr uint32_t kServiceSlots = 128;

struct Dispatch {
  void (Zavl::*handler)() = nullptr;
  bool olderGeneration = false;  // offered on ZAVL 2000 boards too
};

}  // namespace

// Built once from the service list, so a service cannot be listed without a handler nor
// handled under another number than the guest library traps with.
struct ServiceTable {
  std::array<Dispatch, kServiceSlots> slots{};
  ServiceTable() {
#define ZAVL_SERVICE(number, name, conv, pop, gens)                                     \
  static_assert(number < kServiceSlots, "service number outside the dispatch table"); \
  slots[number] = {&Zavl::Service_##name, std::string_view(#gens).find('2') != std::string_view::npos};
#include "zavl/service_list.h"
#undef ZAVL_SERVICE
  }
};

void Zavl::OnTrap(uint32_t service) {
  static const ServiceTable table;
  Task& task = *current_;
  resuming_ = task.resuming;
  task.resuming = false;
  if (!resuming_) ++serviceCalls_[service];
  try {
    const Dispatch* d = service < kServiceSlots ? &table.slots[service] : nullptr;
    if (!d || !d->handler || (options_.generation == ZavlGeneration::Zavl2000 && !d->olderGeneration)) {
      char text[64];
      std::snprintf(text, sizeof text, "unknown service %u", service);
      FaultTask(text);
    } else {
      (this->*(d->handler))();
    }
  } catch (const std::exception& e) {
    FaultTask(e.what());
  }
  if (task.state == TaskState::Blocked) task.resuming = true;
}

// ---------------------------------------------------------------- modules and parameters

void Zavl::Service_CommandInstall() {  // (module, name, entry, info)
  CommandRecord c;
  uint32_t handle = Arg(0), info = Arg(3);
  for (size_t i = 0; i < modules_.size(); ++i)
    if (modules_[i] && modules_[i]->base == handle) c.module = static_cast<int>(i);
  c.name = GuestString(Arg(1), 64);
  c.entry = Arg(2);
  if (c.module < 0 || !Readable(info, 12)) return Return(0);
  c.infoSize = cpu_->Read32(info);
  c.flags = cpu_->Read32(info + 4);
  c.word2 = cpu_->Read32(info + 8);
  uint32_t syntax = c.infoSize >= 16 && Readable(info, 16) ? cpu_->Read32(info + 12) : 0;
  if (syntax) {
    c.hasSyntax = true;
    c.syntax = GuestString(syntax);
  }
  bool taken = std::any_of(commands_.begin(), commands_.end(),
                           [&](const CommandRecord& o) { return o.name == c.name; });
  if (refused_.count(c.name) || taken || !Readable(c.entry, 1)) return Return(0);
  commands_.push_back(std::move(c));
  Return(1);
}

void Zavl::Service_ModuleOpen() { Return(ModuleOpen(GuestString(Arg(0), 260))); }
void Zavl::Service_ModuleProcAddressGet() { Return(ModuleProcAddress(Arg(0), GuestString(Arg(1), 260))); }
void Zavl::Service_ModuleClose() { Return(1); }

void Zavl::EndByRequest() {
  if (current_->id == kSystemTask) return FaultTask("the module ended its start-up");
  EndTask(*current_, "terminated");
  cpu_->RequestStop();
}
void Zavl::Service_terminate_msg() { EndByRequest(); }
void Zavl::Service_exit() { EndByRequest(); }

void Zavl::Service_param_process() { ParamProcess(); }

void Zavl::Service_param_type() {
  Task& task = *current_;
  int32_t position = static_cast<int32_t>(Arg(1));
  if (Arg(0) != task.paramContext) throw ZavlError("param_type without the task's context");
  Return(position >= 1 && position < static_cast<int32_t>(task.paramTypes.size()) ? task.paramTypes[position] : 0);
}

void Zavl::Service_param_error_msg() {
  ParamErrorMessage(static_cast<int32_t>(Arg(0)), static_cast<int32_t>(Arg(1)));
}

// ---------------------------------------------------------------- pipes

void Zavl::Service_pipe_open() {  // (pipe, direction)
  Pipe& p = *PipeOf(Arg(0));
  int& side = Arg(1) ? p.writer : p.reader;
  if (side && side != current_->id) throw ZavlError("pipe already opened by another task");
  side = current_->id;
  Return(1);
}

void Zavl::PipeValueGet(bool asInteger) {
  Pipe& p = *PipeOf(Arg(0));
  if (p.reader != current_->id) throw ZavlError("pipe not opened for reading");
  uint8_t value[8];
  if (!asInteger && !Readable(Arg(1), p.elementSize)) throw ZavlError("bad value address");
  if (!PipeTake(p, value, 1)) return Block();
  if (asInteger) return Return(static_cast<uint32_t>(static_cast<int32_t>(LoadNumber(value, p.type))));
  std::memcpy(cpu_->Host(Arg(1)), value, p.elementSize);
  Return(1);
}
void Zavl::Service_pipe_get() { PipeValueGet(true); }
void Zavl::Service_pipe_value_get() { PipeValueGet(false); }

void Zavl::PipeValuePut(bool fromInteger) {
  Pipe& p = *PipeOf(Arg(0));
  if (p.writer != current_->id) throw ZavlError("pipe not opened for writing");
  uint8_t value[8];
  if (fromInteger) {
    StoreNumber(value, p.type, static_cast<int32_t>(Arg(1)));
  } else {
    if (!Readable(Arg(1), p.elementSize)) throw ZavlError("bad value address");
    std::memcpy(value, cpu_->Host(Arg(1)), p.elementSize);
  }
  if (!PipePutValues(p, value, 1)) return Block();
  Return(1);
}
void Zavl::Service_pipe_put() { PipeValuePut(true); }
void Zavl::Service_pipe_value_put() { PipeValuePut(false); }

void Zavl::Service_pipe_num() { Return(static_cast<uint32_t>(PipeOf(Arg(0))->count())); }

void Zavl::Service_pipe_num_complete() {
  Pipe& p = *PipeOf(Arg(0));
  Return(static_cast<uint32_t>(std::min<int64_t>(p.count(), std::max<int32_t>(0, static_cast<int32_t>(Arg(1))))));
}

void Zavl::Service_pipe_rem() {  // (pipe, n): takes what is there and waits for the rest
  Task& task = *current_;
  Pipe& p = *PipeOf(Arg(0));
  if (p.reader != task.id) throw ZavlError("pipe not opened for reading");
  if (!resuming_) task.pendingRemove = std::max<int32_t>(0, static_cast<int32_t>(Arg(1)));
  size_t take = std::min<size_t>(p.count(), static_cast<size_t>(task.pendingRemove));
  if (take) PipeTake(p, nullptr, take);
  task.pendingRemove -= static_cast<int32_t>(take);
  if (task.pendingRemove > 0) return Block();
  Return(Arg(1));
}

// ---------------------------------------------------------------- pipe buffers

void Zavl::Service_pbuf_open() {  // (pipe, maximum)
  Task& task = *current_;
  Pipe& p = *PipeOf(Arg(0));
  if (p.reader != task.id && p.writer != task.id) throw ZavlError("pipe buffer on a pipe the task has not opened");
  int32_t maximum = static_cast<int32_t>(Arg(1));
  if (maximum < 0 || maximum > (1 << 24)) throw ZavlError("bad buffer size");
  auto buffer = std::make_unique<PipeBuffer>();
  buffer->pipe = p.id;
  buffer->owner = task.id;
  buffer->maximum = maximum;
  if (maximum) {
    buffer->ownArea = Alloc(static_cast<uint32_t>(maximum) * p.elementSize, task.id);
    if (!buffer->ownArea) throw ZavlError("board memory exhausted");
    buffer->area = buffer->ownArea;
  }
  uint32_t handle = Alloc(16, task.id);
  cpu_->Write32(handle, kHandleMagicBuffer);
  cpu_->Write32(handle + 4, p.id);
  buffers_[handle] = std::move(buffer);
  Return(handle);
}

void Zavl::Service_pbuf_get() {
  PipeBuffer& b = *BufferOf(Arg(0));
  Pipe& p = *pipes_.at(b.pipe);
  if (p.reader != current_->id) throw ZavlError("pipe buffer read on a pipe not opened for reading");
  if (!b.area || b.maximum <= 0 || b.minimum > b.maximum) throw ZavlError("pipe buffer without a data area");
  if (!Readable(b.area, static_cast<uint32_t>(b.maximum) * p.elementSize)) throw ZavlError("bad buffer data area");
  size_t waiting = p.count();
  if (waiting < static_cast<size_t>(std::max(b.minimum, 1))) return Block();
  size_t take = std::min<size_t>(waiting, static_cast<size_t>(b.maximum));
  PipeTake(p, cpu_->Host(b.area), take);
  b.count = static_cast<int32_t>(take);
  Return(static_cast<uint32_t>(take));
}

void Zavl::Service_pbuf_put() {
  PipeBuffer& b = *BufferOf(Arg(0));
  Pipe& p = *pipes_.at(b.pipe);
  if (p.writer != current_->id) throw ZavlError("pipe buffer write on a pipe not opened for writing");
  int32_t n = b.count;
  if (n < 0 || (n > 0 && (!b.area || !Readable(b.area, static_cast<uint32_t>(n) * p.elementSize))))
    throw ZavlError("bad buffer count");
  if (n && !PipePutValues(p, cpu_->Host(b.area), static_cast<size_t>(n))) return Block();
  Return(static_cast<uint32_t>(n));
}

void Zavl::Service_pbuf_put_set_cnt() {
  BufferOf(Arg(0))->count = static_cast<int32_t>(Arg(1));
  Service_pbuf_put();
}

void Zavl::Service_pbuf_get_data_ptr() { Return(BufferOf(Arg(0))->area); }

void Zavl::Service_pbuf_set_data_ptr() {
  PipeBuffer& b = *BufferOf(Arg(0));
  if (!Readable(Arg(1), 1)) throw ZavlError("bad buffer data area");
  b.area = Arg(1);
  Return(1);
}

void Zavl::Service_pbuf_set_min_cnt() {
  BufferOf(Arg(0))->minimum = static_cast<int32_t>(Arg(1));
  Return(1);
}

void Zavl::Service_pbuf_set_max_cnt() {
  PipeBuffer& b = *BufferOf(Arg(0));
  int32_t maximum = static_cast<int32_t>(Arg(1));
  if (maximum < 0 || maximum > (1 << 24)) throw ZavlError("bad buffer size");
  b.maximum = maximum;
  Return(1);
}

void Zavl::Service_pbuf_get_min_cnt() { Return(static_cast<uint32_t>(BufferOf(Arg(0))->minimum)); }
void Zavl::Service_pbuf_get_max_cnt() { Return(static_cast<uint32_t>(BufferOf(Arg(0))->maximum)); }

void Zavl::Service_pbuf_set_cnt() {
  BufferOf(Arg(0))->count = static_cast<int32_t>(Arg(1));
  Return(1);
}

void Zavl::Service_pbuf_get_cnt() { Return(static_cast<uint32_t>(BufferOf(Arg(0))->count)); }

// ---------------------------------------------------------------- triggers

// A task that has not opened the trigger acts as its writer.
int Zavl::SideOf(const Trigger& t) const { return t.reader == current_->id && t.writer != current_->id ? 0 : 1; }

void Zavl::Service_trigger_open() {  // (trigger, direction)
  Trigger& t = *TriggerOf(Arg(0));
  int& side = Arg(1) ? t.writer : t.reader;
  if (side && side != current_->id) throw ZavlError("trigger already opened by another task");
  side = current_->id;
  Return(1);
}

void Zavl::Service_trigger_put() {  // (trigger, position)
  Trigger& t = *TriggerOf(Arg(0));
  if (SideOf(t) != 1) throw ZavlError("trigger not opened for output");
  if (t.events >= options_.triggerCapacity) return Block();
  TriggerPutEvent(t, Arg(1));
  Return(1);
}

void Zavl::Service_trigger_updt_put() {  // (trigger, k): event at the k-th sample on
  Trigger& t = *TriggerOf(Arg(0));
  if (SideOf(t) != 1) throw ZavlError("trigger not opened for output");
  if (t.events >= options_.triggerCapacity) return Block();
  uint32_t position = t.updatePoint + Arg(1) - 1;
  t.updatePoint += Arg(1);
  TriggerPutEvent(t, position);
  Return(1);
}

void Zavl::Service_trigger_set_status() {  // (trigger, position)
  Trigger& t = *TriggerOf(Arg(0));
  uint32_t position = Arg(1);
  if (SideOf(t) == 1) {
    TriggerSetStatus(t.id, position);
  } else if (t.consumed != position) {
    t.consumed = position;
    ++progress_;
  }
  Return(1);
}

void Zavl::Service_trigger_updt_status() {  // (trigger, k)
  Trigger& t = *TriggerOf(Arg(0));
  uint32_t k = Arg(1);
  if (SideOf(t) == 1) {
    t.updatePoint += k;
    TriggerSetStatus(t.id, t.updatePoint - 1);
  } else if (k) {
    t.consumed += k;
    ++progress_;
  }
  Return(1);
}

void Zavl::Service_trigger_get_status() { Return(TriggerOf(Arg(0))->announced); }

void Zavl::Service_trigger_get() {
  Trigger& t = *TriggerOf(Arg(0));
  uint32_t position;
  if (!TriggerPopEvent(t, position)) return Block();
  Return(position);
}

void Zavl::Service_trigger_num() { Return(static_cast<uint32_t>(TriggerOf(Arg(0))->events)); }

void Zavl::Service_trigger_get_immediate() {  // (trigger, &flag)
  Trigger& t = *TriggerOf(Arg(0));
  if (!Readable(Arg(1), 4)) throw ZavlError("bad flag address");
  uint32_t position;
  if (TriggerPopEvent(t, position)) {
    cpu_->Write32(Arg(1), 1);
    return Return(position);
  }
  if (!t.items.empty()) {  // only status announcements wait
    t.readerStatus = t.items.back().position;
    t.items.clear();
  }
  cpu_->Write32(Arg(1), 0);
  Return(t.readerStatus);
}

void Zavl::Service_trigger_wait() {  // (trigger, pipe, keep, take)
  Trigger& t = *TriggerOf(Arg(0));
  uint32_t pipeHandle = Arg(1), keep = Arg(2), take = Arg(3);
  if (!t.events) return Block();
  while (!t.items.front().event) {
    t.readerStatus = t.items.front().position;
    t.items.pop_front();
  }
  uint32_t position = t.items.front().position;
  if (pipeHandle) {
    Pipe& p = *PipeOf(pipeHandle);
    if (p.reader != current_->id) throw ZavlError("pipe not opened for reading");
    int32_t before = static_cast<int32_t>(position - keep - p.taken);
    if (before > 0) {
      size_t drop = std::min<size_t>(p.count(), static_cast<size_t>(before));
      if (drop) PipeTake(p, nullptr, drop);
      if (static_cast<int32_t>(position - keep - p.taken) > 0) return Block();
    }
  }
  if (take) {
    uint32_t taken;
    TriggerPopEvent(t, taken);
    t.consumed = position - 1;
  }
  Return(position);
}

void Zavl::Service_trigger_get_opmode() { Return(TriggerOf(Arg(0))->mode); }

void Zavl::Service_trigger_get_property() {
  Trigger& t = *TriggerOf(Arg(0));
  auto it = t.properties.find(Arg(1));
  Return(it == t.properties.end() ? 0 : static_cast<uint32_t>(it->second));
}

// ---------------------------------------------------------------- vectors, tasks, system

void Zavl::Service_vector_start() { Return(VectorOf(Arg(0))->data); }
void Zavl::Service_vector_length() { Return(VectorOf(Arg(0))->length); }
void Zavl::Service_vector_type() { Return(VectorOf(Arg(0))->type); }

void Zavl::Service_task_switch() {
  Return(0);
  Yield();
}

void Zavl::Service_task_pause() {
  Task& task = *current_;
  if (task.id == kSystemTask) throw ZavlError("task_pause outside a task");
  if (!resuming_) task.wake = clock_ + Arg(0);
  if (clock_ < task.wake) {
    rewind_ = true;
    task.state = TaskState::Paused;
    task.resuming = true;
    cpu_->RequestStop();
    return;
  }
  Return(0);
}

void Zavl::Service_sys_get_info() {
  auto it = sysInfo_.find(static_cast<int32_t>(Arg(0)));
  Return(it == sysInfo_.end() ? 0 : static_cast<uint32_t>(it->second));
}

void Zavl::Service_sys_get_time() {
  Tick();
  Return(static_cast<uint32_t>(clock_ / 1000));
}

void Zavl::Service_sys_get_task_ID() { Return(static_cast<uint32_t>(current_->id)); }

void Zavl::Service_u64SystemTicksGet() {
  Tick();
  Return64(clock_);
}

void Zavl::Service_u64UsToSysTicks() { Return64(uint64_t(Arg(0)) | uint64_t(Arg(1)) << 32); }  // 1 tick = 1 us

void Zavl::Service_digital_set_bit() {
  uint32_t bit = Arg(0);
  if (bit < 64) digital_ = Arg(1) ? digital_ | (1ull << bit) : digital_ & ~(1ull << bit);
  Return(bit < 64);
}

void Zavl::Service_isqrt() {
  uint32_t v = Arg(0), r = static_cast<uint32_t>(std::sqrt(static_cast<double>(v)));
  while (uint64_t(r) * r > v) --r;
  while (uint64_t(r + 1) * (r + 1) <= v) ++r;
  Return(r);
}

// ---------------------------------------------------------------- memory

void Zavl::TaskAlloc() {
  uint32_t bytes = Arg(0);
  Return(bytes > kHeapEnd - kHeapBase ? 0 : Alloc(bytes, current_->id > 0 ? current_->id : kBoardOwner));
}
void Zavl::Service_ralloc() { TaskAlloc(); }
void Zavl::Service_malloc() { TaskAlloc(); }
void Zavl::Service_alloc_zero_mem() { TaskAlloc(); }

void Zavl::TaskFree() {
  uint32_t address = Arg(0);
  if (address) {
    auto it = allocations_.find(address);
    int owner = current_->id > 0 ? current_->id : kBoardOwner;
    if (it == allocations_.end() || it->second.owner != owner) throw ZavlError("free of memory the task does not own");
    Free(address);
  }
  Return(0);
}
void Zavl::Service_rfree() { TaskFree(); }
void Zavl::Service_free() { TaskFree(); }

// ---------------------------------------------------------------- C library

void Zavl::Service_sin() { ReturnDouble(std::sin(ArgDouble(0))); }
void Zavl::Service_cos() { ReturnDouble(std::cos(ArgDouble(0))); }
void Zavl::Service_sqrt() { ReturnDouble(std::sqrt(ArgDouble(0))); }
void Zavl::Service_atan2() { ReturnDouble(std::atan2(ArgDouble(0), ArgDouble(2))); }
void Zavl::Service_pow() { ReturnDouble(std::pow(ArgDouble(0), ArgDouble(2))); }
void Zavl::Service_log10() { ReturnDouble(std::log10(ArgDouble(0))); }
void Zavl::Service_fabs() { ReturnDouble(std::fabs(ArgDouble(0))); }
void Zavl::Service_exp() { ReturnDouble(std::exp(ArgDouble(0))); }
void Zavl::Service_floor() { ReturnDouble(std::floor(ArgDouble(0))); }

void Zavl::Service_printf() {
  std::string text = Format(Arg(0), cpu_->Reg(UC_X86_REG_ESP) + 8);
  Print(text);
  Return(static_cast<uint32_t>(text.size()));
}

void Zavl::Service_sscanf() {
  Return(static_cast<uint32_t>(Scan(GuestString(Arg(0)), GuestString(Arg(1)), cpu_->Reg(UC_X86_REG_ESP) + 12)));
}

// ---------------------------------------------------------------- run-time services

void Zavl::Service_ModuleAttachProcess() {  // (record)
  uint32_t record = Arg(0);
  if (!record || !Readable(record, 12)) return Return(0);
  uint32_t first = cpu_->Read32(record + 4), second = cpu_->Read32(record + 8);
  if (Readable(first, 4)) cpu_->Write32(first, 1);
  if (Readable(second, 4)) cpu_->Write32(second, attachingBase_);
  Return(1);
}

void Zavl::Service_ModuleDetachProcess() { Return(1); }

void Zavl::Service_KnlEventLog() {
  std::string text = Format(Arg(0), cpu_->Reg(UC_X86_REG_ESP) + 8);
  eventLog_.push_back(text);
  Print(text);
  Return(static_cast<uint32_t>(text.size()));
}

void Zavl::Service__getptd() {  // one record per task
  Task& task = *current_;
  if (!task.ptd) task.ptd = Alloc(64, task.id > 0 ? task.id : kBoardOwner);
  Return(task.ptd);
}

void Zavl::Service__initptd() {  // (record, locale)
  uint32_t record = Arg(0);
  if (!Readable(record, 16)) throw ZavlError("bad per-task record");
  std::memset(cpu_->Host(record), 0, 16);
  cpu_->Write32(record + 8, 1);  // random seed
  Return(0);
}

void Zavl::Service__zavl_lock() {
  ++locks_[static_cast<int32_t>(Arg(0))];
  Return(0);
}

void Zavl::Service__zavl_unlock() {
  --locks_[static_cast<int32_t>(Arg(0))];
  Return(0);
}

void Zavl::Service__zavl_mtinit() { Return(1); }
void Zavl::Service__zavl_mtterm() { Return(0); }
void Zavl::Service__zavl_mtinitlocknum() { Return(1); }
void Zavl::Service_abort() { FaultTask("abort() called"); }
// One guard value per board, drawn at the first start-up that asks, and answered to the
// module, which guards its frames with it.
void Zavl::Service___security_init_cookie() {
  while (stackGuard_ == 0) stackGuard_ = std::random_device{}();
  Return(stackGuard_);
}

// (ECX: a frame's guard value): only the value handed out above passes.
void Zavl::Service___security_check_cookie() {
  if (stackGuard_ == 0 || cpu_->Reg(UC_X86_REG_ECX) != stackGuard_) return FaultTask("buffer overrun detected");
  Return(0);
}

void Zavl::Service__zavl__report_securityfailure() {
  char text[64];
  std::snprintf(text, sizeof text, "security failure %X reported", Arg(0));
  FaultTask(text);
}

void Zavl::Service___report_gsfailure() { FaultTask("damaged stack guard"); }
void Zavl::Service_EncodePointer() { Return(Arg(0) ^ pointerKey_); }
void Zavl::Service_DecodePointer() { Return(Arg(0) ^ pointerKey_); }

void Zavl::Service_IsProcessorFeaturePresent() {
  uint32_t feature = Arg(0);
  Return(feature == 2 || feature == 3 || feature == 6 || feature == 8 || feature == 10);
}

}  // namespace zavl
