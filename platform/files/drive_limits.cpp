/*
 * Keeps a simulated drive's limits in a small key=value file under the system root and applies
 * them to I/O. Setting writes the file and getting parses it afresh, so a change reaches other
 * processes at their next read. The write allowance trims a request by the fault threshold first
 * and by free room second, while throttling turns a byte count into a sleep.
 */
#include "drive_limits_internal.h"

#include <platform/root.h>

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

namespace trovix::platform {
namespace {

char Lower(char letter) { return (letter >= 'A' && letter <= 'Z') ? static_cast<char>(letter - 'A' + 'a') : letter; }

std::filesystem::path LimitsFile(char letter) {
  return SystemRoot() / (std::string("drive_") + Lower(letter) + ".limits");
}

}  // namespace

bool DriveLimitsSet(char letter, const DriveLimits& limits) {
  auto file = LimitsFile(letter);
  std::error_code error;
  // All limits zero means no limits, so the file goes away and DriveHasLimits turns false.
  // Removing a file that is already absent sets no error and counts as success.
  if (!limits.capacity && !limits.sectorSize && !limits.writeRate && !limits.readRate && !limits.writeErrorAfter) {
    std::filesystem::remove(file, error);
    return !error;
  }
  auto temporary = file;
  temporary += ".tmp" + std::to_string(::getpid());
  {
    std::ofstream out(temporary, std::ios::trunc);
    out << "capacity=" << limits.capacity << "\nsector_size=" << limits.sectorSize
        << "\nwrite_rate=" << limits.writeRate << "\nread_rate=" << limits.readRate
        << "\nwrite_error_after=" << limits.writeErrorAfter << "\n";
    if (!out) return false;
  }
  // Renaming within one folder replaces the old file in one step, so a reader sees the old limits
  // or the new, not a half-written file.
  std::filesystem::rename(temporary, file, error);
  return !error;
}

DriveLimits DriveLimitsGet(char letter) {
  DriveLimits limits;
  std::ifstream in(LimitsFile(letter));
  std::string line;
  while (std::getline(in, line)) {
    auto equals = line.find('=');
    if (equals == std::string::npos) continue;
    std::string key = line.substr(0, equals);
    uint64_t value = 0;
    try {
      value = std::stoull(line.substr(equals + 1));
    } catch (...) {
      // A value that is no number, or too large for stoull, drops just its own line.
      continue;
    }
    if (key == "capacity") limits.capacity = value;
    else if (key == "sector_size") limits.sectorSize = static_cast<uint32_t>(value);
    else if (key == "write_rate") limits.writeRate = value;
    else if (key == "read_rate") limits.readRate = value;
    else if (key == "write_error_after") limits.writeErrorAfter = value;
  }
  return limits;
}

namespace files {

uint32_t DriveSectorSize(char letter) {
  uint32_t size = DriveLimitsGet(letter).sectorSize;
  return size ? size : 512;
}

uint64_t DriveBytesUsed(char letter) {
  uint64_t used = 0;
  std::error_code error;
  // An error while walking ends the loop, and the bytes counted so far are returned.
  for (auto it = std::filesystem::recursive_directory_iterator(DriveFolder(letter), error);
       !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    std::error_code sizeError;
    if (it->is_regular_file(sizeError)) {
      auto size = it->file_size(sizeError);
      if (!sizeError) used += size;
    }
  }
  return used;
}

DWORD DriveWriteAllowance(char letter, const DriveLimits& limits, uint64_t fileSize, uint64_t offset, DWORD size,
                          DWORD* allowed) {
  *allowed = size;
  DWORD error = 0;
  if (limits.writeErrorAfter) {
    static std::mutex lock;
    // Bytes counted per drive letter for the life of this process; they are not stored with the
    // limits. With a threshold of 1000 and 900 done, a write of 200 is allowed 100 and reports the
    // fault.
    static std::map<char, uint64_t> written;
    std::lock_guard guard(lock);
    uint64_t& done = written[Lower(letter)];
    uint64_t left = done >= limits.writeErrorAfter ? 0 : limits.writeErrorAfter - done;
    if (left < *allowed) {
      *allowed = static_cast<DWORD>(left);
      error = ERROR_WRITE_FAULT;
    }
    done += *allowed;
  }
  if (limits.capacity) {
    // Only bytes past the file's end take new room.
    uint64_t end = offset + *allowed;
    uint64_t growth = end > fileSize ? end - fileSize : 0;
    uint64_t used = DriveBytesUsed(letter);
    uint64_t free = used >= limits.capacity ? 0 : limits.capacity - used;
    if (growth > free) {
      // Overwriting costs no room, but a gap before the offset does. With fileSize 100 and free
      // 30, a write at 50 fits 50 + 30 = 80 bytes, and one at 120 fits 30 - 20 = 10.
      uint64_t fits = fileSize > offset ? fileSize - offset + free : (offset - fileSize >= free ? 0 : free - (offset - fileSize));
      *allowed = static_cast<DWORD>(std::min<uint64_t>(*allowed, fits));
      error = ERROR_DISK_FULL;
    }
  }
  return error;
}

void DriveThrottle(const DriveLimits& limits, bool write, uint64_t bytes) {
  uint64_t rate = write ? limits.writeRate : limits.readRate;
  if (!rate || !bytes) return;
  // For example, 500000 bytes at a rate of 1000000 sleep half a second.
  std::this_thread::sleep_for(std::chrono::microseconds(bytes * 1000000 / rate));
}

bool DriveHasLimits(char letter) {
  std::error_code error;
  return std::filesystem::exists(LimitsFile(letter), error);
}

}  // namespace files
}  // namespace trovix::platform
