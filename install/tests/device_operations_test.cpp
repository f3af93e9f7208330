// The setup library's device work against a real devhost with simulated boards
// and a real service manager: enabling, disabling and removing the boards'
// devices, re-enumeration, and uninstalling with a board running.
#include "setup_fixture.h"

#include <ZavDriverProtocol.h>
#include <platform/files.h>
#include <platform/identity.h>
#include <platform/registry.h>
#include <platform/setupapi.h>
#include <testsupport/wait.h>

#include <csignal>
#include <fstream>
#include <iterator>
#include <cstdlib>
#include <vector>

namespace trovix::test {
namespace {

using platform::CallerIdentity;
using platform::ImpersonateIdentity;
using platform::RevertIdentity;

const GUID kPciClass = ZAV_GUID_PCI_BOARD_INIT;

class DeviceOperationsTest : public SetupFixture {
 protected:
  void SetUp() override {
    SetupFixture::SetUp();
    setenv("TROVIX_SETUP_SERVICE_POLL_MS", "20", 1);
    StartManager();
    StartDevhost(DevhostArguments());
    setup_ = LoadSetup();
    ASSERT_NE(setup_, nullptr);
  }
  void TearDown() override {
    unsetenv("TROVIX_SETUP_SERVICE_POLL_MS");
    devhost_->Signal(SIGTERM);
    EXPECT_EQ(devhost_->Wait(std::chrono::seconds(20)), 0) << devhost_->Output();
  }

  void StartDevhost(const std::vector<std::string>& arguments) {
    if (devhost_) {
      devhost_->Signal(SIGTERM);
      EXPECT_EQ(devhost_->Wait(std::chrono::seconds(20)), 0) << devhost_->Output();
    }
    devhost_ = std::make_unique<ChildProcess>((BinDir() / "devhost").string(), arguments);
    ASSERT_TRUE(devhost_->WaitForOutput("devhost: ready", std::chrono::seconds(20))) << devhost_->Output();
  }

  const char* DeviceRegister() {
    return Export<const char* (*)(const char*, BOOL)>(setup_, "ULONKDEVICEREGISTER")("C:\\Media", FALSE);
  }

