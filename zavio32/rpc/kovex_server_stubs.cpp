// Server stubs: one thunk per procedure calls the manager routine with the
// parameters the run time's stub engine unmarshalled.
#include "kovex_tables.h"

namespace {

using trovix::rpc::ndr::ServerFrame;
using Epv = KOVEX_ServerInterface_v2_1_epv_t;

const Epv& Of(const void* epv) { return *static_cast<const Epv*>(epv); }

void OpenDriverThunk(const void* epv, ServerFrame& f) {
  f.resultContext = Of(epv).OpenDriver(f.args[0].binding, f.args[1].i32, f.args[2].str, f.args[3].i32,
                                       f.args[4].pi32);
}
void CloseDriverThunk(const void* epv, ServerFrame& f) { f.resultInt = Of(epv).CloseDriver(f.args[0].pcontext); }
void SendDriverMessageThunk(const void* epv, ServerFrame& f) {
  f.resultInt = Of(epv).SendDriverMessage(f.args[0].context, f.args[1].i32, f.args[2].i32, f.args[3].bytes,
                                          f.args[4].pi32, f.args[5].bytes);
}
void BufferGetExThunk(const void* epv, ServerFrame& f) {
  f.resultInt = Of(epv).BufferGetEx(f.args[0].context, f.args[1].i32, f.args[2].bytes, f.args[3].pi32,
                                    f.args[4].bytes);
}
void BufferPutExThunk(const void* epv, ServerFrame& f) {
  f.resultInt = Of(epv).BufferPutEx(f.args[0].context, f.args[1].i32, f.args[2].bytes, f.args[3].pi32,
                                    f.args[4].bytes, f.args[5].pi32);
}
void SysCallsThunk(const void* epv, ServerFrame& f) {
  f.resultInt = Of(epv).SysCalls(f.args[0].binding, f.args[1].i32, f.args[2].i32, f.args[3].i32, f.args[4].i32,
                                 f.args[5].bytes, f.args[6].pi32, f.args[7].pi32, f.args[8].bytes);
}
void SendDriverMessageExThunk(const void* epv, ServerFrame& f) {
  f.resultInt = Of(epv).SendDriverMessageEx(f.args[0].context, f.args[1].i32, f.args[2].i32, f.args[3].bytes,
                                            f.args[4].pi32, f.args[5].bytes, f.args[6].pi32, f.args[7].bytes,
                                            f.args[8].pi32, f.args[9].pbytes);
}
void RequestDispatchThunk(const void* epv, ServerFrame& f) {
  f.resultInt = Of(epv).RequestDispatch(f.args[0].context, f.args[1].i32, f.args[2].i32,
                                        reinterpret_cast<TKovexRequestArg*>(f.args[3].array), f.args[4].pi32,
                                        f.args[5].pbytes);
}

const trovix::rpc::ndr::ManagerThunk kThunks[KOVEX_PROCEDURE_COUNT] = {
    OpenDriverThunk,  CloseDriverThunk, SendDriverMessageThunk,   BufferGetExThunk,
    BufferPutExThunk, SysCallsThunk,    SendDriverMessageExThunk, RequestDispatchThunk};

// The default entry vector: the server's own routines.
const Epv kDefaultEpv = {KOVEX_OpenDriver,  KOVEX_CloseDriver, KOVEX_SendDriverMessage,   KOVEX_BufferGetEx,
                         KOVEX_BufferPutEx, KOVEX_SysCalls,    KOVEX_SendDriverMessageEx, KOVEX_RequestDispatch};

void Rundown(void* context) { KOVEX_CONTEXT_HANDLE_rundown(context); }

const trovix::rpc::ndr::InterfaceSpec kServerSpec = {
    kovex_tables::kInterfaceUuid, KOVEX_INTERFACE_VERSION_MAJOR, KOVEX_INTERFACE_VERSION_MINOR,
    kovex_tables::kProcedures,    KOVEX_PROCEDURE_COUNT,         kThunks,
    &kDefaultEpv,                 Rundown};

}  // namespace

RPC_IF_HANDLE KOVEX_ServerInterface_v2_1_s_ifspec = const_cast<trovix::rpc::ndr::InterfaceSpec*>(&kServerSpec);
