// Device memory for drivers: I/O-space mappings of the devices' registers and
// memory windows, memory descriptor lists and their mappings into the process
// being served, the host arena (pages below 4 GiB a board can reach by DMA),
// and page locks over it.
#include "wdf_objects.h"

#include <platform/shared_memory.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

using trovix::kernel::UserProcess;

namespace trovix::kernel {

namespace {

constexpr uint64_t kPage = 4096;
// Host pages sit at these physical addresses; every one is below 4 GiB.
constexpr uint64_t kArenaPhysicalBase = 0x20000000;

// A bus master's writes land in memory, not in the cache of the core that
// simulates it. Moving the written lines out to the shared cache lets the
// ring's reader on another core find them there rather than fetch each from
// this core. A hint only: cores without it run it as a no-op.
void DemoteLines(const uint8_t* start, uint64_t length) {
#if defined(__x86_64__) && defined(__GNUC__)
  const auto first = reinterpret_cast<uintptr_t>(start) & ~uintptr_t{63};
  for (uintptr_t line = first; line < reinterpret_cast<uintptr_t>(start) + length; line += 64)
    asm volatile("cldemote %0" : : "m"(*reinterpret_cast<const char*>(line)));
#else
  (void)start;
  (void)length;
#endif
}

thread_local std::shared_ptr<UserProcess> t_process;
thread_local const void* t_file = nullptr;

class LocalUserProcess : public UserProcess {
 public:
  uint64_t Reserve(uint64_t length) override {
    void* p = ::mmap(nullptr, length, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    return p == MAP_FAILED ? 0 : reinterpret_cast<uint64_t>(p);
  }
  bool MapFile(uint64_t address, int fd, uint64_t offset, uint64_t length) override {
    void* p = ::mmap(reinterpret_cast<void*>(address), length, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd,
                     static_cast<off_t>(offset));
    if (p == MAP_FAILED) {
      SharedMemoryForget(reinterpret_cast<void*>(address));
      return false;
    }
    SharedMemoryRemember(p, length, fd, offset);
    return true;
  }
  bool MapRegisters(uint64_t address, uint32_t length, std::shared_ptr<platform::RegisterSpace> space) override {
    platform::RegisterWindowAdd(address, length, std::move(space));
    return true;
  }
  void Release(uint64_t address, uint64_t length) override {
    platform::RegisterWindowRemove(address);
    SharedMemoryForget(reinterpret_cast<void*>(address));
    ::munmap(reinterpret_cast<void*>(address), length);
  }
};

// ---- host arena ----
class HostArena {
 public:
  static HostArena& Instance() {
    static auto* arena = new HostArena;  // devhost's for its life
    return *arena;
  }
  uint32_t pageCount() const { return pages_; }

  // Small allocations take pages in the order the free list gives them: not
  // contiguous in general. The list's head is the vector's back, so taking and
  // returning pages costs no shifting of the whole list (an arena has tens of
  // thousands). Large ones get one physically contiguous run where the arena
  // still has one, as a kernel serves big buffers from large free blocks: a
  // device then moves them with few descriptors.
  //
  // The pages taken are `file` from then on (page i of the allocation at
  // offset i * 4096), in the arena's view too, so what a device copies and
  // what a mapping of the file sees is one memory.
  bool Allocate(uint32_t count, uint64_t high, int file, std::vector<uint32_t>* out) {
    std::lock_guard<std::mutex> guard(lock_);
    out->clear();
    if (!Take(count, high, out)) {
      // Said always: a client sees only "out of memory" while its board has room.
      std::fprintf(stderr,
                   "devhost: host buffer pool exhausted: %u pages asked, %zu of %u free "
                   "(TROVIX_HOST_ARENA_PAGES sets its size)\n",
                   count, free_.size(), pages_);
      return false;
    }
    if (!Cover(*out, file)) {
      LogKernel("host pages not remapped: %s", std::strerror(errno));
      Cover(*out, -1);
      PutBack(*out);
      out->clear();
      return false;
    }
    return true;
  }
  // Allocations of this many pages or more come contiguous when they can.
  static constexpr uint32_t kContiguousPages = 64;

