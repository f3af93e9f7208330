// The control application's main window: the Control page that starts and stops the local
// service, the browser, Disk I/O, Modules, Mapping and Diagnostics pages, and the services of
// this unit that the dialogs share.
#pragma once

#include "LocalZavs.h"
#include "PageDialogs.h"

#include <common/ZBrwsfmx.h>
#include <common/ZtvMemo.h>
#include <common/Zavio32x.h>
#include <qvcl/QButtons.h>

// After the browser's units: their text object model names what the registry's error header
// would otherwise take as macros.
#include "ModuleDialogs.h"

#include <vcl/ComCtrls.h>
#include <vcl/ExtCtrls.h>
#include <vcl/Forms.h>
#include <vcl/Registry.h>
#include <vcl/StdCtrls.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace cplmemo {
class TCplMemo;
}

namespace Main {

using namespace vcl;

enum class TServiceStatus { Running, NotStarted, Stopped, StartFailed, StopFailed, StartRefused, Starting, Stopping };

// The Control page's text of a state.
AnsiString ServiceStatusText(TServiceStatus status, const AnsiString& serverName);

// One installed module below its operating system's node: its interface version times 100.
struct TModuleInfo {
  std::int32_t InterfaceVersion = 100;
};

class TMainForm : public TForm, public ModuleDialogs::TModuleHost {
 public:
  explicit TMainForm(TComponent* owner);
  ~TMainForm() override;
  void BeforeDestruction() override;

  TPageControl* PageControl1;
  TTabSheet* CtrlTab;
  TGroupBox* ControlGrpBox;
  TLabel* LbStatus;
  TButton* StartBtn;
  TProgressBar* StartProgressBar;
  TGroupBox* SvcConfigGrpBox;
  TGroupBox* SvcConfigBox;
  TLabel* SStartupDes;
  TButton* ChangeBtn;
  TGroupBox* SecurityBox;
  TLabel* SSecurityDes;
  TButton* SSettingBtn;
  TTabSheet* BrwsTab;
  ZBrwsfmx::TZavBrowseFrame* ZavBrowseFrame1;
  TTabSheet* DIoTab;
  TGroupBox* DiskIoOptions;
  TGroupBox* DiskLog;
  TGroupBox* DataPath1;
  TEdit* DisplayEditL;
  TButton* DlogEditBtn;
  TRadioGroup* Permission1;
  TGroupBox* DiskFeed;
  TGroupBox* DataPath2;
  TEdit* DisplayEditF;
  TButton* DfeedEditBtn;
  TRadioGroup* Permission2;
  TButton* DioSaveBtn;
  TButton* DioCancelBtn;
  TTabSheet* ModTab;
  TRadioGroup* ModRemote;
  TGroupBox* Modules;
  TTreeView* TreeViewModules;
  TGroupBox* ModDescription;
  TLabel* ModDesHL;
  TLabel* ModVerHL;
  TLabel* ModCpRightHL;
  TLabel* ModLocHL;
  TLabel* ModDes;
  TLabel* ModVer;
  TLabel* ModCpRight;
  TLabel* ModLocL;
  TLabel* Label1;
  TButton* ModAdd;
  TButton* ModDel;
  TButton* ModSet;
  TButton* ModLoad;
  TTabSheet* MapTab;
  TLabel* MappingLb2;
  TButton* MappingBtn2;
  TLabel* MappingLb1;
  TButton* MappingBtn1;
  TTabSheet* DiagTab;
  TGroupBox* GroupBox1;
  TLabel* Label3;
  TButton* ZavMemBtn;
  TButton* HelpBtn;
  TButton* CloseBtn;
  qvcl::TLabelUrlLink* VeltrUrLink;
  TTimer* StartTimer;
  TTimer* StopTimer;
  // Keeps the Control page's status with the service's state between starts and stops.
  TTimer* StatusTimer;