  HMODULE setup_ = nullptr;
  std::unique_ptr<ChildProcess> devhost_;
};

TEST_F(DeviceOperationsTest, RegisteringTheDriverEnablesDisabledBoardsOnly) {
  std::string first = Simboard({"plug", "pci", "bus=2", "device=7"});
  std::string second = Simboard({"plug", "pci", "bus=3", "device=1"});
  ASSERT_STREQ(DeviceRegister(), "Success");  // creates the service; nothing was disabled
  EXPECT_EQ(NodeProblem(first), 0);

  // Disable one by hand; registering again (the service exists) enables it.
  HDEVINFO set = SetupDiGetClassDevsA(nullptr, "PCI", nullptr, DIGCF_ALLCLASSES | DIGCF_PRESENT);
  SP_DEVINFO_DATA device{};
  device.cbSize = sizeof device;
  ASSERT_TRUE(SetupDiEnumDeviceInfo(set, 0, &device));
  SP_PROPCHANGE_PARAMS params{{sizeof(SP_CLASSINSTALL_HEADER), DIF_PROPERTYCHANGE}, DICS_DISABLE, DICS_FLAG_GLOBAL, 0};
  ASSERT_TRUE(SetupDiSetClassInstallParamsA(set, &device, &params.ClassInstallHeader, sizeof params));
  ASSERT_TRUE(SetupDiChangeState(set, &device));
  SetupDiDestroyDeviceInfoList(set);
  EXPECT_EQ(NodeProblem(first) + NodeProblem(second), CM_PROB_DISABLED);
  EXPECT_EQ(ActiveInterfaceCount(kPciClass), 1u);

  ASSERT_STREQ(DeviceRegister(), "Success");
  EXPECT_EQ(NodeProblem(first), 0);
  EXPECT_EQ(NodeProblem(second), 0);
  EXPECT_EQ(ActiveInterfaceCount(kPciClass), 2u);
}

TEST_F(DeviceOperationsTest, UninstallDisablesARunningBoard) {
  std::string board = Simboard({"plug", "pci", "bus=2", "device=7"});
  ASSERT_STREQ(DeviceRegister(), "Success");
  // A driver runs, so the interface classes' devices are disabled.
  ASSERT_EQ(Export<int (*)(const char*)>(setup_, "ULONREGINITIALIZE")("Trovix"), 1);
  ASSERT_GT(Export<int (*)()>(setup_, "RUNNINGDRIVERVERSIONGET")(), 0);
  EXPECT_STREQ(Export<const char* (*)(BOOL, BOOL)>(setup_, "ULONUNREGISTER")(FALSE, FALSE), "Success");
  EXPECT_EQ(NodeProblem(board), CM_PROB_DISABLED);
  EXPECT_EQ(ActiveInterfaceCount(kPciClass), 0u);
}

TEST_F(DeviceOperationsTest, ReenumerationAnswersWhetherABoardWasThere) {
  auto reenumerate = Export<DWORD (*)(const char*)>(setup_, "ZAVREENUMERATE");
  EXPECT_EQ(reenumerate("PCI"), 0u);
  std::string board = Simboard({"plug", "pci", "bus=2", "device=7"});
  EXPECT_EQ(reenumerate("USB"), 0u);
  EXPECT_EQ(reenumerate("PCI"), 1u);
  EXPECT_EQ(NodeProblem(board), 0);
}

// The media's driver package with the class installer in place, as the
// installer leaves a PC before it updates the boards' drivers.
class DriverUpdateTest : public DeviceOperationsTest {
 protected:
  void SetUp() override {
    DeviceOperationsTest::SetUp();
    const auto media = BinDir().parent_path() / "media";
    Copy(media / "Trovix.inf", media_ / "Trovix.inf");
    Copy(media / "libTrovixDriverKernel.so", media_ / "libTrovixDriverKernel.so");
    Copy(media / "libTrovixInstl.so", media_ / "libTrovixInstl.so");
    Copy(media / "libTrovixInstl.so", system32_ / "libTrovixInstl.so");
    ASSERT_EQ(Export<BOOL (*)(HWND, const char*)>(setup_, "INSTALLSETUPCLASS")(nullptr, "C:\\Media\\Trovix.inf"),
              TRUE);
    ASSERT_EQ(Export<DWORD (*)()>(setup_, "CLASSCOINSTALLERREGISTER")(), 0u);
  }

  int Update(const char* inf, BOOL* reboot = nullptr) {
    BOOL ignored = FALSE;
    return Export<int (*)(HWND, const char*, BOOL*)>(setup_, "DRIVERUPDATEVTL")(nullptr, inf, reboot ? reboot : &ignored);
  }