  // The arena's own file goes back under the pages before they are free again.
  void Free(const std::vector<uint32_t>& pages) {
    std::lock_guard<std::mutex> guard(lock_);
    if (!Cover(pages, -1)) LogKernel("host pages not given back their arena memory: %s", std::strerror(errno));
    PutBack(pages);
  }
  // Copies between host memory and a buffer when every byte lies in handed-out pages.
  bool Copy(uint64_t physical, void* data, uint32_t length, bool toHost) {
    if (!base_ || physical < kArenaPhysicalBase) return false;
    uint64_t offset = physical - kArenaPhysicalBase;
    uint64_t size = uint64_t{pages_} * kPage;
    if (offset > size || length > size - offset) return false;
    std::lock_guard<std::mutex> guard(lock_);
    for (uint64_t page = offset / kPage; length && page <= (offset + length - 1) / kPage; ++page) {
      if (!used_[page]) return false;
    }
    if (toHost) {
      std::memcpy(base_ + offset, data, length);
      DemoteLines(base_ + offset, length);
    } else {
      std::memcpy(data, base_ + offset, length);
    }
    return true;
  }

 private:
  // Under the lock from here on.
  bool Take(uint32_t count, uint64_t high, std::vector<uint32_t>* out) {
    if (count >= kContiguousPages && RunTake(count, high, out)) return true;
    size_t lowest = free_.size();
    for (size_t i = free_.size(); i-- > 0 && out->size() < count;) {
      uint32_t page = free_[i];
      if (kArenaPhysicalBase + (page + 1) * kPage - 1 <= high) {
        out->push_back(page);
        lowest = i;
      }
    }
    if (out->size() < count) {
      out->clear();
      return false;
    }
    for (uint32_t page : *out) used_[page] = true;
    // Drop the taken pages from the tail they were found in, keeping the order of the rest.
    size_t kept = lowest;
    for (size_t i = lowest; i < free_.size(); ++i) {
      if (!used_[free_[i]]) free_[kept++] = free_[i];
    }
    free_.resize(kept);
    return true;
  }
  void PutBack(const std::vector<uint32_t>& pages) {
    for (uint32_t page : pages) {
      if (page < pages_ && used_[page]) {
        used_[page] = false;
        free_.push_back(page);
      }
    }
  }
  // Maps `file` (page i at offset i * 4096), or the arena's own file when
  // `file` is negative, over the arena's view of the pages: one mapping per
  // run of neighbouring pages. MAP_FIXED replaces the old pages in one step,
  // so the view never has a hole.
  bool Cover(const std::vector<uint32_t>& pages, int file) {
    bool whole = true;
    for (size_t i = 0; i < pages.size();) {
      size_t run = 1;
      while (i + run < pages.size() && pages[i + run] == pages[i] + run) ++run;
      uint64_t offset = file >= 0 ? i * kPage : pages[i] * kPage;
      if (::mmap(base_ + uint64_t{pages[i]} * kPage, run * kPage, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED,
                 file >= 0 ? file : fd_, static_cast<off_t>(offset)) == MAP_FAILED) {
        whole = false;
      }
      i += run;
    }
    return whole;
  }
  // The highest free run of `count` pages below `high`, taken off the free list.
  bool RunTake(uint32_t count, uint64_t high, std::vector<uint32_t>* out) {
    if (high < kArenaPhysicalBase + kPage - 1) return false;
    uint64_t below = std::min<uint64_t>(pages_, (high - kArenaPhysicalBase + 1) / kPage);
    uint32_t run = 0;
    for (uint64_t page = below; page-- > 0;) {
      run = used_[page] ? 0 : run + 1;
      if (run < count) continue;
      for (uint32_t i = 0; i < count; ++i) {
        out->push_back(static_cast<uint32_t>(page) + i);
        used_[page + i] = true;
      }
      free_.erase(std::remove_if(free_.begin(), free_.end(), [&](uint32_t p) { return used_[p]; }), free_.end());
      return true;
    }
    return false;
  }

