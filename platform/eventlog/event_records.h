// The records of a log file and the request that carries one to the writer.
//
// A log is one file of records, each carrying its length at both ends. Only
// the writer appends to it; readers read at most the newest kMaxLogBytes and
// skip what does not read as a record up to the next place one may start.
#pragma once

#include <platform/eventlog.h>

#include <cstddef>
#include <cstdint>
#include <sys/types.h>
#include <string>
#include <vector>

namespace trovix::platform::eventlog {

constexpr uint32_t kRecordMagic = 0x4C455654;  // "TVEL"
constexpr size_t kMaxRecordBytes = 256 * 1024;
constexpr uint16_t kMaxStrings = 256;
// What a log keeps: the oldest records go as needed to keep it within this.
constexpr size_t kMaxLogBytes = 512 * 1024;
// The logs the writer keeps.
inline const char* const kLogs[] = {"Application", "System"};

// Fixed layout on disk, little-endian as written by this machine.
struct RecordHeader {
  uint32_t length;  // whole record, trailing length included
  uint32_t magic;
  uint32_t recordNumber;
  uint32_t timeGenerated;
  uint32_t timeWritten;
  uint32_t eventId;
  uint16_t eventType;
  uint16_t numStrings;
  uint16_t category;
  uint16_t reserved;
  uint32_t processId;
  uint32_t sourceLength;
  uint32_t computerLength;
  uint32_t stringsLength;
  uint32_t dataLength;
};
static_assert(sizeof(RecordHeader) == 52, "event record header layout");

inline size_t Padded(size_t n) { return (n + 3) & ~size_t{3}; }

// One record found in a log image.
struct FoundRecord {
  size_t offset = 0;
  uint32_t length = 0;
  uint32_t number = 0;  // as readers number it
};

// The whole records of `data`, oldest first, handing each decoded entry to
// `entries` when given. Two records carrying one number read as consecutive.
std::vector<FoundRecord> FindRecords(const char* data, size_t size, std::vector<EventLogEntry>* entries);

bool ValidEventType(uint16_t type);

// What a process sends the writer: this header, then the log's name, the
// source's name, the strings (each ending in NUL) and the data.
struct EventRequest {
  uint32_t eventId;
  uint16_t eventType;
  uint16_t category;
  uint16_t numStrings;
  uint16_t reserved;
  uint32_t timeGenerated;
  uint32_t logLength;
  uint32_t sourceLength;
  uint32_t stringsLength;
  uint32_t dataLength;
};
static_assert(sizeof(EventRequest) == 32, "event request layout");
constexpr uint32_t kMaxRequestBytes = sizeof(EventRequest) + 64 + kMaxRecordBytes;

// The writer's socket in the run folder, open to every local user.
std::string WriterSocketPath();
// The writer's socket for the system's own callers (its user and the
// administrators group), beside it: what other users send never queues
// before them.
std::string SystemWriterSocketPath();

// This computer's name, as records carry it.
std::string ComputerName();

// Up to `size` bytes at `offset`: fewer where the file ends or a read fails.
size_t ReadAtMost(int fd, char* out, size_t size, off_t offset);
// The newest kMaxLogBytes of a log file of `size` bytes, all a log keeps;
// shorter where a read fails.
std::string NewestLogBytes(int fd, size_t size);

}  // namespace trovix::platform::eventlog
