#include <platform/resources.h>

#include <map>
#include <mutex>
#include <string>
#include <tuple>

namespace {
struct Resource {
  const void* data;
  size_t size;
};
using Key = std::tuple<std::string, int, std::string>;
std::mutex g_lock;
std::map<Key, Resource>& Table() {
  static auto* table = new std::map<Key, Resource>;  // never destroyed: modules register from static constructors
  return *table;
}
}  // namespace

void TrovixResourceAdd(LPCSTR modulePath, int type, LPCSTR name, const void* data, size_t size) {
  if (!modulePath || !name) return;
  std::lock_guard lock(g_lock);
  Table()[{modulePath, type, name}] = {data, size};
}

const void* TrovixResourceFind(LPCSTR modulePath, int type, LPCSTR name, size_t* size) {
  if (!modulePath || !name) return nullptr;
  std::lock_guard lock(g_lock);
  auto it = Table().find({modulePath, type, name});
  if (it == Table().end()) return nullptr;
  if (size) *size = it->second.size;
  return it->second.data;
}
