// The one writer of a system root's event logs. It owns the log folder and
// files (nobody else may write them), takes each process's events over a
// socket in the run folder with the caller's credentials, checks them and
// appends them, one at a time. A log keeps its newest records within a
// maximum size: the oldest go as needed. trovixeventd runs one for a system;
// a test may run one inside its own process.
#pragma once

#include <memory>
#include <string>

namespace trovix::platform {

class EventLogWriter {
 public:
  EventLogWriter();
  ~EventLogWriter();  // stops it
  EventLogWriter(const EventLogWriter&) = delete;
  EventLogWriter& operator=(const EventLogWriter&) = delete;

  // Takes the logs of the current system root (converting logs it finds that
  // are not its own, or not plain files) and starts taking events. False, with
  // why in `error`, when the folder is another user's or another writer already
  // serves the root.
  bool Start(std::string* error = nullptr);
  // Lets every caller in progress finish, then stops taking events.
  void Stop();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace trovix::platform
