// A process that holds what UlonK hands out, for the tests that kill it.
//   ulonk_test_client BOARD_PATH BUFFER_BYTES : maps the board, takes a host
//       buffer of that size, locks its pages, keeps an interrupt wait pending,
//       prints "holding" and waits to be killed
#include <ZavDriverProtocol.h>
#include <platform/files.h>
#include <platform/kernel.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  HANDLE control = CreateFileA(ZAV_CONTROL_DEVICE_PATH, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                               FILE_FLAG_OVERLAPPED, nullptr);
  HANDLE board = CreateFileA(argv[1], GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (control == INVALID_HANDLE_VALUE || board == INVALID_HANDLE_VALUE) {
    std::printf("open failed %u\n", GetLastError());
    return 1;
  }
  DWORD bytes = 0;
  uint8_t in[8] = {};
  ZAV_MAP_RECORD map{};
  if (!DeviceIoControl(board, IOCTL_ZAV_MAP_BOARD_MEMORY, in, 8, &map, sizeof map, &bytes, nullptr)) {
    std::printf("map failed %u\n", GetLastError());
    return 1;
  }
  ZAV_HOST_BUFFER_REQUEST request{static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10)), 0};
  uint64_t address = 0;
  if (!DeviceIoControl(board, IOCTL_ZAV_ALLOC_HOST_BUFFER, &request, sizeof request, &address, 8, &bytes, nullptr)) {
    std::printf("buffer failed %u\n", GetLastError());
    return 1;
  }
  uint32_t pages = (request.Size + 4095) / 4096;
  std::vector<uint8_t> record(ZAV_USER_PAGES_HEADER_SIZE + 8 * pages, 0);
  std::memcpy(record.data() + 8, &address, 8);
  std::memcpy(record.data() + 16, &request.Size, 4);
  std::memcpy(record.data() + 20, &pages, 4);
  OVERLAPPED lock{};
  lock.OffsetHigh = ZAV_OP_USER_PAGES_LOCK;
  lock.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  BOOL locked = ReadFile(control, record.data(), static_cast<DWORD>(record.size()), &bytes, &lock);
  if (!locked && GetLastError() == ERROR_IO_PENDING) locked = GetOverlappedResult(control, &lock, &bytes, TRUE);
  if (!locked) {
    std::printf("lock failed %u\n", GetLastError());
    return 1;
  }
  static OVERLAPPED wait;
  wait.OffsetHigh = ZAV_OP_INTERRUPT_WAIT;
  wait.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  BOOL done = WriteFile(control, &map.InterruptKey, 8, &bytes, &wait);
  std::printf(!done && GetLastError() == ERROR_IO_PENDING ? "holding\n" : "wait not pending %u\n", GetLastError());
  std::fflush(stdout);
  for (;;) SleepEx(INFINITE, TRUE);
}
