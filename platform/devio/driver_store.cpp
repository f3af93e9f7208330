// The driver store: third-party INF files copied into the windows folder's Inf
// folder as oemNN.inf, each with a oemNN.PNF that records where it came from.
#include "device_sets.h"

#include <platform/files.h>
#include <platform/kernel.h>
#include <platform/security.h>
#include <platform/setupapi.h>

#include <cctype>
#include <strings.h>
#include <cstring>
#include <optional>
#include <string>

namespace {

constexpr int kMaxStoredInfs = 10000;

std::string StoreFolder() {
  char folder[MAX_PATH] = {};
  UINT length = GetWindowsDirectoryA(folder, sizeof folder);
  std::string windows = length > 0 && length < sizeof folder ? std::string(folder, length) : "C:\\Windows";
  return windows + "\\Inf";
}

std::optional<std::string> ReadWholeFile(const std::string& path) {
  HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::nullopt;
  std::string text;
  char buffer[4096];
  DWORD read = 0;
  bool ok = true;
  while ((ok = ReadFile(file, buffer, sizeof buffer, &read, nullptr)) && read > 0) text.append(buffer, read);
  DWORD error = GetLastError();
  CloseHandle(file);
  if (!ok) {
    SetLastError(error);
    return std::nullopt;
  }
  return text;
}

// Creates a file that must not exist yet; false (last error 80) when it does.
bool WriteNewFile(const std::string& path, const std::string& text, DWORD disposition) {
  HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  bool ok = WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) && written == text.size();
  DWORD error = GetLastError();
  CloseHandle(file);
  if (!ok) {
    DeleteFileA(path.c_str());
    SetLastError(error);
  }
  return ok;
}

std::string StoredName(int number) { return "oem" + std::to_string(number) + ".inf"; }

// The folder of a path, without its trailing separator.
std::string FolderOf(const std::string& path) {
  size_t cut = path.find_last_of("\\/");
  return cut == std::string::npos ? std::string(".") : path.substr(0, cut);
}

// A stored INF with exactly these contents, as its number.
std::optional<int> FindStoredCopy(const std::string& store, const std::string& contents) {
  WIN32_FIND_DATAA data{};
  HANDLE find = FindFirstFileA((store + "\\oem*.inf").c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return std::nullopt;
  std::optional<int> found;
  do {
    const char* name = data.cFileName;
    if (std::strlen(name) < 8 || std::strlen(name) > 11) continue;
    int number = 0;
    bool digits = true;
    for (const char* c = name + 3; *c && *c != '.'; ++c) {
      digits = digits && std::isdigit(static_cast<unsigned char>(*c));
      number = number * 10 + (*c - '0');
    }
    if (!digits || strcasecmp(name, StoredName(number).c_str()) != 0) continue;
    auto stored = ReadWholeFile(store + "\\" + name);
    if (stored && *stored == contents) {
      found = number;
      break;
    }
  } while (FindNextFileA(find, &data));
  FindClose(find);
  return found;
}

bool GiveName(const std::string& full, PSTR buffer, DWORD size, PDWORD required, PSTR* component) {
  const DWORD needed = static_cast<DWORD>(full.size() + 1);
  if (required) *required = needed;
  if (!buffer) return true;
  if (size < needed) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return false;
  }
  std::memcpy(buffer, full.c_str(), needed);
  if (component) *component = buffer + full.find_last_of('\\') + 1;
  return true;
}

}  // namespace

