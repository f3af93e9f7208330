// Device nodes as the device manager sees them, against a real devhost with
// simulated boards: nodes that outlive their board, disabling and enabling a
// running board, removal and re-enumeration, interface registrations.
#include <ZavDriverProtocol.h>
#include <platform/kernel.h>
#include <platform/registry.h>
#include <platform/setupapi.h>
#include <testsupport/child_process.h>
#include <testsupport/devhost.h>
#include <testsupport/system_root.h>

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

namespace trovix::test {
namespace {

const GUID kPciClass = ZAV_GUID_PCI_BOARD_INIT;

class DeviceManager : public ::testing::Test {
 protected:
  void SetUp() override {
    devhost_ = std::make_unique<ChildProcess>((BinDir() / "devhost").string(), DevhostArguments());
    ASSERT_TRUE(devhost_->WaitForOutput("devhost: ready", std::chrono::seconds(20))) << devhost_->Output();
  }
  void TearDown() override {
    devhost_->Signal(SIGTERM);
    EXPECT_EQ(devhost_->Wait(std::chrono::seconds(20)), 0) << devhost_->Output();
  }

  // The instance ids of a set, each with its devinst.
  static std::vector<std::pair<std::string, DWORD>> Members(HDEVINFO set) {
    std::vector<std::pair<std::string, DWORD>> members;
    SP_DEVINFO_DATA data{};
    data.cbSize = sizeof data;
    for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &data); ++i) {
      char ids[512] = {};
      DWORD type = 0;
      EXPECT_TRUE(SetupDiGetDeviceRegistryPropertyA(set, &data, SPDRP_HARDWAREID, &type, reinterpret_cast<BYTE*>(ids),
                                                    sizeof ids, nullptr));
      EXPECT_EQ(type, static_cast<DWORD>(REG_MULTI_SZ));
      members.emplace_back(ids, data.DevInst);
    }
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
    return members;
  }

  static size_t Count(const GUID* setupClass, const char* enumerator, DWORD flags) {
    HDEVINFO set = SetupDiGetClassDevsA(setupClass, enumerator, nullptr, flags);
    EXPECT_NE(set, INVALID_HANDLE_VALUE);
    size_t count = Members(set).size();
    SetupDiDestroyDeviceInfoList(set);
    return count;
  }

  // Enables or disables every device of the PCI interface class; false on the first failure.
  static bool ChangeAll(DWORD change, DWORD flags) {
    HDEVINFO set = SetupDiGetClassDevsA(&kPciClass, nullptr, nullptr, DIGCF_DEVICEINTERFACE | flags);
    SP_DEVINFO_DATA data{};
    data.cbSize = sizeof data;
    bool ok = true;
    for (DWORD i = 0; ok && SetupDiEnumDeviceInfo(set, i, &data); ++i) {
      SP_PROPCHANGE_PARAMS params{{sizeof(SP_CLASSINSTALL_HEADER), DIF_PROPERTYCHANGE}, change,
                                  DICS_FLAG_CONFIGSPECIFIC, 0};
      ok = SetupDiSetClassInstallParamsA(set, &data, &params.ClassInstallHeader, sizeof params) &&
           SetupDiChangeState(set, &data);
    }
    SetupDiDestroyDeviceInfoList(set);
    return ok;
  }

  // A present node's status with this problem (0: none).
  static std::pair<CONFIGRET, ULONG> Present(ULONG problem) { return {CR_SUCCESS, problem}; }

  static std::pair<CONFIGRET, ULONG> Status(const char* instance) {
    DEVINST node = 0;
    ULONG status = 0, problem = 0;
    // Located by id while present, else by the number a set gave it.
    if (CM_Locate_DevNodeA(&node, instance, CM_LOCATE_DEVNODE_NORMAL) != CR_SUCCESS) return {CR_NO_SUCH_DEVNODE, 0};
    CONFIGRET result = CM_Get_DevNode_Status(&status, &problem, node, 0);
    return {result, (status & DN_HAS_PROBLEM) ? problem : 0};
  }

