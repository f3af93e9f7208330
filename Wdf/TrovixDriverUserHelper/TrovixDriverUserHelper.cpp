// TrovixDriverUserHelper: what the user-mode driver and the server share in
// place of a control device. A memory block (a file of the system root, open
// to its owner only) holds the change record after 4 unused bytes; a named
// mutex guards it; a named event tells the server of each announcement; a
// device request answers the control device's codes. Both sides load this
// library and bind its entry points by name.
#include <ZavDriverProtocol.h>
#include <platform/kernel.h>
#include <platform/root.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#define HELPER_API extern "C" __attribute__((visibility("default")))

namespace {

constexpr const char* kMutexName = "TrovixDriverUserHelper.DevChangeMutex";
constexpr const char* kEventName = "TrovixDriverUserHelper.ChangeEvent";
constexpr size_t kBlockSize = 4096;
constexpr DWORD kMutexWaitMs = 30000;  // held only for a record update; past this something is stuck
constexpr DWORD kDriverType = 4;       // the user-mode path

struct SharedBlock {
  uint32_t unused;
  ZAV_CHANGE_RECORD record;
};
static_assert(offsetof(SharedBlock, record) == 4, "record at block offset 4");
static_assert(offsetof(SharedBlock, record) + offsetof(ZAV_CHANGE_RECORD, Delivery) +
                      offsetof(ZAV_CHANGE_DELIVERY, ArrivalCount) == 816,
              "arrival count at block offset 816");
static_assert(sizeof(SharedBlock) <= kBlockSize, "block size");

std::mutex g_lock;
HANDLE g_mutex = nullptr;
HANDLE g_event = nullptr;
thread_local int t_mutexDepth = 0;

// Maps the block of the current system root; null when the root is not there
// or the file is not a regular file of ours.
SharedBlock* MapBlock() {
  std::error_code error;
  std::filesystem::path root = trovix::platform::SystemRoot();
  if (root.empty() || !std::filesystem::is_directory(root, error)) return nullptr;
  std::filesystem::path file = trovix::platform::StateFolder("usermode") / "TrovixDriverUserHelper.block";
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  struct stat status {};
  void* block = MAP_FAILED;
  if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_uid == ::geteuid() &&
      (status.st_mode & 077) == 0 && (status.st_size >= static_cast<off_t>(kBlockSize) || ::ftruncate(fd, kBlockSize) == 0)) {
    block = ::mmap(nullptr, kBlockSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  }
  ::close(fd);
  return block == MAP_FAILED ? nullptr : static_cast<SharedBlock*>(block);
}

SharedBlock* Block();

bool EnsureMutex() {
  std::lock_guard<std::mutex> guard(g_lock);
  if (!g_mutex) g_mutex = CreateMutexA(nullptr, FALSE, kMutexName);
  return g_mutex != nullptr;
}

// The change event is the driver's: only its side makes it, so that the
// server's open tells whether a user-mode driver runs at all.
bool EnsureObjects() {
  if (!EnsureMutex()) return false;
  std::lock_guard<std::mutex> guard(g_lock);
  if (!g_event) g_event = CreateEventA(nullptr, FALSE, FALSE, kEventName);
  return g_event != nullptr;
}

}  // namespace

// The block, for both sides; null until the root's block could be mapped.
// (a definition: the braces keep the C linkage from making it a declaration)
extern "C" {
__attribute__((visibility("default"))) void* pSharedObjects = nullptr;
}

namespace {

SharedBlock* Block() {
  std::lock_guard<std::mutex> guard(g_lock);
  if (!pSharedObjects) pSharedObjects = MapBlock();
  return static_cast<SharedBlock*>(pSharedObjects);
}

__attribute__((constructor)) void MapAtLoad() { Block(); }

}  // namespace

HELPER_API BOOL TrovixUtilServerInit() { return Block() && EnsureObjects() ? TRUE : FALSE; }

