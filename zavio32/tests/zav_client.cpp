// A client program for the tests: links libzavio32 and runs the steps named on
// its command line, printing one line per step: "<step> -> <result>" and, on a
// failure, the thread's last error code and the library's text for it.
#include <zavio32.h>

#include "kovex_interface.h"

#include <platform/kernel.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <new>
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

// The thread of "abortrepeat" and what ends it.
std::atomic<bool> g_aborting{false};
std::thread g_aborter;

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

std::string Hex(unsigned long code) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08lX", code);
  return text;
}

// CR and LF shown as \r and \n.
std::string Escaped(const char* text, size_t length) {
  std::string shown;
  for (size_t i = 0; i < length; ++i) shown += text[i] == '\r' ? "\\r" : text[i] == '\n' ? "\\n" : std::string(1, text[i]);
  return shown;
}

std::string Unescaped(const char* text) {
  std::string plain;
  for (size_t i = 0; text[i]; ++i) {
    if (text[i] == '\\' && (text[i + 1] == 'r' || text[i + 1] == 'n')) {
      plain += text[++i] == 'r' ? '\r' : '\n';
    } else {
      plain += text[i];
    }
  }
  return plain;
}

// What a query or configuration call left in its record: the first 32 bits of
// the pvResult field for size 0; the type and value bytes of a VARIANT; the
// bytes in hexadecimal for binary; else the text with each NUL shown as "|".
// The buffer is filled with '~' before the call, and trailing fill is left out.
std::string Rendered(const TZavHandleQueryA& record, const std::vector<unsigned char>& buffer, int format) {
  char part[8];
  if (record.iResultSize == 0) {
    int32_t low = 0;
    std::memcpy(&low, &record.pvResult, 4);
    return "field=" + std::to_string(low);
  }
  size_t end = std::min<size_t>(buffer.size(), static_cast<size_t>(std::max(record.iResultSize, 0)));
  std::string text;
  if (format == 64 && end >= 16) {
    uint16_t vt = 0;
    std::memcpy(&vt, buffer.data(), 2);
    text = "vt=" + std::to_string(vt) + " ";
    for (size_t i = 8; i < 16; ++i) std::snprintf(part, sizeof part, "%02x", buffer[i]), text += part;
    return text;
  }
  while (end > 0 && buffer[end - 1] == '~') --end;
  for (size_t i = 0; i < end; ++i) {
    unsigned char c = buffer[i];
    if (format == 3) std::snprintf(part, sizeof part, "%02x", c);
    else if (c == 0) std::snprintf(part, sizeof part, "|");
    else if (c < 0x20 || c >= 0x7F) std::snprintf(part, sizeof part, "\\x%02x", c);
    else std::snprintf(part, sizeof part, "%c", c);
    text += part;
  }
  return text;
}

// Service operations put in place of the binding's by "hook": every call is
// answered here and printed, none reaches the server.
class THookedServices : public TKovexServices {
 public:
  void CopyTo(void* place) const override {
    if (place) new (place) THookedServices;
  }
  KOVEX_CONTEXT_HANDLE Open(handle_t, int32_t, const char* name, int32_t, int32_t* status) override {
    Say("hooked open " + std::string(name));
    *status = 0;
    return reinterpret_cast<KOVEX_CONTEXT_HANDLE>(static_cast<intptr_t>(0x4711));
  }
  int32_t Close(KOVEX_CONTEXT_HANDLE* context) override {
    Say("hooked close");
    *context = nullptr;
    return 0;
  }
  int32_t SendDriverMessage(KOVEX_CONTEXT_HANDLE, int32_t code, int32_t, const uint8_t*, int32_t* outputSize,
                            uint8_t* output) override {
    Say("hooked message " + std::to_string(code));
    int32_t answer = 77;
    if (outputSize && *outputSize >= 4 && output) std::memcpy(output, &answer, 4), *outputSize = 4;
    return 0;
  }
  int32_t PipeRead(KOVEX_CONTEXT_HANDLE, int32_t, const uint8_t*, int32_t* count, uint8_t*) override {
    *count = 0;
    return 0;
  }
  int32_t PipeWrite(KOVEX_CONTEXT_HANDLE, int32_t, const uint8_t*, int32_t* count, const uint8_t*, int32_t*) override {
    return 0;
  }
  int32_t SysCall(handle_t, int32_t code, int32_t, int32_t, int32_t, const uint8_t*, int32_t*, int32_t*,
                  uint8_t*) override {
    Say("hooked syscall " + std::to_string(code));
    return 0;
  }
  int32_t Request(KOVEX_CONTEXT_HANDLE, int32_t code, int32_t, TKovexRequestArg*, int32_t* resultSize,
                  uint8_t** result) override {
    Say("hooked request " + std::to_string(code));
    *resultSize = 0;
    *result = nullptr;
    return 0;
  }