  static DWORD ConfigFlags(const char* instance) {
    HKEY key = nullptr;
    std::string path = std::string("SYSTEM\\CurrentControlSet\\Enum\\") + instance;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return 0xFFFFFFFF;
    DWORD flags = 0, size = sizeof flags;
    RegQueryValueExA(key, "ConfigFlags", nullptr, nullptr, reinterpret_cast<BYTE*>(&flags), &size);
    RegCloseKey(key);
    return flags;
  }

  std::string PlugPci() { return node_ = Simboard({"plug", "pci", "bus=2", "device=7"}); }

  std::string node_;  // the plugged board's instance id
  std::unique_ptr<ChildProcess> devhost_;
  ScopedSystemRoot root_;
};

TEST_F(DeviceManager, ANodeOutlivesItsBoardAndListsItsHardwareIds) {
  std::string instance = PlugPci();
  HDEVINFO set = SetupDiGetClassDevsA(nullptr, "PCI", nullptr, DIGCF_ALLCLASSES | DIGCF_PRESENT);
  ASSERT_NE(set, INVALID_HANDLE_VALUE);
  auto members = Members(set);
  ASSERT_EQ(members.size(), 1u);
  // The exact model first, then the bridge alone.
  EXPECT_EQ(members[0].first, "PCI\\VEN_10B5&DEV_9054&SUBSYS_00011234");
  EXPECT_EQ(Status(node_.c_str()), Present(0));
  SetupDiDestroyDeviceInfoList(set);
  EXPECT_EQ(Count(nullptr, "USB", DIGCF_ALLCLASSES), 0u);

  Simboard({"unplug", instance, "--surprise"});
  EXPECT_EQ(Count(nullptr, "PCI", DIGCF_ALLCLASSES | DIGCF_PRESENT), 0u);
  set = SetupDiGetClassDevsA(nullptr, "PCI", nullptr, DIGCF_ALLCLASSES);
  members = Members(set);
  ASSERT_EQ(members.size(), 1u);  // not present, still known
  ULONG status = 0, problem = 0;
  EXPECT_EQ(CM_Get_DevNode_Status(&status, &problem, members[0].second, 0), static_cast<CONFIGRET>(CR_NO_SUCH_DEVNODE));
  SetupDiDestroyDeviceInfoList(set);
}

// A second board in the same slot is refused, and the refusal says why; the first serves on.
TEST_F(DeviceManager, ABoardPluggedIntoATakenSlotIsRefusedWithTheReason) {
  std::string instance = PlugPci();
  std::string refused = Simboard({"plug", "pci", "bus=2", "device=7"}, 1);
  EXPECT_NE(refused.find(instance + ": the slot is taken by a board plugged earlier"), std::string::npos) << refused;
  EXPECT_EQ(Status(node_.c_str()), Present(0));
}

TEST_F(DeviceManager, ARunningBoardIsDisabledAndStaysSoUntilEnabled) {
  PlugPci();
  ASSERT_TRUE(ChangeAll(DICS_DISABLE, DIGCF_PRESENT));
  EXPECT_EQ(Status(node_.c_str()), Present(CM_PROB_DISABLED));
  EXPECT_EQ(ConfigFlags(node_.c_str()) & CONFIGFLAG_DISABLED, static_cast<DWORD>(CONFIGFLAG_DISABLED));
  EXPECT_EQ(Count(nullptr, "PCI", DIGCF_ALLCLASSES | DIGCF_PRESENT), 1u);  // present, not started
  EXPECT_EQ(ActiveInterfaceCount(kPciClass), 0u);

  // Its interface is registered but not active, so a listing of all finds it.
  HDEVINFO set = SetupDiGetClassDevsA(&kPciClass, nullptr, nullptr, DIGCF_DEVICEINTERFACE);
  SP_DEVICE_INTERFACE_DATA data{};
  data.cbSize = sizeof data;
  ASSERT_TRUE(SetupDiEnumDeviceInterfaces(set, nullptr, &kPciClass, 0, &data));
  EXPECT_EQ(data.Flags & SPINT_ACTIVE, 0u);
  SetupDiDestroyDeviceInfoList(set);

  // Plugged again the board stays disabled: the flag is the node's.
  Simboard({"unplug", node_});
  PlugPci();
  EXPECT_EQ(Status(node_.c_str()).second, ULONG{CM_PROB_DISABLED});

  ASSERT_TRUE(ChangeAll(DICS_ENABLE, 0));
  EXPECT_EQ(Status(node_.c_str()), Present(0));
  EXPECT_EQ(ConfigFlags(node_.c_str()) & CONFIGFLAG_DISABLED, 0u);
  set = SetupDiGetClassDevsA(&kPciClass, nullptr, nullptr, DIGCF_DEVICEINTERFACE | DIGCF_PRESENT);
  ASSERT_TRUE(SetupDiEnumDeviceInterfaces(set, nullptr, &kPciClass, 0, &data));
  EXPECT_EQ(data.Flags & SPINT_ACTIVE, static_cast<DWORD>(SPINT_ACTIVE));
  // An active interface cannot be removed.
  EXPECT_FALSE(SetupDiRemoveDeviceInterface(set, &data));
  EXPECT_EQ(GetLastError(), ERROR_DEVICE_INTERFACE_ACTIVE);
  SetupDiDestroyDeviceInfoList(set);
}

