// Pieces of the registry calls shared by the files of this folder.
#pragma once

#include <platform/registry.h>

#include "registry_database.h"
#include "security_descriptor.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trovix::platform::registry {

inline constexpr GENERIC_MAPPING kKeyMapping{KEY_READ, KEY_WRITE, KEY_EXECUTE, KEY_ALL_ACCESS};

enum class Hive { kMachine, kUsers };

// A key a call starts from: a predefined key or an open handle.
struct Base {
  int64_t id;
  ACCESS_MASK granted;
  Hive hive;
  std::vector<std::string> path;  // folded names below the hive root
};

// Runs one registry call under the process lock with the current database;
// failures become the code returned.
LSTATUS Guard(const std::function<LSTATUS(Database&)>& body);

Base ResolveBase(Database& db, HKEY key);
void RequireAccess(const Base& base, ACCESS_MASK rights);
std::vector<std::string> SplitPath(const char* subKey);
int64_t WalkFrom(Database& db, int64_t start, const std::vector<std::string>& names);
std::optional<int64_t> FindChild(Database& db, int64_t parent, std::string_view name);
int64_t ParentOf(Database& db, int64_t id);

const security::Descriptor& DefaultDescriptor();
security::Descriptor SecurityOf(Database& db, int64_t id);
int64_t InsertKey(Database& db, int64_t parent, std::string_view name, std::string_view keyClass, DWORD options,
                  const security::Descriptor& descriptor);
void Touch(Database& db, int64_t id);
std::vector<int64_t> Descendants(Database& db, int64_t id);
void DeleteKeyRows(Database& db, int64_t id);
std::vector<BYTE> NormalisedData(DWORD type, const BYTE* data, DWORD size);

// Values of keys whose access list keeps ordinary users from reading them live
// in the private file; reads go through the view all_values, which holds both.
// The table a key's values are written to; ERROR_ACCESS_DENIED for a private
// key when this process has no private file.
std::string ValuesTable(Database& db, int64_t key);
// Moves the key's values to the table its access list asks for.
void ValuesPlace(Database& db, int64_t key);
// Deletes every value of the key.
void ValuesDelete(Database& db, int64_t key);

}  // namespace trovix::platform::registry
