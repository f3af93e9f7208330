// The setup library's device work against a real devhost with simulated boards
// and a real service manager: enabling, disabling and removing the boards'
// devices, re-enumeration, and uninstalling with a board running.
#include "setup_fixture.h"

#include <ZavDriverProtocol.h>
#include <platform/registry.h>
#include <platform/setupapi.h>

#include <csignal>
#include <cstdlib>

namespace trovix::test {
namespace {

const GUID kPciClass = ZAV_GUID_PCI_BOARD_INIT;

class DeviceOperationsTest : public SetupFixture {
 protected:
  void SetUp() override {
    SetupFixture::SetUp();
    setenv("TROVIX_SETUP_SERVICE_POLL_MS", "20", 1);
    StartManager();
    devhost_ = std::make_unique<ChildProcess>((BinDir() / "devhost").string(), DevhostArguments());
    ASSERT_TRUE(devhost_->WaitForOutput("devhost: ready", std::chrono::seconds(20))) << devhost_->Output();
    setup_ = LoadSetup();
    ASSERT_NE(setup_, nullptr);
  }
  void TearDown() override {
    unsetenv("TROVIX_SETUP_SERVICE_POLL_MS");
    devhost_->Signal(SIGTERM);
    EXPECT_EQ(devhost_->Wait(std::chrono::seconds(20)), 0) << devhost_->Output();
  }

  static std::string Simboard(const std::vector<std::string>& args) {
    ChildProcess tool((BinDir() / "simboard").string(), args);
    EXPECT_EQ(tool.Wait(std::chrono::seconds(30)), 0) << tool.Output();
    std::string out = tool.Output();
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  // The problem code of a present node (0 none), or -1 when it is not present.
  static int Problem(const std::string& instance) {
    DEVINST node = 0;
    ULONG status = 0, problem = 0;
    if (CM_Locate_DevNodeA(&node, instance.c_str(), 0) != CR_SUCCESS) return -1;
    if (CM_Get_DevNode_Status(&status, &problem, node, 0) != CR_SUCCESS) return -1;
    return (status & DN_HAS_PROBLEM) ? static_cast<int>(problem) : 0;
  }

  static size_t ActiveInterfaces() {
    HDEVINFO set = SetupDiGetClassDevsA(&kPciClass, nullptr, nullptr, DIGCF_DEVICEINTERFACE | DIGCF_PRESENT);
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof data;
    size_t count = 0;
    while (SetupDiEnumDeviceInterfaces(set, nullptr, &kPciClass, static_cast<DWORD>(count), &data)) ++count;
    SetupDiDestroyDeviceInfoList(set);
    return count;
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
  EXPECT_EQ(Problem(first), 0);

  // Disable one by hand; registering again (the service exists) enables it.
  HDEVINFO set = SetupDiGetClassDevsA(nullptr, "PCI", nullptr, DIGCF_ALLCLASSES | DIGCF_PRESENT);
  SP_DEVINFO_DATA device{};
  device.cbSize = sizeof device;
  ASSERT_TRUE(SetupDiEnumDeviceInfo(set, 0, &device));
  SP_PROPCHANGE_PARAMS params{{sizeof(SP_CLASSINSTALL_HEADER), DIF_PROPERTYCHANGE}, DICS_DISABLE, DICS_FLAG_GLOBAL, 0};
  ASSERT_TRUE(SetupDiSetClassInstallParamsA(set, &device, &params.ClassInstallHeader, sizeof params));
  ASSERT_TRUE(SetupDiChangeState(set, &device));
  SetupDiDestroyDeviceInfoList(set);
  EXPECT_EQ(Problem(first) + Problem(second), CM_PROB_DISABLED);
  EXPECT_EQ(ActiveInterfaces(), 1u);

  ASSERT_STREQ(DeviceRegister(), "Success");
  EXPECT_EQ(Problem(first), 0);
  EXPECT_EQ(Problem(second), 0);
  EXPECT_EQ(ActiveInterfaces(), 2u);
}

TEST_F(DeviceOperationsTest, UninstallDisablesARunningBoard) {
  std::string board = Simboard({"plug", "pci", "bus=2", "device=7"});
  ASSERT_STREQ(DeviceRegister(), "Success");
  // A driver runs, so the interface classes' devices are disabled.
  ASSERT_EQ(Export<int (*)(const char*)>(setup_, "ULONREGINITIALIZE")("Trovix"), 1);
  ASSERT_GT(Export<int (*)()>(setup_, "RUNNINGDRIVERVERSIONGET")(), 0);
  EXPECT_STREQ(Export<const char* (*)(BOOL, BOOL)>(setup_, "ULONUNREGISTER")(FALSE, FALSE), "Success");
  EXPECT_EQ(Problem(board), CM_PROB_DISABLED);
  EXPECT_EQ(ActiveInterfaces(), 0u);
}

TEST_F(DeviceOperationsTest, ReenumerationAnswersWhetherABoardWasThere) {
  auto reenumerate = Export<DWORD (*)(const char*)>(setup_, "ZAVREENUMERATE");
  EXPECT_EQ(reenumerate("PCI"), 0u);
  std::string board = Simboard({"plug", "pci", "bus=2", "device=7"});
  EXPECT_EQ(reenumerate("USB"), 0u);
  EXPECT_EQ(reenumerate("PCI"), 1u);
  EXPECT_EQ(Problem(board), 0);
}

}  // namespace
}  // namespace trovix::test