  // A copy of the driver whose version record says 4.41.
  void InstallDriverVersion441() {
    std::ifstream in(BinDir() / "libTrovixDriverKernel.so", std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const uint32_t magic = 0xFEEF04BDu;
    size_t at = bytes.find(std::string(reinterpret_cast<const char*>(&magic), 4));
    ASSERT_NE(at, std::string::npos);
    const uint32_t fileMS = 4u << 16 | 4u, fileLS = 1u << 16;
    bytes.replace(at + 8, 4, reinterpret_cast<const char*>(&fileMS), 4);
    bytes.replace(at + 12, 4, reinterpret_cast<const char*>(&fileLS), 4);
    Write(system32_ / "Drivers" / "libTrovixDriverKernel.so", bytes);
    AddService("TrovixDriverKernel", SERVICE_KERNEL_DRIVER);
  }
};

TEST_F(DriverUpdateTest, UpdatingInstallsTheDriverOnPresentBoardsOnly) {
  EXPECT_EQ(Update("C:\\Media\\Trovix.inf"), 0);  // no board
  std::string board = Simboard({"plug", "pci", "bus=2", "device=7"});
  BOOL reboot = TRUE;
  ASSERT_EQ(Update("C:\\Media\\Trovix.inf", &reboot), 1);
  EXPECT_FALSE(reboot);
  EXPECT_EQ(NodeText(board, "Service"), "TrovixDriverKernel");
  EXPECT_EQ(NodeText(board, "ClassGUID"), "{f35b8bfa-2f12-11d3-85e2-00a0244aea59}");
  EXPECT_TRUE(std::filesystem::exists(system32_ / "Drivers" / "libTrovixDriverKernel.so"));
  EXPECT_TRUE(std::filesystem::exists(root_.path() / "drive_c" / "Windows" / "Inf" / "oem0.inf"));
  EXPECT_EQ(NodeProblem(board), 0);
  EXPECT_EQ(ActiveInterfaceCount(kPciClass), 1u);
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
  SC_HANDLE service = OpenServiceA(manager, "TrovixDriverKernel", SERVICE_QUERY_CONFIG);
  EXPECT_NE(service, nullptr);
  if (service) CloseServiceHandle(service);
  CloseServiceHandle(manager);

  // With the files current, the store's copy copies nothing, while the media's
  // own INF always copies: without the driver file on the media only the first works.
  std::filesystem::remove(media_ / "libTrovixDriverKernel.so");
  EXPECT_EQ(Update("C:\\Windows\\Inf\\oem0.inf"), 1);
  EXPECT_EQ(Update("C:\\Media\\Trovix.inf"), 0);
}

TEST_F(DriverUpdateTest, OnlyTheFirstFifteenSupportedIdentifiersAreUpdated) {
  Simboard({"plug", "pci", "bus=2", "device=7"});
  std::ifstream in(media_ / "Trovix.inf", std::ios::binary);
  std::string inf((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string list = "[SupportedHardwareInfo]\n";
  size_t at = inf.find(list);
  ASSERT_NE(at, std::string::npos);
  inf.erase(at + list.size(), inf.find("\n\n", at) - at - list.size() + 1);
  for (int line : {15, 16}) {
    std::string ids;
    for (int i = 1; i <= 20; ++i) ids += i == line ? "PCI\\VEN_10B5&DEV_9054\n" : "PCI\\VEN_1234&DEV_" + std::to_string(i) + "\n";
    std::string text = inf;
    text.insert(at + list.size(), ids);
    Write(media_ / "Twenty.inf", text);
    EXPECT_EQ(Update("C:\\Media\\Twenty.inf"), line <= 15 ? 1 : 0) << "identifier on line " << line;
  }
}

TEST_F(DriverUpdateTest, ABoardIsInstalledDisabledUnderAMuchOlderDriver) {
  InstallDriverVersion441();
  ASSERT_EQ(Export<int (*)()>(setup_, "DRIVERINSTALLED")(), 441);
  std::string board = Simboard({"plug", "pci", "bus=2", "device=7"});
  ASSERT_EQ(Update("C:\\Media\\Trovix.inf"), 1);
  EXPECT_EQ(NodeProblem(board), CM_PROB_DISABLED);
  EXPECT_EQ(NodeText(board, "Service"), "TrovixDriverKernel");
}

// Only the driver package is stored, recording the media it came from, when a
// board arrives; the system runs newdevice for it.
class NewDeviceTest : public DriverUpdateTest {
 protected:
  void SetUp() override {
    DriverUpdateTest::SetUp();
    std::ifstream in(media_ / "Trovix.inf", std::ios::binary);
    std::string inf((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string key = "OriginalInfSourcePath=";
    inf.insert(inf.find(key) + key.size(), "C:\\Media");
    Write(media_ / "Trovix.inf", inf);
    char stored[MAX_PATH] = {};
    ASSERT_EQ(Export<DWORD (*)(const char*, char*, DWORD)>(setup_, "INFFILECOPY")("C:\\Media\\Trovix.inf", stored,
                                                                                  sizeof stored),
              0u);
    Copy(BinDir() / "setup_test_installer", media_ / "Setup");
    log_ = root_.path() / "setup.log";
    setenv("TROVIX_TEST_INSTALLER_LOG", log_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("TROVIX_TEST_INSTALLER_LOG");
    DriverUpdateTest::TearDown();
  }

  // newdevice for a board, as devhost starts it; its full exit code.
  static DWORD NewDevice(const std::string& instance) {
    std::string line = "\"" + (BinDir() / "newdevice").string() + "\" \"" + instance + "\"";
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    EXPECT_TRUE(CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info));
    EXPECT_EQ(WaitForSingleObject(info.hProcess, 60000), WAIT_OBJECT_0);
    DWORD code = 0xDEAD;
    GetExitCodeProcess(info.hProcess, &code);
    CloseHandle(info.hProcess);
    CloseHandle(info.hThread);
    return code;
  }

  std::string SetupLog() const {
    std::ifstream in(log_);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  std::filesystem::path log_;
};

TEST_F(NewDeviceTest, ABoardArrivingOnAPCWithoutTheSystemStartsSetupFromTheMedia) {
  std::string board = Simboard({"plug", "pci", "bus=2", "device=7"});
  EXPECT_EQ(NewDevice(board), 0u);
  EXPECT_EQ(SetupLog(), "\"C:\\Media\\Setup.exe\" /inf wizard\n");
  // The board has its driver from the store's copy.
  EXPECT_EQ(NodeText(board, "Service"), "TrovixDriverKernel");
  EXPECT_EQ(NodeProblem(board), 0);
}

TEST_F(NewDeviceTest, SetupIsNotStartedWhileTheInstallerRunsOrWhenTheSystemIsCurrent) {
  std::string board = Simboard({"plug", "pci", "bus=2", "device=7"});
  const char* mutexName = "Global\\d2c16dcb-2848-4f12-86a6-c99fe0d52afe";
  HANDLE installer = CreateMutexA(nullptr, TRUE, mutexName);  // an administrator's installer
  ASSERT_NE(installer, nullptr);
  EXPECT_EQ(NewDevice(board), 0u);
  EXPECT_EQ(SetupLog(), "");
  ReleaseMutex(installer);
  CloseHandle(installer);

  // The same name made by someone who is no administrator does not count.
  CallerIdentity nobody;
  nobody.uid = nobody.gid = 65534;
  ImpersonateIdentity(nobody);
  HANDLE squatter = CreateMutexA(nullptr, FALSE, mutexName);
  RevertIdentity();
  ASSERT_NE(squatter, nullptr);
  EXPECT_EQ(NewDevice(board), 0u);
  EXPECT_EQ(SetupLog(), "\"C:\\Media\\Setup.exe\" /inf wizard\n");
  CloseHandle(squatter);

  // An 8.00 server and a driver service: the package is no newer.
  Copy(BinDir() / "TrovixService", system32_ / "TrovixService");
  AddService("TrovixService");
  EXPECT_EQ(NewDevice(board), 0u);
  EXPECT_EQ(SetupLog(), "\"C:\\Media\\Setup.exe\" /inf wizard\n");  // no second run
}

TEST_F(NewDeviceTest, ACancelledMediaPromptEndsTheFinishActionWithTwo) {
  std::string board = Simboard({"plug", "pci", "bus=2", "device=7"});
  std::filesystem::remove(media_ / "Setup");
  EXPECT_EQ(NewDevice(board), 2u);
  // A prompt answered with another folder runs the Setup found there.
  std::filesystem::create_directories(root_.path() / "drive_c" / "Disk");
  Copy(BinDir() / "setup_test_installer", root_.path() / "drive_c" / "Disk" / "Setup");
  setenv("TROVIX_PROMPT_FOR_DISK", "C:\\Disk", 1);
  EXPECT_EQ(NewDevice(board), 0u);
  unsetenv("TROVIX_PROMPT_FOR_DISK");
  EXPECT_EQ(SetupLog(), "\"C:\\Disk\\Setup.exe\" /inf wizard\n");
}

// An installed system: devhost is given no driver, so a board starts on the
// driver its node names, and a board without one is installed by newdevice.
class InstalledSystemTest : public NewDeviceTest {
 protected:
  void SetUp() override {
    NewDeviceTest::SetUp();
    StartDevhost({"--hardware", (BinDir() / "libsimbus.so").string()});  // with the settings above
  }

  // Waits until a board reports this problem (0: started).
  bool WaitForProblem(const std::string& board, int problem) {
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         std::chrono::steady_clock::now() < end;) {
      if (NodeProblem(board) == problem) return true;
      Sleep(20);
    }
    return false;
  }
};

TEST_F(InstalledSystemTest, ABoardWithoutADriverIsInstalledFromTheStoreAndStartsOnIt) {
  // Without a stored package the board waits without a driver.
  HANDLE control = CreateFileA("\\\\.\\ULONK", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_EQ(control, INVALID_HANDLE_VALUE);  // no driver loaded yet
  std::string board = Simboard({"plug", "pci", "bus=2", "device=7"});
  ASSERT_TRUE(WaitForProblem(board, 0)) << devhost_->Output();
  EXPECT_EQ(NodeText(board, "Service"), "TrovixDriverKernel");
  // Setup comes after the board has started, at the end of its installation.
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       SetupLog().empty() && std::chrono::steady_clock::now() < end;) {
    Sleep(20);
  }
  EXPECT_EQ(SetupLog(), "\"C:\\Media\\Setup.exe\" /inf wizard\n");
  control = CreateFileA("\\\\.\\ULONK", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_NE(control, INVALID_HANDLE_VALUE);
  if (control != INVALID_HANDLE_VALUE) CloseHandle(control);

  // A board of a model no stored package has stays without a driver (problem 28).
  std::string other = Simboard({"plug", "usb", "port=3", "product=0x2280"});
  EXPECT_TRUE(WaitForProblem(other, CM_PROB_FAILED_INSTALL));
  EXPECT_EQ(NodeText(other, "Service"), "");
}

// The kernel driver's service runs while devhost holds the driver: a stop is
// refused while a board of it is started, releases it once none is, and the
// next board loads it again from the service.
TEST_F(InstalledSystemTest, TheDriverServiceStopsThroughDevhostOnlyWhenNoBoardUsesIt) {
  setenv("TROVIX_KERNEL_LOG", "1", 1);  // devhost says when the driver unloads
  StartDevhost({"--hardware", (BinDir() / "libsimbus.so").string()});
  unsetenv("TROVIX_KERNEL_LOG");
  std::string board = Simboard({"plug", "pci", "bus=2", "device=7"});
  ASSERT_TRUE(WaitForProblem(board, 0)) << devhost_->Output();
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
  SC_HANDLE service = OpenServiceA(manager, "TrovixDriverKernel", SERVICE_QUERY_STATUS | SERVICE_STOP);
  ASSERT_NE(service, nullptr);
  SERVICE_STATUS status{};
  ASSERT_TRUE(QueryServiceStatus(service, &status));
  EXPECT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));

  EXPECT_FALSE(ControlService(service, SERVICE_CONTROL_STOP, &status));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_SERVICE_CONTROL));
  EXPECT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
  EXPECT_EQ(NodeProblem(board), 0);  // the board keeps running

  Simboard({"unplug", board});
  EXPECT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &status)) << GetLastError();
  EXPECT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
  // Its unload routine ran when the last board went; the stop lets go of it.
  EXPECT_TRUE(devhost_->WaitForOutput("driver unloaded", std::chrono::seconds(20))) << devhost_->Output();
  EXPECT_TRUE(devhost_->WaitForOutput("driver of TrovixDriverKernel released", std::chrono::seconds(20)))
      << devhost_->Output();
  EXPECT_FALSE(ControlService(service, SERVICE_CONTROL_STOP, &status));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_NOT_ACTIVE));

