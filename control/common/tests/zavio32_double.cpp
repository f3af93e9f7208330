// A stand-in of the client I/O library for the tests of its run-time binding: it answers
// from a table of pipes instead of a server. Each load is written to the file that
// ZAVIO32_DOUBLE_LOG names, so tests see when the library is loaded afresh.
#include <platform/kernel.h>
#include <zavio32.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include <string>
#include <vector>

namespace {
// The objects the stand-in knows: servers, boards and pipes, with their data and answers.
struct Pipe {
  const char* name;
  int32_t available;
  int32_t space;
  const char* stream;    // the data still held by the pipe
  int64_t streamStart;   // the offset of its first byte in the pipe's stream
};
const Pipe kPipes[] = {
    {"\\\\.\\Zav0\\$SysOut", 42, 0, "line 1\r\nline 2\r\n", 1000},
    {"\\\\.\\Zav0\\$SysIn", 0, 1000, "", 0},
    {"\\\\.", 0, 0, "", 0},
    {"\\\\.\\Zav0", 0, 0, "", 0},
    {"\\\\.\\Zav1", 0, 0, "", 0},
    {"\\\\.\\Zav0\\BadPipe", 0, 0, "", 0},
    {"\\\\$Client", 0, 0, "", 0},
    {"\\\\GONE", 0, 0, "", 0},
    {"\\\\EMPTY", 0, 0, "", 0},
    {"\\\\ZavStation", 0, 0, "", 0},
    {"\\\\.\\Zav1\\$SysOut", 0, 0, "", 0},
    {"\\\\.\\Zav1\\$SysIn", 0, 0, "", 0},
    {"\\\\$KovexLocalConfig", 0, 0, "", 0},
};
constexpr int kPipeCount = sizeof kPipes / sizeof kPipes[0];

// Text answers by object and key; a null answer fails with the code.
struct Answer {
  const char* object;
  const char* key;
  const char* text;
  int32_t size;  // bytes of the answer when it is not one NUL-terminated text
  uint32_t code;
};
const Answer kAnswers[] = {
    {"\\\\.", "ServerName", "PC1", 0, 0},
    {"\\\\.", "ServerSystemType", "x64", 0, 0},
    {"\\\\.", "ServerVersion", "3.1", 0, 0},
    {"\\\\.", "ServerOs", "Linux", 0, 0},
    {"\\\\.", "ServerOsSystemType", nullptr, 0, 0xE200000A},
    {"\\\\.", "BindTransport", "ncalrpc", 0, 0},
    // The control application's Modules page: ZAVL3000 with two modules, ZAVL2000 with its system only.
    {"\\\\.", "ModulesInstalled_sys [os=ZAVL3000]", "ZAVL\0ZCMDS3\0ZTEST3\0\0", 20, 0},
    {"\\\\.", "ModulesInstalled_sys [os=ZAVL2000]", "ZAVL\0\0", 6, 0},
    {"\\\\.", "ModuleVersion ZCMDS3 [os=ZAVL3000]", "3.02", 0, 0},
    {"\\\\.", "ModuleVersion ZCMDS3 [os=ZAVL3000] [Description]", "ZAVL 3000 commands", 0, 0},
    {"\\\\.", "ModuleVersion ZCMDS3 [os=ZAVL3000] [Copyright]", "", 0, 0},
    {"\\\\.", "ModuleVersion ZAVL [os=ZAVL2000]", "2.10", 0, 0},
    {"\\\\.", "ModulePath ZAVL [os=ZAVL2000]", "C:\\Trovix\\Zavl2000", 0, 0},
    {"\\\\.", "ModulePath ZTEST3 [os=ZAVL3000]", "C:\\Trovix\\Modules", 0, 0},
    {"\\\\.\\Zav0", "ZavOs", "ZAVL3000", 0, 0},
    {"\\\\.\\Zav0", "ZavlSymbol ZAVL [property=ifversion]", "3.02", 0, 0},
    {"\\\\.\\Zav0", "ZavName", nullptr, 0, 0xE200000A},
    {"\\\\.\\Zav0", "ZavModel", "ZAV 3000", 0, 0},
    {"\\\\.\\Zav0", "ZavSerial", "1234", 0, 0},
    {"\\\\.\\Zav0", "ZavInt_sys", "11", 0, 0},
    {"\\\\.\\Zav0", "PipeEnumerate", "$SysOut\0$SysIn\0\0", 17, 0},
    {"\\\\.\\Zav0", "FailedList", "Zav0\0Zav1\0\0", 11, 0xE2000002},
    {"\\\\.\\Zav1", "ZavName", "ZAV USB", 0, 0},
    {"\\\\.\\Zav1", "ZavSerial", "77", 0, 0},
    {"\\\\.\\Zav0\\$SysOut", "PipeDirection", "output", 0, 0},
    {"\\\\.\\Zav0\\$SysOut", "PipeWidth", "width=8", 0, 0},
    {"\\\\.\\Zav0\\$SysOut", "PipeMaxSize", "maxsize=4096", 0, 0},
    // The browser's enumerations: servers, boards, modules and pipe kinds.
    {"\\\\$Client", "ServerEnumerate [transport=ncalrpc]", "\\\\.\0\\\\GONE\0\\\\EMPTY\0\0", 20, 0},
    {"\\\\.", "ZavEnumerate", "Zav0\0Zav1\0\0", 11, 0},
    {"\\\\GONE", "ZavEnumerate", nullptr, 0, 1722},
    {"\\\\EMPTY", "ZavEnumerate", "", 1, 0},
    {"\\\\.\\Zav0", "ZavlModuleEnum", "ZCMDS3\0\0", 8, 0},
    {"\\\\.\\Zav1", "PipeEnumerate", nullptr, 0, 0xE2000002},
    {"\\\\.\\Zav0\\$SysOut", "PipeAttribute", "Text", 0, 0},
    {"\\\\.\\Zav0\\$SysIn", "PipeAttribute", "binary", 0, 0},
    {"\\\\.\\Zav1", "ZavModel", "ZAV USB", 0, 0},
    {"\\\\.\\Zav0", "ZavlName", "ZAVL3000 3.1", 0, 0},
    {"\\\\.\\Zav1", "ZavlName", "ZAVL2000", 0, 0},
    {"\\\\ZavStation", "ZavEnumerate", "", 1, 0},
    {"\\\\.", "ModulePath ZCMDS3 [os=ZAVL3000]", "C:\\Trovix\\Modules\\ZAVL3000", 0, 0},
};
struct Number {
  const char* object;
  const char* key;
  int32_t value;
};
const Number kNumbers[] = {
    {"\\\\.\\Zav0", "ZavIfType_sys", 2 | (1 << 8) | (0x28 << 16)},
    {"\\\\.\\Zav1", "ZavIfType_sys", 3 | (4 << 8) | (2 << 19)},
    {"\\\\.\\Zav0\\$SysOut", "PipeMaxSize", 64},
    {"\\\\.\\Zav0\\BadPipe", "PipeMaxSize", -5},
    {"\\\\.\\Zav0", "ZavlMemTotal", 4000},
    {"\\\\.\\Zav0", "ZavlMemFree", 1000},
    // The Modules page: ZCMDS3 sits on Zav0 only and needs interface version 0x30002.
    {"\\\\.\\Zav0", "IsModuleInstalled_sys ZCMDS3", 1},
    {"\\\\.\\Zav1", "IsModuleInstalled_sys ZCMDS3", 0},
    {"\\\\.", "ModuleIfVersion_sys ZCMDS3 [os=ZAVL3000] [dependency=ZAVL]", 0x30002},
};

thread_local char t_error[256] = "";
int32_t Fail(const char* text, uint32_t code = 6) {
  std::snprintf(t_error, sizeof t_error, "%s", text);
  SetLastError(code);
  return 0;
}
const Pipe* PipeOf(HZAV handle) {
  auto index = reinterpret_cast<std::uintptr_t>(handle);
  return index >= 1 && index <= static_cast<std::uintptr_t>(kPipeCount) ? &kPipes[index - 1] : nullptr;
}
constexpr const char* kInvalid = "The handle is invalid.";
constexpr const char* kNotServed = "Not served by the test library.";

__attribute__((constructor)) void Loaded() {
  if (const char* log = std::getenv("ZAVIO32_DOUBLE_LOG")) {
    if (FILE* f = std::fopen(log, "a")) {
      std::fputs("load\n", f);
      std::fclose(f);
    }
  }
}
}  // namespace

