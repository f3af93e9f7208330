/* Files, directories and Windows paths. "C:\dir\file" lives in the drive folder
   of the system root; names match existing files without regard to case, and
   relative names resolve against the process's current directory, which the
   platform keeps (the host process's working folder never changes). */
#ifndef TROVIX_PLATFORM_FILES_H
#define TROVIX_PLATFORM_FILES_H

#include <platform/wintypes.h>
#include <platform/winerror.h>

/* access */
#ifndef GENERIC_READ
#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define GENERIC_EXECUTE 0x20000000u
#define GENERIC_ALL 0x10000000u
#endif
#define FILE_READ_DATA 0x0001
#define FILE_LIST_DIRECTORY 0x0001
#define FILE_WRITE_DATA 0x0002
#define FILE_APPEND_DATA 0x0004
#define FILE_READ_ATTRIBUTES 0x0080
#define FILE_WRITE_ATTRIBUTES 0x0100
#define DELETE 0x00010000L
#define FILE_READ_EA 0x0008
#define FILE_WRITE_EA 0x0010
#define FILE_EXECUTE 0x0020
#define FILE_GENERIC_READ 0x00120089L
#define FILE_GENERIC_WRITE 0x00120116L
#define FILE_GENERIC_EXECUTE 0x001200A0L
#define FILE_ALL_ACCESS 0x001F01FFL

/* sharing */
#define FILE_SHARE_READ 0x00000001
#define FILE_SHARE_WRITE 0x00000002
#define FILE_SHARE_DELETE 0x00000004

/* creation disposition */
#define CREATE_NEW 1
#define CREATE_ALWAYS 2
#define OPEN_EXISTING 3
#define OPEN_ALWAYS 4
#define TRUNCATE_EXISTING 5

/* attributes and flags */
#define FILE_ATTRIBUTE_READONLY 0x00000001
#define FILE_ATTRIBUTE_HIDDEN 0x00000002
#define FILE_ATTRIBUTE_SYSTEM 0x00000004
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010
#define FILE_ATTRIBUTE_ARCHIVE 0x00000020
#define FILE_ATTRIBUTE_NORMAL 0x00000080
#define FILE_ATTRIBUTE_TEMPORARY 0x00000100
#define INVALID_FILE_ATTRIBUTES 0xFFFFFFFFu
#define FILE_FLAG_WRITE_THROUGH 0x80000000u
#define FILE_FLAG_OVERLAPPED 0x40000000u
#define FILE_FLAG_NO_BUFFERING 0x20000000u
#define FILE_FLAG_RANDOM_ACCESS 0x10000000u
#define FILE_FLAG_SEQUENTIAL_SCAN 0x08000000u
#define FILE_FLAG_DELETE_ON_CLOSE 0x04000000u
#define FILE_FLAG_BACKUP_SEMANTICS 0x02000000u

/* file pointer */
#define FILE_BEGIN 0
#define FILE_CURRENT 1
#define FILE_END 2
#define INVALID_SET_FILE_POINTER ((DWORD)-1)
#define INVALID_FILE_SIZE ((DWORD)0xFFFFFFFF)

/* MoveFileExA */
#define MOVEFILE_REPLACE_EXISTING 0x00000001
#define MOVEFILE_COPY_ALLOWED 0x00000002
#define MOVEFILE_DELAY_UNTIL_REBOOT 0x00000004
#define MOVEFILE_WRITE_THROUGH 0x00000008

typedef struct _WIN32_FIND_DATAA {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  DWORD dwReserved0;
  DWORD dwReserved1;
  CHAR cFileName[MAX_PATH];
  CHAR cAlternateFileName[14];
} WIN32_FIND_DATAA, *PWIN32_FIND_DATAA, *LPWIN32_FIND_DATAA;

typedef enum _GET_FILEEX_INFO_LEVELS { GetFileExInfoStandard, GetFileExMaxInfoLevel } GET_FILEEX_INFO_LEVELS;

typedef struct _WIN32_FILE_ATTRIBUTE_DATA {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
} WIN32_FILE_ATTRIBUTE_DATA, *LPWIN32_FILE_ATTRIBUTE_DATA;

typedef void (*LPOVERLAPPED_COMPLETION_ROUTINE)(DWORD dwErrorCode, DWORD dwNumberOfBytesTransfered,
                                                LPOVERLAPPED lpOverlapped);

