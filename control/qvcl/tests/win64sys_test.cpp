#include <qvcl/Win64sys.h>

#include <platform/identity.h>
#include <testsupport/system_root.h>

#include <gtest/gtest.h>

using namespace qvcl;

namespace {
class Win64sysTest : public ::testing::Test {
 protected:
  trovix::test::ScopedSystemRoot root;
};

std::string Message(const std::function<void()>& f) {
  try {
    f();
  } catch (const vcl::Exception& e) {
    return e.Message;
  }
  return "no exception";
}
}  // namespace

TEST_F(Win64sysTest, SixtyFourBitProcessUsesNoViewWord) {
  EXPECT_TRUE(Is64BitWindows());  // the platform reports an AMD64 machine
  EXPECT_FALSE(IsWow64Process());
  TRegistry64 reg;
  EXPECT_EQ(reg.Wow64AccessGet(), 0u);
  EXPECT_EQ(reg.RootKey(), HKEY_CURRENT_USER);
  EXPECT_EQ(reg.Access, static_cast<DWORD>(KEY_ALL_ACCESS));
  EXPECT_NE(Win64Entries().RegDeleteKeyExFn, nullptr);
  void* old = reinterpret_cast<void*>(0x1234);
  DisableWow64FsRedirection(old);  // no such entry point here: nothing changes
  EXPECT_EQ(old, reinterpret_cast<void*>(0x1234));
}

TEST_F(Win64sysTest, KeysPathsAndValues) {
  TRegistry64 reg;
  reg.SetRootKey(HKEY_LOCAL_MACHINE);
  ASSERT_TRUE(reg.OpenKey("Software\\Veltrane Laboratories\\Trovix", true));
  EXPECT_EQ(reg.CurrentPath(), "Software\\Veltrane Laboratories\\Trovix");
  ASSERT_TRUE(reg.OpenKey("Server\\Control", true));  // relative to the open key
  EXPECT_EQ(reg.CurrentPath(), "Software\\Veltrane Laboratories\\Trovix\\Server\\Control");
  reg.WriteInteger("IoPriorityBoost", 2);
  reg.WriteString("Name", "value");
  reg.WriteBool("RestoreEnabled", true);
  reg.WriteFloat("Ratio", 0.5);
  EXPECT_EQ(reg.ReadInteger("IoPriorityBoost"), 2);
  EXPECT_EQ(reg.ReadString("Name"), "value");
  EXPECT_TRUE(reg.ReadBool("RestoreEnabled"));
  EXPECT_EQ(reg.ReadFloat("Ratio"), 0.5);
  EXPECT_EQ(reg.GetDataType("Name"), vcl::rdString);
  EXPECT_EQ(reg.GetDataSize("Name"), 6);
  EXPECT_EQ(reg.GetDataSize("Missing"), -1);

  EXPECT_EQ(reg.ReadString("Missing"), "");
  EXPECT_EQ(Message([&] { reg.ReadString("IoPriorityBoost"); }), "Invalid data type for 'IoPriorityBoost'");
  EXPECT_EQ(Message([&] { reg.ReadInteger("Missing"); }), "Failed to get data for 'Missing'");
  reg.WriteString("Short", "ab");  // fits four bytes, but is text
  EXPECT_EQ(Message([&] { reg.ReadInteger("Short"); }), "Invalid data type for 'Short'");
  EXPECT_EQ(Message([&] { reg.ReadInteger("Name"); }), "Failed to get data for 'Name'");  // does not fit
  EXPECT_TRUE(reg.DeleteValue("Short"));

  vcl::TStringList names;
  reg.GetValueNames(&names);
  EXPECT_EQ(names.Count(), 4);
  EXPECT_GE(names.IndexOf("Ratio"), 0);
  EXPECT_TRUE(reg.DeleteValue("Ratio"));
  EXPECT_FALSE(reg.ValueExists("Ratio"));
  reg.RenameValue("Name", "Renamed");
  EXPECT_EQ(reg.ReadString("Renamed"), "value");

  // A leading backslash starts from the root key, even with a key open.
  ASSERT_TRUE(reg.OpenKey("\\Software\\Veltrane Laboratories", false));
  EXPECT_EQ(reg.CurrentPath(), "Software\\Veltrane Laboratories");
  EXPECT_TRUE(reg.HasSubKeys());
  EXPECT_FALSE(reg.OpenKey("NoSuchKey", false));
  EXPECT_EQ(reg.CurrentPath(), "Software\\Veltrane Laboratories");  // a failed open keeps the current key
  reg.CloseKey();
  EXPECT_EQ(reg.CurrentKey(), nullptr);
  EXPECT_EQ(reg.CurrentPath(), "");

  TRegistry64 reader;
  reader.SetRootKey(HKEY_LOCAL_MACHINE);
  ASSERT_TRUE(reader.OpenKeyReadOnly("Software\\Veltrane Laboratories\\Trovix\\Server\\Control"));
  EXPECT_EQ(reader.Access, 0x20019u);
  EXPECT_EQ(reader.ReadInteger("IoPriorityBoost"), 2);
}