  HostArena() {
    // 1 GiB unless set: room for the system pipes of several boards and dozens
    // of custom pipes at their default sizes (a binary output pipe of words
    // alone takes 16 MiB). The file's pages are made only when a buffer is
    // used, so the unused part costs address space alone.
    const char* text = std::getenv("TROVIX_HOST_ARENA_PAGES");
    long pages = text ? std::strtol(text, nullptr, 0) : kDefaultPages;
    pages_ = static_cast<uint32_t>(std::clamp<long>(pages, 16, kMostPages));
    fd_ = ::memfd_create("trovix-host-arena", MFD_CLOEXEC);
    if (fd_ < 0 || ::ftruncate(fd_, static_cast<off_t>(uint64_t{pages_} * kPage)) != 0) {
      LogKernel("no host arena: %s", std::strerror(errno));
      pages_ = 0;
      return;
    }
    void* p = ::mmap(nullptr, uint64_t{pages_} * kPage, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    if (p == MAP_FAILED) {
      pages_ = 0;
      return;
    }
    base_ = static_cast<uint8_t*>(p);
    used_.assign(pages_, false);
    // Blocks of four pages handed out as a, a+1, a+3, a+2: a buffer gets runs
    // of neighbouring pages and pages that are not neighbours.
    for (uint32_t block = pages_ / 4; block-- > 0;) {
      uint32_t a = block * 4;
      free_.insert(free_.end(), {a + 2, a + 3, a + 1, a});
    }
  }
  static constexpr long kDefaultPages = 0x40000;
  static constexpr long kMostPages = 0xC0000;  // 3 GiB: every page stays below 4 GiB
  std::mutex lock_;
  int fd_ = -1;
  uint32_t pages_ = 0;
  uint8_t* base_ = nullptr;
  std::vector<bool> used_;
  std::vector<uint32_t> free_;
};

PFN_NUMBER PageFrame(uint32_t arenaPage) { return (kArenaPhysicalBase >> 12) + arenaPage; }

// ---- devices and their memory resources ----
struct WindowViewRecord {
  std::weak_ptr<UserProcess> process;  // expired for kernel views
  bool kernel = false;
  uint64_t address = 0;
  uint64_t length = 0;
};

class DeviceLink;

struct KernelState {
  std::mutex lock;
  std::vector<std::shared_ptr<DeviceLink>> links;
  // Host-page mappings in each process: address -> (length, arena pages).
  std::map<UserProcess*, std::map<uint64_t, std::pair<uint64_t, std::vector<uint32_t>>>> hostMappings;
  // Memory-window views by the window's physical start.
  std::map<uint64_t, std::vector<WindowViewRecord>> windowViews;
  // User views taken away from outside their process, until their file closes.
  struct KeptView {
    std::weak_ptr<UserProcess> process;
    const void* file;
    uint64_t address;
    uint64_t length;
  };
  std::vector<KeptView> keptViews;
};

KernelState& State() {
  static auto* state = new KernelState;
  return *state;
}

class DeviceLink : public BusDeviceHost, public std::enable_shared_from_this<DeviceLink> {
 public:
  DeviceLink(std::function<void(std::shared_ptr<BusDevice>, int32_t)> leaveBus, std::shared_ptr<BusDevice> device)
      : leaveBus_(std::move(leaveBus)), device_(std::move(device)) {}
  void InterruptLine(bool asserted) override;
  // Whether the line is asserted and carries this vector.
  bool Asserts(ULONG vector) {
    {
      std::lock_guard<std::mutex> guard(lineLock_);
      if (!level_) return false;
    }
    for (const auto& resource : device_->TranslatedResources())
      if (resource.kind == BusResource::Interrupt && resource.vector == vector) return true;
    return false;
  }
  bool HostMemoryRead(uint64_t physical, void* out, uint32_t length) override {
    return HostArena::Instance().Copy(physical, out, length, false);
  }
  bool HostMemoryWrite(uint64_t physical, const void* in, uint32_t length) override {
    return HostArena::Instance().Copy(physical, const_cast<void*>(in), length, true);
  }
  void MemoryWindowMoved(uint64_t physical) override;
  void LeaveBus(int32_t returnAfterMs) override {
    if (leaveBus_) leaveBus_(device_, returnAfterMs);
  }
  const std::shared_ptr<BusDevice>& device() const { return device_; }
  bool Owns(uint64_t physical, bool* registers, uint64_t* start, uint32_t* length) const {
    for (const auto& resource : device_->RawResources()) {
      if (resource.kind != BusResource::Memory) continue;
      if (physical >= resource.start && physical - resource.start < resource.length) {
        MemoryView view;
        *registers = !device_->MemoryWindowView(resource.start, &view);
        *start = resource.start;
        *length = resource.length;
        return true;
      }
    }
    return false;
  }

