#include <platform/root.h>

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>

namespace trovix::platform {

namespace {

std::filesystem::path Ensure(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::create_directories(path, ignored);
  return path;
}

std::filesystem::path HomeFolder() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* entry = getpwuid(getuid()); entry && entry->pw_dir) return entry->pw_dir;
  return "/tmp";
}

}  // namespace

std::filesystem::path SystemRoot() {
  if (const char* root = std::getenv("TROVIX_ROOT"); root && *root) return Ensure(root);
  if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data) {
    return Ensure(std::filesystem::path(data) / "trovix");
  }
  return Ensure(HomeFolder() / ".local" / "share" / "trovix");
}

std::filesystem::path RunFolder() { return Ensure(SystemRoot() / "run"); }

std::filesystem::path DriveFolder(char letter) {
  char lower = (letter >= 'A' && letter <= 'Z') ? static_cast<char>(letter - 'A' + 'a') : letter;
  return Ensure(SystemRoot() / (std::string("drive_") + lower));
}

std::filesystem::path StateFolder(const std::string& name) { return Ensure(SystemRoot() / name); }

}  // namespace trovix::platform
