// A client program for the tests: links libzavio32 and runs the steps named on
// its command line, printing one line per step: "<step> -> <result>" and, on a
// failure, the thread's last error code and the library's text for it.
#include <zavio32.h>

#include <platform/kernel.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

std::vector<HZAV> g_handles;

std::string ErrorLine() {
  char text[1024];
  unsigned code = static_cast<unsigned>(GetLastError());
  ZavLastErrorTextGetA(text, sizeof text);
  std::string line = text;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  char prefix[32];
  std::snprintf(prefix, sizeof prefix, " 0x%08X ", code);
  return prefix + line;
}

void Report(const std::string& step, long long result, bool failed) {
  std::printf("%s -> %lld%s\n", step.c_str(), result, failed ? ErrorLine().c_str() : "");
  std::fflush(stdout);
}

HZAV Handle(const char* index) {
  long i = std::strtol(index, nullptr, 0);
  if (i < 0) return reinterpret_cast<HZAV>(static_cast<intptr_t>(0x1234));  // a value the library never gave
  return i < static_cast<long>(g_handles.size()) ? g_handles[static_cast<size_t>(i)] : nullptr;
}

int Int(const char* text) { return static_cast<int>(std::strtol(text, nullptr, 0)); }

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string step = argv[i];
    auto arg = [&](int k) -> const char* { return i + k < argc ? argv[i + k] : ""; };
    if (step == "open") {  // open NAME FLAGS (NAME "-" for NULL)
      const char* name = std::strcmp(arg(1), "-") == 0 ? nullptr : arg(1);
      HZAV handle = ZavHandleOpenA(name, static_cast<uint32_t>(std::strtoul(arg(2), nullptr, 0)));
      if (handle) g_handles.push_back(handle);
      Report(step + " " + arg(1), handle ? static_cast<long long>(g_handles.size() - 1) : -1, !handle);
      i += 2;
    } else if (step == "close") {
      int32_t result = ZavHandleClose(Handle(arg(1)));
      Report(step, result, result == 0);
      i += 1;
    } else if (step == "write") {  // write H TEXT
      TZavBufferPutEx put;
      ZavStructPrepare(&put, sizeof put);
      put.iBytesPut = static_cast<int32_t>(std::strlen(arg(2)));
      int32_t result = ZavBufferPutEx(Handle(arg(1)), &put, arg(2));
      Report(step, result, result < 0);
      i += 2;
    } else if (step == "read" || step == "peek") {  // read H MAX
      std::vector<char> buffer(static_cast<size_t>(Int(arg(2))) + 1);
      int32_t result;
      long long offset = 0;
      if (step == "read") {
        TZavBufferGetEx get;
        ZavStructPrepare(&get, sizeof get);
        get.iBytesGetMax = Int(arg(2));
        result = ZavBufferGetEx(Handle(arg(1)), &get, buffer.data());
      } else {
        TZavBufferPeek peek;
        ZavStructPrepare(&peek, sizeof peek);
        peek.iBytesGetMax = Int(arg(2));
        peek.pvBuffer = buffer.data();
        result = ZavBufferPeek(Handle(arg(1)), &peek) ? peek.iBytesGot : -1;
        offset = peek.i64OffsetResult;
      }
      if (result >= 0) buffer[static_cast<size_t>(result)] = '\0';
      Report(step + " " + (result >= 0 ? std::string(buffer.data()) : "") +
                 (step == "peek" ? " @" + std::to_string(offset) : ""),
             result, result < 0);
      i += 2;
    } else if (step == "getex") {  // getex H SIZE MIN MAX RESERVED MULTIPLE: the record as given, NULL for SIZE -
      TZavBufferGetEx get{Int(arg(2)), Int(arg(3)), Int(arg(4)), Int(arg(5)), 0, 0, Int(arg(6))};
      char buffer[64];
      int32_t result = ZavBufferGetEx(Handle(arg(1)), std::strcmp(arg(2), "-") ? &get : nullptr, buffer);
      Report(step, result, result < 0);
      i += 6;
    } else if (step == "putex") {  // putex H SIZE COUNT MULTIPLE RESERVED
      TZavBufferPutEx put{Int(arg(2)), Int(arg(3)), 0, 0, Int(arg(4)), Int(arg(5))};
      char data[64] = {};
      int32_t result = ZavBufferPutEx(Handle(arg(1)), std::strcmp(arg(2), "-") ? &put : nullptr, data);
      Report(step, result, result < 0);
      i += 5;
    } else if (step == "peekex") {  // peekex H SIZE MIN MAX MULTIPLE
      TZavBufferPeek peek{};
      char buffer[64];
      peek.iStructSize = Int(arg(2));
      peek.iBytesGetMin = Int(arg(3));
      peek.iBytesGetMax = Int(arg(4));
      peek.iBytesMultiple = Int(arg(5));
      peek.pvBuffer = buffer;
      int32_t result = ZavBufferPeek(Handle(arg(1)), &peek);
      Report(step, result, result == 0);
      i += 5;
    } else if (step == "avail" || step == "space" || step == "flush") {
      int32_t result = step == "avail"   ? ZavInputAvail(Handle(arg(1)))
                       : step == "space" ? ZavOutputSpace(Handle(arg(1)))
                                         : ZavInputFlush(Handle(arg(1)));
      Report(step, result, result < 0);
      i += 1;
    } else if (step == "empty") {
      int32_t result = ZavOutputEmpty(Handle(arg(1)));
      Report(step, result, result == 0);
      i += 1;
    } else if (step == "pipe+" || step == "pipe-") {
      SetLastError(0);
      int32_t result = step == "pipe+" ? ZavComPipeCreateA(arg(1)) : ZavComPipeDeleteA(arg(1));
      Report(step, result, true);
      i += 1;
    } else if (step == "threadopen" || step == "rawthreadopen") {
      // Opens NAME in a thread of the platform (which gets an insert buffer) or
      // in a bare thread (which does not), printing the text and the slot index there.
      static std::string name;
      name = arg(1);
      auto body = [](void*) -> DWORD {
        HZAV handle = ZavHandleOpenA(name.c_str(), 0x20000000);
        std::printf("thread open -> %d%s slot %d\n", handle ? 0 : -1, handle ? "" : ErrorLine().c_str(),
                    static_cast<int>(TLSErrBufIndexGet()));
        std::fflush(stdout);
        return 0;
      };
      if (step == "threadopen") {
        HANDLE thread = CreateThread(nullptr, 0, body, nullptr, 0, nullptr);
        WaitForSingleObject(thread, INFINITE);
        CloseHandle(thread);
      } else {
        std::thread([&] { body(nullptr); }).join();
      }
      std::printf("main slot %d\n", static_cast<int>(TLSErrBufIndexGet()));
      i += 1;
    } else if (step == "busy") {  // busy H: a thread keeps using the handle until the program ends
      HZAV handle = Handle(arg(1));
      std::thread([handle] {
        for (;;) ZavInputAvail(handle);
      }).detach();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      i += 1;
    } else if (step == "text") {  // text SIZE: the last error's text in a buffer of SIZE
      char buffer[1024];
      std::memset(buffer, 'x', sizeof buffer);
      ZavLastErrorTextGetA(buffer, Int(arg(1)));
      std::printf("text [%s]\n", buffer);
      std::fflush(stdout);
      i += 1;
    } else if (step == "waitfile") {  // waits until the test creates the file
      while (!std::filesystem::exists(arg(1))) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      i += 1;
    } else if (step == "openwait") {  // openwait NAME FLAGS MS: retries the open until it succeeds or MS pass
      auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(Int(arg(3)));
      HZAV handle = nullptr;
      while (!(handle = ZavHandleOpenA(arg(1), static_cast<uint32_t>(std::strtoul(arg(2), nullptr, 0)))) &&
             std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (handle) g_handles.push_back(handle);
      Report("open " + std::string(arg(1)), handle ? static_cast<long long>(g_handles.size() - 1) : -1, !handle);
      i += 3;
    } else if (step == "hold") {
      std::printf("holding\n");
      std::fflush(stdout);
      for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
    } else if (step == "exit") {
      std::exit(0);
    } else {
      std::printf("unknown step %s\n", step.c_str());
      return 2;
    }
  }
  std::printf("done\n");
  return 0;
}