// An abandoned mutex counts as taken: its owner died inside an update, and the
// record is still the best there is.
HELPER_API void DevChangeMutexGet() {
  if (!EnsureMutex()) return;
  DWORD wait = WaitForSingleObject(g_mutex, kMutexWaitMs);
  if (wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED) ++t_mutexDepth;
}

HELPER_API void DevChangeMutexPut() {
  if (t_mutexDepth == 0 || !g_mutex) return;  // never taken: nothing to give back
  --t_mutexDepth;
  ReleaseMutex(g_mutex);
}

HELPER_API void ServerChangeNotificationSend(void* recordSecondWord) {
  (void)recordSecondWord;  // the record is in the block; the server reads it there
  if (EnsureObjects()) SetEvent(g_event);
}

HELPER_API HANDLE TrovixUtilChangeEventServerOpen() { return EnsureObjects() ? g_event : nullptr; }

// Null until a user-mode driver initialised the library: no driver, no path.
HELPER_API HANDLE TrovixUtilChangeEventClientOpen() {
  return OpenEventA(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, kEventName);
}

HELPER_API HANDLE DevChangeMutexClientOpen() {
  if (!EnsureMutex()) return nullptr;
  return OpenMutexA(SYNCHRONIZE, FALSE, kMutexName);
}

// Answers as the control device would; nonzero on success.
HELPER_API BOOL TrovixUtilDeviceIoControl(DWORD code, void* input, DWORD inputLength, void* output,
                                          DWORD outputLength, DWORD) {
  SharedBlock* block = Block();
  auto out32 = [&](uint32_t value) {
    if (!output || outputLength < 4) return FALSE;
    std::memcpy(output, &value, 4);
    return TRUE;
  };
  if (!block) return FALSE;
  switch (code) {
    case IOCTL_ZAV_QUERY_DRIVER_TYPE:
      return out32(kDriverType);
    case IOCTL_ZAV_CHANGE_NOTIFY_ENABLE:
    case IOCTL_ZAV_CHANGE_NOTIFY_DISABLE: {
      if (code == IOCTL_ZAV_CHANGE_NOTIFY_ENABLE && (!input || inputLength < 1)) return FALSE;
      DevChangeMutexGet();
      if (code == IOCTL_ZAV_CHANGE_NOTIFY_ENABLE) {
        // A nonzero byte starts the server afresh: what was recorded before is dropped.
        if (*static_cast<const uint8_t*>(input)) {
          block->record.Delivery.KindBits = 0;
          block->record.Delivery.EventCount = 0;
          block->record.Delivery.ArrivalCount = 0;
        }
        block->record.Flags |= ZAV_CHANGE_FLAG_ENABLED;
      } else {
        block->record.Flags &= ~ZAV_CHANGE_FLAG_ENABLED;
      }
      DevChangeMutexPut();
      return TRUE;
    }
    case ZAV_OP_VERSION_CHECK: {
      uint32_t version = 0;
      if (!input || inputLength != 4) return FALSE;
      std::memcpy(&version, input, 4);
      return outputLength == 4 && out32(version == ZAV_DRIVER_VERSION ? 1 : 0);
    }
    case ZAV_OP_CHANGE_FLAGS_GET:
      return outputLength == 4 && out32(block->record.Flags);
    case ZAV_OP_CHANGE_COUNTER_GET:
      return outputLength == 4 && out32(block->record.SleepCounter);
    case ZAV_OP_DRIVER_VERSION_GET:
      return outputLength == 4 && out32(ZAV_DRIVER_VERSION);
    case ZAV_OP_INTERRUPT_STATISTICS:
      if (!output || outputLength < sizeof(ZAV_INTERRUPT_STATISTICS)) return FALSE;
      std::memset(output, 0, sizeof(ZAV_INTERRUPT_STATISTICS));  // no PCI boards on this path
      return TRUE;
    default:
      return FALSE;  // user pages (23, 24) have no PCI board to work on
  }
}
