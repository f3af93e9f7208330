// Child process for the registry tests.
//   registry_test_helper write KEY TAG COUNT   writes COUNT values named TAG-i below HKLM\KEY and
//                                                creates the shared subkeys Sub0..Sub9 on the way
//   registry_test_helper churn KEY             creates, fills and deletes keys until killed,
//                                                printing "progress N" as it goes
#include <platform/registry.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// The result becomes the exit status 1 through main, which keeps a failed call apart from the 2
// given for a wrong command line.
int Fail(const char* what, LSTATUS status) {
  std::printf("%s failed: %d\n", what, static_cast<int>(status));
  std::fflush(stdout);
  return 1;
}

// The tag keeps the value names of writers running side by side apart, while "Last" and the ten
// subkeys are written by all of them. With tag A, i = 11 sets A-11 to 11 in the key and again in
// Sub1.
int Write(const std::string& path, const std::string& tag, int count) {
  HKEY key = nullptr;
  LSTATUS status =
      RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
  if (status != ERROR_SUCCESS) return Fail("create", status);
  for (int i = 0; i < count; ++i) {
    std::string name = tag + "-" + std::to_string(i);
    DWORD value = static_cast<DWORD>(i);
    status = RegSetValueExA(key, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), 4);
    if (status != ERROR_SUCCESS) return Fail("set", status);
    status = RegSetValueExA(key, "Last", 0, REG_SZ, reinterpret_cast<const BYTE*>(name.c_str()),
                            static_cast<DWORD>(name.size() + 1));
    if (status != ERROR_SUCCESS) return Fail("set shared", status);
    HKEY sub = nullptr;
    std::string subName = "Sub" + std::to_string(i % 10);
    // Opens the subkey if an earlier round or another process has already created it.
    status = RegCreateKeyExA(key, subName.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &sub, nullptr);
    if (status != ERROR_SUCCESS) return Fail("create shared", status);
    status = RegSetValueExA(sub, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), 4);
    // Closed before the status is looked at, so the handle is released on failure too.
    RegCloseKey(sub);
    if (status != ERROR_SUCCESS) return Fail("set below", status);
  }
  RegCloseKey(key);
  std::printf("done\n");
  return 0;
}

// Keeps the three newest subkeys: round 3 creates K3 and deletes K0, leaving K1 to K3. Only a
// failed call ends the loop from inside.
int Churn(const std::string& path) {
  HKEY key = nullptr;
  LSTATUS status =
      RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
  if (status != ERROR_SUCCESS) return Fail("create", status);
  std::string blob(3000, 'x');
  for (long i = 0;; ++i) {
    std::string name = "K" + std::to_string(i);
    HKEY sub = nullptr;
    // One call creates both K<i> and Deeper, so the later deletion has to remove a tree and not a
    // single key.
    status = RegCreateKeyExA(key, (name + "\\Deeper").c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &sub, nullptr);
    if (status != ERROR_SUCCESS) return Fail("create", status);
    for (int v = 0; v < 5; ++v) {
      std::string valueName = "V" + std::to_string(v);
      status = RegSetValueExA(sub, valueName.c_str(), 0, REG_BINARY, reinterpret_cast<const BYTE*>(blob.data()),
                              static_cast<DWORD>(blob.size()));
      if (status != ERROR_SUCCESS) return Fail("set", status);
    }
    RegCloseKey(sub);
    if (i >= 3) {
      status = RegDeleteTreeA(key, ("K" + std::to_string(i - 3)).c_str());
      if (status != ERROR_SUCCESS) return Fail("delete", status);
    }
    std::printf("progress %ld\n", i);
    // Flushed on each round because text still buffered would be lost when the process is killed.
    // A number appears only after that round's calls have succeeded.
    std::fflush(stdout);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  // atoi turns a COUNT that is no number into 0, which creates the key, writes no values and still
  // reports done.
  if (mode == "write" && argc == 5) return Write(argv[2], argv[3], std::atoi(argv[4]));
  if (mode == "churn" && argc == 3) return Churn(argv[2]);
  std::fprintf(stderr, "usage: registry_test_helper write KEY TAG COUNT | churn KEY\n");
  return 2;
}
