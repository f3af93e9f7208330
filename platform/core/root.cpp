#include <platform/root.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <pwd.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace trovix::platform {

namespace {

std::atomic<bool> g_owner{false};

std::filesystem::path HomeFolder() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* entry = getpwuid(getuid()); entry && entry->pw_dir) return entry->pw_dir;
  return "/tmp";
}

std::filesystem::path RootPath() {
  if (const char* root = std::getenv("TROVIX_ROOT"); root && *root) return root;
  if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data) return std::filesystem::path(data) / "trovix";
  return HomeFolder() / ".local" / "share" / "trovix";
}

// Once per missing root: the process works on, and whatever needs the root fails.
void MissingRootReport(const std::filesystem::path& root) {
  static std::mutex lock;
  static std::set<std::filesystem::path> reported;
  std::lock_guard guard(lock);
  if (!reported.insert(root).second) return;
  std::fprintf(stderr,
               "trovix: there is no system root at \"%s\" (TROVIX_ROOT); start the system there, or point "
               "TROVIX_ROOT at the root of a running one\n",
               root.c_str());
}

// A folder is a system root once an owner has made it: it holds one of the
// folders owners make. An empty folder is none, so a client pointed at one
// leaves it empty.
bool IsSystemRoot(const std::filesystem::path& root) {
  std::error_code error;
  for (const char* folder : {"registry", "run"})
    if (std::filesystem::is_directory(root / folder, error)) return true;
  return false;
}

// Folders of the root are made open to every user's reading and to their
// maker's writing only, whatever the umask: each file in them says who else
// may open it, and no other user may put or replace one there. (The event
// log's folder opens itself to writers.)
void FolderMake(const std::filesystem::path& folder) {
  if (::mkdir(folder.c_str(), 0755) == 0) ::chmod(folder.c_str(), 0755);
}

// A folder inside the root, made when the root is there.
std::filesystem::path Inside(const std::filesystem::path& folder) {
  std::error_code error;
  const std::filesystem::path root = folder.parent_path();
  if (g_owner ? std::filesystem::is_directory(root, error) : IsSystemRoot(root)) FolderMake(folder);
  return folder;
}

}  // namespace

void SystemRootOwn() {
  g_owner = true;
  // What an owner makes (its sockets, state files, the programs it starts) is
  // never writable by other users, whatever umask it was started with; a
  // stricter umask stays.
  ::umask(::umask(022) | 022);
}

std::string SystemRootRefusal() {
  const std::filesystem::path root = RootPath();
  for (const std::filesystem::path& folder : {root, root / "registry", root / "run"}) {
    // The root may be reached through a link its owner made; the folders in it may not be links.
    struct stat status {};
    if ((folder == root ? ::stat(folder.c_str(), &status) : ::lstat(folder.c_str(), &status)) != 0)
      continue;  // made later, by this owner
    char why[160] = "";
    if (S_ISLNK(status.st_mode))
      std::snprintf(why, sizeof why, "is a symbolic link");
    else if (status.st_uid != ::geteuid())
      std::snprintf(why, sizeof why, "belongs to another user (uid %u)", static_cast<unsigned>(status.st_uid));
    else if (status.st_mode & 022)
      std::snprintf(why, sizeof why, "may be written by other users (mode %04o)",
                    static_cast<unsigned>(status.st_mode & 07777));
    if (!why[0]) continue;
    return "the system root's folder \"" + folder.string() + "\" " + why +
           ": another user could have replaced its programs, registry or sockets. Remove the root, or, if you "
           "trust what it holds, make it yours and writable by you alone (chmod -R go-w)";
  }
  return {};
}

std::string RecordedAdministratorsGroup() {
  const std::filesystem::path root = RootPath();
  const std::filesystem::path record = root / "admin-group";
  struct stat rootStatus {}, recordStatus {};
  if (::stat(root.c_str(), &rootStatus) != 0 || (rootStatus.st_mode & 022) ||
      ::lstat(record.c_str(), &recordStatus) != 0 || !S_ISREG(recordStatus.st_mode) ||
      recordStatus.st_uid != rootStatus.st_uid || (recordStatus.st_mode & 022) || recordStatus.st_size > 256)
    return {};
  // Every access check asks: the file is read again only when it changed.
  static std::mutex lock;
  static std::filesystem::path cachedPath;
  static struct stat cachedStatus {};
  static std::string cachedGroup;
  std::lock_guard guard(lock);
  if (cachedPath == record && cachedStatus.st_ino == recordStatus.st_ino &&
      cachedStatus.st_dev == recordStatus.st_dev && cachedStatus.st_size == recordStatus.st_size &&
      cachedStatus.st_mtim.tv_sec == recordStatus.st_mtim.tv_sec &&
      cachedStatus.st_mtim.tv_nsec == recordStatus.st_mtim.tv_nsec)
    return cachedGroup;
  std::string group;
  if (FILE* file = std::fopen(record.c_str(), "r")) {
    char line[257] = {};
    if (std::fgets(line, sizeof line, file)) group = line;
    std::fclose(file);
  }
  while (!group.empty() && (group.back() == '\n' || group.back() == '\r' || group.back() == ' ')) group.pop_back();
  cachedPath = record;
  cachedStatus = recordStatus;
  cachedGroup = group;
  return group;
}

std::filesystem::path SystemRoot() {
  std::filesystem::path root = RootPath();
  std::error_code error;
  if (g_owner) {
    const std::filesystem::path made = root.has_filename() ? root : root.parent_path();  // "/a/root/" too
    std::filesystem::create_directories(made.parent_path(), error);
    FolderMake(made);
    FolderMake(root / "registry");
  } else if (!IsSystemRoot(root)) {
    MissingRootReport(root);
  }
  return root;
}

bool SystemRootMade() {
  const std::filesystem::path root = RootPath();
  if (IsSystemRoot(root)) return true;
  MissingRootReport(root);
  return false;
}

std::filesystem::path RunFolder() { return Inside(SystemRoot() / "run"); }

std::filesystem::path DriveFolder(char letter) {
  char lower = (letter >= 'A' && letter <= 'Z') ? static_cast<char>(letter - 'A' + 'a') : letter;
  return Inside(SystemRoot() / (std::string("drive_") + lower));
}

std::filesystem::path StateFolder(const std::string& name) { return Inside(SystemRoot() / name); }

}  // namespace trovix::platform
