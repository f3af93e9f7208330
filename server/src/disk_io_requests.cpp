// Disk logging and feeding sessions of the service: attached to a disk-I/O
// handle by requests 20 and 21, asked about by 22, 32 and 36, ended when the
// handle closes (a client's close, its rundown, the service's stop).
#include "caller_watch.h"
#include "server_core.h"

#include "com_pipe.h"
#include "pipe_requests.h"

#include <disk_io_access.h>
#include <disk_io_session.h>
#include <zavio32.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>

using namespace trovix::diskio;

namespace {

constexpr uint32_t kDiskIoFlag = 0x10000000;
constexpr int32_t kLogWireSize = 100;
constexpr int32_t kFeedWireSize = 96;

TDiskIoSessionTable& Sessions() {
  static TDiskIoSessionTable sessions;
  return sessions;
}

size_t ListCount(const std::string& list) {
  return list.empty() ? 0 : static_cast<size_t>(std::count(list.begin(), list.end(), ';')) + 1;
}

// The nearest folder of the name that exists: a logging session makes the rest.
std::string ExistingFolder(const std::string& name) {
  std::string folder = name;
  for (;;) {
    size_t last = folder.find_last_of('\\');
    if (last == std::string::npos || last < 2) return folder.substr(0, 2) + "\\";
    folder.resize(last == 2 ? 3 : last);
    DWORD attributes = GetFileAttributesA(folder.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) return folder;
    if (last == 2) return folder;
  }
}

// The service's file policy: the data directories of the key, and the
// caller's rights on each file's folder (read for feeding, read and write for
// logging). A folder the caller may not use refuses the session.
void ServerPathPolicy(std::string& names, int32_t mode, bool privileged) {
  DiskIoPathCheck(names, mode, privileged);
  std::string folders;
  size_t start = 0;
  while (start < names.size()) {
    size_t end = names.find(';', start);
    if (end == std::string::npos) end = names.size();
    if (!folders.empty()) folders += ';';
    folders += ExistingFolder(names.substr(start, end - start));
    start = end + 1;
  }
  const size_t given = ListCount(folders);
  try {
    DiskIoDirAccessFilter(folders, nullptr, mode == kPathModeLogging);
  } catch (const TXBase& error) {
    if (error.Code() == ERROR_ACCESS_DENIED) DiskIoRaise(ZAV_E_FILE_PRIVILEGE);
    throw;
  }
  if (ListCount(folders) != given) DiskIoRaise(ZAV_E_FILE_PRIVILEGE);
}

TDiskIoHost ServerHost(TServerHandle* handle) {
  TDiskIoHost host;
  host.calls.open = ClientEntry<decltype(&ZavHandleOpenA)>(14);
  host.calls.close = ClientEntry<decltype(&ZavHandleClose)>(13);
  host.calls.get = ClientEntry<decltype(&ZavBufferGetEx)>(2);
  host.calls.put = ClientEntry<decltype(&ZavBufferPutEx)>(30);
  host.calls.config = ClientEntry<decltype(&ZavHandleConfigA)>(36);
  host.calls.inputFlush = ClientEntry<decltype(&ZavInputFlush)>(18);
  host.calls.outputEmpty = ClientEntry<decltype(&ZavOutputEmpty)>(32);
  const bool privileged = CallerIsTrusted(handle);
  host.pathPolicy = [privileged](std::string& names, int32_t mode) { ServerPathPolicy(names, mode, privileged); };
  host.openedCheck = [privileged](HANDLE file, int32_t mode) { DiskIoOpenedCheck(file, mode, privileged); };
  host.localize = UncPathLocalize;
  host.limitFileFlags = true;
  return host;
}

int32_t Word(const uint8_t* data, size_t at) {
  int32_t value;
  std::memcpy(&value, data + at, 4);
  return value;
}

// The session of the request, made from the wire records.
std::shared_ptr<TPipeDiskIo> SessionMake(TServerHandle* handle, int32_t code, int32_t count,
                                         TKovexRequestArg* arguments, const std::string& pipeName) {
  const bool logging = code == KOVEX_REQ_DISK_LOG;
  const int32_t wireSize = logging ? kLogWireSize : kFeedWireSize;
  if (count != 3 || !arguments[0].data || arguments[0].length < 4) DiskIoRaise(ZAV_E_DRIVER_ERROR);
  std::vector<uint8_t> wire(static_cast<size_t>(wireSize), 0);
  std::memcpy(wire.data(), arguments[0].data, std::min<size_t>(wire.size(), static_cast<size_t>(arguments[0].length)));
  const bool whole = Word(wire.data(), 0) >= wireSize && arguments[0].length >= wireSize;
  const char* names = arguments[2].data && arguments[2].length > 0 &&
                              std::memchr(arguments[2].data, 0, static_cast<size_t>(arguments[2].length)) &&
                              arguments[2].data[0]
                          ? reinterpret_cast<const char*>(arguments[2].data)
                          : nullptr;
  auto record = [&](auto& full) -> const void* {
    if (!arguments[1].data || arguments[1].length <= 0) return nullptr;
    std::memset(&full, 0, sizeof full);
    std::memcpy(&full, arguments[1].data, std::min<size_t>(sizeof full, static_cast<size_t>(arguments[1].length)));
    full.iStructSize = std::min(full.iStructSize, arguments[1].length);
    return &full;
  };
  const TDiskIoHost host = ServerHost(handle);
  if (logging) {
    TZavPipeDiskLogA log{};
    log.iStructSize = whole ? static_cast<int32_t>(sizeof log) : Word(wire.data(), 0);
    log.iFlags = Word(wire.data(), 4);
    log.FileName = names;
    log.iShareMode = Word(wire.data(), 12);
    log.iCreationDisposition = Word(wire.data(), 16);
    log.iFlagsAndAttributes = Word(wire.data(), 20);
    std::memcpy(&log.i64MaxCount, wire.data() + 24, 8);
    log.iBlockSize = Word(wire.data(), 32);
    std::memcpy(log.iReserved, wire.data() + 36, sizeof log.iReserved);
    TZavBufferGetEx given;
    const TZavBufferGetEx read = ReadRecordComplete(static_cast<const TZavBufferGetEx*>(record(given)));
    return std::make_shared<TPipeDiskLog>(host, pipeName, log, read);
  }
  TZavPipeDiskFeedA feed{};
  feed.iStructSize = whole ? static_cast<int32_t>(sizeof feed) : Word(wire.data(), 0);
  feed.iFlags = Word(wire.data(), 4);
  feed.FileName = names;
  feed.iShareMode = Word(wire.data(), 12);
  feed.iFlagsAndAttributes = Word(wire.data(), 16);
  feed.iBlockSize = Word(wire.data(), 20);
  std::memcpy(&feed.i64MaxCount, wire.data() + 24, 8);
  std::memcpy(feed.iReserved, wire.data() + 32, sizeof feed.iReserved);
  TZavBufferPutEx given;
  const TZavBufferPutEx write = WriteRecordComplete(static_cast<const TZavBufferPutEx*>(record(given)));
  return std::make_shared<TPipeDiskFeed>(host, pipeName, feed, write);
}

}  // namespace

