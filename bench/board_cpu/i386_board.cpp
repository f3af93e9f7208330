// An i386 board-CPU candidate, run by qemu-i386: maps a module file with the board's PE
// reader, binds its imports to native stand-ins of the ZAVL services TADD and MIXRFFT use
// (any other import stops the run with its name), runs one command over the shared inputs
// and writes its output values to a file. It prints the command's wall and CPU nanoseconds.
//
// The stand-ins serve one task: a pipe read that would wait ends the run, since the input is
// all there from the start. Math runs at the host's x87 precision, as the emulated board hands
// it to the host, and the module's code at the board's (53-bit) precision.
#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <sys/mman.h>
#include <vector>

#include "commands.h"
#include "zavl/pe_image.h"

// Module code calls with a 4-byte aligned stack; the stand-ins realign theirs.
#define SERVICE extern "C" __attribute__((stdcall, force_align_arg_pointer))
#define CDECL_SERVICE extern "C" __attribute__((cdecl, force_align_arg_pointer))

namespace {

// A pipe's values lie in one area touched in advance, as a board's pipe memory is: growing a
// vector as values arrive cost qemu-i386 several times TADD's own work.
struct Pipe {
  // Size of one value in bytes. readAt and writeAt below are byte offsets too, with readAt <=
  // writeAt <= data.size().
  uint32_t valueSize;
  std::vector<uint8_t> data;
  size_t readAt = 0, writeAt = 0;
};
// A module's window on a pipe. minimum and maximum count values, not bytes, and area is either
// allocated by pbuf_open or supplied by the module.
struct Buffer {
  Pipe* pipe;
  int32_t minimum = 0, maximum = 0;
  void* area = nullptr;
};

// Set in main just before the command starts; pbuf_get jumps to it when the input runs out.
std::jmp_buf g_inputDone;
std::map<std::string, void*> g_commands;
std::vector<uint32_t> g_types;  // by parameter position, from 1
// Parallel to g_types: both have an unused entry 0, and position i must describe the same
// parameter in each.
std::vector<void*> g_params;

// The two words differ in the x87 precision field: 53-bit for the board, 64-bit for the host. Both
// mask the floating-point exceptions and round to nearest.
constexpr uint16_t kBoardControlWord = 0x027F, kHostControlWord = 0x037F;
inline void SetControlWord(uint16_t cw) { __asm__ volatile("fldcw %0" ::"m"(cw)); }

void* BoardAlloc(uint32_t bytes) {
  // aligned_alloc wants a multiple of the alignment, so sizes round up to 16: 0 and 1 become 16,
  // 17 becomes 32. A request for 0 bytes thus still gets a distinct block.
  const size_t size = (std::max<uint32_t>(bytes, 1) + 15) & ~size_t(15);
  void* p = aligned_alloc(16, size);
  if (p) std::memset(p, 0, size);
  return p;
}

// Pipe data moves with string moves, which qemu-i386 runs about a fifth faster than the C
// library's memcpy.
void MoveBytes(void* to, const void* from, size_t n) {
  // For 10 bytes this moves 2 words and then 2 single bytes. The first instruction leaves both
  // pointers advanced, so the second carries on where it stopped. The areas must not overlap.
  size_t words = n / 4, rest = n % 4;
  __asm__ volatile("rep movsl" : "+D"(to), "+S"(from), "+c"(words) : : "memory");
  __asm__ volatile("rep movsb" : "+D"(to), "+S"(from), "+c"(rest) : : "memory");
}

// Writes to stderr because stdout is reserved for the two figures the bench scans. The non-zero
// exit status tells the bench that the run failed.
[[noreturn]] void Fail(const char* what, const char* detail = "") {
  std::fprintf(stderr, "i386_board: %s%s\n", what, detail);
  std::exit(3);
}

}  // namespace

