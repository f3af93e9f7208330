// Disk logging and feeding: the entries check the records and either send
// them to the server, which runs the session, or run the session in this
// program with its own threads, attached to the handle until it closes.
#include <zavio32.h>

#include <disk_io_access.h>
#include <disk_io_session.h>

#include <cstring>
#include <memory>
#include <string>

#include "zavio32_internal.h"

namespace zavio32 {
namespace {

using trovix::diskio::TPipeDiskIo;

constexpr int32_t kLogWireSize = 100;
constexpr int32_t kFeedWireSize = 96;

trovix::diskio::TDiskIoSessionTable& Sessions() {
  static trovix::diskio::TDiskIoSessionTable sessions;
  return sessions;
}

std::shared_ptr<TPipeDiskIo> SessionOf(void* value) {
  THandleUse handle = HandleListFind(value);
  return Sessions().Find(handle.get());
}

trovix::diskio::TDiskIoHost ProcessHost() {
  trovix::diskio::TDiskIoHost host;
  host.calls = {ZavHandleOpenA, ZavHandleClose, ZavBufferGetEx, ZavBufferPutEx,
                ZavHandleConfigA, ZavInputFlush, ZavOutputEmpty};
  // The program's own rights decide: names become full paths from its current directory.
  host.pathPolicy = [](std::string& names, int32_t) {
    std::string list(names);
    list.resize(MAX_PATH, '\0');
    trovix::diskio::PathListExpand(list.data(), list.size());
    names = list.c_str();
  };
  host.localize = trovix::diskio::UncPathLocalize;
  return host;
}

// Request 24: whether the server allows the request on the handle.
void ValidityCheck(HZAV value, int32_t code) {
  THandleUse handle = ServerHandleFind(value);
  TKovexRequestArg argument = KovexArgInput(&code, sizeof code);
  const int32_t status = HandleRequestCall(handle, KOVEX_REQ_VALIDATE, 1, &argument);
  if (status) Raise(static_cast<DWORD>(status));
}

template <class Make>
int32_t ProcessSessionStart(HZAV value, int32_t code, Make make) {
  ValidityCheck(value, code);
  char name[MAX_PATH] = {};
  if (!HandleNameGet(value, name, sizeof name)) Raise(LastStoredCode() ? LastStoredCode() : ZAV_E_HANDLE_WRONG_KIND);
  THandleUse handle = HandleListFind(value);
  Sessions().Start(handle.get(), [&] { return make(std::string(name)); });
  return 1;
}

int32_t Send(HZAV value, int32_t code, const void* wire, int32_t wireSize, const void* record, int32_t recordSize,
             const char* names) {
  THandleUse handle = ServerHandleFind(value);
  TKovexRequestArg arguments[3] = {
      KovexArgInput(wire, wireSize), KovexArgInput(record, recordSize),
      KovexArgInput(names, names ? static_cast<int32_t>(std::strlen(names) + 1) : 0)};
  return HandleRequestCall(handle, code, 3, arguments) == 0 ? 1 : 0;
}

}  // namespace

bool ProcessDiskIoAsk(void* handle, int32_t item, int32_t file, int64_t* answer, std::string* text) {
  std::shared_ptr<TPipeDiskIo> session = SessionOf(handle);
  if (!session) return false;
  if (item == 27) *answer = session->StatusGet(file, text);
  else *answer = session->CountGet(file);
  return true;
}

bool ProcessDiskIoFiles(void* handle, bool feed, std::vector<std::string>* files) {
  std::shared_ptr<TPipeDiskIo> session = SessionOf(handle);
  if (!session) return false;
  if (feed == session->logging()) Raise(ZAV_E_QUERY_OPTION_INVALID);
  const std::string& list = session->pathList();
  bool given = false;
  size_t start = 0;
  while (start < list.size()) {
    size_t end = list.find(';', start);
    if (end == std::string::npos) end = list.size();
    std::string entry = list.substr(start, end - start);
    start = end + 1;
    if (entry.empty()) continue;
    given = true;
    if (feed) {
      // Kept only where this program may make a file in the entry's folder.
      std::string folder = entry.substr(0, entry.find_last_of('\\') + 1);
      char probe[MAX_PATH] = {};
      if (!GetTempFileNameA(folder.c_str(), "VTL", 0, probe)) continue;
      DeleteFileA(probe);
    }
    files->push_back(entry);
  }
  if (given && files->empty()) Raise(ERROR_ACCESS_DENIED);
  return true;
}

bool ProcessDiskIoPeek(void* handle, TZavBufferPeek* control) {
  std::shared_ptr<TPipeDiskIo> session = SessionOf(handle);
  if (!session) return false;
  session->Peek(*control, static_cast<uint8_t*>(control->pvBuffer));
  return true;
}

}  // namespace zavio32

using namespace zavio32;

ZAVAPI int32_t ZavPipeDiskLogA(HZAV value, TZavPipeDiskLogA* log, TZavBufferGetEx* read) {
  return Guarded<int32_t>(0, [&]() -> int32_t {
    if (!log) Raise(ZAV_E_INPUT_BUFFER_NULL);
    const TZavBufferGetEx full = trovix::diskio::ReadRecordComplete(read);
    if (log->iFlags & trovix::diskio::kLogInServer) {
      uint8_t wire[kLogWireSize] = {};
      const int32_t size = kLogWireSize;
      std::memcpy(wire, &size, 4);
      std::memcpy(wire + 4, &log->iFlags, 4);
      std::memcpy(wire + 12, &log->iShareMode, 12);
      std::memcpy(wire + 24, &log->i64MaxCount, 8);
      std::memcpy(wire + 32, &log->iBlockSize, 4);
      std::memcpy(wire + 36, log->iReserved, 64);
      return Send(value, KOVEX_REQ_DISK_LOG, wire, sizeof wire, &full, sizeof full, log->FileName);
    }
    return ProcessSessionStart(value, KOVEX_REQ_DISK_LOG, [&](const std::string& name) {
      return std::make_shared<trovix::diskio::TPipeDiskLog>(ProcessHost(), name, *log, full);
    });
  });
}

ZAVAPI int32_t ZavPipeDiskFeedA(HZAV value, TZavPipeDiskFeedA* feed, TZavBufferPutEx* write) {
  return Guarded<int32_t>(0, [&]() -> int32_t {
    if (!feed) Raise(ZAV_E_INPUT_BUFFER_NULL);
    const TZavBufferPutEx full = trovix::diskio::WriteRecordComplete(write);
    if (feed->iFlags & trovix::diskio::kLogInServer) {
      uint8_t wire[kFeedWireSize] = {};
      const int32_t size = kFeedWireSize;
      std::memcpy(wire, &size, 4);
      std::memcpy(wire + 4, &feed->iFlags, 4);
      std::memcpy(wire + 12, &feed->iShareMode, 12);
      std::memcpy(wire + 24, &feed->i64MaxCount, 8);
      std::memcpy(wire + 32, feed->iReserved, 64);
      return Send(value, KOVEX_REQ_DISK_FEED, wire, sizeof wire, &full, sizeof full, feed->FileName);
    }
    return ProcessSessionStart(value, KOVEX_REQ_DISK_FEED, [&](const std::string& name) {
      return std::make_shared<trovix::diskio::TPipeDiskFeed>(ProcessHost(), name, *feed, full);
    });
  });
}