/* Names beginning "\\.\" or "\\?\" (other than "\\?\C:\...") open devices. */
TROVIX_PLATFORM_API HANDLE CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                                       LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                                       DWORD dwFlagsAndAttributes, HANDLE hTemplateFile);
TROVIX_PLATFORM_API BOOL ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead,
                                  LPDWORD lpNumberOfBytesRead, LPOVERLAPPED lpOverlapped);
TROVIX_PLATFORM_API BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
                                   LPDWORD lpNumberOfBytesWritten, LPOVERLAPPED lpOverlapped);
TROVIX_PLATFORM_API BOOL ReadFileEx(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead,
                                    LPOVERLAPPED lpOverlapped, LPOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine);
TROVIX_PLATFORM_API BOOL WriteFileEx(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
                                     LPOVERLAPPED lpOverlapped, LPOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine);
TROVIX_PLATFORM_API BOOL GetOverlappedResult(HANDLE hFile, LPOVERLAPPED lpOverlapped,
                                             LPDWORD lpNumberOfBytesTransferred, BOOL bWait);
TROVIX_PLATFORM_API BOOL CancelIo(HANDLE hFile);
/* Not a Windows call: a device file's requests cross into devhost, and an
   overlapped one waits there for the driver's dispatch to say whether it
   completed or pended, a round trip more. With `on`, an overlapped request with
   an event on this file (opened with FILE_FLAG_OVERLAPPED, no completion
   routine) returns FALSE with ERROR_IO_PENDING as soon as it is sent; its
   outcome, a failure at dispatch included, comes only through the OVERLAPPED
   and its event. For callers that wait on the event in any case, on files whose
   driver dispatches their requests in the order they come. */
TROVIX_PLATFORM_API BOOL TrovixDeviceFileStartUnanswered(HANDLE hFile, BOOL on);
TROVIX_PLATFORM_API BOOL DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer,
                                         DWORD nInBufferSize, LPVOID lpOutBuffer, DWORD nOutBufferSize,
                                         LPDWORD lpBytesReturned, LPOVERLAPPED lpOverlapped);
TROVIX_PLATFORM_API DWORD SetFilePointer(HANDLE hFile, LONG lDistanceToMove, PLONG lpDistanceToMoveHigh,
                                         DWORD dwMoveMethod);
TROVIX_PLATFORM_API BOOL SetFilePointerEx(HANDLE hFile, LARGE_INTEGER liDistanceToMove,
                                          PLARGE_INTEGER lpNewFilePointer, DWORD dwMoveMethod);
TROVIX_PLATFORM_API DWORD GetFileSize(HANDLE hFile, LPDWORD lpFileSizeHigh);
TROVIX_PLATFORM_API BOOL GetFileSizeEx(HANDLE hFile, PLARGE_INTEGER lpFileSize);
#define STD_INPUT_HANDLE ((DWORD)-10)
#define STD_OUTPUT_HANDLE ((DWORD)-11)
#define STD_ERROR_HANDLE ((DWORD)-12)
TROVIX_PLATFORM_API HANDLE GetStdHandle(DWORD nStdHandle);
TROVIX_PLATFORM_API BOOL FlushFileBuffers(HANDLE hFile);
TROVIX_PLATFORM_API BOOL SetEndOfFile(HANDLE hFile);
#define FILE_NAME_NORMALIZED 0x0
#define FILE_NAME_OPENED 0x8
#define VOLUME_NAME_DOS 0x0
#define VOLUME_NAME_GUID 0x1
#define VOLUME_NAME_NT 0x2
#define VOLUME_NAME_NONE 0x4
/* The path of the file an open handle stands for now, links resolved and names
   as on disk: "\\?\C:\dir\file" (VOLUME_NAME_DOS), or without the drive
   (VOLUME_NAME_NONE). The length without the NUL; when the buffer is too small,
   the size needed with the NUL; 0 on failure (2 for a deleted file, 3 for one
   outside every drive, 87 for other volume forms). */
TROVIX_PLATFORM_API DWORD GetFinalPathNameByHandleA(HANDLE hFile, LPSTR lpszFilePath, DWORD cchFilePath,
                                                    DWORD dwFlags);
TROVIX_PLATFORM_API BOOL GetFileTime(HANDLE hFile, LPFILETIME lpCreationTime, LPFILETIME lpLastAccessTime,
                                     LPFILETIME lpLastWriteTime);

