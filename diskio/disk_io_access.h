// Which files a server disk session may use: the "Permissions" and "DataPath"
// values of the logging and feeding keys, checked against the full path of
// every name. Relative names are joined to their data directory; nothing
// changes the process's current directory, so concurrent session starts never
// see each other.
#pragma once

#include <platform/wintypes.h>

#include <string>

namespace trovix::diskio {

constexpr int32_t kPathModeLogging = 1;
constexpr int32_t kPathModeFeeding = 2;

constexpr const char* kDiskLogKey = "Software\\Veltrane Laboratories\\Trovix\\Server\\DiskLog";
constexpr const char* kDiskFeedKey = "Software\\Veltrane Laboratories\\Trovix\\Server\\DiskFeed";

// Checks a ";"-list of names and replaces them by their accepted full paths
// (upper case). "Permissions" 2 lets only a privileged caller (an
// administrator, or the service itself) outside the data directories; others
// are held to them as with 1. A name is inside a directory only when the host
// file it names, links resolved, lies inside the directory's host folder.
// Raises the check's code.
void DiskIoPathCheck(std::string& names, int32_t mode, bool privileged);

// The same containment for a file as opened: where the handle's file lies now,
// links resolved, must be inside a data directory unless the caller may use
// any place. Raises 0xE2000350 otherwise, so a link or a folder swapped after
// the name was checked cannot lead a session out.
void DiskIoOpenedCheck(HANDLE file, int32_t mode, bool privileged);

// Access masks asked of a folder's descriptor.
constexpr DWORD kDiskIoRead = 0x120089;
constexpr DWORD kDiskIoReadWrite = 0x12019F;

// Whether the caller of the current RPC call holds every wanted right under
// the descriptor (deny entries first, generic rights mapped to file rights).
// A thread with no RPC call is the service itself and is granted; any other
// failure to learn who calls denies.
bool ClientAccessCheck(void* securityDescriptor, DWORD wanted);

// Drops the paths of a ";"-list whose folders the caller may not use (read, or
// read and write), with the matching entries of a second list. Raises 5 when
// paths were given but none remains, or the error of reading a descriptor.
void DiskIoDirAccessFilter(std::string& paths, std::string* second, bool write);

// Request keys of the share list and the remarks that mark the shares.
constexpr int32_t kShareKeyLogging = 46;
constexpr int32_t kShareKeyFeeding = 47;
constexpr const char* kShareRemarkLogging = "Trovix:Disk Logging";
constexpr const char* kShareRemarkFeeding = "Trovix:Disk Feeding";

// A network name of this computer (\\computer\share\rest) as the share's local
// path and the rest; a share that does not exist, or any other name, stays as
// it is. Blanks at both ends are trimmed.
std::string UncPathLocalize(const std::string& text);

// The shares whose remark belongs to the key and that the caller may use (read,
// or read and write), appended as ";"-lists of names and local paths. Raises 5
// when such shares exist but the caller may use none.
void DiskIoShareFind(std::string& names, std::string& paths, int32_t key, bool write);

// Local names turned into network names through the first share whose path
// holds them; names without such a share are left out.
std::string DiskIoUncNames(const std::string& shareNames, const std::string& sharePaths,
                           const std::string& localNames);

// Request 36 on a handle that is not a disk-I/O handle: the shares the caller
// may use for the key, as one ";"-text or (format 1) NUL-separated with two
// NULs at the end. 0 or the status; a result too small answers
// ZAV_E_RESULT_BUFFER_SMALL with the size needed in *needed.
DWORD DiskIoSharesRequest(int32_t key, bool write, int32_t format, char* result, uint32_t size, uint32_t* needed);

// A ";"-list as one text, or (format 1) NUL-separated with two NULs at the
// end. 0, or ZAV_E_RESULT_BUFFER_SMALL with the size needed in *needed.
DWORD DiskIoListAnswer(const std::string& list, int32_t format, char* result, uint32_t size, uint32_t* needed);

// The file flags and creation disposition a client may ask for: attributes,
// write-through and the scan hints; dispositions 1 to 5. Raises 87 otherwise.
void DiskIoFileFlagsCheck(DWORD flagsAndAttributes, DWORD creationDisposition);

}  // namespace trovix::diskio