SERVICE int CommandInstall(void*, const char* name, void* entry, void*) {
  // The name is copied into the key, so the module's string need not outlive the call. A second
  // install under one name replaces the first.
  g_commands[name] = entry;
  return 1;
}
// Just one module is mapped, so a request for another gets null, and so does a lookup in
// ModuleProcAddressGet.
SERVICE void* ModuleOpen(const char*) { return nullptr; }
SERVICE int ModuleClose(void*) { return 1; }
SERVICE void* ModuleProcAddressGet(void*, const char*) { return nullptr; }
SERVICE void terminate_msg() { Fail("the module ended the task"); }
// The parameters are the ones main() prepared; the module's masks agree with them.
CDECL_SERVICE void** param_process(void*, int* count, int, int, ...) {
  *count = static_cast<int>(g_types.size()) - 1;
  // Entry 0 is included in the array but not in the count: TADD's four entries give a count of 3.
  return g_params.data();
}
// Position 0 and positions past the end give type 0 instead of reading outside the vector.
SERVICE uint32_t param_type(void*, int i) { return i > 0 && i < static_cast<int>(g_types.size()) ? g_types[i] : 0; }
SERVICE void param_error_msg(int, int) { Fail("parameter error"); }
SERVICE int pipe_open(void*, int) { return 1; }
SERVICE void* pbuf_open(void* pipe, int maximum) {
  Buffer* b = new Buffer{static_cast<Pipe*>(pipe)};
  b->maximum = maximum;
  // With a maximum of 0 no area is allocated, and the module has to supply one through
  // pbuf_set_data_ptr before it moves data.
  if (maximum) b->area = BoardAlloc(static_cast<uint32_t>(maximum) * b->pipe->valueSize);
  return b;
}
SERVICE int pbuf_set_min_cnt(Buffer* b, int n) { return b->minimum = n, 1; }
SERVICE int pbuf_set_max_cnt(Buffer* b, int n) { return b->maximum = n, 1; }
SERVICE int pbuf_set_data_ptr(Buffer* b, void* area) { return b->area = area, 1; }
SERVICE void* pbuf_get_data_ptr(Buffer* b) { return b->area; }
SERVICE int pbuf_get(Buffer* b) {
  Pipe& p = *b->pipe;
  const size_t waiting = (p.writeAt - p.readAt) / p.valueSize;
  // A minimum of 0 still demands one value, so an empty pipe ends the run. The jump abandons the
  // module's frames, and values fewer than the minimum stay unread.
  if (waiting < static_cast<size_t>(std::max(b->minimum, 1))) std::longjmp(g_inputDone, 1);
  // Takes what is there up to the maximum: with 100 values waiting and a maximum of 64 it returns
  // 64, and the next call 36 if the minimum allows it.
  const size_t take = std::min<size_t>(waiting, static_cast<size_t>(b->maximum));
  MoveBytes(b->area, p.data.data() + p.readAt, take * p.valueSize);
  p.readAt += take * p.valueSize;
  return static_cast<int>(take);
}
SERVICE int pbuf_put_set_cnt(Buffer* b, int n) {
  Pipe& p = *b->pipe;
  const size_t bytes = static_cast<size_t>(n) * p.valueSize;
  // The room left is compared, not the sum of offsets. A put is written whole or ends the run, so
  // the module never sees a short count.
  if (n < 0 || bytes > p.data.size() - p.writeAt) Fail("pipe full");
  MoveBytes(p.data.data() + p.writeAt, b->area, bytes);
  p.writeAt += bytes;
  return n;
}
// There is no other task to give way to, so returning at once is enough.
SERVICE void task_switch() {}
SERVICE void* ralloc(uint32_t bytes) { return BoardAlloc(bytes); }
CDECL_SERVICE void* board_malloc(size_t bytes) { return BoardAlloc(static_cast<uint32_t>(bytes)); }
CDECL_SERVICE void board_free(void* p) { std::free(p); }
// Module text goes to the same stdout as the figures. Words printed ahead of them make the bench's
// scan fail, and the run is then reported as failed.
CDECL_SERVICE int board_printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int n = std::vprintf(format, args);
  va_end(args);
  return n;
}
CDECL_SERVICE void board_exit(int code) { std::exit(code); }
// The host's precision is set just around the library call and the board's restored before
// returning, as the module's own arithmetic continues straight after. The board_ prefix keeps
// these names apart from the C library's.
#define MATH1(f)                                     \
  CDECL_SERVICE double board_##f(double x) {         \
    SetControlWord(kHostControlWord);                \
    const double r = f(x);                           \
    SetControlWord(kBoardControlWord);               \
    return r;                                        \
  }