uint32_t DiskIoStartRequest(TServerHandle* handle, int32_t code, int32_t count, TKovexRequestArg* arguments) {
  // The pipe's full name: "\\.\board\pipe".
  std::string name;
  ServerLockEnter();
  if (TPcComPipe* pipe = HandlePipe(handle); pipe && pipe->board)
    name = std::string("\\\\.\\") + pipe->board->Name() + "\\" + pipe->Name();
  ServerLockLeave();
  if (name.empty()) return ZAV_E_HANDLE_WRONG_KIND;
  try {
    Sessions().Start(handle, [&] { return SessionMake(handle, code, count, arguments, name); });
  } catch (const TXBase& error) {
    const uint32_t answer = error.Code() ? error.Code() : ZAV_E_DRIVER_ERROR;
    SetLastError(answer);
    return answer;
  }
  return 0;
}

uint32_t DiskIoStatusRequest(TServerHandle* handle, int32_t key, int32_t file, uint8_t* result, int32_t size) {
  std::shared_ptr<TPipeDiskIo> session = Sessions().Find(handle);
  if (!session) return ZAV_E_DISK_IO_NOT_STARTED;
  if (result && size > 0) std::memset(result, 0, static_cast<size_t>(size));
  try {
    if (key == 27) {
      if (!result || size < 4) return ZAV_E_RESULT_BUFFER_SMALL;
      std::string text;
      const int32_t status = session->StatusGet(file, &text);
      std::memcpy(result, &status, 4);
      if (status == kStateAborted || status == kStateError) {
        ErrorInsertsSet(1, text.empty() ? "unknown error" : text.c_str());
        return ZAV_E_TEXT;
      }
      return 0;
    }
    if (key == 28) {
      if (!result || size < 8) return ZAV_E_RESULT_BUFFER_SMALL;
      const int64_t count = session->CountGet(file);
      std::memcpy(result, &count, 8);
      return 0;
    }
  } catch (const TXBase& error) {
    return error.Code() ? error.Code() : ZAV_E_DRIVER_ERROR;
  }
  const uint32_t unknown = ZAV_E_QUERY_KEY_UNSUPPORTED;
  if (result && size >= 4) std::memcpy(result, &unknown, 4);
  return unknown;
}