TEST_F(Win64sysTest, DeleteKeyRemovesTheTreeAndMoveKeyCopiesIt) {
  TRegistry64 reg;
  reg.SetRootKey(HKEY_LOCAL_MACHINE);
  ASSERT_TRUE(reg.OpenKey("Software\\Test\\A\\B\\C", true));
  reg.WriteString("Deep", "1");
  ASSERT_TRUE(reg.OpenKey("\\Software\\Test\\A\\D", true));
  reg.WriteInteger("Side", 5);
  reg.CloseKey();
  EXPECT_TRUE(reg.CreateKey("Software\\Test\\A\\E"));

  reg.MoveKey("Software\\Test\\A", "Software\\Test\\Copy", false);
  EXPECT_TRUE(reg.KeyExists("Software\\Test\\Copy\\B\\C"));
  ASSERT_TRUE(reg.OpenKey("Software\\Test\\Copy\\D", false));
  EXPECT_EQ(reg.ReadInteger("Side"), 5);
  reg.CloseKey();

  EXPECT_TRUE(reg.DeleteKey("Software\\Test\\A"));
  EXPECT_FALSE(reg.KeyExists("Software\\Test\\A"));
  EXPECT_FALSE(reg.KeyExists("Software\\Test\\A\\B\\C"));
  EXPECT_TRUE(reg.KeyExists("Software\\Test\\Copy\\B\\C"));
  EXPECT_FALSE(reg.DeleteKey("Software\\Test\\A"));
}

TEST_F(Win64sysTest, RegistryIniFiles) {
  {
    TRegIniFile64 ini("Software\\Trovix\\Ini");
    ini.WriteString("Section", "Text", "abc");
    ini.WriteInteger("Section", "Number", 42);
    ini.WriteBool("Flags", "On", true);
    EXPECT_EQ(ini.ReadString("Section", "Text", "def"), "abc");
    EXPECT_EQ(ini.ReadString("Section", "Absent", "def"), "def");
    EXPECT_EQ(ini.ReadString("NoSection", "Text", "def"), "def");
    EXPECT_EQ(ini.ReadInteger("Section", "Number", 0), 42);
    EXPECT_EQ(ini.ReadInteger("Section", "Text", 7), 7);  // not a number: the default
    EXPECT_TRUE(ini.ReadBool("Flags", "On", false));
    vcl::TStringList list;
    ini.ReadSections(&list);
    EXPECT_EQ(list.Count(), 2);
    vcl::TStringList values;
    values.Add("Keep=1");
    ini.ReadSectionValues("Section", &values);  // not cleared first
    EXPECT_EQ(values.Values("Keep"), "1");
    EXPECT_EQ(values.Values("Number"), "42");
    ini.DeleteKey("Section", "Text");
    EXPECT_EQ(ini.ReadString("Section", "Text", "gone"), "gone");
    ini.EraseSection("Flags");
    ini.ReadSections(&list);
    EXPECT_EQ(list.Count(), 1);
  }
  TRegistryIniFile64 ini("Software\\Trovix\\Ini");
  EXPECT_EQ(ini.ReadInteger("Section", "Number", 0), 42);  // stored as text
  ini.WriteInteger("Section", "Number", 43);               // stays text
  EXPECT_EQ(ini.RegIniFile()->ReadString("Section", "Number", ""), "43");
  ini.WriteInteger("Section", "Count", 9);  // new: a 32-bit value
  EXPECT_EQ(ini.ReadInteger("Section", "Count", 0), 9);
  ini.WriteFloat("Section", "Real", 2.25);
  EXPECT_EQ(ini.ReadFloat("Section", "Real", 0), 2.25);
  EXPECT_EQ(ini.ReadFloat("Section", "None", 1.5), 1.5);
  vcl::TMemoryStream in;
  in.WriteBuffer("\x01\x02\x03", 3);
  in.SetPosition(1);
  ini.WriteBinaryStream("Section", "Blob", &in);
  vcl::TMemoryStream out;
  out.WriteBuffer("x", 1);
  EXPECT_EQ(ini.ReadBinaryStream("Section", "Blob", &out), 2);
  EXPECT_EQ(out.Size(), 3);
  EXPECT_EQ(static_cast<const char*>(out.Memory())[2], '\x03');
}

TEST_F(Win64sysTest, KeysSaveRestoreLoadAndUnloadThroughFiles) {
  // Key files need an administrator; others are refused each step.
  bool admin = trovix::platform::IsAdministrator(trovix::platform::ProcessIdentity());
  TRegistry64 reg;
  reg.SetRootKey(HKEY_LOCAL_MACHINE);
  ASSERT_TRUE(reg.OpenKey("Software\\HiveTest", true));
  reg.WriteString("Kept", "before");
  reg.CloseKey();

  EXPECT_FALSE(reg.SaveKey("Software\\NoSuchKey", "C:\\missing.hiv"));  // the key does not open
  EXPECT_EQ(reg.SaveKey("\\Software\\HiveTest", "C:\\hive.hiv"), admin);
  if (!admin) return;

  ASSERT_TRUE(reg.OpenKey("Software\\HiveTest", false));
  reg.WriteString("Kept", "after");
  reg.CloseKey();
  EXPECT_TRUE(reg.RestoreKey("Software\\HiveTest", "C:\\hive.hiv"));
  ASSERT_TRUE(reg.OpenKeyReadOnly("Software\\HiveTest"));
  EXPECT_EQ(reg.ReadString("Kept"), "before");
  reg.CloseKey();

  EXPECT_TRUE(reg.LoadKey("\\Mounted", "C:\\hive.hiv"));  // leading backslash dropped
  ASSERT_TRUE(reg.OpenKeyReadOnly("Mounted"));
  EXPECT_EQ(reg.ReadString("Kept"), "before");
  reg.CloseKey();
  EXPECT_TRUE(reg.UnLoadKey("Mounted"));
  EXPECT_FALSE(reg.KeyExists("Mounted"));
}