  // State of the Control page.
  std::uint32_t BusyFlags = 0;
  std::uint32_t TimerTicks = 0;
  TServiceStatus ServiceStatus = TServiceStatus::NotStarted;
  TTreeNode* ModulesRootNode = nullptr;
  TTreeNode* Zavl3000Node = nullptr;
  TTreeNode* Zavl2000Node = nullptr;
  std::unique_ptr<PageDialogs::TDiskIoSettings> DiskLogForm;
  std::unique_ptr<PageDialogs::TDiskIoSettings> DiskFeedForm;
  // The event-log viewer, made on first use and owned by the window.
  cplmemo::TCplMemo* EventLogViewer = nullptr;

  void FormInit();
  void RemoteBrowseModeSet();
  void StartBtnUpdate();
  void StatusShow();
  void DisableBtnsChangeCursor();
  void EnableBtnsRestoreCursor();
  void StartProgressStep();
  void ServiceStart();
  void ServiceStop();
  bool ServiceAutoStartGet();
  void ServiceStartTypeSet(bool manual);
  void ServerNameGet(char* buffer, int size);
  void BrowserRefresh();

  void StartBtnClick(TObject* sender);
  void ChangeBtnClick(TObject* sender);
  void SSettingBtnClick(TObject* sender);
  void PageControlChanging(TObject* sender, bool& allowChange);
  void PageControl1Change(TObject* sender);
  void ZavBrowseFrame1SearchStart(TObject* sender, int id);
  void ZavBrowseFrame1SearchDone(TObject* sender, int id);
  void ZavBrowseFrame1ServerAddStart(TObject* sender, const AnsiString& path, int id);
  void ZavBrowseFrame1ServerAddDone(TObject* sender, const AnsiString& path, bool success, int id);
  void ZavBrowseFrame1MemoOpen(TObject* sender, ZtvMemo::TZtvMemo* memo);
  void ZavTreeViewZavGroups2Enumerate(TObject* sender, const AnsiString& boardPath, TStringList* items);
  void ZavBrowseFrame1TreeViewClick();
  void ZavTreeViewDblClick(TObject* sender);
  void ZavTreeViewKeyDown(TObject* sender, WORD& key, TShiftState shift);
  void EventLogViewerOpen();
  void StartTimerTimer(TObject* sender);
  void StopTimerTimer(TObject* sender);
  void StatusTimerTimer(TObject* sender);
  void CloseBtnClick(TObject* sender);
  void FormClose(TObject* sender, TCloseAction& action);
  bool HelpRequested();

  // The Modules page.
  void ModulesPageShow();
  void ModuleRemoteShow();
  void ModRemoteClick(TObject* sender);
  void ModulesRefresh(const AnsiString& selectionPath);
  void ModuleTreeBuild(const std::vector<AnsiString>& zavl3000, const std::vector<AnsiString>& zavl2000);
  void ModuleTreeClear();
  TTreeNode* ModuleNodeFind(const AnsiString& path);
  TTreeNode* SelectedModuleNodeGet();
  AnsiString SelectedModulePathGet();
  void ModuleButtonsUpdate(TTreeNode* node);
  void ModuleButtonsEnable(bool on);
  void ModuleInfoShow(TTreeNode* node);
  void TreeViewModulesChange(TObject* sender, TTreeNode* node);
  void ModuleTreeViewClick(TObject* sender);
  void TreeViewModulesKeyDown(TObject* sender, WORD& key, TShiftState shift);
  void ModAddClick(TObject* sender);
  void ModDelClick(TObject* sender);
  void ModSetClick(TObject* sender);
  void ModLoadClick(TObject* sender);
  // What the module dialogs take from the page.
  AnsiString SelectedDisplayName() override;
  AnsiString SelectedModuleName() override;
  AnsiString SelectedTarget() override;
  ModuleDialogs::TModuleSelection SelectionPlace() override;
  TLocalZavList LocalZavList() override;
  void ModulesTreeRebuild(const AnsiString& displayName) override;

  // The Disk I/O, Mapping and Diagnostics pages and help.
  void DiskIoPageLoad();
  void DiskIoSave();
  void DioSaveBtnUpdate();
  int DiskIoCloseQuery();
  void Permission1Click(TObject* sender);
  void Permission2Click(TObject* sender);
  void DioSaveBtnClick(TObject* sender);
  void DioCancelBtnClick(TObject* sender);
  void DlogEditBtnClick(TObject* sender);
  void DfeedEditBtnClick(TObject* sender);
  void MappingBtn2Click(TObject* sender);
  void MappingBtn1Click(TObject* sender);
  void ZavMemBtnClick(TObject* sender);
  void HelpBtnClick(TObject* sender);

