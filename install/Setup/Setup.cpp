// Setup: unpacks the installer from _Setup.gz beside itself into a fresh
// temporary folder, runs it with the folder of the settings file VtlSetup.ini,
// and removes the folder again.
#include "InstallerDigest.h"
#include "Sha256.h"

#include <platform/files.h>
#include <platform/kernel.h>
#include <platform/security.h>
#include <platform/vdm.h>

#include <zlib.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

using trovix::setup::TInstallerDigestRecord;
using trovix::setup::TSha256;

// Written by the media build; volatile so that the build's value is read, not the one compiled in.
extern "C" __attribute__((used)) volatile const TInstallerDigestRecord g_installerDigest = {
    TROVIX_INSTALLER_DIGEST_MARKER, {}};

namespace {

// Failures of the file and process routines, and of the clean-up.
class EQProcess : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// Thrown by CleanUp when the temporary folder stays behind. main catches it through the base class
// it shares with EQProcess.
class ESetupInit : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

bool FolderExists(const std::string& path) {
  DWORD attributes = GetFileAttributesA(path.c_str());
  // INVALID_FILE_ATTRIBUTES has every bit set, so the directory bit alone would make a missing
  // path look like a folder.
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool FileExists(const std::string& path) {
  DWORD attributes = GetFileAttributesA(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

std::string WithoutTrailingSeparators(std::string path) {
  while (!path.empty() && path.back() == '\\') path.pop_back();
  return path;
}

// Whether anyone but the folder's owner and the administrators may add files to it.
bool OthersMayWrite(const std::string& folder) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  // A folder whose owner and list cannot be read counts as open to others. On success, owner and
  // dacl point into descriptor, which is therefore freed only at the end.
  if (GetNamedSecurityInfoA(folder.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                            &owner, nullptr, &dacl, nullptr, &descriptor) != ERROR_SUCCESS) {
    return true;
  }
  bool others = dacl == nullptr;  // a null list lets everyone in
  // The administrators, and the host's superuser who acts as one.
  PSID administrators = nullptr, superuser = nullptr;
  ConvertStringSidToSidA("S-1-5-32-544", &administrators);
  ConvertStringSidToSidA("S-1-22-1-0", &superuser);
  if (dacl) {
    // The list is read as raw bytes: an eight-byte header with the total size at offset 2 and the
    // number of entries at offset 4, then the entries. Copying the fields out avoids any demand on
    // alignment.
    const auto* bytes = reinterpret_cast<const BYTE*>(dacl);
    WORD size = 0, count = 0;
    std::memcpy(&size, bytes + 2, sizeof size);
    std::memcpy(&count, bytes + 4, sizeof count);
    size_t offset = 8;
    // On a folder, FILE_WRITE_DATA is the right to add files and FILE_APPEND_DATA the right to add
    // subfolders. The generic rights include both.
    constexpr ACCESS_MASK kAdd = FILE_WRITE_DATA | FILE_APPEND_DATA | GENERIC_WRITE | GENERIC_ALL;
    for (WORD i = 0; i < count && offset + 8 <= size; ++i) {
      BYTE type = bytes[offset];
      WORD aceSize = 0;
      ACCESS_MASK mask = 0;
      std::memcpy(&aceSize, bytes + offset + 2, sizeof aceSize);
      std::memcpy(&mask, bytes + offset + 4, sizeof mask);
      // An entry must hold at least its header and mask and must end within the list. A malformed
      // list counts as open to others.
      if (aceSize < 8 || offset + aceSize > size) {
        others = true;
        break;
      }
      PSID sid = const_cast<BYTE*>(bytes + offset + 8);
      // Only entries that allow are weighed; one that denies does not offset them. An account that
      // could not be looked up matches nothing, so doubt leads to true.
      if (type == ACCESS_ALLOWED_ACE_TYPE && (mask & kAdd) && !(owner && EqualSid(sid, owner)) &&
          !(administrators && EqualSid(sid, administrators)) && !(superuser && EqualSid(sid, superuser))) {
        others = true;
      }
      // Entries differ in length with their account. One for S-1-5-32-544 has 8 bytes of header
      // and mask and 16 of SID, so after an entry at 8 the next is at 32.
      offset += aceSize;
    }
  }
  if (administrators) LocalFree(administrators);
  if (superuser) LocalFree(superuser);
  LocalFree(descriptor);
  return others;
}

std::string ExecutableFolder() {
  std::vector<char> path(512);
  for (;;) {
    DWORD length = GetModuleFileNameA(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) throw EQProcess("Failed to get executable directory.");
    // A path that does not fit is cut and the returned length equals the buffer's size, so only a
    // smaller length is a whole path. Otherwise the buffer doubles, from 512 to 1024 and so on.
    if (length < path.size()) {
      std::string file(path.data(), length);
      size_t cut = file.find_last_of('\\');
      if (cut == std::string::npos) throw EQProcess("Failed to get executable directory.");
      // D:\media\Setup.exe gives D:\media, without a separator at the end.
      std::string folder = file.substr(0, cut);
      if (!FolderExists(folder)) throw EQProcess("Executable directory does not exist.");
      return folder;
    }
    path.resize(path.size() * 2);
  }
}

// Security attributes that give the creator, the administrators and SYSTEM
// access, and no one else.
class TOwnerOnly {
 public:
  TOwnerOnly() {
    // The P keeps entries of the temporary folder from being inherited, and OICI hands these three
    // on to the files and folders made inside.
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorA("D:P(A;OICI;FA;;;CO)(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)",
                                                              SDDL_REVISION_1, &descriptor_, nullptr)) {
      throw EQProcess("Failed to create unique temporary directory.");
    }
    attributes_ = {sizeof attributes_, descriptor_, FALSE};
  }
  ~TOwnerOnly() { LocalFree(descriptor_); }
  // The destructor frees the descriptor, so a copy would free it a second time.
  TOwnerOnly(const TOwnerOnly&) = delete;
  TOwnerOnly& operator=(const TOwnerOnly&) = delete;
  SECURITY_ATTRIBUTES* get() { return &attributes_; }

 private:
  PSECURITY_DESCRIPTOR descriptor_ = nullptr;
  SECURITY_ATTRIBUTES attributes_{};
};

// Both ends are included, which gives 101 names, VTL10000 to VTL10100. Leftovers are looked for
// under the same names that new folders take.
constexpr int kFirstFolder = 10000, kLastFolder = 10100;
// Held open, sharing nothing, by the Setup whose folder it is, for as long as
// it uses the folder.
constexpr char kLockName[] = "Setup.lck";

bool DeleteTree(const std::string& folder);

// What Setups killed before they could clean up left: each folder of the names
// Setup takes that no one else may write and whose lock no running Setup
// holds goes.
void RemoveLeftovers(const std::string& temp) {
  for (int n = kFirstFolder; n <= kLastFolder; ++n) {
    const std::string folder = temp + "VTL" + std::to_string(n);
    if (!FolderExists(folder) || OthersMayWrite(folder)) continue;
    // While another Setup holds the lock open without sharing, deleting it fails and the folder is
    // left alone. A folder with no lock file counts as left over.
    if (!DeleteFileA((folder + "\\" + kLockName).c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND) continue;
    // The result does not matter: a folder that stays only keeps its name taken, and
    // CreateUniqueTempDir moves on to the next.
    DeleteTree(folder);
  }
}

// A fresh folder VTLn in the temporary path, with its lock held in `lock`. It
// must be this user's alone: the installer unpacked into it runs with
// administrator rights.
std::string CreateUniqueTempDir(HANDLE* lock) {
  char buffer[MAX_PATH + 1] = {};
  DWORD length = GetTempPathA(sizeof buffer, buffer);
  // With too small a buffer, GetTempPathA returns the size it needs, so a length of the buffer's
  // size or more means there is no path in it.
  if (length == 0 || length >= sizeof buffer) throw EQProcess("Failed to get temporary directory.");
  std::string temp(buffer, length);
  if (!FolderExists(WithoutTrailingSeparators(temp))) throw EQProcess("Temporary directory does not exist.");
  if (temp.back() != '\\') temp += '\\';
  // Done before a name is chosen, so that the names it frees can be taken again.
  RemoveLeftovers(temp);
  TOwnerOnly owned;
  for (int n = kFirstFolder; n <= kLastFolder; ++n) {
    std::string folder = temp + "VTL" + std::to_string(n);
    // Creating fails if the name exists, so a folder that gets past this line was made by this run
    // and starts empty.
    if (!CreateDirectoryA(folder.c_str(), owned.get())) continue;
    // Looks at the access the folder really has, not at what was asked for. If others may write to
    // it, the search ends in the error below instead of trying more names.
    if (OthersMayWrite(folder)) {
      RemoveDirectoryA(folder.c_str());
      break;
    }
    *lock = CreateFileA((folder + "\\" + kLockName).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                        FILE_ATTRIBUTE_NORMAL, nullptr);
    // The caller never learns this folder's name, so it is removed here. The lock stays invalid,
    // which tells CleanUp there is nothing to close.
    if (*lock == INVALID_HANDLE_VALUE) {
      RemoveDirectoryA(folder.c_str());
      break;
    }
    return folder;
  }
  throw EQProcess("Failed to create unique temporary directory.");
}

class TZLibUtil {
 public:
  // Inflates a zlib stream into a new file and returns the SHA-256 of what it wrote.
  std::array<uint8_t, 32> DecompressFile(const std::string& from, const std::string& to) {
    HANDLE input = CreateFileA(from.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (input == INVALID_HANDLE_VALUE) throw EQProcess(from + " does not exist.");
    // CREATE_NEW refuses a file that is already there, and no sharing keeps others from opening it
    // while it is written.
    HANDLE output = CreateFileA(to.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (output == INVALID_HANDLE_VALUE) {
      CloseHandle(input);
      throw EQProcess("Failed to execute " + to + ".");
    }
    z_stream stream{};
    inflateInit(&stream);
    TSha256 digest;
    int status = Z_OK;
    bool failed = false;
    DWORD read = 0;
    // Each round reads up to 4096 packed bytes. The inner loop may fill out_ many times from one
    // such block, as the unpacked data is usually larger.
    while (status != Z_STREAM_END && !failed) {
      if (!ReadFile(input, in_, sizeof in_, &read, nullptr) || read == 0) {
        failed = true;  // the stream ends early
        break;
      }
      stream.next_in = in_;
      stream.avail_in = read;
      while (stream.avail_in > 0 && status != Z_STREAM_END) {
        stream.next_out = out_;
        stream.avail_out = sizeof out_;
        status = inflate(&stream, Z_NO_FLUSH);
        if (status != Z_OK && status != Z_STREAM_END) {
          failed = true;
          break;
        }
        DWORD produced = static_cast<DWORD>(sizeof out_ - stream.avail_out), written = 0;
        // The unpacked bytes are hashed, block by block as they go to the file, because the
        // recorded digest is that of the installer before packing.
        digest.Add(out_, produced);
        if (!WriteFile(output, out_, produced, &written, nullptr) || written != produced) {
          failed = true;
          break;
        }
      }
    }
    inflateEnd(&stream);
    CloseHandle(output);
    CloseHandle(input);
    if (failed) {
      // The output was opened without sharing, so it can be deleted only now that its handle is
      // closed.
      DeleteFileA(to.c_str());
      throw EQProcess(from + " is damaged.");
    }
    return digest.Finish();
  }

 private:
  Bytef in_[4096];
  Bytef out_[4096];
};

// The first folder from the executable's up to its drive that holds VtlSetup.ini;
// a folder others may write to is passed over.
std::string FindIniPath(const std::string& executableFolder) {
  std::string folder = WithoutTrailingSeparators(executableFolder);
  const std::string drive = folder.size() >= 2 && folder[1] == ':' ? folder.substr(0, 2) : std::string();
  auto holdsSettings = [](const std::string& candidate) {
    // C: alone means the current folder of that drive; the check of who may write needs the
    // separator to look at its root.
    return FileExists(candidate + "\\VtlSetup.ini") && !OthersMayWrite(candidate.size() == 2 ? candidate + "\\" : candidate);
  };
  // From D:\media\disk this tries D:\media\disk and D:\media, then stops at D:, which is tried
  // after the loop. An empty result means no folder fitted.
  while (!folder.empty() && folder != drive) {
    if (holdsSettings(folder)) return folder;
    size_t cut = folder.find_last_of('\\');
    if (cut == std::string::npos) break;
    folder = WithoutTrailingSeparators(folder.substr(0, cut));
  }
  if (!drive.empty() && holdsSettings(drive)) return drive;
  return "";
}

DWORD InstallerTimeout() {
  const char* text = std::getenv("TROVIX_SETUP_INSTALLER_TIMEOUT_MS");
  // The value is in milliseconds: 5000 waits five seconds. Unset or empty waits without limit.
  return text && *text ? static_cast<DWORD>(std::strtoul(text, nullptr, 10)) : INFINITE;
}

// The command line is taken by value because CreateProcessA wants a writable buffer. With no
// application name given, it takes the program from the first quoted part; program serves only the
// messages.
void RunAndCheck(const std::string& program, std::string commandLine) {
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = 1;       // STARTF_USESHOWWINDOW
  startup.wShowWindow = 0;  // hidden
  PROCESS_INFORMATION process{};
  if (!CreateProcessA(nullptr, commandLine.data(), nullptr, nullptr, TRUE, NORMAL_PRIORITY_CLASS, nullptr, nullptr,
                      &startup, &process)) {
    throw EQProcess("Failed to execute " + program + ".");
  }
  DWORD code = 0;
  // Running out of time and having no exit code are treated alike: the process is ended and counts
  // as having failed with code 1.
  bool ended = WaitForSingleObject(process.hProcess, InstallerTimeout()) == WAIT_OBJECT_0 &&
               GetExitCodeProcess(process.hProcess, &code);
  if (!ended) {
    TerminateProcess(process.hProcess, 1);
    code = 1;
  }
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  if (code != 0) {
    throw EQProcess("Error running: " + program + "\r\n" + "Exit Code: " + std::to_string(code) + ".");
  }
}

// Works from the inside out, since RemoveDirectoryA takes only empty folders.
bool DeleteTree(const std::string& folder) {
  WIN32_FIND_DATAA data{};
  HANDLE find = FindFirstFileA((folder + "\\*").c_str(), &data);
  bool ok = true;
  if (find != INVALID_HANDLE_VALUE) {
    do {
      std::string name = data.cFileName;
      if (name == "." || name == "..") continue;
      std::string path = folder + "\\" + name;
      // The deletion stands before ok, so one entry that cannot be deleted does not keep the rest
      // from being tried.
      ok = ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? DeleteTree(path) : DeleteFileA(path.c_str()) != 0) &&
           ok;
    } while (FindNextFileA(find, &data));
    // Closed before the folder is removed, since an open search can keep it from going.
    FindClose(find);
  }
  return RemoveDirectoryA(folder.c_str()) && ok;
}

// Carries one run of Setup: Run makes the temporary folder, unpacks, checks and starts the
// installer, and CleanUp takes the folder away. CleanUp is to be called after Run even when Run
// threw.
class TSetupInit {
 public:
  explicit TSetupInit(std::string firstArgument) : firstArgument_(std::move(firstArgument)) {}

  // The installer's path is quoted: the temporary path may hold blanks.
  std::string InstallerCommandLine(const std::string& iniFolder) const {
    // For example "C:\Temp\VTL10000\_Setup.exe" "D:\media" "/inipath:D:\media" "". The last
    // argument is passed even when empty, so the number of arguments stays the same. Both folders
    // must be set, so this works only within or after Run.
    return "\"" + Installer() + "\" \"" + executableFolder_ + "\" \"/inipath:" + iniFolder + "\" \"" +
           firstArgument_ + "\" ";
  }

  void Run() {
    executableFolder_ = ExecutableFolder();
    // If this throws, tempFolder_ stays empty and CleanUp has nothing to do.
    tempFolder_ = CreateUniqueTempDir(&lock_);
    auto digest = TZLibUtil().DecompressFile(executableFolder_ + "\\_Setup.gz", Installer());
    if (!FileExists(Installer())) throw EQProcess(Installer() + " does not exist.");
    // The comparison has to come before the start below: it is what ties the unpacked program to
    // the one the media build recorded.
    if (!MatchesRecordedDigest(digest)) throw EQProcess(Installer() + " is damaged.");
    RunAndCheck(Installer(), InstallerCommandLine(FindIniPath(executableFolder_)));
  }

  void CleanUp() {
    if (tempFolder_.empty()) return;
    Sleep(100);
    std::string folder = tempFolder_;
    // Emptied before the deletion, so a second call does nothing even if this one throws.
    tempFolder_.clear();
    // The lock lies inside the folder and is open without sharing, so the tree cannot be deleted
    // until it is closed.
    if (lock_ != INVALID_HANDLE_VALUE) CloseHandle(lock_);
    lock_ = INVALID_HANDLE_VALUE;
    if (!DeleteTree(folder)) throw ESetupInit("Failed to delete " + folder + ".");
    if (FolderExists(folder)) throw ESetupInit("Failed to remove temporary directory " + folder + ".");
  }

 private:
  std::string Installer() const { return tempFolder_ + "\\_Setup.exe"; }

  static bool MatchesRecordedDigest(const std::array<uint8_t, 32>& digest) {
    bool set = false, same = true;
    for (size_t i = 0; i < digest.size(); ++i) {
      // Read once into a local, since each use of the volatile record is a read of its own and
      // both tests should see the same byte.
      uint8_t recorded = g_installerDigest.digest[i];
      set = set || recorded != 0;
      same = same && recorded == digest[i];
    }
    return set && same;
  }

  std::string firstArgument_;
  std::string executableFolder_;
  std::string tempFolder_;
  HANDLE lock_ = INVALID_HANDLE_VALUE;
};

void ShowError(const std::string& text) { MessageBoxA(nullptr, text.c_str(), "Error", MB_ICONERROR | MB_OK); }

}  // namespace

int main(int argc, char** argv) {
  TSetupInit setup(argc > 1 ? argv[1] : "");
  int result = 0;
  try {
    setup.Run();
  } catch (const std::exception& error) {
    ShowError(error.what());
    result = 1;
  }
  try {
    // In a try of its own, so the folder is also removed after a failed run. Either failure makes
    // the exit code 1, and both are shown if both happen.
    setup.CleanUp();
  } catch (const std::exception& error) {
    ShowError(error.what());
    result = 1;
  }
  return result;
}