extern "C" {

HZAV ZavHandleOpenA(const char* name, uint32_t) {
  for (int i = 0; i < kPipeCount; ++i)
    if (name && strcasecmp(name, kPipes[i].name) == 0) return reinterpret_cast<HZAV>(static_cast<std::uintptr_t>(i + 1));
  Fail("The name is not known.");
  return nullptr;
}
int32_t ZavHandleClose(HZAV handle) { return PipeOf(handle) ? 1 : Fail(kInvalid); }
int32_t ZavInputAvail(HZAV handle) {
  const Pipe* p = PipeOf(handle);
  return p ? p->available : (Fail(kInvalid), -1);
}
int32_t ZavOutputSpace(HZAV handle) {
  const Pipe* p = PipeOf(handle);
  return p ? p->space : (Fail(kInvalid), -1);
}
int32_t ZavBufferGetEx(HZAV handle, TZavBufferGetEx* control, void* buffer) {
  const Pipe* p = PipeOf(handle);
  if (!p || !control) return Fail(kInvalid), -1;
  int32_t n = std::min(p->available, control->iBytesGetMax);
  std::memset(buffer, 'x', static_cast<std::size_t>(std::max(n, 0)));
  return n;
}
int32_t ZavBufferPutEx(HZAV handle, TZavBufferPutEx* control, const void*) {
  const Pipe* p = PipeOf(handle);
  return p && control ? std::min(p->space, control->iBytesPut) : (Fail(kInvalid), -1);
}
int32_t ZavBufferGet(HZAV, int32_t, void*) { return Fail(kNotServed), -1; }
int32_t ZavBufferPut(HZAV, int32_t, const void*) { return Fail(kNotServed), -1; }
// Peeks copy from the held data; with no room asked for, the answer is the offset of the last byte.
int32_t ZavBufferPeek(HZAV handle, TZavBufferPeek* peek) {
  const Pipe* p = PipeOf(handle);
  if (!p || !peek) return Fail(kInvalid);
  auto length = static_cast<int64_t>(std::strlen(p->stream));
  int64_t end = p->streamStart + length;
  if (peek->iBytesGetMax <= 0) {
    peek->i64OffsetResult = end - 1;
    peek->iBytesGot = 0;
    return 1;
  }
  int64_t requested = peek->i64OffsetRequested;  // a packed field: read it by value
  int64_t from = peek->iFlags & 1 ? std::max(p->streamStart, end - peek->iBytesGetMax)
                                  : std::max(p->streamStart, std::min(requested, end));
  auto count = static_cast<int32_t>(std::min<int64_t>(end - from, peek->iBytesGetMax));
  std::memcpy(peek->pvBuffer, p->stream + (from - p->streamStart), static_cast<std::size_t>(count));
  peek->i64OffsetResult = from;
  peek->iBytesGot = count;
  return 1;
}
// The boards' event logs. Zav0's system log is the file ZAVIO32_DOUBLE_EVENTS names, an entry
// a line ("\\n" in a line stands for a line feed); entry i has the number i + 1 and the id
// 0x100 + i. Its kernel log is fixed. Zav1 always finds the answer buffer too short.
static std::vector<std::string> SystemLog() {
  std::vector<std::string> entries;
  const char* name = std::getenv("ZAVIO32_DOUBLE_EVENTS");
  FILE* f = name ? std::fopen(name, "rb") : nullptr;
  if (!f) return entries;
  std::string line;
  for (int c; (c = std::fgetc(f)) != EOF;) {
    if (c != '\n') {
      line += static_cast<char>(c);
      continue;
    }
    std::string unescaped;  // "\\n" in the file stands for a line break
    for (std::size_t i = 0; i < line.size(); ++i) {
      const bool escaped = line.compare(i, 2, "\\n") == 0;
      unescaped += escaped ? '\n' : line[i];
      i += escaped ? 1 : 0;
    }
    entries.push_back(unescaped);
    line.clear();
  }
  std::fclose(f);
  return entries;
}
int32_t EventLogAnswer(const Pipe* p, TZavHandleQueryA* query) {
  std::string key = query->pszKey;
  if (std::strcmp(p->name, "\\\\.\\Zav1") == 0) return Fail("Error 2283: the answer does not fit.", 0xE2000283);
  if (std::strcmp(p->name, "\\\\.\\Zav0") != 0) return Fail("The key is not known.", 0xE2000020);
  bool kernel = key.find("[target=KnlLog]") != std::string::npos;
  std::vector<std::string> entries = kernel ? std::vector<std::string>{"kernel one", "kernel two\r\nsecond line\r"}
                                            : SystemLog();
  std::string answer;
  auto element = [&](const std::string& text) { answer.append(text).push_back('\0'); };
  char number[32];
  if (std::size_t at = key.find("[query="); at != std::string::npos) {
    unsigned long long after = std::strtoull(key.c_str() + at + 7, nullptr, 10);
    if (after < entries.size()) std::snprintf(number, sizeof number, "%llX", 0x100 + after);
    else std::snprintf(number, sizeof number, "FFFFFFFFFFFFFFFF");
    element(number);
  } else {
    std::size_t first = 0;
    if (std::size_t at = key.find("[id="); at != std::string::npos) {
      unsigned long long id = std::strtoull(key.c_str() + at + 4, nullptr, 16);
      first = id > 0x100 ? std::min<std::size_t>(id - 0x100, entries.size()) : 0;
    }
    for (std::size_t i = first; i < entries.size(); ++i) element(entries[i]);
    if (key.find("[extended]") != std::string::npos) {
      std::snprintf(number, sizeof number, "%zX", entries.empty() ? 0 : 0xFF + entries.size());
      element(number);
      std::snprintf(number, sizeof number, "%zu", entries.size());
      element(number);
    }
  }
  answer.push_back('\0');
  if (answer.size() > static_cast<std::size_t>(query->iResultSize))
    return Fail("Error 2283: the answer does not fit.", 0xE2000283);
  std::memcpy(query->pvResult, answer.data(), answer.size());
  return 1;
}

int32_t ZavHandleQueryA(HZAV handle, TZavHandleQueryA* query) {
  const Pipe* p = PipeOf(handle);
  // The local service's state comes back in the result pointer's place: ZAVIO32_DOUBLE_LOCAL_STATE, else 4.
  if (p && query && query->pszKey && std::strcmp(p->name, "\\\\$KovexLocalConfig") == 0 &&
      std::strcmp(query->pszKey, "LocalServerState_sys") == 0 && query->iResultSize == 0) {
    const char* state = std::getenv("ZAVIO32_DOUBLE_LOCAL_STATE");
    if (state && std::strcmp(state, "none") == 0) return Fail("The RPC server is unavailable.", 1722);
    query->pvResult = reinterpret_cast<void*>(static_cast<std::intptr_t>(state ? std::atoi(state) : 4));
    return 1;
  }
  if (!p || !query || !query->pszKey || !query->pvResult) return Fail(kInvalid);
  if (std::strncmp(query->pszKey, "ZavlEventLog ", 13) == 0) return EventLogAnswer(p, query);
  if (query->iResultFormat == 3 && query->iResultSize == 4) {  // a binary number
    for (const Number& n : kNumbers)
      if (std::strcmp(n.object, p->name) == 0 && std::strcmp(n.key, query->pszKey) == 0) {
        std::memcpy(query->pvResult, &n.value, 4);
        return 1;
      }
    return Fail("The key is not known.", 0xE2000020);
  }
  for (const Answer& a : kAnswers) {
    if (std::strcmp(a.object, p->name) != 0 || std::strcmp(a.key, query->pszKey) != 0) continue;
    auto size = static_cast<std::size_t>(a.size ? a.size : static_cast<int32_t>(std::strlen(a.text ? a.text : "")) + 1);
    if (a.text) std::memcpy(query->pvResult, a.text, std::min(size, static_cast<std::size_t>(query->iResultSize)));
    return a.code ? Fail("The query is not answered.", a.code) : 1;
  }
  if (std::strcmp(query->pszKey, "Flood") == 0) {  // an answer that fills the buffer without an end
    std::memset(query->pvResult, 'x', static_cast<std::size_t>(query->iResultSize));
    return 1;
  }
  return Fail("The key is not known.", 0xE2000020);
}
int32_t ZavHandleQueryInt32A(HZAV handle, const char* key, int32_t* result) {
  if (!handle && key && result) {  // the library's own answers
    if (std::strcmp(key, "ClientVersion") == 0) return *result = 800, 1;
    if (std::strcmp(key, "LocalServerState_sys") == 0) return *result = 4, 1;
  }
  const Pipe* p = PipeOf(handle);
  if (!p || !key || !result) return Fail(kInvalid);
  for (const Number& n : kNumbers)
    if (std::strcmp(n.object, p->name) == 0 && std::strcmp(n.key, key) == 0) {
      *result = n.value;
      return 1;
    }
  return Fail("The key is not known.", 0xE2000020);
}
int32_t ZavHandleQueryInt64A(HZAV, const char*, int64_t*) { return Fail(kNotServed); }
int32_t ZavComPipeCreateA(const char* spec) {
  if (spec && std::strstr(spec, "[maxsize=1]"))
    return Fail("Invalid pipe creation parameters. The target pipe was not created.", 0xE2000014u);
  return spec && std::strncmp(spec, "\\\\.\\Zav0\\Cp2Out [", 17) == 0 ? 1 : Fail("The pipe specification is refused.");
}
// Only $SysIn can go; any other pipe's server is down.
int32_t ZavComPipeDeleteA(const char* name) {
  return name && std::strcmp(name, "\\\\.\\Zav0\\$SysIn") == 0 ? 1 : Fail("The RPC server is unavailable.", 1722);
}
int32_t ZavCharGetA(HZAV, char*) { return Fail(kNotServed); }
int32_t ZavCharPutA(HZAV, char) { return Fail(kNotServed); }
int32_t ZavCommandDownloadA(TZavCommandDownloadA*) { return Fail(kNotServed); }
int32_t ZavConfigA(HZAV, const char*) { return Fail(kNotServed); }
int32_t ZavConfigParamsClear(void) { return 1; }
int32_t ZavConfigParamSetA(int32_t, const char*) { return Fail(kNotServed); }
int32_t ZavConfigRedirectA(const char*) { return Fail(kNotServed); }
int32_t ZavInputFlush(HZAV) { return Fail(kNotServed), -1; }
int32_t ZavInputFlushEx(HZAV, int32_t, int32_t, int32_t*) { return Fail(kNotServed); }
int32_t ZavOutputEmpty(HZAV) { return Fail(kNotServed); }
int32_t ZavInt16Get(HZAV, int16_t*) { return Fail(kNotServed); }
int32_t ZavInt16Put(HZAV, int16_t) { return Fail(kNotServed); }
int32_t ZavInt32Get(HZAV, int32_t*) { return Fail(kNotServed); }
int32_t ZavInt32Put(HZAV, int32_t) { return Fail(kNotServed); }
char* ZavLastErrorTextGetA(char* buffer, int32_t size) {
  if (buffer && size > 0) std::snprintf(buffer, static_cast<std::size_t>(size), "%s", t_error);
  return buffer;
}
int32_t ZavStringGetA(HZAV, int32_t, char*) { return Fail(kNotServed); }
int32_t ZavStringPutA(HZAV, const char*) { return Fail(kNotServed); }
int32_t ZavLineGetA(HZAV, int32_t, char*, int32_t) { return Fail(kNotServed), -1; }
int32_t ZavLinePutA(HZAV handle, const char* line) {
  return PipeOf(handle) && line ? static_cast<int32_t>(std::strlen(line)) + 2 : Fail(kInvalid);
}
void* ZavStructPrepare(void* record, int32_t size) {
  if (record && size >= 4) {
    std::memset(record, 0, static_cast<std::size_t>(size));
    std::memcpy(record, &size, sizeof size);
  }
  return record;
}
// Module requests are written, a line each, to the file ZAVIO32_DOUBLE_CALLS names:
// "<call> <object> <module> <options in hex> <targets joined by ','>"; a module whose name
// holds "Refused" is refused.
int32_t ModuleCall(const char* call, HZAV handle, const char* module, int32_t options, const char* targets) {
  const Pipe* p = PipeOf(handle);
  if (!p || !module) return Fail(kInvalid);
  if (const char* calls = std::getenv("ZAVIO32_DOUBLE_CALLS")) {
    if (FILE* f = std::fopen(calls, "a")) {
      std::fprintf(f, "%s %s %s %X ", call, p->name, module, static_cast<unsigned>(options));
      for (const char* t = targets; t && *t; t += std::strlen(t) + 1) std::fprintf(f, "%s%s", t == targets ? "" : ",", t);
      std::fputs("\n", f);
      std::fclose(f);
    }
  }
  return std::strstr(module, "Refused") ? Fail("The module is refused.", 0xE2000600) : 1;
}
int32_t ZavModuleInstallA(HZAV h, const char* m, int32_t o, const char* t) { return ModuleCall("Install", h, m, o, t); }
int32_t ZavModuleUninstallA(HZAV h, const char* m, int32_t o, const char* t) { return ModuleCall("Uninstall", h, m, o, t); }
int32_t ZavModuleLoadA(HZAV h, const char* m, int32_t o, const char* t) { return ModuleCall("Load", h, m, o, t); }
int32_t ZavModuleUnloadA(HZAV h, const char* m, int32_t o, const char* t) { return ModuleCall("Unload", h, m, o, t); }
// Zav1's ZAVL does not answer.
int32_t ZavReinitialize(HZAV handle) {
  const Pipe* p = PipeOf(handle);
  if (!p) return Fail(kInvalid);
  return std::strcmp(p->name, "\\\\.\\Zav1") == 0 ? Fail("The ZAVL on Zav1 was not responding.", 0xE2000401) : 1;
}
int32_t ZavReset(HZAV handle) { return PipeOf(handle) ? 1 : Fail(kInvalid); }
#ifndef ZAVIO32_DOUBLE_WITHOUT_SERVER_CONTROL
int32_t ZavServerControlA(const char* server, const char* command) {
  if (server && command && std::strcmp(command, "ServiceRestart [timeout=0]") == 0)
    return Fail("The operation timed out.", 0xA2000101);
  if (server && command && std::strcmp(command, "ServerConfigRestore") == 0) return Fail("Access is denied.", 5);
  return server && command && (std::strcmp(command, "Ping") == 0 || std::strncmp(command, "ServerShutdown", 14) == 0)
             ? 1
             : Fail("The command is not known.");
}
#endif
int32_t ZavPipeDiskLogA(HZAV, TZavPipeDiskLogA*, TZavBufferGetEx*) { return Fail(kNotServed); }
int32_t ZavPipeDiskFeedA(HZAV, TZavPipeDiskFeedA*, TZavBufferPutEx*) { return Fail(kNotServed); }

}  // extern "C"