 private:
  std::function<void(std::shared_ptr<BusDevice>, int32_t)> leaveBus_;
  std::shared_ptr<BusDevice> device_;
  std::mutex lineLock_;
  bool level_ = false;
};

// Register windows as the register calls see them.
class DeviceRegisters : public platform::RegisterSpace {
 public:
  DeviceRegisters(std::weak_ptr<BusDevice> device, uint64_t physical) : device_(std::move(device)), physical_(physical) {}
  uint32_t Read(uint32_t offset, unsigned size) override {
    uint32_t value = 0xFFFFFFFF;
    auto device = device_.lock();
    if (!device || !device->RegisterRead(physical_ + offset, size, &value)) value = 0xFFFFFFFF;
    return size == 4 ? value : value & ((1u << (8 * size)) - 1);
  }
  void Write(uint32_t offset, unsigned size, uint32_t value) override {
    if (auto device = device_.lock()) device->RegisterWrite(physical_ + offset, size, value);
  }
  std::vector<uint32_t> WindowMovingWrites() const override {
    auto device = device_.lock();
    return device ? device->WindowMovingRegisters(physical_) : std::vector<uint32_t>{};
  }

 private:
  std::weak_ptr<BusDevice> device_;
  uint64_t physical_;
};

std::shared_ptr<DeviceLink> LinkOf(uint64_t physical, bool* registers, uint64_t* start, uint32_t* length) {
  std::lock_guard<std::mutex> guard(State().lock);
  for (const auto& link : State().links) {
    if (link->Owns(physical, registers, start, length)) return link;
  }
  return nullptr;
}

}  // namespace

struct IoSpaceMapping {
  std::shared_ptr<BusDevice> device;
  uint64_t physical = 0;  // of the resource's start
  uint64_t length = 0;
  bool registers = false;
  uint8_t* address = nullptr;
};

}  // namespace trovix::kernel

struct MDL {
  enum Kind { Described, IoSpace, HostPages } kind = Described;
  uint8_t* address = nullptr;
  ULONG length = 0;
  std::shared_ptr<trovix::kernel::IoSpaceMapping> io;
  std::vector<uint32_t> arenaPages;
  int hostFile = -1;  // the host pages' own memory, and nothing else
  std::vector<PFN_NUMBER> frames;
  bool locked = false;
  std::weak_ptr<UserProcess> userProcess;
  const void* userFile = nullptr;
  uint64_t userAddress = 0;
  uint64_t userLength = 0;
};

namespace trovix::kernel {

namespace {

std::mutex g_ioLock;
std::map<uintptr_t, std::shared_ptr<IoSpaceMapping>> g_ioMappings;  // by kernel address

std::shared_ptr<IoSpaceMapping> IoMappingAt(const void* address) {
  std::lock_guard<std::mutex> guard(g_ioLock);
  auto key = reinterpret_cast<uintptr_t>(address);
  auto it = g_ioMappings.upper_bound(key);
  if (it == g_ioMappings.begin()) return nullptr;
  --it;
  if (key - it->first >= it->second->length) return nullptr;
  return it->second;
}

void AddWindowView(uint64_t physical, WindowViewRecord record) {
  std::lock_guard<std::mutex> guard(State().lock);
  State().windowViews[physical].push_back(std::move(record));
}

void RemoveWindowView(uint64_t physical, uint64_t address) {
  std::lock_guard<std::mutex> guard(State().lock);
  auto& views = State().windowViews[physical];
  views.erase(std::remove_if(views.begin(), views.end(), [&](auto& v) { return v.address == address; }), views.end());
}

}  // namespace

std::shared_ptr<UserProcess> LocalProcess() {
  static auto process = std::make_shared<LocalUserProcess>();
  return process;
}

std::shared_ptr<UserProcess> CurrentProcess() { return t_process ? t_process : LocalProcess(); }

ProcessScope::ProcessScope(std::shared_ptr<UserProcess> process, const void* file)
    : previous_(std::move(t_process)), previousFile_(t_file) {
  t_process = std::move(process);
  t_file = file;
}
ProcessScope::~ProcessScope() {
  t_process = std::move(previous_);
  t_file = previousFile_;
}

void DeviceLink::MemoryWindowMoved(uint64_t physical) {
  MemoryView view;
  if (!device_->MemoryWindowView(physical, &view)) return;
  std::vector<WindowViewRecord> views;
  {
    std::lock_guard<std::mutex> guard(State().lock);
    auto it = State().windowViews.find(physical);
    if (it != State().windowViews.end()) views = it->second;
  }
  for (const auto& record : views) {
    uint64_t length = std::min(record.length, view.length);
    if (record.kernel) {
      LocalProcess()->MapFile(record.address, view.fd, view.offset, length);
    } else if (auto process = record.process.lock()) {
      process->MapFile(record.address, view.fd, view.offset, length);
    }
  }
}

void ForgetProcess(UserProcess* process) {
  std::lock_guard<std::mutex> guard(State().lock);
  State().hostMappings.erase(process);
  auto& kept = State().keptViews;
  kept.erase(std::remove_if(kept.begin(), kept.end(), [](auto& v) { return v.process.expired(); }), kept.end());
}

void ReleaseKeptViews(const void* file) {
  if (!file) return;
  std::vector<KernelState::KeptView> views;
  {
    std::lock_guard<std::mutex> guard(State().lock);
    auto& kept = State().keptViews;
    for (auto it = kept.begin(); it != kept.end();) {
      if (it->file == file) {
        views.push_back(std::move(*it));
        it = kept.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const auto& view : views) {
    if (auto process = view.process.lock()) process->Release(view.address, view.length);
  }
}

void DeviceLinkAttach(HostState& host, const std::shared_ptr<BusDevice>& device) {
  DeviceLinkAttach(device, host.leaveBus);
}

void DeviceLinkAttach(const std::shared_ptr<BusDevice>& device,
                      std::function<void(std::shared_ptr<BusDevice>, int32_t)> leaveBus) {
  auto link = std::make_shared<DeviceLink>(std::move(leaveBus), device);
  {
    std::lock_guard<std::mutex> guard(State().lock);
    State().links.push_back(link);
  }
  device->Attach(link.get());
}

void DeviceLinkDetach(const std::shared_ptr<BusDevice>& device) {
  std::shared_ptr<DeviceLink> link;
  {
    std::lock_guard<std::mutex> guard(State().lock);
    auto& links = State().links;
    auto it = std::find_if(links.begin(), links.end(), [&](auto& l) { return l->device() == device; });
    if (it == links.end()) return;
    link = *it;
    links.erase(it);
  }
  device->Attach(nullptr);
}

// Defined with the interrupts.
void InterruptLineRaised(const std::shared_ptr<BusDevice>& device);

bool InterruptVectorAsserted(ULONG vector) {
  std::vector<std::shared_ptr<DeviceLink>> links;
  {
    std::lock_guard<std::mutex> guard(State().lock);
    links = State().links;
  }
  return std::any_of(links.begin(), links.end(), [&](const auto& link) { return link->Asserts(vector); });
}

void DeviceLink::InterruptLine(bool asserted) {
  bool rise;
  {
    std::lock_guard<std::mutex> guard(lineLock_);
    rise = asserted && !level_;
    level_ = asserted;
  }
  if (rise) InterruptLineRaised(device_);
}

}  // namespace trovix::kernel

using namespace trovix::kernel;

PVOID MmMapIoSpace(PHYSICAL_ADDRESS physicalAddress, SIZE_T length, MEMORY_CACHING_TYPE) {
  auto physical = static_cast<uint64_t>(physicalAddress.QuadPart);
  bool registers = false;
  uint64_t start = 0;
  uint32_t resourceLength = 0;
  auto link = LinkOf(physical, &registers, &start, &resourceLength);
  if (!link || length == 0 || physical - start + length > resourceLength) return nullptr;
  auto mapping = std::make_shared<IoSpaceMapping>();
  mapping->device = link->device();
  mapping->physical = physical;
  mapping->registers = registers;
  auto local = LocalProcess();
  if (registers) {
    mapping->length = length;
    uint64_t address = local->Reserve((length + kPage - 1) & ~(kPage - 1));
    if (!address) return nullptr;
    local->MapRegisters(address, static_cast<uint32_t>(length),
                        std::make_shared<DeviceRegisters>(link->device(), physical));
    mapping->address = reinterpret_cast<uint8_t*>(address);
  } else {
    MemoryView view;
    if (physical != start || !link->device()->MemoryWindowView(start, &view)) return nullptr;
    mapping->length = std::min<uint64_t>(length, view.length);
    uint64_t address = local->Reserve(mapping->length);
    if (!address || !local->MapFile(address, view.fd, view.offset, mapping->length)) {
      if (address) local->Release(address, mapping->length);
      return nullptr;
    }
    mapping->address = reinterpret_cast<uint8_t*>(address);
    AddWindowView(start, WindowViewRecord{{}, true, address, mapping->length});
  }
  std::lock_guard<std::mutex> guard(g_ioLock);
  g_ioMappings[reinterpret_cast<uintptr_t>(mapping->address)] = mapping;
  return mapping->address;
}

void MmUnmapIoSpace(PVOID address, SIZE_T) {
  std::shared_ptr<IoSpaceMapping> mapping;
  {
    std::lock_guard<std::mutex> guard(g_ioLock);
    auto it = g_ioMappings.find(reinterpret_cast<uintptr_t>(address));
    if (it == g_ioMappings.end()) return;
    mapping = it->second;
    g_ioMappings.erase(it);
  }
  if (!mapping->registers) RemoveWindowView(mapping->physical, reinterpret_cast<uint64_t>(mapping->address));
  LocalProcess()->Release(reinterpret_cast<uint64_t>(mapping->address),
                          (mapping->length + kPage - 1) & ~(kPage - 1));
}

PMDL IoAllocateMdl(PVOID virtualAddress, ULONG length, BOOLEAN, BOOLEAN, PVOID) {
  auto* mdl = new MDL;
  mdl->address = static_cast<uint8_t*>(virtualAddress);
  mdl->length = length;
  return mdl;
}

void IoFreeMdl(PMDL mdl) {
  if (!mdl) return;
  if (mdl->userAddress) MmUnmapLockedPages(reinterpret_cast<PVOID>(mdl->userAddress), mdl);
  if (mdl->hostFile >= 0) ::close(mdl->hostFile);  // pages not freed stay mapped in the arena
  delete mdl;
}

void MmBuildMdlForNonPagedPool(PMDL mdl) {
  if (!mdl) return;
  if (auto io = IoMappingAt(mdl->address)) {
    mdl->kind = MDL::IoSpace;
    mdl->io = io;
  }
}

PVOID MmMapLockedPagesSpecifyCache(PMDL mdl, KPROCESSOR_MODE accessMode, MEMORY_CACHING_TYPE, PVOID, ULONG, ULONG) {
  if (!mdl || mdl->userAddress) return nullptr;
  auto process = accessMode == UserMode ? CurrentProcess() : LocalProcess();
  uint64_t address = 0;
  uint64_t length = 0;
  if (mdl->kind == MDL::IoSpace) {
    auto& io = *mdl->io;
    uint64_t offset = static_cast<uint64_t>(mdl->address - io.address);
    if (offset + mdl->length > io.length) return nullptr;
    if (io.registers) {
      length = (mdl->length + kPage - 1) & ~(kPage - 1);
      address = process->Reserve(length);
      if (!address) return nullptr;
      if (!process->MapRegisters(address, mdl->length,
                                 std::make_shared<DeviceRegisters>(io.device, io.physical + offset))) {
        process->Release(address, length);
        return nullptr;
      }
    } else {
      MemoryView view;
      if (offset != 0 || !io.device->MemoryWindowView(io.physical, &view)) return nullptr;
      length = std::min<uint64_t>(mdl->length, view.length);
      address = process->Reserve(length);
      if (!address) return nullptr;
      // Registered first, so a window that moves meanwhile moves this view too.
      AddWindowView(io.physical, WindowViewRecord{process, false, address, length});
      if (!process->MapFile(address, view.fd, view.offset, length)) {
        RemoveWindowView(io.physical, address);
        process->Release(address, length);
        return nullptr;
      }
    }
  } else if (mdl->kind == MDL::HostPages) {
    length = mdl->arenaPages.size() * kPage;
    address = process->Reserve(length);
    if (!address) return nullptr;
    if (!process->MapFile(address, mdl->hostFile, 0, length)) {
      process->Release(address, length);
      return nullptr;
    }
    std::lock_guard<std::mutex> guard(State().lock);
    State().hostMappings[process.get()][address] = {length, mdl->arenaPages};
  } else {
    return nullptr;
  }
  mdl->userProcess = process;
  mdl->userFile = accessMode == UserMode ? t_file : nullptr;
  mdl->userAddress = address;
  mdl->userLength = length;
  return reinterpret_cast<PVOID>(address);
}

// The view stays where the process expects it, on memory that no longer
// reaches the device: its registers read all ones and take no writes, its
// memory window is a blank page run of its own.
static bool KeepOnOwnMemory(MDL& mdl, UserProcess& process) {
  if (mdl.io->registers) {
    return process.MapRegisters(mdl.userAddress, mdl.length, std::make_shared<DeviceRegisters>(std::weak_ptr<BusDevice>{}, 0));
  }
  int fd = ::memfd_create("trovix-view-kept", MFD_CLOEXEC);
  if (fd < 0) return false;
  bool mapped = ::ftruncate(fd, static_cast<off_t>(mdl.userLength)) == 0 && process.MapFile(mdl.userAddress, fd, 0, mdl.userLength);
  ::close(fd);
  return mapped;
}

void MmUnmapLockedPages(PVOID baseAddress, PMDL mdl) {
  if (!mdl || !mdl->userAddress || reinterpret_cast<uint64_t>(baseAddress) != mdl->userAddress) return;
  auto process = mdl->userProcess.lock();
  if (mdl->kind == MDL::IoSpace && !mdl->io->registers) RemoveWindowView(mdl->io->physical, mdl->userAddress);
  // Taken away from outside the process (the device's removal): the process
  // may still touch the view, so it stays until the file it was made for closes.
  if (mdl->kind == MDL::IoSpace && process && mdl->userFile && process != CurrentProcess() &&
      KeepOnOwnMemory(*mdl, *process)) {
    std::lock_guard<std::mutex> guard(State().lock);
    State().keptViews.push_back({process, mdl->userFile, mdl->userAddress, mdl->userLength});
    mdl->userAddress = 0;
    mdl->userLength = 0;
    mdl->userProcess.reset();
    mdl->userFile = nullptr;
    return;
  }
  {
    std::lock_guard<std::mutex> guard(State().lock);
    auto it = State().hostMappings.find(process.get());
    if (it != State().hostMappings.end()) {
      it->second.erase(mdl->userAddress);
      if (it->second.empty()) State().hostMappings.erase(it);
    }
  }
  if (process) process->Release(mdl->userAddress, mdl->userLength);
  mdl->userAddress = 0;
  mdl->userLength = 0;
  mdl->userProcess.reset();
  mdl->userFile = nullptr;
}

PMDL MmAllocatePagesForMdlEx(PHYSICAL_ADDRESS, PHYSICAL_ADDRESS highAddress, PHYSICAL_ADDRESS, SIZE_T totalBytes,
                             MEMORY_CACHING_TYPE, ULONG) {
  if (totalBytes == 0 || totalBytes > (uint64_t{1} << 30)) return nullptr;
  auto count = static_cast<uint32_t>((totalBytes + kPage - 1) / kPage);
  // A file of the buffer's own, so the buffer can be handed to a process
  // without the rest of host memory. Its size is sealed: it is the buffer.
  int file = ::memfd_create("trovix-host-buffer", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (file < 0 || ::ftruncate(file, static_cast<off_t>(uint64_t{count} * kPage)) != 0) {
    LogKernel("no host buffer file: %s", std::strerror(errno));
    if (file >= 0) ::close(file);
    return nullptr;
  }
  ::fcntl(file, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL);
  std::vector<uint32_t> pages;
  if (!HostArena::Instance().Allocate(count, static_cast<uint64_t>(highAddress.QuadPart), file, &pages)) {
    ::close(file);
    return nullptr;
  }
  auto* mdl = new MDL;
  mdl->kind = MDL::HostPages;
  mdl->length = static_cast<ULONG>(count * kPage);
  mdl->hostFile = file;
  mdl->arenaPages = std::move(pages);
  for (uint32_t page : mdl->arenaPages) mdl->frames.push_back(PageFrame(page));
  return mdl;
}

void MmFreePagesFromMdl(PMDL mdl) {
  if (!mdl || mdl->kind != MDL::HostPages) return;
  if (mdl->userAddress) MmUnmapLockedPages(reinterpret_cast<PVOID>(mdl->userAddress), mdl);
  HostArena::Instance().Free(mdl->arenaPages);
  if (mdl->hostFile >= 0) ::close(mdl->hostFile);
  mdl->hostFile = -1;
  mdl->arenaPages.clear();
  mdl->frames.clear();
}

NTSTATUS MmProbeAndLockPages(PMDL mdl, KPROCESSOR_MODE, LOCK_OPERATION) {
  if (!mdl || mdl->kind != MDL::Described || mdl->locked || mdl->length == 0) return STATUS_ACCESS_VIOLATION;
  auto process = CurrentProcess();
  auto start = reinterpret_cast<uint64_t>(mdl->address);
  uint64_t first = start & ~(kPage - 1);
  uint64_t end = start + mdl->length;
  if (end < start) return STATUS_ACCESS_VIOLATION;
  std::vector<PFN_NUMBER> frames;
  std::lock_guard<std::mutex> guard(State().lock);
  auto it = State().hostMappings.find(process.get());
  if (it == State().hostMappings.end()) return STATUS_ACCESS_VIOLATION;
  for (uint64_t page = first; page < end; page += kPage) {
    auto mapping = it->second.upper_bound(page);
    if (mapping == it->second.begin()) return STATUS_ACCESS_VIOLATION;
    --mapping;
    uint64_t offset = page - mapping->first;
    if (offset >= mapping->second.first) return STATUS_ACCESS_VIOLATION;
    frames.push_back(PageFrame(mapping->second.second[offset / kPage]));
  }
  mdl->frames = std::move(frames);
  mdl->locked = true;
  return STATUS_SUCCESS;
}

void MmUnlockPages(PMDL mdl) {
  if (!mdl || !mdl->locked) return;
  mdl->locked = false;
  mdl->frames.clear();
}

PPFN_NUMBER MmGetMdlPfnArray(PMDL mdl) { return mdl && !mdl->frames.empty() ? mdl->frames.data() : nullptr; }
PVOID MmGetMdlVirtualAddress(PMDL mdl) { return mdl ? mdl->address : nullptr; }
ULONG MmGetMdlByteCount(PMDL mdl) { return mdl ? mdl->length : 0; }
