// Client stubs: each hands its parameters to the run time's stub engine.
#include "kovex_tables.h"

namespace {

const trovix::rpc::ndr::InterfaceSpec kClientSpec = {
    kovex_tables::kInterfaceUuid, KOVEX_INTERFACE_VERSION_MAJOR, KOVEX_INTERFACE_VERSION_MINOR,
    kovex_tables::kProcedures, KOVEX_PROCEDURE_COUNT, nullptr, nullptr, nullptr};

template <typename... Args>
trovix::rpc::ndr::CallResult Call(uint32_t opnum, Args&... args) {
  void* const pointers[] = {static_cast<void*>(&args)...};
  return trovix::rpc::ndr::NdrClientCall(&kClientSpec, opnum, pointers);
}

}  // namespace

RPC_IF_HANDLE KOVEX_ServerInterface_v2_1_c_ifspec = const_cast<trovix::rpc::ndr::InterfaceSpec*>(&kClientSpec);

namespace kovex_client {

KOVEX_CONTEXT_HANDLE KOVEX_OpenDriver(handle_t binding, int32_t clientId, const char* name, int32_t openFlags,
                                      int32_t* status) {
  return Call(KOVEX_OP_OPEN_DRIVER, binding, clientId, name, openFlags, status).context;
}

int32_t KOVEX_CloseDriver(KOVEX_CONTEXT_HANDLE* context) { return Call(KOVEX_OP_CLOSE_DRIVER, context).i32; }

int32_t KOVEX_SendDriverMessage(KOVEX_CONTEXT_HANDLE context, int32_t code, int32_t inputSize,
                                const uint8_t* input, int32_t* outputSize, uint8_t* output) {
  return Call(KOVEX_OP_SEND_DRIVER_MESSAGE, context, code, inputSize, input, outputSize, output).i32;
}

int32_t KOVEX_BufferGetEx(KOVEX_CONTEXT_HANDLE context, int32_t recordSize, const uint8_t* record, int32_t* count,
                          uint8_t* data) {
  return Call(KOVEX_OP_BUFFER_GET_EX, context, recordSize, record, count, data).i32;
}

int32_t KOVEX_BufferPutEx(KOVEX_CONTEXT_HANDLE context, int32_t recordSize, const uint8_t* record, int32_t* count,
                          const uint8_t* data, int32_t* spare) {
  return Call(KOVEX_OP_BUFFER_PUT_EX, context, recordSize, record, count, data, spare).i32;
}

int32_t KOVEX_SysCalls(handle_t binding, int32_t code, int32_t argument1, int32_t argument2, int32_t inputSize,
                       const uint8_t* input, int32_t* result, int32_t* outputSize, uint8_t* output) {
  return Call(KOVEX_OP_SYS_CALLS, binding, code, argument1, argument2, inputSize, input, result, outputSize,
              output)
      .i32;
}

int32_t KOVEX_SendDriverMessageEx(KOVEX_CONTEXT_HANDLE context, int32_t code, int32_t inputSize,
                                  const uint8_t* input, int32_t* outputSize, uint8_t* output,
                                  int32_t* secondOutputSize, uint8_t* secondOutput, int32_t* allocatedSize,
                                  uint8_t** allocatedOutput) {
  return Call(KOVEX_OP_SEND_DRIVER_MESSAGE_EX, context, code, inputSize, input, outputSize, output,
              secondOutputSize, secondOutput, allocatedSize, allocatedOutput)
      .i32;
}

int32_t KOVEX_RequestDispatch(KOVEX_CONTEXT_HANDLE context, int32_t code, int32_t argumentCount,
                              TKovexRequestArg* arguments, int32_t* resultSize, uint8_t** result) {
  return Call(KOVEX_OP_REQUEST_DISPATCH, context, code, argumentCount, arguments, resultSize, result).i32;
}

}  // namespace kovex_client
