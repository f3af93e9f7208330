// A module of test commands with ZCMDS3's run-time support: each command ends in one of the
// run-time reports, the way module code reaches it.
#include "command_table.h"
#include "command_support.h"
#include "runtime_support.h"
#include "zavl3.h"

// A virtual call made while the base part is being built reaches the base's table, where the
// pure function's slot leads to the run time. Outside the anonymous namespace, and the object
// hidden from the optimiser, so that the call cannot be resolved at compile time.
struct RuntimeTestShape {
  RuntimeTestShape();
  virtual int Corners() = 0;
};

__attribute__((noinline)) int CountCorners(RuntimeTestShape* shape) {
  __asm__ volatile("" : "+r"(shape));
  return shape->Corners();
}

RuntimeTestShape::RuntimeTestShape() { CountCorners(this); }

struct RuntimeTestSquare : RuntimeTestShape {
  int Corners() override { return 4; }
};

namespace {

// Writes `bytes` bytes into a 16-byte local buffer; past its end lies the frame's guard.
int ZAVLAPI TSMASH_Entry(void* context) {
  int count = 0;
  void** p = param_process(context, &count, 1, 1, PARAM_I32_CONST, 0);
  int bytes = *static_cast<int*>(p[1]);
  char buffer[16];
  volatile char* at = buffer;
  for (int i = 0; i < bytes; ++i) at[i] = static_cast<char>(0x41 + i);
  int sum = 0;
  for (int i = 0; i < 16; ++i) sum += at[i];
  return sum;
}

int ZAVLAPI TPURE_Entry(void*) {
  RuntimeTestSquare square;
  return square.Corners();
}

int ZAVLAPI TINVAL_Entry(void*) { runtime::InvalidParameter(); }
int ZAVLAPI TWATSON_Entry(void*) { runtime::InvokeWatson(); }
int ZAVLAPI TGSFAIL_Entry(void*) { runtime::ReportGsFailure(); }

int ZAVLAPI TSECFAIL_Entry(void* context) {
  int count = 0;
  void** p = param_process(context, &count, 1, 1, PARAM_I32_CONST, 0);
  runtime::ReportSecurityFailure(*static_cast<u32*>(p[1]));
}

}  // namespace

const CommandEntry kMainCommands[] = {
    {"TSMASH", TSMASH_Entry, nullptr},   {"TPURE", TPURE_Entry, nullptr},
    {"TINVAL", TINVAL_Entry, nullptr},   {"TWATSON", TWATSON_Entry, nullptr},
    {"TGSFAIL", TGSFAIL_Entry, nullptr}, {"TSECFAIL", TSECFAIL_Entry, nullptr},
    {nullptr, nullptr, nullptr},
};

extern "C" {

__attribute__((no_stack_protector)) int ZAVLAPI RuntimeTestEntry(void* module, u32 reason, void*) {
  if (reason == 1)
    runtime::AttachModule(module);
  else if (reason == 0)
    runtime::DetachModule();
  return 1;
}

int ZAVLAPI ModuleCompatibilityCheck(u32 osVersion, u32 interfaceVersion, u32) {
  return osVersion <= 199 && interfaceVersion <= 104 ? 1 : 0;
}

int ZAVLAPI ModuleVersion(u32* info) {
  if (info[0] < 12) return 0;
  info[1] = 100;
  info[2] = 104;
  return 1;
}

int ZAVLAPI ModuleInstall(void* module) {
  u32 info[4] = {16, 0, 0x80000000u, 0};
  int result = 1;
  for (const CommandEntry* row = kMainCommands; row->name; ++row)
    if (!CommandInstall(module, row->name, reinterpret_cast<void*>(row->entry), info)) result = 0;
  return result;
}
}