#define MATH2(f)                                     \
  CDECL_SERVICE double board_##f(double x, double y) { \
    SetControlWord(kHostControlWord);                \
    const double r = f(x, y);                        \
    SetControlWord(kBoardControlWord);               \
    return r;                                        \
  }
MATH1(sin) MATH1(cos) MATH1(exp) MATH1(log10) MATH1(sqrt) MATH1(fabs) MATH1(floor) MATH2(pow) MATH2(atan2)

CDECL_SERVICE void UnboundService(const char* name) { Fail("unbound service called: ", name); }

namespace {

// Keys must equal the names in the module's import table. In the stdcall ones the number after @
// is the bytes of arguments the callee pops, so _pbuf_open@8 needs a function with two 4-byte
// parameters; a wrong count would leave the module's stack off balance. The cdecl names carry no
// number.
std::map<std::string, void*> Services() {
  return {
      {"_CommandInstall@16", (void*)CommandInstall}, {"_ModuleOpen@4", (void*)ModuleOpen},
      {"_ModuleClose@4", (void*)ModuleClose}, {"_ModuleProcAddressGet@8", (void*)ModuleProcAddressGet},
      {"_terminate_msg@0", (void*)terminate_msg}, {"param_process", (void*)param_process},
      {"_param_type@8", (void*)param_type}, {"_param_error_msg@8", (void*)param_error_msg},
      {"_pipe_open@8", (void*)pipe_open}, {"_pbuf_open@8", (void*)pbuf_open},
      {"_pbuf_set_min_cnt@8", (void*)pbuf_set_min_cnt}, {"_pbuf_set_max_cnt@8", (void*)pbuf_set_max_cnt},
      {"_pbuf_set_data_ptr@8", (void*)pbuf_set_data_ptr}, {"_pbuf_get_data_ptr@4", (void*)pbuf_get_data_ptr},
      {"_pbuf_get@4", (void*)pbuf_get}, {"_pbuf_put_set_cnt@8", (void*)pbuf_put_set_cnt},
      {"_task_switch@0", (void*)task_switch}, {"_ralloc@4", (void*)ralloc},
      {"malloc", (void*)board_malloc}, {"free", (void*)board_free}, {"printf", (void*)board_printf},
      {"exit", (void*)board_exit}, {"sin", (void*)board_sin}, {"cos", (void*)board_cos},
      {"exp", (void*)board_exp}, {"log10", (void*)board_log10}, {"sqrt", (void*)board_sqrt},
      {"fabs", (void*)board_fabs}, {"floor", (void*)board_floor}, {"pow", (void*)board_pow},
      {"atan2", (void*)board_atan2},
  };
}

// For an import without a stand-in: push its name; call UnboundService.
void* UnboundThunk(const std::string& name) {
  static uint8_t* page = nullptr;
  // Starts at a full page so that the first call maps one. Each thunk takes 16 bytes, 256 to a
  // page, and filled pages stay mapped because import slots point into them.
  static size_t used = 4096;
  if (used + 16 > 4096) {
    void* p = mmap(nullptr, 4096, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) Fail("no page for thunks");
    page = static_cast<uint8_t*>(p);
    used = 0;
  }
  uint8_t* t = page + used;
  used += 16;
  // The copy is kept for good, since the thunk holds its address and may run at any later time.
  const char* text = strdup(name.c_str());
  t[0] = 0x68;
  std::memcpy(t + 1, &text, 4);
  t[5] = 0xE8;
  // A relative call counts from the end of its own instruction, here t + 10. With the thunk at
  // 0x1000 and the function at 0x3000 the distance is 0x3000 - 0x100A = 0x1FF6. Nothing follows
  // the call, because UnboundService does not return.
  const int32_t rel = static_cast<int32_t>(reinterpret_cast<uintptr_t>((void*)UnboundService) -
                                           reinterpret_cast<uintptr_t>(t + 10));
  std::memcpy(t + 6, &rel, 4);
  return t;
}

// base is where the image really lies, which may differ from the address pe prefers, so addresses
// are formed as base plus an RVA.
struct Module {
  uint8_t* base;
  zavl::PeImage pe;
};

Module Load(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) Fail("cannot open ", path.c_str());
  zavl::PeImage pe = zavl::PeImage::Parse(std::vector<uint8_t>(std::istreambuf_iterator<char>(file), {}));
  const int protection = PROT_READ | PROT_WRITE | PROT_EXEC, flags = MAP_PRIVATE | MAP_ANONYMOUS;
  // Tries the preferred address first, as an image there needs no relocation. The no-replace flag
  // makes the attempt fail if something is already mapped there, instead of overwriting it, and
  // the next line accepts any address.
  void* at = mmap(reinterpret_cast<void*>(uintptr_t(pe.imageBase())), pe.imageSize(), protection,
                  flags | MAP_FIXED_NOREPLACE, -1, 0);
  if (at == MAP_FAILED) at = mmap(nullptr, pe.imageSize(), protection, flags, -1, 0);
  if (at == MAP_FAILED) Fail("no room for the image");
  uint8_t* base = static_cast<uint8_t*>(at);
  std::memcpy(base, pe.bytes().data(), pe.headersSize());
  // The anonymous mapping starts out zeroed, so sections without file data, and the parts beyond
  // it, keep the zeros they expect.
  for (const zavl::PeSection& s : pe.sections())
    if (s.rawSize) std::memcpy(base + s.virtualAddress, pe.bytes().data() + s.rawOffset, s.rawSize);
  // Unsigned arithmetic wraps, so this also works for an image placed below its preferred address:
  // adding the wrapped difference lands on the right value.
  const uint32_t delta = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(base)) - pe.imageBase();
  for (uint32_t rva : delta ? pe.relocations() : std::vector<uint32_t>{}) {
    uint32_t v;
    // Copied through a local variable because a relocated word may lie at an unaligned address.
    std::memcpy(&v, base + rva, 4);
    v += delta;
    std::memcpy(base + rva, &v, 4);
  }
  const std::map<std::string, void*> services = Services();
  for (const zavl::PeImport& library : pe.imports()) {
    for (size_t i = 0; i < library.names.size(); ++i) {
      // Lookup is by function name alone, whichever library the import names. An unknown name gets
      // a thunk, so it does harm only if it is called.
      auto it = services.find(library.names[i]);
      void* target = it != services.end() ? it->second : UnboundThunk(library.names[i]);
      std::memcpy(base + library.thunkRvas[i], &target, 4);
    }
  }
  return {base, std::move(pe)};
}

