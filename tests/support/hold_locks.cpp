// hold_locks FOLDER: what a user may do to stall others through the files he
// may open. Opens every regular file below FOLDER that the calling user may
// open (for writing where allowed, else for reading), takes the strongest lock
// of both kinds on the whole of it (a record lock and a flock), prints
// "holding N" and the files, and keeps them until it is killed.
#include <sys/file.h>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: hold_locks FOLDER\n");
    return 2;
  }
  std::vector<std::string> held;
  std::error_code error;
  const auto options = std::filesystem::directory_options::skip_permission_denied;
  for (std::filesystem::recursive_directory_iterator it(argv[1], options, error), end; it != end && !error;
       it.increment(error)) {
    if (!it->is_regular_file(error) || it->is_symlink(error)) continue;
    const std::string path = it->path().string();
    bool writable = true;
    int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      writable = false;
      fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    }
    if (fd < 0) continue;
    struct flock lock {};
    lock.l_type = writable ? F_WRLCK : F_RDLCK;
    lock.l_whence = SEEK_SET;  // from 0 to past any end: every byte locks are taken on
    const bool recordLock = ::fcntl(fd, F_SETLK, &lock) == 0;
    const bool fileLock = ::flock(fd, (writable ? LOCK_EX : LOCK_SH) | LOCK_NB) == 0;
    held.push_back(path + (writable ? " write" : " read") + (recordLock ? " record" : "") + (fileLock ? " flock" : ""));
  }
  std::printf("holding %zu\n", held.size());
  for (const std::string& line : held) std::printf("%s\n", line.c_str());
  std::fflush(stdout);
  for (;;) ::pause();
}
