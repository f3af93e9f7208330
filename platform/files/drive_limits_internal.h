// How the file calls apply a drive's test settings.
#pragma once

#include "files_internal.h"

#include <platform/drive_limits.h>

namespace trovix::platform::files {

bool DriveHasLimits(char letter);
uint32_t DriveSectorSize(char letter);
// Bytes the files of the drive's folder hold.
uint64_t DriveBytesUsed(char letter);
// How many of size bytes at offset of a file of fileSize bytes the drive with
// these settings takes (allowed), and the error that stops the rest (0 when all
// fit). fileSize matters only with a capacity.
DWORD DriveWriteAllowance(char letter, const DriveLimits& limits, uint64_t fileSize, uint64_t offset, DWORD size,
                          DWORD* allowed);
// Sleeps as long as the drive's rate takes to move bytes.
void DriveThrottle(const DriveLimits& limits, bool write, uint64_t bytes);

}  // namespace trovix::platform::files