// The name must match in full, decoration included. Callers need no null check, since a missing
// export ends the process.
void* Export(const Module& m, const std::string& name) {
  for (const zavl::PeExport& e : m.pe.exports())
    if (e.name == name) return m.base + e.rva;
  Fail("no export ", name.c_str());
}

double Nanoseconds(clockid_t clock) {
  timespec t;
  clock_gettime(clock, &t);
  return t.tv_sec * 1e9 + t.tv_nsec;
}

}  // namespace

// i386_board tadd|mixrfft <module directory> <output file>
int main(int argc, char** argv) {
  using namespace trovix::bench;
  if (argc != 4) Fail("usage: i386_board tadd|mixrfft <module directory> <output file>");
  // Any word other than tadd selects MIXRFFT.
  const BoardCommand command = std::string(argv[1]) == "tadd" ? BoardCommand::Tadd : BoardCommand::Mixrfft;
  Module m = Load(std::string(argv[2]) + "/" + CommandModule(command));
  using EntryPoint = int(__attribute__((stdcall)) *)(void*, uint32_t, void*);
  using Install = int(__attribute__((stdcall)) *)(void*);
  using Command = int(__attribute__((stdcall)) *)(void*);
  // Must come before the first module code, the entry point included, so that all of it computes
  // at the board's precision.
  SetControlWord(kBoardControlWord);
  // An entry point of 0 means the image has none. The 1 is the process-attach reason that a DLL's
  // entry point expects.
  if (m.pe.entryPoint()) reinterpret_cast<EntryPoint>(m.base + m.pe.entryPoint())(m.base, 1, nullptr);
  // During this call the module registers its commands, so g_commands can be searched only
  // afterwards.
  if (!reinterpret_cast<Install>(Export(m, "_ModuleInstall@4"))(m.base)) Fail("module not installed");

  const std::vector<int16_t> samples = CommandSamples(command);
  Pipe source{2}, dest{static_cast<uint32_t>(OutputValueSize(command))};
  source.data.assign(reinterpret_cast<const uint8_t*>(samples.data()),
                     reinterpret_cast<const uint8_t*>(samples.data() + samples.size()));
  source.writeAt = source.data.size();
  // Room for one output value per input sample: 8,388,608 bytes for TADD, 524,288 for MIXRFFT.
  // Writing the zeros now also touches the pages before the clocks start.
  dest.data.assign(samples.size() * dest.valueSize, 0);
  static int16_t one = 1, points = kMixrfftPoints;
  static char hann[] = "VONHANN", half[] = "HALF", power[] = "POWER";
  const char* name;
  if (command == BoardCommand::Tadd) {
    name = "TADD";
    g_types = {0, 0x40, 0x4, 0x40};  // int16 pipe, int16 constant, int16 pipe
    g_params = {nullptr, &source, &one, &dest};
  } else {
    name = "MIXRFFT";
    g_types = {0, 0x4, 0x200000, 0x40, 0x200000, 0x200000, 0x8000};  // ..., keywords, double pipe
    g_params = {nullptr, &points, hann, &source, half, power, &dest};
  }
  auto entry = g_commands.find(name);
  if (entry == g_commands.end()) Fail("command not installed: ", name);
  const double wall = Nanoseconds(CLOCK_MONOTONIC), cpu = Nanoseconds(CLOCK_PROCESS_CPUTIME_ID);
  // setjmp returns 0 at first and the command runs; the jump from pbuf_get makes it return 1,
  // which skips the call. Both ways lead to the clocks below. wall and cpu are set before setjmp
  // and not changed later, so they are still valid after the jump.
  if (!setjmp(g_inputDone)) reinterpret_cast<Command>(entry->second)(g_params.data());
  const double wallNs = Nanoseconds(CLOCK_MONOTONIC) - wall, cpuNs = Nanoseconds(CLOCK_PROCESS_CPUTIME_ID) - cpu;
  SetControlWord(kHostControlWord);
  FILE* out = std::fopen(argv[3], "wb");
  // Only the bytes written to the pipe are saved, not the whole area. fclose is checked as well,
  // because buffered data may fail to reach the file only at that point.
  if (!out || std::fwrite(dest.data.data(), 1, dest.writeAt, out) != dest.writeAt || std::fclose(out))
    Fail("cannot write ", argv[3]);
  // Printed last, so the bench gets figures only once the output file is complete.
  std::printf("%.0f %.0f\n", wallNs, cpuNs);
  return 0;
}