TEST_F(DeviceManager, ARemovedBoardComesBackWhenItsBusIsEnumeratedAgain) {
  PlugPci();
  HDEVINFO set = SetupDiGetClassDevsA(nullptr, "PCI", nullptr, DIGCF_ALLCLASSES | DIGCF_PRESENT);
  SP_DEVINFO_DATA data{};
  data.cbSize = sizeof data;
  ASSERT_TRUE(SetupDiEnumDeviceInfo(set, 0, &data));
  SP_REMOVEDEVICE_PARAMS params{{sizeof(SP_CLASSINSTALL_HEADER), DIF_REMOVE}, DI_REMOVEDEVICE_GLOBAL, 0};
  ASSERT_TRUE(SetupDiSetClassInstallParamsA(set, &data, &params.ClassInstallHeader, sizeof params));
  ASSERT_TRUE(SetupDiCallClassInstaller(DIF_REMOVE, set, &data));
  SetupDiDestroyDeviceInfoList(set);
  EXPECT_EQ(ConfigFlags(node_.c_str()), 0xFFFFFFFFu);  // the node is gone
  EXPECT_EQ(ActiveInterfaceCount(kPciClass), 0u);
  EXPECT_EQ(Count(nullptr, "PCI", DIGCF_ALLCLASSES), 0u);
  // Its device went, the board did not: it is still on its bus.
  EXPECT_NE(Simboard({"list"}).find(node_ + "\tremoved\tpci bus=2 device=7"), std::string::npos);

  DEVINST root = 0;
  ASSERT_EQ(CM_Locate_DevNodeA(&root, "PCI", CM_LOCATE_DEVNODE_NORMAL), static_cast<CONFIGRET>(CR_NO_SUCH_DEVNODE));
  ASSERT_EQ(CM_Locate_DevNodeA(&root, nullptr, CM_LOCATE_DEVNODE_NORMAL), static_cast<CONFIGRET>(CR_SUCCESS));
  ASSERT_EQ(CM_Reenumerate_DevNode(root, CM_REENUMERATE_SYNCHRONOUS), static_cast<CONFIGRET>(CR_SUCCESS));
  EXPECT_EQ(Status(node_.c_str()), Present(0));
  EXPECT_EQ(ConfigFlags(node_.c_str()), 0u);
}

TEST_F(DeviceManager, BadHandlesAndParametersAreRefused) {
  SP_DEVINFO_DATA data{};
  data.cbSize = sizeof data;
  EXPECT_FALSE(SetupDiEnumDeviceInfo(reinterpret_cast<HDEVINFO>(0x1234), 0, &data));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  HDEVINFO set = SetupDiGetClassDevsA(nullptr, "PCI", nullptr, DIGCF_ALLCLASSES);
  data.DevInst = 999;
  EXPECT_FALSE(SetupDiChangeState(set, &data));
  EXPECT_EQ(GetLastError(), ERROR_NO_SUCH_DEVINST);
  SetupDiDestroyDeviceInfoList(set);
  ULONG status = 0, problem = 0;
  EXPECT_EQ(CM_Get_DevNode_Status(&status, &problem, 0xFFFF, 0), static_cast<CONFIGRET>(CR_INVALID_DEVNODE));
}

}  // namespace
}  // namespace trovix::test
