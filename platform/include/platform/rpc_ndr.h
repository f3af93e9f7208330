// The stub engine of the RPC run time: an interface describes each procedure's
// parameters with a small table, and one client routine and one server routine
// marshal every procedure from it. Only the parameter kinds that interfaces of
// this system use exist.
#pragma once

#include <platform/rpc.h>

#include <cstdint>

namespace trovix::rpc::ndr {

enum class Param : uint8_t {
  kBinding,       // explicit primitive binding handle (handle_t); not on the wire
  kContextIn,     // [in] context handle by value (void*)
  kContextInOut,  // [in, out] context handle by reference (void**)
  kInt32In,       // [in] int32
  kInt32InOut,    // [in, out] int32*
  kInt32Out,      // [out] int32*
  kStringIn,      // [in, unique, string] char*, may be NULL
  kBytesIn,       // [in, size_is(size)] byte*, size = the int32 (in or in/out) at sizeParam
  kBytesOut,      // [out, size_is(*size)] byte*, size = the in/out int32 at sizeParam
  // As kBytesOut, for a manager that only writes the buffer, never reads it
  // back: a large one may lie in memory the caller shares, written where the
  // reply is sent from (the caller sees only its own bytes change).
  kBytesOutInPlace,
  kVaryingArray,  // [in, out, size_is(count)] VaryingBuffer*, count = the int32 in at sizeParam
  kAllocatedOut,  // [out] byte**, allocated by the server's stub, sized by the [out] int32 at sizeParam
};

enum class Result : uint8_t { kInt32, kContext };

struct ParamDesc {
  Param kind;
  int8_t sizeParam;  // index of the parameter that sizes this one, -1 when none
};

struct ProcDesc {
  const ParamDesc* params;
  uint8_t count;
  Result result;
};

// One element of a varying array: capacity, bytes that travel, and the bytes.
struct VaryingBuffer {
  int32_t size;
  int32_t length;
  uint8_t* data;
};

// What the server stub hands a manager thunk: one slot per parameter, each the
// value the manager routine receives, and the place for the routine's result.
struct ServerFrame {
  union Slot {
    int32_t i32;
    int32_t* pi32;
    char* str;
    uint8_t* bytes;
    uint8_t** pbytes;
    void* context;
    void** pcontext;
    VaryingBuffer* array;
    handle_t binding;
  };
  Slot args[16];
  int32_t resultInt = 0;
  void* resultContext = nullptr;
};

// Calls the manager routine of one procedure through the entry vector.
using ManagerThunk = void (*)(const void* epv, ServerFrame& frame);
using ContextRundown = void (*)(void* context);

// What RPC_IF_HANDLE points at. The client needs the identity and the tables;
// the server also the thunks, the default entry vector and the rundown.
struct InterfaceSpec {
  GUID uuid;
  uint16_t versionMajor;
  uint16_t versionMinor;
  const ProcDesc* procs;
  uint32_t procCount;
  const ManagerThunk* thunks;   // server only
  const void* defaultEpv;       // server only
  ContextRundown rundown;       // server only: the rundown of the interface's context handles
};

union CallResult {
  int32_t i32;
  void* context;
};

// The client stub of every procedure: args[i] points at parameter i as the
// caller passed it (the int32 value, the pointer, ...). Failures raise an
// RpcException with the status.
__attribute__((visibility("default"))) CallResult NdrClientCall(const InterfaceSpec* spec, uint32_t opnum,
                                                                void* const* args);

// Serves one connection of a local client whose socket is `fd`, as if a listener
// had accepted it, and returns when the client closes it (the server must be
// listening). Lets a fuzzer drive the server's reading of messages directly.
__attribute__((visibility("default"))) void ServeLocalConnection(int fd);

constexpr uint32_t kMaxParams = 16;

}  // namespace trovix::rpc::ndr
