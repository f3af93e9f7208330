#pragma once

#include <string>

namespace trovix::platform {

// The name a module is known by whatever its spelling: "C:\Dir\Zavio32.DLL",
// "/x/libzavio32.so.1" and "zavio32" all give "zavio32".
std::string NormalisedModuleName(const std::string& path);

}  // namespace trovix::platform
