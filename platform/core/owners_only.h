// Files of the system root that only its owners open: read and written by
// their owner and, where the system has it, the administrators group; nobody
// else may open them, and so nobody else can hold a lock on them.
#pragma once

#include <string>

namespace trovix::platform::core {

// Gives the open file those modes when this process's user owns it.
void OwnersOnly(int fd);
// The same by path, without opening the file: closing a descriptor of a file
// drops every record lock this process holds on it. For folders that take new
// files from owners only.
void OwnersOnly(const std::string& path);

}  // namespace trovix::platform::core
