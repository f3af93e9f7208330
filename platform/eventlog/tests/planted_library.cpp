// A library whose loading leaves a mark in the system root, one byte a load: a
// reader that loads it has run its code, as often as the marks say.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

__attribute__((constructor)) static void Loaded() {
  if (const char* root = std::getenv("TROVIX_ROOT")) {
    const int fd = ::open((std::string(root) + "/planted-library-ran").c_str(),
                          O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
      (void)!::write(fd, "L", 1);
      ::close(fd);
    }
  }
}