  // The next board loads the driver again from its service.
  Simboard({"plug", "pci", "bus=2", "device=7"});
  ASSERT_TRUE(WaitForProblem(board, 0)) << devhost_->Output();
  ASSERT_TRUE(QueryServiceStatus(service, &status));
  EXPECT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
  HANDLE control = CreateFileA("\\\\.\\ULONK", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_NE(control, INVALID_HANDLE_VALUE);
  if (control != INVALID_HANDLE_VALUE) CloseHandle(control);
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
}

TEST_F(InstalledSystemTest, ADeletedDriverServiceKeepsItsBoardsAndGoesWithTheLastOne) {
  setenv("TROVIX_KERNEL_LOG", "1", 1);
  StartDevhost({"--hardware", (BinDir() / "libsimbus.so").string()});
  unsetenv("TROVIX_KERNEL_LOG");
  std::string board = Simboard({"plug", "pci", "bus=2", "device=7"});
  ASSERT_TRUE(WaitForProblem(board, 0)) << devhost_->Output();
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
  SC_HANDLE service = OpenServiceA(manager, "TrovixDriverKernel", DELETE);
  ASSERT_NE(service, nullptr);
  EXPECT_TRUE(DeleteService(service)) << GetLastError();
  CloseServiceHandle(service);
  EXPECT_EQ(NodeProblem(board), 0);  // still running on it
  // Marked, not gone, while its driver runs.
  service = OpenServiceA(manager, "TrovixDriverKernel", DELETE);
  ASSERT_NE(service, nullptr) << GetLastError();
  EXPECT_FALSE(DeleteService(service));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_MARKED_FOR_DELETE));
  CloseServiceHandle(service);
  CloseServiceHandle(manager);

  Simboard({"unplug", board});
  EXPECT_TRUE(devhost_->WaitForOutput("driver of TrovixDriverKernel released", std::chrono::seconds(20)))
      << devhost_->Output();
  // Without its service the next board gets no driver.
  Simboard({"plug", "pci", "bus=2", "device=7"});
  HANDLE control = CreateFileA("\\\\.\\ULONK", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_EQ(control, INVALID_HANDLE_VALUE);
  if (control != INVALID_HANDLE_VALUE) CloseHandle(control);
}

