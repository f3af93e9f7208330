#pragma once

#include <filesystem>
#include <memory>
#include <string>

namespace trovix::platform {
class EventLogWriter;
}

namespace trovix::test {

// A fresh system root in a temporary folder for the life of the object; sets
// TROVIX_ROOT for this process and its children, restores it and removes the
// folder afterwards. It is a root from the start (programs the test starts
// find one), as its owner would make it. The path is short, so Unix sockets under it fit.
// Unless told not to, the test process runs the root's event log writer, which
// the test's own events and those of the programs it starts go to.
class ScopedSystemRoot {
 public:
  explicit ScopedSystemRoot(bool eventLogWriter = true);
  ~ScopedSystemRoot();
  ScopedSystemRoot(const ScopedSystemRoot&) = delete;
  ScopedSystemRoot& operator=(const ScopedSystemRoot&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  std::string previous_;
  bool had_previous_ = false;
  std::unique_ptr<platform::EventLogWriter> writer_;
};

// Folder of the built programs and libraries.
inline std::filesystem::path BinDir() { return TROVIX_BIN_DIR; }
inline std::filesystem::path SourceDir() { return TROVIX_SOURCE_DIR; }

}  // namespace trovix::test