 protected:
  // What the window asks of the platform; a test may stand in for each.
  virtual std::int32_t ServerStateGet();
  virtual bool ServiceStartRequest();
  virtual bool ServiceStopRequest();
  // The synchronous wait between the start request's state tests.
  virtual void StartWaitSleep(std::uint32_t ms);
  // A plain message box with an OK button.
  virtual void MessageShow(const AnsiString& text);
  // Asks the disk I/O question; answers mrYes, mrNo or mrCancel.
  virtual int DiskIoConfirmAsk();
  // A failure shown through the application's handler (help and the memory monitor).
  virtual void FailureShow(const std::exception& e);

 private:
  void ControlPageBuild();
  void BrowserPageBuild();
  void DiskIoPageBuild();
  void ModulesPageBuild();
  void MappingDiagPagesBuild();
  void ModuleDialogRun(PageDialogs::TModuleDialogKind kind);
  // Ends a start or stop that failed: the status shown, the buttons back, the bar hidden.
  void ServiceWaitFailed(TServiceStatus status);
  void DiskIoEdit(PageDialogs::TDiskIoSettings* dialog);
  TCursor savedCursor_ = crDefault;
  // Start/Stop had the keyboard when the busy period began: it gets it back at the end.
  bool startBtnHadFocus_ = false;
  bool startBtnFocusBeforeQuestion_ = false;
};

extern TMainForm* MainForm;
extern bool StartAcknowledged;
extern char ServerNameText[24];

// Shared services of the unit.
// The local service's state as the service manager numbers it; -1 when no local server answers.
std::int32_t LocalServerStateGet();
bool HandleQueryText(Zavio32x::HZAV handle, const char* query, char* buffer, int size);
// A prepared query record for the key, answering into the buffer in the given result format.
Zavio32x::TZavHandleQueryA QueryRecord(const char* key, void* buffer, int size, int format);
// The system's text of the calling thread's last error.
char* ErrorCodeTextGet(char* buffer, int size);
// The text of a failure as the application shows it: a standard exception's message, the
// system's text of a class-library code, a raised text, else "unknown error".
AnsiString FailureTextGet(std::exception_ptr failure);
// The previous generation's report of a failure: the message alone as above, but zavio32's
// last error text for a failure of any other kind.
AnsiString FailureTextAlone(std::exception_ptr failure);

// The start and stop timers' interval: TROVIX_CONTROL_TIMER_MS, else 1000 ms.
std::uint32_t ServiceTimerInterval();

// Operations of the Modules page for the module dialogs.
AnsiString ModuleNodeNames(TTreeNode* node, AnsiString& operatingSystem);
AnsiString ModulePathSplit(const AnsiString& path, AnsiString& operatingSystem);
bool IsModuleInstalled(Zavio32x::HZAV board, const AnsiString& module);
bool IsModuleInstalledOnBoard(const AnsiString& module, const AnsiString& board);
std::int32_t ModuleInterfaceVersionGet(const AnsiString& module, const AnsiString& operatingSystem);
void ModuleFilePathGet(AnsiString& path, const AnsiString& module, const AnsiString& operatingSystem);
std::int32_t ModuleRemotePermissionGet();
void ModuleRemotePermissionSet(bool allow);
// "1.00" gives 100.
std::int32_t VersionTextToCode(const char* text);

// The registry objects of a folder lookup: the 64-bit view first, then the program's own.
struct TRegistryPair {
  std::unique_ptr<TRegistry> Registry64;
  std::unique_ptr<TRegistry> Registry;
};
TRegistryPair RegistryKeyOpenRead(const AnsiString& keyPath);
AnsiString RegistryDefaultPathGet(TRegistryPair& pair, const AnsiString& keyPath, const AnsiString& fileName);

}  // namespace Main
