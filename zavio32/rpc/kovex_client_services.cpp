#include "kovex_client_services.h"

#include <platform/kernel.h>

#include <new>

namespace {

int32_t ExceptionStatus() {
  RPC_STATUS code = ::trovix::rpc::CurrentExceptionCode();
  return code ? code : KOVEX_E_RPC_EXCEPTION;
}

// Runs a stub; any exception becomes its status.
template <typename F>
int32_t Guarded(F&& call) {
  try {
    return call();
  } catch (...) {
    return ExceptionStatus();
  }
}

}  // namespace

void TClientServices::CopyTo(void* place) const {
  if (place) new (place) TClientServices;
}

KOVEX_CONTEXT_HANDLE TClientServices::Open(handle_t binding, int32_t clientId, const char* name, int32_t openFlags,
                                           int32_t* status) {
  KOVEX_CONTEXT_HANDLE handle = nullptr;
  int32_t result = 0;
  try {
    handle = kovex_client::KOVEX_OpenDriver(binding, clientId, name, openFlags, &result);
  } catch (...) {
    result = ExceptionStatus();
    handle = nullptr;
  }
  if (status) *status = result;
  if (result != 0) SetLastError(static_cast<DWORD>(result));
  return handle;
}

int32_t TClientServices::Close(KOVEX_CONTEXT_HANDLE* context) {
  DWORD saved = GetLastError();
  try {
    int32_t result = kovex_client::KOVEX_CloseDriver(context);
    SetLastError(saved);
    return result;
  } catch (...) {
    return ExceptionStatus();
  }
}

int32_t TClientServices::SendDriverMessage(KOVEX_CONTEXT_HANDLE context, int32_t code, int32_t inputSize,
                                           const uint8_t* input, int32_t* outputSize, uint8_t* output) {
  uint8_t dummyInput = 0, dummyOutput = 0;
  int32_t dummySize = 0;
  if (!input) {  // a dummy of no bytes: a size without its buffer would send what is not there
    input = &dummyInput;
    inputSize = 0;
  }
  if (!outputSize || !output) {  // both, so the dummy's size is its capacity
    outputSize = &dummySize;
    output = &dummyOutput;
  }
  return Guarded(
      [&] { return kovex_client::KOVEX_SendDriverMessage(context, code, inputSize, input, outputSize, output); });
}

int32_t TClientServices::PipeRead(KOVEX_CONTEXT_HANDLE context, int32_t recordSize, const uint8_t* record,
                                  int32_t* count, uint8_t* data) {
  return Guarded([&] { return kovex_client::KOVEX_BufferGetEx(context, recordSize, record, count, data); });
}

int32_t TClientServices::PipeWrite(KOVEX_CONTEXT_HANDLE context, int32_t recordSize, const uint8_t* record,
                                   int32_t* count, const uint8_t* data, int32_t* spare) {
  return Guarded([&] { return kovex_client::KOVEX_BufferPutEx(context, recordSize, record, count, data, spare); });
}

int32_t TClientServices::SysCall(handle_t binding, int32_t code, int32_t argument1, int32_t argument2,
                                 int32_t inputSize, const uint8_t* input, int32_t* result, int32_t* outputSize,
                                 uint8_t* output) {
  int32_t dummyResult = 0, dummySize = 0;
  uint8_t dummyOutput = 0;
  if (!result) result = &dummyResult;
  if (!outputSize || !output) {
    outputSize = &dummySize;
    output = &dummyOutput;
  }
  return Guarded([&] {
    return kovex_client::KOVEX_SysCalls(binding, code, argument1, argument2, inputSize, input, result, outputSize,
                                        output);
  });
}

int32_t TClientServices::Request(KOVEX_CONTEXT_HANDLE context, int32_t code, int32_t argumentCount,
                                 TKovexRequestArg* arguments, int32_t* resultSize, uint8_t** result) {
  TKovexRequestArg empty = {0, 0, nullptr};
  if (!arguments) arguments = &empty;
  return Guarded([&] {
    return kovex_client::KOVEX_RequestDispatch(context, code, argumentCount, arguments, resultSize, result);
  });
}
