#include <testsupport/system_root.h>

#include <platform/eventlog_writer.h>

#include <cstdlib>
#include <stdexcept>
#include <unistd.h>

namespace trovix::test {

ScopedSystemRoot::ScopedSystemRoot(bool eventLogWriter) {
  std::string pattern = "/tmp/trvx.XXXXXX";
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
  // The test owns its root and makes it as the root's owners do.
  std::filesystem::create_directory(path_ / "registry");
  if (const char* old = std::getenv("TROVIX_ROOT")) {
    previous_ = old;
    had_previous_ = true;
  }
  setenv("TROVIX_ROOT", path_.c_str(), 1);
  if (eventLogWriter) {
    writer_ = std::make_unique<platform::EventLogWriter>();
    std::string error;
    if (!writer_->Start(&error)) throw std::runtime_error("event log writer: " + error);
  }
}

ScopedSystemRoot::~ScopedSystemRoot() {
  writer_.reset();
  if (had_previous_) {
    setenv("TROVIX_ROOT", previous_.c_str(), 1);
  } else {
    unsetenv("TROVIX_ROOT");
  }
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace trovix::test