uint32_t DiskIoPeekRequest(TServerHandle* handle, uint8_t* wire, uint8_t* buffer, int32_t size, int32_t* copied) {
  *copied = 0;
  std::shared_ptr<TPipeDiskIo> session = Sessions().Find(handle);
  if (!session) return ZAV_E_DISK_IO_NOT_STARTED;
  TZavBufferPeek record{};
  record.iStructSize = sizeof record;
  std::memcpy(&record.iBytesGetMin, wire + 4, 24);
  std::memcpy(&record.i64OffsetRequested, wire + 32, 8);
  if (record.iBytesGetMax > size) return ZAV_E_RESULT_BUFFER_SMALL;
  if (record.iBytesGetMax > 0 && !buffer) return ZAV_E_RESULT_BUFFER_NULL;
  try {
    // A peek waiting for data ends when its client goes.
    TCallerWatch watch;
    session->Peek(record, buffer, [&watch] { return watch.Gone(); });
  } catch (const TXBase& error) {
    return error.Code() ? error.Code() : ZAV_E_DRIVER_ERROR;
  }
  std::memcpy(wire + 40, &record.i64OffsetResult, 8);
  std::memcpy(wire + 48, &record.iBytesGot, 4);
  *copied = record.iBytesGot;
  return 0;
}

uint32_t DiskIoPathRequest(TServerHandle* handle, int32_t key, bool write, int32_t format, char* result,
                           uint32_t size, uint32_t* needed) {
  if (!(handle->openFlags & kDiskIoFlag)) return DiskIoSharesRequest(key, write, format, result, size, needed);
  std::shared_ptr<TPipeDiskIo> session = Sessions().Find(handle);
  if (!session) return ZAV_E_DISK_IO_NOT_STARTED;
  if (key != (session->logging() ? kShareKeyLogging : kShareKeyFeeding)) return ZAV_E_QUERY_OPTION_INVALID;
  try {
    std::string names, paths;
    DiskIoShareFind(names, paths, key, write);
    return DiskIoListAnswer(DiskIoUncNames(names, paths, session->pathList()), format, result, size, needed);
  } catch (const TXBase& error) {
    return error.Code() ? error.Code() : ZAV_E_DRIVER_ERROR;
  }
}
