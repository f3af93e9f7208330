// Windows share modes, enforced between every process of the system root.
#pragma once

#include <platform/files.h>

#include <filesystem>

namespace trovix::platform::files {

class ShareLock {
 public:
  ShareLock() = default;
  ~ShareLock();
  ShareLock(const ShareLock&) = delete;
  ShareLock& operator=(const ShareLock&) = delete;

  // Records an open of the file behind fileFd with the given access and share
  // mode; ERROR_SHARING_VIOLATION when it conflicts with an open of another handle.
  DWORD Acquire(int fileFd, bool read, bool write, bool remove, DWORD shareMode);
  void Release();

 private:
  int fd_ = -1;  // takes the locks; -1 when the open takes no part
};

// Whether a handle open on the file refuses to share deletion (and renaming).
bool DeleteRefused(const std::filesystem::path& host);

}  // namespace trovix::platform::files
