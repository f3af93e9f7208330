/*
 * Serves icons and strings that modules have registered, along with a few screen and icon
 * measures, behind the Win32 calls for them. An entry is found by module path, type and name;
 * ResourceRegister gets the path from an address inside the module, Find from an instance handle.
 * Both sides must pass through Canonical and NameKey, or an entry would be stored under one key
 * and sought under another.
 */
#include <vcl/Resources.h>
#include <QtGui/QGuiApplication>
#include <QtGui/QScreen>

#include <platform/files.h>
#include <platform/kernel.h>
#include <platform/resources.h>

#include <QtGui/QIcon>
#include <QtGui/QPixmap>

#include <dlfcn.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

namespace vcl {
inline namespace Resources {

namespace {
struct Resource {
  const unsigned char* data;
  std::size_t size;
};

std::string Canonical(const std::string& path) {
  std::error_code error;
  // Resolves links and dots even if the tail of the path doesn't exist; on an error the path is
  // used as given.
  auto c = std::filesystem::weakly_canonical(path, error);
  return error ? path : c.string();
}

std::string ModulePathOf(HINSTANCE instance) {
  char path[4096];
  DWORD n = GetModuleFileNameA(instance, path, sizeof path);
  // A length that reaches the buffer size means the path was cut off, so it is dropped like a
  // failure.
  if (n == 0 || n >= sizeof path) return std::string();
  // A module of the root's drives goes by its Windows name; its resources by where it lies.
  if (n > 2 && path[1] == ':') return Canonical(trovix::platform::HostPathFromWindowsPath(path).string());
  return Canonical(path);
}

// Names compare without regard to case; a number stands as "#<number>".
std::string NameKey(LPCSTR name) {
  auto value = reinterpret_cast<std::uintptr_t>(name);
  // Values below 0x10000 are numbers packed into the pointer and must not be read as text: 101
  // becomes "#101".
  if (value < 0x10000) return "#" + std::to_string(value);
  std::string s(name);
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

// The table lives in the platform library, so that a library with a framework of its own
// (an applet) and the program that loads it see each other's resources.
std::optional<Resource> Find(HINSTANCE instance, TResourceType type, LPCSTR name) {
  // Tested first, since NameKey would turn null into "#0".
  if (!name) return std::nullopt;
  std::size_t size = 0;
  const void* data = TrovixResourceFind(ModulePathOf(instance).c_str(), type, NameKey(name).c_str(), &size);
  if (!data) return std::nullopt;
  return Resource{static_cast<const unsigned char*>(data), size};
}
}  // namespace

void ResourceRegister(const void* anchor, TResourceType type, const char* name, const unsigned char* data,
                      std::size_t size) {
  Dl_info info{};
  if (!dladdr(anchor, &info) || !info.dli_fname) return;
  std::string module = info.dli_fname;
  // A name without a slash doesn't tell where the module lies, so the path of the running program
  // is used.
  if (module.empty() || module.find('/') == std::string::npos) module = std::filesystem::read_symlink("/proc/self/exe").string();
  TrovixResourceAdd(Canonical(module).c_str(), type, NameKey(name).c_str(), data, size);
}

int GetSystemMetrics(int index) {
  switch (index) {
    case SM_CXSCREEN:
    case SM_CYSCREEN: {
      ::QScreen* screen = qApp ? ::QGuiApplication::primaryScreen() : nullptr;
      // Without a Qt application or a screen the size is 0, as for an unknown index.
      if (!screen) return 0;
      return index == SM_CXSCREEN ? screen->geometry().width() : screen->geometry().height();
    }
    case SM_CXSMICON:
    case SM_CYSMICON: return 16;
    case SM_CXICON:
    case SM_CYICON: return 32;
    case SM_CXEDGE: return 2;
    default: return 0;
  }
}

void* LoadImageA(HINSTANCE instance, LPCSTR name, UINT type, int cx, int cy, UINT) {
  if (type != IMAGE_ICON) return nullptr;
  auto r = Find(instance, rtIcon, name);
  if (!r) {
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return nullptr;
  }
  ::QPixmap pixmap;
  if (!pixmap.loadFromData(r->data, static_cast<uint>(r->size))) return nullptr;
  // Both sizes must be positive to scale, and the proportions may change; otherwise the icon keeps
  // its own size.
  if (cx > 0 && cy > 0) pixmap = pixmap.scaled(cx, cy, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  return IconHandleCreate(::QIcon(pixmap));
}

HICON LoadIconA(HINSTANCE instance, LPCSTR name) {
  return static_cast<HICON>(LoadImageA(instance, name, IMAGE_ICON, 0, 0, 0));
}

int LoadStringA(HINSTANCE instance, UINT id, LPSTR buffer, int bufferMax) {
  if (!buffer || bufferMax <= 0) return 0;
  // Strings are registered by number, and the id is cut to 16 bits to form one.
  auto r = Find(instance, rtString, MakeIntResource(static_cast<WORD>(id)));
  if (!r) {
    buffer[0] = '\0';
    return 0;
  }
  // One byte is kept for the null: 10 bytes into a buffer of 8 gives 7 and the terminator, and 7
  // is returned.
  int n = static_cast<int>(std::min<std::size_t>(r->size, static_cast<std::size_t>(bufferMax - 1)));
  std::memcpy(buffer, r->data, static_cast<std::size_t>(n));
  buffer[n] = '\0';
  return n;
}

}  // namespace Resources
}  // namespace vcl