// The first board interface of the PCI class, opened as a program holds it.
HANDLE OpenFirstPciBoard() {
  HDEVINFO set = SetupDiGetClassDevsA(&kPciClass, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  SP_DEVICE_INTERFACE_DATA data{};
  data.cbSize = sizeof data;
  HANDLE board = INVALID_HANDLE_VALUE;
  if (SetupDiEnumDeviceInterfaces(set, nullptr, &kPciClass, 0, &data)) {
    std::vector<uint8_t> storage(1024);
    auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_A>(storage.data());
    detail->cbSize = 8;
    if (SetupDiGetDeviceInterfaceDetailA(set, &data, detail, static_cast<DWORD>(storage.size()), nullptr, nullptr)) {
      board = CreateFileA(detail->DevicePath, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    }
  }
  SetupDiDestroyDeviceInfoList(set);
  return board;
}

// A driver service that does not stop in time, with a reboot allowed: the
// service is marked for deletion but stays until its driver goes, and the
// uninstall says a reboot must finish it.
TEST_F(InstalledSystemTest, ADriverThatDoesNotStopIsLeftMarkedForDeletionAndTheUninstallAsksForAReboot) {
  std::string board = Simboard({"plug", "pci", "bus=2", "device=7"});
  ASSERT_TRUE(WaitForProblem(board, 0)) << devhost_->Output();
  HANDLE held = OpenFirstPciBoard();  // no server listens: the board cannot go while it is open
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  ASSERT_EQ(Export<int (*)(const char*)>(setup_, "ULONREGINITIALIZE")("Trovix"), 1);
  setenv("TROVIX_SETUP_SERVICE_WAIT_LIMIT_MS", "300", 1);  // the driver's stop time-out
  EXPECT_STREQ(Export<const char* (*)(BOOL, BOOL)>(setup_, "ULONUNREGISTER")(FALSE, TRUE), "Reboot");
  unsetenv("TROVIX_SETUP_SERVICE_WAIT_LIMIT_MS");

  EXPECT_EQ(NodeProblem(board), 0);  // the driver still runs it
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
  SC_HANDLE service = OpenServiceA(manager, "TrovixDriverKernel", SERVICE_QUERY_STATUS | DELETE);
  ASSERT_NE(service, nullptr) << GetLastError();
  SERVICE_STATUS status{};
  ASSERT_TRUE(QueryServiceStatus(service, &status));
  EXPECT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
  EXPECT_FALSE(DeleteService(service));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_MARKED_FOR_DELETE));
  CloseServiceHandle(service);

  // Once the driver goes with its last board, so does the service.
  CloseHandle(held);
  Simboard({"unplug", board});
  EXPECT_TRUE(WaitUntil([&] {
    SC_HANDLE gone = OpenServiceA(manager, "TrovixDriverKernel", SERVICE_QUERY_STATUS);
    if (gone) CloseServiceHandle(gone);
    return !gone && GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST;
  }, std::chrono::seconds(20)));
  CloseServiceHandle(manager);
}

}  // namespace
}  // namespace trovix::test