 private:
  static void Say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  }
};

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
    } else if (step == "writeline") {  // writeline H TEXT: the text and a CR
      std::string line = std::string(arg(2)) + "\r";
      TZavBufferPutEx put;
      ZavStructPrepare(&put, sizeof put);
      put.iBytesPut = static_cast<int32_t>(line.size());
      int32_t result = ZavBufferPutEx(Handle(arg(1)), &put, line.data());
      Report(step, result, result < 0);
      i += 2;
    } else if (step == "linesuntil") {  // linesuntil H MS FILE TEXT: "TEXT <n>" and a CR every MS until FILE exists
      int32_t result = 0;
      for (int n = 0; result >= 0 && !std::filesystem::exists(arg(3)); ++n) {
        const std::string line = std::string(arg(4)) + " " + std::to_string(n) + "\r";
        TZavBufferPutEx put;
        ZavStructPrepare(&put, sizeof put);
        put.iBytesPut = static_cast<int32_t>(line.size());
        result = ZavBufferPutEx(Handle(arg(1)), &put, line.data());
        for (int waited = 0; waited < Int(arg(2)) && !std::filesystem::exists(arg(3)); waited += 20)
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      Report(step, result, result < 0);
      i += 4;
    } else if (step == "readwait") {  // readwait H MIN MAX TOTALMS: waits for MIN bytes (TOTALMS 0: no time-out)
      TZavBufferGetEx get{28, Int(arg(2)), Int(arg(3)), 0, 0, Int(arg(4)), 0};
      std::vector<char> buffer(static_cast<size_t>(std::max(get.iBytesGetMax, 0)) + 1);
      int32_t result = ZavBufferGetEx(Handle(arg(1)), &get, buffer.data());
      std::string text = result > 0 ? std::string(buffer.data(), static_cast<size_t>(result)) : "";
      for (char& c : text)
        if (c == '\r' || c == '\n') c = '|';
      Report(step + " " + text, result, result < 0);
      i += 4;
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
    } else if (step == "bigput" || step == "bigget" || step == "bigpeek") {
      // bigput H COUNT MULTIPLE; bigget H MIN MAX MULTIPLE; bigpeek H MIN MAX MULTIPLE: full records that
      // wait 100 ms in all, a buffer of COUNT or MAX bytes
      const int32_t first = Int(arg(2)), second = Int(arg(3));
      const bool put = step == "bigput";
      std::vector<char> data(static_cast<size_t>(std::max(put ? first : second, 0)), 'b');
      int32_t result;
      if (put) {
        TZavBufferPutEx record{24, first, 0, 100, second, 0};
        result = ZavBufferPutEx(Handle(arg(1)), &record, data.data());
      } else if (step == "bigget") {
        TZavBufferGetEx record{28, first, second, 0, 0, 100, Int(arg(4))};
        result = ZavBufferGetEx(Handle(arg(1)), &record, data.data());
      } else {
        TZavBufferPeek record{};
        record.iStructSize = sizeof record;
        record.iBytesGetMin = first;
        record.iBytesGetMax = second;
        record.iBytesMultiple = Int(arg(4));
        record.iTimeTotal = 100;
        record.pvBuffer = data.data();
        result = ZavBufferPeek(Handle(arg(1)), &record) ? record.iBytesGot : -1;
      }
      Report(step, result, result < 0);
      i += put ? 3 : 4;
    } else if (step == "ordinal") {  // ordinal N NAME: the library's export N against the export named NAME
      HMODULE library = GetModuleHandleA("zavio32.dll");
      FARPROC byNumber = GetProcAddress(library, reinterpret_cast<LPCSTR>(static_cast<uintptr_t>(Int(arg(1)))));
      FARPROC byName = GetProcAddress(library, arg(2));
      std::printf("ordinal %s %s -> %s\n", arg(1), arg(2),
                  !byNumber ? "none" : byNumber == byName ? "same" : "other");
      std::fflush(stdout);
      i += 2;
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
    } else if (step == "availwait") {  // availwait H N MS: asks until H holds N bytes or MS pass
      auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(Int(arg(3)));
      int32_t result;
      while ((result = ZavInputAvail(Handle(arg(1)))) >= 0 && result < Int(arg(2)) &&
             std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      Report(step, result, result < Int(arg(2)));
      i += 3;
    } else if (step == "flushex") {  // flushex H: no wait; then "  discarded N"
      int32_t discarded = -1;
      int32_t result = ZavInputFlushEx(Handle(arg(1)), 0, 0, &discarded);
      Report(step, result, result == 0);
      std::printf("  discarded %d\n", discarded);
      i += 1;
    } else if (step == "flushwait") {  // flushwait H TOTALMS QUIETMS: prints "flushing" first, "  discarded N" last
      std::printf("flushing\n");
      std::fflush(stdout);
      int32_t discarded = -1;
      int32_t result = ZavInputFlushEx(Handle(arg(1)), Int(arg(2)), Int(arg(3)), &discarded);
      Report(step, result, result == 0);
      std::printf("  discarded %d\n", discarded);
      std::fflush(stdout);
      i += 3;
    } else if (step == "closeunder") {
      // closeunder NAME THREADS ROUNDS: each round opens NAME, lets THREADS
      // threads read and ask on it, and closes it while they do. A call that
      // fails prints its code once per round, other than 0xE2000009 (the
      // handle is gone), which every thread must see in the end.
      const std::string name = arg(1);
      const int threads = Int(arg(2));
      const int rounds = Int(arg(3));
      for (int round = 0; round < rounds; ++round) {
        HZAV handle = ZavHandleOpenA(name.c_str(), 0xC0000000);
        if (!handle) {
          Report("open " + name, -1, true);
          return 1;
        }
        std::atomic<int> calling{0};
        std::mutex lock;
        std::set<unsigned> codes;
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t) {
          workers.emplace_back([&, t] {
            bool counted = false;
            for (;;) {
              TZavBufferGetEx get;
              ZavStructPrepare(&get, sizeof get);
              get.iBytesGetMax = 4;
              char buffer[4];
              bool ok = t % 2 ? ZavInputAvail(handle) >= 0 : ZavBufferGetEx(handle, &get, buffer) >= 0;
              unsigned code = ok ? 0 : static_cast<unsigned>(GetLastError());
              if (!counted) calling += 1, counted = true;
              if (code == 0xE2000009u) return;
              if (code) {
                std::lock_guard guard(lock);
                codes.insert(code);
              }
            }
          });
        }
        while (calling < threads) std::this_thread::yield();
        int32_t closed = ZavHandleClose(handle);
        if (!closed) Report("close", 0, true);
        for (auto& worker : workers) worker.join();
        for (unsigned code : codes) std::printf("round %d: code 0x%08X\n", round, code);
      }
      Report(step, rounds, false);
      i += 3;
    } else if (step == "reset" || step == "reinit") {
      int32_t result = step == "reset" ? ZavReset(Handle(arg(1))) : ZavReinitialize(Handle(arg(1)));
      Report(step, result, result == 0);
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
    } else if (step == "abortrepeat") {  // abortrepeat H MS: a thread sends "Abort" on H every MS until abortstop
      HZAV handle = Handle(arg(1));
      const int ms = Int(arg(2));
      g_aborting = true;
      g_aborter = std::thread([handle, ms] {
        while (g_aborting) {
          std::this_thread::sleep_for(std::chrono::milliseconds(ms));
          TZavHandleQueryA record{28, "Abort", nullptr, 0, 3};
          if (g_aborting && ZavHandleConfigA(handle, &record) == 0) Report("abortrepeat", 0, true);
        }
      });
      i += 2;
    } else if (step == "abortstop") {
      g_aborting = false;
      if (g_aborter.joinable()) g_aborter.join();
    } else if (step == "busy") {  // busy H: a thread keeps using the handle until the program ends
      HZAV handle = Handle(arg(1));
      std::thread([handle] {
        for (;;) ZavInputAvail(handle);
      }).detach();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      i += 1;
    } else if (step == "query" || step == "config") {
      // query H STRUCTSIZE SIZE FORMAT KEY: SIZE "nN" passes N with a NULL buffer;
      // FORMAT "64:T" presets the VARIANT type T; KEY "-" is NULL.
      // config H STRUCTSIZE SIZE VALUE KEY: VALUE is the buffer's text, or the
      // pvResult field itself for SIZE 0.
      const char* sizeText = arg(3);
      bool nullBuffer = sizeText[0] == 'n';
      int32_t size = Int(nullBuffer ? sizeText + 1 : sizeText);
      std::vector<unsigned char> buffer(static_cast<size_t>(std::max(size, 0)) + 16, '~');
      TZavHandleQueryA record{};
      record.iStructSize = Int(arg(2));
      record.pszKey = std::strcmp(arg(5), "-") == 0 ? nullptr : arg(5);
      record.pvResult = nullBuffer ? nullptr : buffer.data();
      record.iResultSize = size;
      int format = 0;
      int32_t result;
      if (step == "query") {
        format = Int(arg(4));
        record.iResultFormat = format;
        if (format == 64) {  // VT_EMPTY unless given
          const char* vt = std::strchr(arg(4), ':');
          uint16_t type = static_cast<uint16_t>(vt ? Int(vt + 1) : 0);
          std::memcpy(buffer.data(), &type, 2);
        }
        if (record.iStructSize < 28) format = 7;
        result = ZavHandleQueryA(Handle(arg(1)), &record);
      } else {
        record.iResultFormat = 3;
        if (size == 0) record.pvResult = reinterpret_cast<void*>(static_cast<intptr_t>(Int(arg(4))));
        else std::memcpy(buffer.data(), arg(4), std::min(std::strlen(arg(4)), buffer.size()));
        result = ZavHandleConfigA(Handle(arg(1)), &record);
        format = 1;
      }
      Report(step + " " + arg(5), result, result == 0);
      if (result) std::printf("  = %s\n", Rendered(record, buffer, format).c_str());
      std::fflush(stdout);
      i += 5;
    } else if (step == "configdata") {  // configdata H FILE KEY: the file's bytes as the configuration data
      std::ifstream in(arg(2), std::ios::binary);
      std::vector<unsigned char> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      TZavHandleQueryA record{28, arg(3), data.data(), static_cast<int32_t>(data.size()), 3};
      int32_t result = in.fail() && data.empty() ? 0 : ZavHandleConfigA(Handle(arg(1)), &record);
      Report(step + " " + arg(3), result, result == 0);
      i += 3;
    } else if (step == "putfile") {  // putfile H FILE MS: writes all the file's bytes, each call waiting up to MS
      std::ifstream in(arg(2), std::ios::binary);
      std::vector<char> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      size_t done = 0;
      int32_t result = 0;
      while (done < data.size() && result >= 0) {
        TZavBufferPutEx put{24, static_cast<int32_t>(data.size() - done), 0, Int(arg(3)), 1, 0};
        result = ZavBufferPutEx(Handle(arg(1)), &put, data.data() + done);
        if (result == 0) result = -1;  // no room within the time allowed
        if (result > 0) done += static_cast<size_t>(result);
      }
      Report(step, result < 0 ? result : static_cast<long long>(done), result < 0);
      i += 3;
    } else if (step == "getfile") {  // getfile H BYTES FILE MS: reads BYTES into FILE, each call waiting up to MS
      std::vector<char> data(static_cast<size_t>(std::max(Int(arg(2)), 0)));
      size_t done = 0;
      int32_t result = 0;
      while (done < data.size() && result >= 0) {
        const int32_t left = static_cast<int32_t>(data.size() - done);
        TZavBufferGetEx get{28, 1, left, 0, 0, Int(arg(4)), 0};
        result = ZavBufferGetEx(Handle(arg(1)), &get, data.data() + done);
        if (result == 0) result = -1;  // nothing within the time allowed
        if (result > 0) done += static_cast<size_t>(result);
      }
      std::ofstream(arg(3), std::ios::binary).write(data.data(), static_cast<std::streamsize>(done));
      Report(step, result < 0 ? result : static_cast<long long>(done), result < 0);
      i += 4;
    } else if (step == "drain") {
      // drain H STOPFILE MS: reads and drops what arrives until STOPFILE exists;
      // a failed read, or none within MS, ends it early. The bytes read.
      std::vector<char> data(1 << 20);
      long long done = 0;
      int32_t result = 1;
      bool printed = false;
      while (!std::filesystem::exists(arg(2))) {
        TZavBufferGetEx get{28, 1, static_cast<int32_t>(data.size()), 0, 0, Int(arg(3)), 0};
        result = ZavBufferGetEx(Handle(arg(1)), &get, data.data());
        if (result <= 0) break;
        done += result;
        if (!printed) std::printf("draining\n"), std::fflush(stdout), printed = true;
      }
      if (result == 0) std::printf("drain timed out\n");
      Report(step, result < 0 ? result : done, result < 0);
      i += 3;
    } else if (step == "seqstream") {
      // seqstream IN OUT COUNT OFFSET MS: a thread writes COUNT 16-bit values
      // 0, 1, ... (modulo 16384) to IN while OUT is read and each value checked
      // to be the next one plus OFFSET; every call waits up to MS.
      HZAV in = Handle(arg(1)), out = Handle(arg(2));
      const int count = Int(arg(3)), offset = Int(arg(4)), ms = Int(arg(5));
      std::atomic<bool> writeFailed{false};
      std::atomic<int> written{0};
      std::string writeError;
      std::thread writer([&] {
        std::vector<int16_t> chunk;
        for (int at = 0; at < count;) {
          chunk.clear();
          for (; at < count && chunk.size() < 2048; ++at) chunk.push_back(static_cast<int16_t>(at % 16384));
          size_t done = 0, bytes = chunk.size() * 2;
          while (done < bytes) {
            TZavBufferPutEx put{24, static_cast<int32_t>(bytes - done), 0, ms, 1, 0};
            int32_t put_ = ZavBufferPutEx(in, &put, reinterpret_cast<const char*>(chunk.data()) + done);
            if (put_ <= 0) {
              writeError = put_ < 0 ? ErrorLine() : " (time-out)";
              writeFailed = true;
              return;
            }
            done += static_cast<size_t>(put_);
          }
          written = at;
        }
      });
      std::vector<unsigned char> buffer(8192 + 1);
      size_t held = 0;
      int next = 0;
      std::string fault;
      while (next < count && fault.empty()) {
        TZavBufferGetEx get{28, 1, 8192, 0, 0, ms, 0};
        int32_t got = ZavBufferGetEx(out, &get, buffer.data() + held);
        if (got <= 0) {
          fault = "read ended at value " + std::to_string(next) + (got < 0 ? ErrorLine() : " (time-out)");
          break;
        }
        held += static_cast<size_t>(got);
        size_t used = 0;
        for (; used + 2 <= held && next < count; used += 2, ++next) {
          int16_t value;
          std::memcpy(&value, buffer.data() + used, 2);
          if (value != next % 16384 + offset) {
            fault = "value " + std::to_string(next) + " is " + std::to_string(value);
            break;
          }
        }
        if (used < held) buffer[0] = buffer[used];
        held -= used;
      }
      writer.join();
      if (writeFailed) fault += " write failed after " + std::to_string(written.load()) + writeError;
      std::printf("seqstream -> %d%s%s\n", next, fault.empty() ? "" : " ", fault.c_str());
      std::fflush(stdout);
      i += 5;
    } else if (step == "hook") {  // hook H: the services object of H's binding becomes THookedServices
      uint64_t address = 0;
      TZavHandleQueryA record{28, "LocalSvcPtr_sys", &address, 8, 3};
      int32_t result = ZavHandleQueryA(Handle(arg(1)), &record);
      if (result && address) new (reinterpret_cast<void*>(address)) THookedServices;
      Report(step, result, result == 0);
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
    } else if (step == "lineget" || step == "stringget") {
      // lineget H SIZE WAIT / stringget H SIZE: SIZE "nN" passes N with a NULL buffer
      const bool nullBuffer = arg(2)[0] == 'n';
      const int size = Int(nullBuffer ? arg(2) + 1 : arg(2));
      std::vector<char> buffer(static_cast<size_t>(std::max(size, 0)) + 8, '~');
      char* at = nullBuffer ? nullptr : buffer.data();
      int32_t result = step == "lineget" ? ZavLineGetA(Handle(arg(1)), size, at, Int(arg(3)))
                                         : ZavStringGetA(Handle(arg(1)), size, at);
      const bool failed = step == "lineget" ? result < 0 : result == 0;
      Report(step + " [" + (at ? Escaped(buffer.data(), strnlen(buffer.data(), buffer.size())) : "") + "]", result,
             failed);
      i += step == "lineget" ? 3 : 2;
    } else if (step == "lineput" || step == "stringput") {  // lineput H TEXT ("-" for NULL), escapes \r \n
      std::string text = Unescaped(arg(2));
      const char* at = std::strcmp(arg(2), "-") == 0 ? nullptr : text.c_str();
      int32_t result = step == "lineput" ? ZavLinePutA(Handle(arg(1)), at) : ZavStringPutA(Handle(arg(1)), at);
      Report(step, result, result == 0);
      i += 2;
    } else if (step == "format") {  // format H FORMAT INT-ARG
      std::string format = Unescaped(arg(2));
      int32_t result = ZavStringFormatA(Handle(arg(1)), std::strcmp(arg(2), "-") ? format.c_str() : nullptr,
                                        Int(arg(3)));
      Report(step, result, result == 0);
      i += 3;
    } else if (step == "pad") {  // pad H N: ZavStringFormatA of "%*s" with width N
      int32_t result = ZavStringFormatA(Handle(arg(1)), "%*s", Int(arg(2)), "x");
      Report(step, result, result == 0);
      i += 2;
    } else if (step == "int16put" || step == "int32put" || step == "charput") {
      HZAV handle = Handle(arg(1));
      int value = Int(arg(2));
      int32_t result = step == "int16put"   ? ZavInt16Put(handle, static_cast<int16_t>(value))
                       : step == "int32put" ? ZavInt32Put(handle, value)
                                            : ZavCharPutA(handle, static_cast<char>(value));
      Report(step, result, result == 0);
      i += 2;
    } else if (step == "int16get" || step == "int32get" || step == "charget") {
      HZAV handle = Handle(arg(1));
      int16_t v16 = 0;
      int32_t v32 = 0;
      char c = 0;
      int32_t result = step == "int16get"   ? ZavInt16Get(handle, &v16)
                       : step == "int32get" ? ZavInt32Get(handle, &v32)
                                            : ZavCharGetA(handle, &c);
      long long value = step == "int16get" ? v16 : step == "int32get" ? v32 : c;
      Report(step + " " + std::to_string(value), result, result == 0);
      i += 1;
    } else if (step == "bufget") {  // bufget H COUNT
      std::vector<char> buffer(static_cast<size_t>(std::max(Int(arg(2)), 0)) + 1);
      int32_t result = ZavBufferGet(Handle(arg(1)), Int(arg(2)), buffer.data());
      Report(step + " [" + Escaped(buffer.data(), static_cast<size_t>(std::max(result, 0))) + "] last " +
                 Hex(GetLastError()),
             result, result < 0);
      i += 2;
    } else if (step == "hexread") {  // hexread H MAX: the bytes read, in hexadecimal
      std::vector<unsigned char> buffer(static_cast<size_t>(Int(arg(2))));
      TZavBufferGetEx get;
      ZavStructPrepare(&get, sizeof get);
      get.iBytesGetMax = Int(arg(2));
      int32_t result = ZavBufferGetEx(Handle(arg(1)), &get, buffer.data());
      std::string hex;
      char part[4];
      for (int32_t k = 0; k < result; ++k) std::snprintf(part, sizeof part, "%02x", buffer[static_cast<size_t>(k)]), hex += part;
      Report(step + " " + hex, result, result < 0);
      i += 2;
    } else if (step == "download") {  // download H REPLY FILE NAME SIZE (REPLY -1 none, FILE/NAME "-" NULL, H "x" NULL record)
      TZavCommandDownloadA record{};
      record.iStructSize = sizeof record;
      record.hZav = Handle(arg(1));
      record.hZavReply = Int(arg(2)) < 0 ? nullptr : Handle(arg(2));
      record.pszFileName = std::strcmp(arg(3), "-") ? arg(3) : nullptr;
      record.pszCommandName = std::strcmp(arg(4), "-") ? arg(4) : nullptr;
      record.iSize = Int(arg(5));
      if (std::strcmp(arg(5), "badsize") == 0) record.iStructSize = 36;
      int32_t result = ZavCommandDownloadA(std::strcmp(arg(1), "x") ? &record : nullptr);
      Report(step, result, result == 0);
      i += 5;
    } else if (step == "configfile") {  // configfile H FILE
      int32_t result = ZavConfigA(Handle(arg(1)), std::strcmp(arg(2), "-") ? arg(2) : nullptr);
      Report(step, result, result == 0);
      i += 2;
    } else if (step == "redirect") {  // redirect FILE ("-" for NULL)
      int32_t result = ZavConfigRedirectA(std::strcmp(arg(1), "-") ? arg(1) : nullptr);
      Report(step, result, result == 0);
      i += 1;
    } else if (step == "param") {  // param ID VALUE ("-" for NULL)
      int32_t result = ZavConfigParamSetA(Int(arg(1)), std::strcmp(arg(2), "-") ? arg(2) : nullptr);
      Report(step, result, result == 0);
      i += 2;
    } else if (step == "openrw") {
      HZAV handle = ZavHandleOpenReadWriteA(arg(1), 0xC0000000);
      Report(step, handle ? 1 : 0, handle == nullptr);
      i += 1;
    } else if (step == "qint32" || step == "qint64") {  // qint32 H KEY
      int32_t v32 = -1;
      int64_t v64 = -1;
      int32_t result = step == "qint32" ? ZavHandleQueryInt32A(Handle(arg(1)), arg(2), &v32)
                                        : ZavHandleQueryInt64A(Handle(arg(1)), arg(2), &v64);
      Report(step + " " + std::to_string(step == "qint32" ? v32 : v64), result, result == 0);
      i += 2;
    } else if (step == "modinstall" || step == "modload" || step == "moduninstall" || step == "modunload") {
      // modinstall H FILE OPTIONS TARGETS: FILE "-" for NULL; TARGETS "a,b" or "-" for NULL
      std::string list = arg(4);
      std::replace(list.begin(), list.end(), ',', '\0');
      list.push_back('\0');
      const char* targets = std::strcmp(arg(4), "-") ? list.c_str() : nullptr;
      const char* name = std::strcmp(arg(2), "-") ? arg(2) : nullptr;
      HZAV handle = Handle(arg(1));
      const int options = Int(arg(3));
      SetLastError(0);
      int32_t result = step == "modinstall"     ? ZavModuleInstallA(handle, name, options, targets)
                       : step == "modload"      ? ZavModuleLoadA(handle, name, options, targets)
                       : step == "moduninstall" ? ZavModuleUninstallA(handle, name, options, targets)
                                                : ZavModuleUnloadA(handle, name, options, targets);
      Report(step, result, result == 0 || GetLastError() != 0);
      i += 4;
    } else if (step == "domodule") {
      SetLastError(0);
      int32_t result = ZavDoModuleInstallA();
      Report("domodule " + Hex(static_cast<unsigned>(result)) + " " + Hex(static_cast<unsigned>(ZavDoModuleUninstallA())),
             result, true);
    } else if (step == "dos") {
      SetLastError(0x1234);
      int32_t size = 0;
      int32_t result = DosZavHandleOpen(0) + DosZavHandleClose(0) + DosSendDriverMessage(0, 0, 0, nullptr, &size, nullptr);
      Report(step, result, true);
    } else if (step == "resource") {  // resource SIZE: the record's first and last bytes
      unsigned char record[300] = {};
      int32_t result = ServerResourceImport(record, static_cast<uint32_t>(Int(arg(1))));
      Report(step + " " + Hex(record[0]) + " " + Hex(record[263]) + " " + Hex(record[264]), result, result == 0);
      i += 1;
    } else if (step == "control") {  // control SERVER COMMAND (SERVER "-" for NULL)
      auto start = std::chrono::steady_clock::now();
      int32_t result = ZavServerControlA(std::strcmp(arg(1), "-") ? arg(1) : nullptr, arg(2));
      long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
      Report(step + " " + arg(2), result, result == 0);
      std::printf("  took %lld ms\n", ms);
      std::fflush(stdout);
      i += 2;
    } else if (step == "enum") {  // enum H KEY: a text-list query, shown with "|" for each NUL
      TZavHandleQueryA record{};
      char buffer[1024];
      std::memset(buffer, '~', sizeof buffer);
      record.iStructSize = 28;
      record.pszKey = arg(2);
      record.pvResult = buffer;
      record.iResultSize = sizeof buffer;
      record.iResultFormat = 7;
      int32_t result = ZavHandleQueryA(std::strcmp(arg(1), "-") ? Handle(arg(1)) : nullptr, &record);
      size_t end = 0;
      while (end + 1 < sizeof buffer && !(buffer[end] == 0 && (end == 0 || buffer[end - 1] == 0))) ++end;
      std::string shown(buffer, end + 1);
      std::replace(shown.begin(), shown.end(), '\0', '|');
      Report(step + " " + (result ? shown : std::string()), result, result == 0);
      i += 2;
    } else if (step == "disklog") {
      // disklog H FLAGS FILES MAXCOUNT BLOCK GETMAX: FILES "-" for NULL; each read waits up to 1 s
      TZavPipeDiskLogA log{};
      log.iStructSize = sizeof log;
      log.iFlags = Int(arg(2));
      log.FileName = std::strcmp(arg(3), "-") == 0 ? nullptr : arg(3);
      log.iShareMode = 1;           // FILE_SHARE_READ
      log.iCreationDisposition = 2;  // CREATE_ALWAYS
      log.iFlagsAndAttributes = 0x80;
      log.i64MaxCount = std::strtoll(arg(4), nullptr, 0);
      log.iBlockSize = Int(arg(5));
      TZavBufferGetEx read{28, 1, Int(arg(6)), 0, 0, 1000, 1};
      int32_t result = ZavPipeDiskLogA(Handle(arg(1)), &log, &read);
      Report(step, result, result == 0);
      i += 6;
    } else if (step == "diskfeed") {
      // diskfeed H FLAGS FILE MAXCOUNT BLOCK PUT MULTIPLE: each write waits up to 1 s
      TZavPipeDiskFeedA feed{};
      feed.iStructSize = sizeof feed;
      feed.iFlags = Int(arg(2));
      feed.FileName = std::strcmp(arg(3), "-") == 0 ? nullptr : arg(3);
      feed.iShareMode = 1;
      feed.iFlagsAndAttributes = 0x80;
      feed.i64MaxCount = std::strtoll(arg(4), nullptr, 0);
      feed.iBlockSize = Int(arg(5));
      TZavBufferPutEx write{24, Int(arg(6)), 0, 1000, Int(arg(7)), 0};
      int32_t result = ZavPipeDiskFeedA(Handle(arg(1)), &feed, &write);
      Report(step, result, result == 0);
      i += 7;
    } else if (step == "diskwait") {
      // diskwait H FILE MS: polls the status (FILE -1: the session) until it is not 1 or MS pass
      const std::string key = Int(arg(2)) < 0 ? "ZavDiskIoStatus [zavio]" : "ZavDiskIoStatus [file=" + std::string(arg(2)) + "]";
      const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(Int(arg(3)));
      int32_t status = 1, result = 1;
      do {
        TZavHandleQueryA record{28, key.c_str(), &status, 4, 3};
        result = ZavHandleQueryA(Handle(arg(1)), &record);
        if (!result || status != 1) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      } while (std::chrono::steady_clock::now() < end);
      Report(step, result ? status : -1, result == 0);
      i += 3;
    } else if (step == "diskcount") {  // diskcount H FILE (-1: the session)
      const std::string key = Int(arg(2)) < 0 ? "ZavDiskIoCount [zavio]" : "ZavDiskIoCount [file=" + std::string(arg(2)) + "]";
      int64_t count = -1;
      TZavHandleQueryA record{28, key.c_str(), &count, 8, 3};
      int32_t result = ZavHandleQueryA(Handle(arg(1)), &record);
      Report(step, result ? count : -1, result == 0);
      i += 2;
    } else if (step == "diskpeek") {  // diskpeek H OFFSET MIN MAX FLAGS TOTALMS: offset and bytes got, the bytes in hex
      std::vector<unsigned char> data(static_cast<size_t>(std::max(Int(arg(4)), 0)) + 1);
      TZavBufferPeek peek{};
      peek.iStructSize = sizeof peek;
      peek.iBytesGetMin = Int(arg(3));
      peek.iBytesGetMax = Int(arg(4));
      peek.iFlags = Int(arg(5));
      peek.iTimeWait = 100;
      peek.iTimeTotal = Int(arg(6));
      peek.iBytesMultiple = 1;
      peek.pvBuffer = data.data();
      peek.i64OffsetRequested = std::strtoll(arg(2), nullptr, 0);
      int32_t result = ZavBufferPeek(Handle(arg(1)), &peek);
      std::string shown;
      char part[4];
      for (int32_t k = 0; result && k < peek.iBytesGot; ++k) std::snprintf(part, sizeof part, "%02x", data[k]), shown += part;
      Report(step + " " + std::to_string(peek.i64OffsetResult) + " " + std::to_string(peek.iBytesGot) + " " + shown,
             result, result == 0);
      i += 6;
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