TROVIX_PLATFORM_API HANDLE FindFirstFileA(LPCSTR lpFileName, LPWIN32_FIND_DATAA lpFindFileData);
TROVIX_PLATFORM_API BOOL FindNextFileA(HANDLE hFindFile, LPWIN32_FIND_DATAA lpFindFileData);
TROVIX_PLATFORM_API BOOL FindClose(HANDLE hFindFile);

TROVIX_PLATFORM_API BOOL CreateDirectoryA(LPCSTR lpPathName, LPSECURITY_ATTRIBUTES lpSecurityAttributes);
TROVIX_PLATFORM_API BOOL RemoveDirectoryA(LPCSTR lpPathName);
TROVIX_PLATFORM_API BOOL DeleteFileA(LPCSTR lpFileName);
TROVIX_PLATFORM_API BOOL MoveFileA(LPCSTR lpExistingFileName, LPCSTR lpNewFileName);
TROVIX_PLATFORM_API BOOL MoveFileExA(LPCSTR lpExistingFileName, LPCSTR lpNewFileName, DWORD dwFlags);
TROVIX_PLATFORM_API BOOL CopyFileA(LPCSTR lpExistingFileName, LPCSTR lpNewFileName, BOOL bFailIfExists);
TROVIX_PLATFORM_API DWORD GetFileAttributesA(LPCSTR lpFileName);
TROVIX_PLATFORM_API BOOL GetFileAttributesExA(LPCSTR lpFileName, GET_FILEEX_INFO_LEVELS fInfoLevelId,
                                              LPVOID lpFileInformation);

/* Path functions return the length without the NUL, or, when the buffer is too
   small, the size needed with the NUL; 0 on failure. */
TROVIX_PLATFORM_API DWORD GetFullPathNameA(LPCSTR lpFileName, DWORD nBufferLength, LPSTR lpBuffer,
                                           LPSTR* lpFilePart);
TROVIX_PLATFORM_API DWORD SearchPathA(LPCSTR lpPath, LPCSTR lpFileName, LPCSTR lpExtension, DWORD nBufferLength,
                                      LPSTR lpBuffer, LPSTR* lpFilePart);
TROVIX_PLATFORM_API DWORD GetTempPathA(DWORD nBufferLength, LPSTR lpBuffer);
TROVIX_PLATFORM_API UINT GetTempFileNameA(LPCSTR lpPathName, LPCSTR lpPrefixString, UINT uUnique,
                                          LPSTR lpTempFileName);
TROVIX_PLATFORM_API UINT GetWindowsDirectoryA(LPSTR lpBuffer, UINT uSize);
TROVIX_PLATFORM_API UINT GetSystemDirectoryA(LPSTR lpBuffer, UINT uSize);
TROVIX_PLATFORM_API DWORD GetCurrentDirectoryA(DWORD nBufferLength, LPSTR lpBuffer);
TROVIX_PLATFORM_API BOOL SetCurrentDirectoryA(LPCSTR lpPathName);
TROVIX_PLATFORM_API BOOL GetDiskFreeSpaceExA(LPCSTR lpDirectoryName, PULARGE_INTEGER lpFreeBytesAvailableToCaller,
                                             PULARGE_INTEGER lpTotalNumberOfBytes,
                                             PULARGE_INTEGER lpTotalNumberOfFreeBytes);
TROVIX_PLATFORM_API BOOL GetDiskFreeSpaceA(LPCSTR lpRootPathName, LPDWORD lpSectorsPerCluster,
                                           LPDWORD lpBytesPerSector, LPDWORD lpNumberOfFreeClusters,
                                           LPDWORD lpTotalNumberOfClusters);

#ifdef __cplusplus
#include <filesystem>
#include <string>

namespace trovix::platform {

// The host file of a Windows path ("C:\Dir\file.txt", relative names against
// the current directory), with existing components matched without regard to
// case and ".." kept inside the drive. Empty, with the thread's last error set,
// when the path cannot name a file of the root (a network path, a bad name).
std::filesystem::path HostPathFromWindowsPath(const std::string& windowsPath);
// The Windows path ("C:\Dir\file.txt") of a host file inside one of the root's drive
// folders; empty when it lies on no drive.
std::string WindowsPathFromHostPath(const std::filesystem::path& host);
// The build's file that stands for a library or driver file "X.dll"/"X.sys" in a
// host folder: libX.so, its name matched without regard to case (the system
// spells its file names in more than one way). Empty when there is none.
std::filesystem::path BuildLibraryFile(const std::filesystem::path& folder, const std::string& stem);

}  // namespace trovix::platform
#endif

#endif