BOOL SetupCopyOEMInfA(PCSTR SourceInfFileName, PCSTR OEMSourceMediaLocation, DWORD OEMSourceMediaType,
                      DWORD CopyStyle, PSTR DestinationInfFileName, DWORD DestinationInfFileNameSize,
                      PDWORD RequiredSize, PSTR* DestinationInfFileNameComponent) {
  if (!SourceInfFileName || !*SourceInfFileName || OEMSourceMediaType > SPOST_URL ||
      (DestinationInfFileName && DestinationInfFileNameSize == 0)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto contents = ReadWholeFile(SourceInfFileName);
  if (!contents) return FALSE;
  const std::string store = StoreFolder();
  trovix::platform::devio::MakeSystemOnlyFolder(store);

  if (auto number = FindStoredCopy(store, *contents)) {
    if (!GiveName(store + "\\" + StoredName(*number), DestinationInfFileName, DestinationInfFileNameSize, RequiredSize,
                  DestinationInfFileNameComponent)) {
      return FALSE;
    }
    if (CopyStyle & SP_COPY_NOOVERWRITE) {
      SetLastError(ERROR_FILE_EXISTS);
      return FALSE;
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
  }
  if (CopyStyle & SP_COPY_REPLACEONLY) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return FALSE;
  }
  // The source recorded for the stored copy: the media location given with a path
  // media type, else the folder the INF was copied from.
  std::string source = OEMSourceMediaType == SPOST_PATH && OEMSourceMediaLocation && *OEMSourceMediaLocation
                           ? std::string(OEMSourceMediaLocation)
                           : FolderOf(SourceInfFileName);
  for (int number = 0; number < kMaxStoredInfs; ++number) {
    const std::string stored = store + "\\" + StoredName(number);
    if (!WriteNewFile(stored, *contents, CREATE_NEW)) {
      if (GetLastError() == ERROR_FILE_EXISTS) continue;
      return FALSE;
    }
    const std::string precompiled = stored.substr(0, stored.size() - 4) + ".PNF";
    if (!WriteNewFile(precompiled, "OriginalInfSourcePath=" + source + "\r\n", CREATE_ALWAYS) ||
        !GiveName(stored, DestinationInfFileName, DestinationInfFileNameSize, RequiredSize,
                  DestinationInfFileNameComponent)) {
      DWORD error = GetLastError();
      DeleteFileA(precompiled.c_str());
      DeleteFileA(stored.c_str());
      SetLastError(error);
      return FALSE;
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
  }
  SetLastError(ERROR_FILE_EXISTS);
  return FALSE;
}

BOOL SetupUninstallOEMInfA(PCSTR InfFileName, DWORD, PVOID) {
  // Only a stored INF's own name: nothing outside the store can be removed.
  if (!InfFileName || std::strpbrk(InfFileName, "\\/:") || std::strlen(InfFileName) < 8 ||
      strncasecmp(InfFileName, "oem", 3) != 0 ||
      strcasecmp(InfFileName + std::strlen(InfFileName) - 4, ".inf") != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const std::string stored = StoreFolder() + "\\" + InfFileName;
  if (!DeleteFileA(stored.c_str())) return FALSE;
  DeleteFileA((stored.substr(0, stored.size() - 4) + ".PNF").c_str());
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

namespace trovix::platform::devio {

void MakeSystemOnlyFolder(const std::string& folder) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorA("D:P(A;OICI;FA;;;CO)(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)",
                                                            SDDL_REVISION_1, &descriptor, nullptr)) {
    return;
  }
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
  // One made by an earlier version, or by hand, is narrowed where its owner may.
  if (!CreateDirectoryA(folder.c_str(), &attributes) && GetLastError() == ERROR_ALREADY_EXISTS) {
    SetFileSecurityA(folder.c_str(), DACL_SECURITY_INFORMATION, descriptor);
  }
  LocalFree(descriptor);
}

std::string InfSourceFolder(const std::string& infPath) {
  const std::string store = StoreFolder();
  std::string folder = FolderOf(infPath);
  if (strcasecmp(folder.c_str(), store.c_str()) != 0) return folder;
  auto precompiled = ReadWholeFile(infPath.substr(0, infPath.size() - 4) + ".PNF");
  constexpr const char kKey[] = "OriginalInfSourcePath=";
  if (!precompiled || precompiled->rfind(kKey, 0) != 0) return folder;
  std::string source = precompiled->substr(sizeof kKey - 1);
  while (!source.empty() && (source.back() == '\n' || source.back() == '\r')) source.pop_back();
  return source;
}

}  // namespace trovix::platform::devio
