// The exports' numbers: callers that bind by ordinal use these.
#pragma once

namespace zavio32 {

struct TExportOrdinal {
  int ordinal;
  const char* name;
};
constexpr int kExportCount = 54;
extern const TExportOrdinal kExportOrdinals[kExportCount];

}  // namespace zavio32
