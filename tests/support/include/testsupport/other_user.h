// Programs of the build run as another user (setpriv). The build folder may be
// closed to that user (a clone in a private home folder), so what it runs is
// copied, with the build's libraries it needs, into a folder the test makes
// open to everyone.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace trovix::test {

struct ProgramCopy {
  std::filesystem::path program;  // empty when the user cannot run it from there
  std::string libraryPath;        // "LD_LIBRARY_PATH=<folder>", for the program's environment
  std::string why;                // why not, when program is empty
};

// setpriv, and its arguments that run `command` as `uid`, with that id as its
// only group.
inline constexpr const char* kSetpriv = "/usr/bin/setpriv";
std::vector<std::string> AsUserArguments(unsigned uid, const std::vector<std::string>& command);

// Copies `program` into `folder`, with every library of the build folder that it
// links and the `loaded` ones it loads by name, and checks that `uid` can run it.
ProgramCopy ProgramForUser(const std::filesystem::path& program, const std::filesystem::path& folder, unsigned uid,
                           const std::vector<std::string>& loaded = {});

}  // namespace trovix::test
