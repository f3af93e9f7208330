// The map editors on Qt's offscreen platform, on a real Ulon.ini and registry of a system root
// of their own, with their questions answered from lists.
#include "MapForms.h"
#include "MainServices.h"

#include "../../qvcl/tests/offscreen_app.h"

#include <testsupport/system_root.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

using namespace vcl;
using namespace MapForms;

namespace {

// Answers from a list (Cancel when it runs out) and keeps the questions.
template <class Editor>
struct Answered : Editor {
  using Editor::Editor;
  std::vector<int> answers;
  std::vector<AnsiString> asked;
  std::vector<AnsiString> chosen;  // the section dialog's answers; empty: cancelled
  // The front answer is read before it is erased, so one answer serves one question, in the order
  // asked. With {mrCancel, mrNo} the first question gets mrCancel and the second mrNo.
  int Next() {
    int a = answers.empty() ? mrCancel : answers.front();
    if (!answers.empty()) answers.erase(answers.begin());
    return a;
  }
  // Caption and question are joined into one entry, so a test compares both at once. The entry is
  // kept before the answer is taken.
  int ConfirmAsk(const AnsiString& caption, const AnsiString& question) override {
    asked.push_back(caption + ": " + question);
    return Next();
  }
  // A warning offers no choice, so it takes nothing from answers and cannot shift the replies
  // meant for later confirmations.
  int DuplicateWarn(const AnsiString& text) override {
    asked.push_back(text);
    return mrOk;
  }
};
struct Kovex : Answered<TMapperForm> {
  using Answered<TMapperForm>::Answered;
  // Shares the asked list with the confirmations, which lets a test see whether the section dialog
  // or the save question came first. On false, name is left as the caller passed it.
  bool SectionChoose(const AnsiString& caption, bool, AnsiString& name) override {
    asked.push_back(caption);
    if (chosen.empty()) return false;
    name = chosen.front();
    chosen.erase(chosen.begin());
    return true;
  }
  // Renders the View menu as text with a trailing * on a checked item, so "[Lab]*" means that
  // [Lab] is ticked.
  std::vector<AnsiString> ViewItems() {
    std::vector<AnsiString> items;
    for (int i = 0; i < View1->Count(); ++i)
      items.push_back(View1->Items(i)->Caption + (View1->Items(i)->Checked ? "*" : ""));
    return items;
  }
};
struct Board : Answered<TMapperForm2> {
  using Answered<TMapperForm2>::Answered;
  int popups = 0;
  // Counts the call in place of showing a menu, which leaves the test to make the choice itself
  // through NameItemClick.
  void NameMenuPopup(int, int) override { ++popups; }
};
using Texts = std::vector<AnsiString>;

struct MapFormsTest : ::testing::Test {
  void SetUp() override {
    EnsureApplication();
    // Makes the folder only. IniWrite creates the file, and an ofstream would fail silently if its
    // directory were missing.
    std::filesystem::create_directories(std::filesystem::path(MapMain::TUlonIniFile::HostFileName()).parent_path());
  }
  static void IniWrite(const std::string& text) {
    // Binary mode keeps the \r\n of the literals byte for byte. The temporary stream closes at the
    // end of the statement, so the text is on disk before an editor reads it.
    std::ofstream(MapMain::TUlonIniFile::HostFileName(), std::ios::binary) << text;
  }
  static std::string IniText() {
    std::ifstream in(MapMain::TUlonIniFile::HostFileName(), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Built with the fixture, before SetUp runs, so the root already stands when the ini path is
  // asked for.
  trovix::test::ScopedSystemRoot root;
};

// Calls the close query directly and starts from true, so false means that the handler refused.
// The form itself stays open and can be asked again.
bool CanClose(TForm* form) {
  bool canClose = true;
  form->OnCloseQuery(form, canClose);
  return canClose;
}

TEST_F(MapFormsTest, KovexMapOpensOnANewSectionAndDropsPipesWithTheirPartners) {
  IniWrite("[Kovex]\r\n");
  auto* map = new Kovex(nullptr);
  EXPECT_EQ(map->WorkSection(), "untitled0");
  EXPECT_EQ(map->ViewItems(), (Texts{"[untitled0]*"}));
  EXPECT_EQ(map->StatusBar->SimpleText(), "  Working on section [untitled0]");
  // One header row plus two rows for each of the devices 0 to 127: 1 + 2 * 128 = 257.
  EXPECT_EQ(map->MapperGrid->RowCount(), 257);
  // Device n has its < row at 2n + 1 and its > row at 2n + 2, so KOVEX5 takes rows 11 and 12.
  EXPECT_EQ(map->MapperGrid->Cells(0, 11), " KOVEX5 <=");
  for (int row = 1; row <= 256; ++row) ASSERT_EQ(map->MapperGrid->Cells(1, row), "") << row;

  // Row 11, a < row, takes a pipe only when input is false, and row 12, a > row, only when it is
  // true. The label column and the header row refuse the drop.
  const struct {
    int col, row;
    bool input, accept;
  } drops[] = {{1, 11, false, true}, {1, 12, false, false}, {1, 12, true, true},
               {1, 11, true, false}, {0, 11, false, false}, {1, 0, true, false}};
  for (const auto& d : drops) EXPECT_EQ(map->DropAccept(d.col, d.row, d.input), d.accept) << d.row << d.input;
  // The third argument is the partner pipe: one drop on row 11 also fills row 12.
  map->PipeDrop(11, "\\\\.\\Zav0\\Cp2Out", "\\\\.\\Zav0\\Cp2In");
  EXPECT_EQ(map->MapperGrid->Cells(1, 11), "\\\\.\\Zav0\\Cp2Out");
  EXPECT_EQ(map->MapperGrid->Cells(1, 12), "\\\\.\\Zav0\\Cp2In");
  EXPECT_FALSE(map->Clean());

  // Saving makes the section; closing without an active section makes it the active one.
  map->Save1->OnClick(map->Save1);
  EXPECT_TRUE(map->Clean());
  EXPECT_TRUE(CanClose(map));
  EXPECT_EQ(map->ActiveSection(), "untitled0");
  // The whole text is compared, which also shows that the empty rows leave no keys behind.
  EXPECT_EQ(IniText(), "[Kovex]\r\nConfiguration=untitled0\r\n[untitled0]\r\nKOVEX5 <=\\\\.\\Zav0\\Cp2Out\r\n"
                       "KOVEX5 >=\\\\.\\Zav0\\Cp2In\r\n");
  map->Free();
}

TEST_F(MapFormsTest, KovexMapAsksBeforeUnsavedChangesAreDroppedAndRefusesDuplicates) {
  IniWrite("[Kovex]\r\nConfiguration=Lab\r\n[Lab]\r\nKOVEX0 <=\\\\.\\Zav0\\$SysOut\r\n[Spare]\r\nKOVEX1 >=x\r\n");
  auto* map = new Kovex(nullptr);
  EXPECT_EQ(map->ViewItems(), (Texts{"[Lab]*", "[Spare]"}));
  EXPECT_EQ(map->MapperGrid->Cells(1, 1), "\\\\.\\Zav0\\$SysOut");

  // Two rows of one handle name in another case: nothing is written.
  map->MapperGrid->SetCells(1, 3, "\\\\.\\ZAV0\\$sysout");
  map->PipeDrop(5, "y", "");
  map->Save1->OnClick(map->Save1);
  EXPECT_EQ(map->asked, (Texts{"Duplicated address found. Changes not saved."}));
  // A refused save leaves the changes pending, so leaving the section still has to ask.
  EXPECT_FALSE(map->Clean());

  // Another section from the View menu asks first; Cancel stays, No drops the changes.
  map->MapperGrid->SetCells(1, 3, "z");
  // Removes the duplicate warning, so that the comparison below holds the two save questions
  // alone.
  map->asked.clear();
  map->answers = {mrCancel, mrNo};
  map->View1->Items(1)->OnClick(map->View1->Items(1));
  EXPECT_EQ(map->WorkSection(), "Lab");
  map->View1->Items(1)->OnClick(map->View1->Items(1));
  EXPECT_EQ(map->WorkSection(), "Spare");
  EXPECT_EQ(map->asked, (Texts{"KOVEX Mapping: Save data to Ulon.ini ?", "KOVEX Mapping: Save data to Ulon.ini ?"}));
  // KOVEX1 > belongs to row 2 * 1 + 2 = 4.
  EXPECT_EQ(map->MapperGrid->Cells(1, 4), "x");
  EXPECT_EQ(map->ViewItems(), (Texts{"[Lab]", "[Spare]*"}));

  // Opening a section asks too; Yes saves the work section first.
  map->PipeDrop(7, "w", "");
  map->asked.clear();
  map->chosen = {"Lab"};
  map->answers = {mrYes};
  map->OpenSection1->OnClick(map->OpenSection1);
  // The section is chosen first and the save question follows, so a cancelled choice need not ask
  // about saving.
  EXPECT_EQ(map->asked, (Texts{"Opening section ...", "KOVEX Mapping: Save data to Ulon.ini ?"}));
  EXPECT_EQ(map->WorkSection(), "Lab");
  // Row 7 is KOVEX3 <, since 2 * 3 + 1 = 7. Only this stretch of the file is looked for, so the
  // place of the other sections does not matter.
  EXPECT_NE(IniText().find("[Spare]\r\nKOVEX1 >=x\r\nKOVEX3 <=w\r\n"), std::string::npos) << IniText();

  // Deleting the active section leaves no active one.
  map->chosen = {"Lab"};
  map->DeleteSection1->OnClick(map->DeleteSection1);
  EXPECT_EQ(map->ActiveSection(), "");
  // The deleted section was also the one being edited, so the editor moves to the section that
  // remains.
  EXPECT_EQ(map->WorkSection(), "Spare");
  EXPECT_EQ(map->Sections(), (Texts{"Spare"}));
  map->Free();
}

TEST_F(MapFormsTest, KovexMapWithABadKeyIsNotBuilt) {
  IniWrite("[Kovex]\r\nConfiguration=Bad\r\n[Bad]\r\nKOVEX x=y\r\n");
  try {
    // When the constructor throws, the language releases the memory and delete is never reached.
    // ADD_FAILURE runs only if the form was built after all.
    delete new TMapperForm(nullptr);
    ADD_FAILURE();
  } catch (const MapMain::TMapError& e) {
    EXPECT_EQ(e.Message, "Kovex Mapper error : invalid Ulon.ini syntax");
  }
}

TEST_F(MapFormsTest, BoardMapKeepsTheLocalNameFormAndWritesOnClose) {
  auto registry = MainServices::Registry64Create();
  // The second argument lets OpenKey create the key, which does not exist yet in a fresh root.
  ASSERT_TRUE(registry->OpenKey(MapMain::kMappingKey, true));
  registry->WriteString("\\\\.\\ZAV3", "\\\\far\\Zav0");
  registry->CloseKey();
  auto* map = new Board(nullptr);
  // A header row plus one row for each of ZAV0 to ZAV63. ZAV3 is therefore found in row 3 + 1 = 4.
  EXPECT_EQ(map->MapperGrid->RowCount(), 65);
  EXPECT_EQ(map->MapperGrid->Cells(0, 4), "  \\\\.\\ZAV3");
  EXPECT_EQ(map->MapperGrid->Cells(1, 4), "\\\\far\\Zav0");
  // No value is stored for ZAV1, so its row carries the default label, which ends in a blank.
  EXPECT_EQ(map->MapperGrid->Cells(0, 2), "  ZAV1 ");

  // The name menu of row 2 offers both forms; the local one replaces the label.
  map->RowNameMenuShow(2, 10, 10);
  EXPECT_EQ(map->popups, 1);
  EXPECT_EQ(map->NameDefault->Caption, "  ZAV1");
  EXPECT_EQ(map->NameLocal->Caption, "  \\\\.\\ZAV1");
  EXPECT_TRUE(map->NameDefault->Checked);
  // The click passes no row. It acts on the row given to RowNameMenuShow, so the menu has to be
  // shown first.
  map->NameItemClick(map->NameLocal);
  EXPECT_EQ(map->MapperGrid->Cells(0, 2), "  \\\\.\\ZAV1");
  map->BoardDrop(2, "\\\\.\\Zav0");
  EXPECT_FALSE(map->Clean());

  // Cancel refuses the close and keeps the changes, so the second query asks again; Yes writes
  // them and lets the form close.
  map->answers = {mrCancel, mrYes};
  EXPECT_FALSE(CanClose(map));
  EXPECT_TRUE(CanClose(map));
  EXPECT_EQ(map->asked, (Texts{"ZAV Mapping: Write data to the Registry ?", "ZAV Mapping: Write data to the Registry ?"}));
  ASSERT_TRUE(registry->OpenKey(MapMain::kMappingKey, false));
  TStringList names;
  registry->GetValueNames(&names);
  // The label chosen in the name menu decides the value name: row 2 is stored as \\.\ZAV1 and not
  // as ZAV1.
  EXPECT_EQ(names.CommaText(), "\\\\.\\ZAV1,\\\\.\\ZAV3");
  EXPECT_EQ(registry->ReadString("\\\\.\\ZAV1"), "\\\\.\\Zav0");
  EXPECT_EQ(registry->ReadString("\\\\.\\ZAV3"), "\\\\far\\Zav0");
  map->Free();
}

}  // namespace
