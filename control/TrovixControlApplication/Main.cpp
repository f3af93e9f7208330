// The main window as a whole, the Control page with the service's start and stop, the
// Browser page's hooks, and the unit's shared services.
#include "Main.h"

#include "Generation.h"
#include "MainServices.h"
#include "cplmemo.h"
#include "security.h"
#include "startfm.h"

#include <classlib/objbase.h>
#include <common/FormBuild.h>

#include <platform/kernel.h>
#include <platform/message.h>
#include <platform/services.h>

#include <vcl/Resources.h>
#include <vcl/Windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace Main {

using FormBuild::Place;

// Set as the last step of the constructor, so the pointer names a window only once its pages,
// timers and hooks are all built; the destructor takes it back.
TMainForm* MainForm = nullptr;
// True from the tick that first sees the started service running until the browser search that
// follows is done. In between, StartTimerTimer leaves the state alone and only moves the progress
// bar.
bool StartAcknowledged = false;
// Filled by FormInit or by the first start that finds it empty, and kept when the service stops,
// so a later start in the same session shows the name without asking again.
char ServerNameText[24] = "";

namespace {
// Bits of BusyFlags. kBusy covers a start, stop, search or server addition and blocks page
// changes; kRemoteBrowse marks the browse-only window and does not block them. StatusTimerTimer
// stays idle under either.
constexpr std::uint32_t kBusy = 1, kRemoteBrowse = 2;
constexpr std::uint32_t kStartLimitMs = 120000, kStopLimitMs = 60000;
// The limits count ticks of the timers' own 1000 ms (120 and 60); a shortened interval
// (TROVIX_CONTROL_TIMER_MS) makes the ticks come sooner, not more of them.
constexpr std::uint32_t kStartLimitTicks = kStartLimitMs / 1000, kStopLimitTicks = kStopLimitMs / 1000;

startfm::TStartup* Startup = nullptr;
security::TSSecurity* SSecurity = nullptr;

// The new control takes the parent's owner where there is one. Controls placed in nested group
// boxes therefore belong to the form, like the boxes themselves, and the parent serves as owner
// only when it has none.
TButton* ButtonOn(TWinControl* parent, const char* name, const char* caption, int left, int top) {
  auto* b = Place(parent, new TButton(parent->Owner() ? parent->Owner() : parent), name, left, top, 75, 25);
  b->SetCaption(caption);
  return b;
}
TGroupBox* GroupOn(TWinControl* parent, const char* name, const char* caption, int left, int top, int width,
                   int height) {
  auto* g = Place(parent, new TGroupBox(parent->Owner() ? parent->Owner() : parent), name, left, top, width, height);
  g->SetCaption(caption);
  return g;
}
TLabel* LabelOn(TWinControl* parent, const char* name, const char* caption, int left, int top, int width, int height,
                bool wrap) {
  auto* l = Place(parent, new TLabel(parent->Owner() ? parent->Owner() : parent), name, left, top, width, height);
  l->SetCaption(caption);
  l->SetWordWrap(wrap);
  return l;
}
}  // namespace

// Only the running text uses the server name; with an empty name it starts with a blank. The
// return after the switch answers for a value outside the enumeration.
AnsiString ServiceStatusText(TServiceStatus status, const AnsiString& serverName) {
  switch (status) {
    case TServiceStatus::Running: return serverName + " Service running.";
    case TServiceStatus::NotStarted: return "Service not started.";
    case TServiceStatus::Stopped: return "Service stopped.";
    case TServiceStatus::StartFailed: return "Could not start the Service.";
    case TServiceStatus::StopFailed: return "Could not stop the Service.";
    case TServiceStatus::StartRefused: return "Could not start the Service. The Serivce may not be properly installed.";
    case TServiceStatus::Starting: return "The Service is starting ....";
    case TServiceStatus::Stopping: return "The Service is stopping ....";
  }
  return "";
}

// Takes the variable only when the whole text is a number from 1 to 1000: "100" gives 100, while
// "100ms", "0" and "2000" all fall back to 1000. At 100 ms the 120 ticks of the start limit pass
// in about 12 seconds.
std::uint32_t ServiceTimerInterval() {
  if (const char* v = std::getenv("TROVIX_CONTROL_TIMER_MS"); v && *v) {
    char* end = nullptr;
    long ms = std::strtol(v, &end, 10);
    if (end && *end == '\0' && ms >= 1 && ms <= 1000) return static_cast<std::uint32_t>(ms);
  }
  return 1000;
}

// ---- shared services ------------------------------------------------------------------------------------
std::int32_t LocalServerStateGet() {
  try {
    Zavio32x::HZAV handle = Zavio32x::ZavHandleOpen("\\\\$KovexLocalConfig", 0x20000000);
    if (!handle) return -1;
    Zavio32x::TZavHandleQueryA query;
    Zavio32x::ZavStructPrepare(&query, Zavio32x::kHandleQuerySize);
    query.pszKey = const_cast<char*>("LocalServerState_sys");
    query.iResultSize = 0;
    std::int32_t ok = Zavio32x::ZavHandleQuery(handle, query);
    // Closed before the result is tested, so a query that fails does not leave the handle open.
    Zavio32x::ZavHandleClose(handle);
    if (!ok) return -1;
    // With no result size, the 32-bit answer comes back in the result pointer's place.
    return static_cast<std::int32_t>(reinterpret_cast<std::uintptr_t>(query.pvResult));
  } catch (const Exception&) {
    return -1;  // no library: no local server to control
  }
}

// The record holds the key and buffer pointers as given, so both must stay valid until the query
// has been made. The cast only fits the key to the record's non-const field.
Zavio32x::TZavHandleQueryA QueryRecord(const char* key, void* buffer, int size, int format) {
  Zavio32x::TZavHandleQueryA query;
  Zavio32x::ZavStructPrepare(&query, Zavio32x::kHandleQuerySize);
  query.pszKey = const_cast<char*>(key);
  query.pvResult = buffer;
  query.iResultSize = size;
  query.iResultFormat = format;
  return query;
}

// Returns whether the query succeeded and adds no terminator of its own. The handle stays open and
// remains the caller's to close.
bool HandleQueryText(Zavio32x::HZAV handle, const char* text, char* buffer, int size) {
  Zavio32x::TZavHandleQueryA query = QueryRecord(text, buffer, size, 0);
  return Zavio32x::ZavHandleQuery(handle, query) != 0;
}

// Describes the calling thread's last error, so no other system call may come between the failure
// and this one. A null buffer or a size below 1 is returned untouched; otherwise the result is the
// same buffer, ready for use in an expression.
char* ErrorCodeTextGet(char* buffer, int size) {
  if (!buffer || size <= 0) return buffer;
  // Read first because FormatMessageA sets the last error itself when it fails. The fallback text
  // needs both values: the code that has no text, and the reason the lookup failed.
  DWORD code = GetLastError();
  if (FormatMessageA(0x1200, nullptr, code, 0, buffer, static_cast<DWORD>(size), nullptr) == 0)
    std::snprintf(buffer, static_cast<std::size_t>(size), "Unable to retrieve the text for error code (%X) - last error = %X",
                  static_cast<unsigned>(code), static_cast<unsigned>(GetLastError()));
  return buffer;
}

// Throws the stored exception again so that the handlers can sort it by type. The pointer must
// hold an exception, since rethrowing an empty one is undefined.
AnsiString FailureTextGet(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const TXBase& e) {
    if (e.Code() != 0) {
      // ErrorCodeTextGet takes its code from the thread's last error, so the exception's code is
      // put there first. The caller's earlier last error is lost by this.
      SetLastErrorEx(e.Code(), 0);
      char text[256];
      return ErrorCodeTextGet(text, sizeof text);
    }
    return e.Message() ? e.Message() : "";
  } catch (const char* text) {
    return text ? text : "";
  } catch (const AnsiString& text) {
    return text;
  } catch (...) {
  }
  return "unknown error";
}

// Uses the type only to choose a source for the text. The two empty handlers drop out of the try
// block to FailureTextGet; anything else, thrown strings included, gets the text of
// MainServices::ErrorTextGet.
AnsiString FailureTextAlone(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception&) {
  } catch (const TXBase&) {
  } catch (...) {
    return MainServices::ErrorTextGet("");
  }
  return FailureTextGet(failure);
}

// ---- the window ------------------------------------------------------------------------------------------
TMainForm::TMainForm(TComponent* owner) : TForm(owner) {
  SetName("MainForm");
  SetCaption("Zav Processors");
  SetBorderStyle(bsSingle);
  Position = poScreenCenter;
  Scaled = false;
  Font()->SetName("MS Sans Serif");
  Font()->SetHeight(-13);
  SetBounds(0, 0, 439, 500);
  PageControl1 = Place(this, new TPageControl(this), "PageControl1", 4, 4, 431, 440);
  PageControl1->OnChanging = Method<&TMainForm::PageControlChanging>(this);
  PageControl1->OnChange = Method<&TMainForm::PageControl1Change>(this);
  // The order of these calls is the order of the tabs. PageControl1Change recognises the Modules
  // page by index 3, so a page added or moved before it needs a change there too.
  ControlPageBuild();
  BrowserPageBuild();
  DiskIoPageBuild();
  ModulesPageBuild();
  MappingDiagPagesBuild();
  PageControl1->SetActivePage(CtrlTab);

  HelpBtn = Place(this, new TButton(this), "HelpBtn", 272, 456, 75, 25);
  HelpBtn->SetCaption("&Help");
  HelpBtn->OnClick = Method<&TMainForm::HelpBtnClick>(this);
  CloseBtn = Place(this, new TButton(this), "CloseBtn", 356, 456, 75, 25);
  CloseBtn->SetCaption("&Close");
  // Makes Escape press this button, which goes through the same question about unsaved changes as
  // a click.
  CloseBtn->Cancel = true;
  CloseBtn->OnClick = Method<&TMainForm::CloseBtnClick>(this);
  VeltrUrLink = Place(this, new qvcl::TLabelUrlLink(this), "VeltrUrLink", 8, 462, 200, 16);
  VeltrUrLink->SetCaption("www.veltrane-laboratories.com");
  VeltrUrLink->UrlLinkPath = "www.veltrane-laboratories.com";
  VeltrUrLink->UrlLinkPrefix = "https://";
  VeltrUrLink->ColorMouseOver = clBlue;
  VeltrUrLink->Font()->SetColor(clRed);

  StartTimer = new TTimer(this);
  // Each timer waits for its own moment: ServiceStart enables this one, ServiceStop enables
  // StopTimer and FormInit enables StatusTimer.
  StartTimer->SetEnabled(false);
  StartTimer->SetInterval(ServiceTimerInterval());
  StartTimer->SetOnTimer(Method<&TMainForm::StartTimerTimer>(this));
  StopTimer = new TTimer(this);
  StopTimer->SetEnabled(false);
  StopTimer->SetInterval(ServiceTimerInterval());
  StopTimer->SetOnTimer(Method<&TMainForm::StopTimerTimer>(this));
  StatusTimer = new TTimer(this);
  StatusTimer->SetEnabled(false);
  StatusTimer->SetInterval(ServiceTimerInterval());
  StatusTimer->SetOnTimer(Method<&TMainForm::StatusTimerTimer>(this));
  OnClose = Method<&TMainForm::FormClose>(this);

  char name[24];
  DWORD size = sizeof name;
  // On a computer named ALPHA the box reads " Service Status on ALPHA". If the name cannot be
  // read, the caption stays as ControlPageBuild set it.
  if (GetComputerNameA(name, &size)) ControlGrpBox->SetCaption(ControlGrpBox->Caption() + " on " + name);
  if (Application) {
    Application->HelpFile = Generation::kHelpDocument;
    // The hook captures this window, so the destructor has to clear it; otherwise a later help
    // request would call into a destroyed form.
    Application->OnHelp = [this] { return HelpRequested(); };
    Application->ShowHint = true;
    Application->HintHidePause = 15000;
  }
  MainForm = this;
}

TMainForm::~TMainForm() {
  // Cleared only if it still names this window, so that destroying an older window does not drop
  // the pointer to a newer one.
  if (MainForm == this) MainForm = nullptr;
  if (Application) Application->OnHelp = nullptr;
}

// Releases the module tree, the Disk I/O dialogs and the two settings dialogs while the form and
// its controls still exist, and only then lets the base class go on. The unit's dialog pointers
// are reset because the click handlers test them for null.
void TMainForm::BeforeDestruction() {
  ModuleTreeClear();
  DiskLogForm.reset();
  DiskFeedForm.reset();
  if (SSecurity) SSecurity->Free();
  if (Startup) Startup->Free();
  SSecurity = nullptr;
  Startup = nullptr;
  TForm::BeforeDestruction();
}

// Everything on the page sits inside two outer boxes, ControlGrpBox and SvcConfigGrpBox.
// DisableBtnsChangeCursor and its counterpart rely on this to lock and unlock the page with two
// calls.
void TMainForm::ControlPageBuild() {
  CtrlTab = new TTabSheet(this);
  CtrlTab->SetName("CtrlTab");
  CtrlTab->SetPageControl(PageControl1);
  CtrlTab->SetCaption("Co&ntrol");
  ControlGrpBox = GroupOn(CtrlTab, "ControlGrpBox", " Service Status", 8, 8, 407, 120);
  LbStatus = LabelOn(ControlGrpBox, "LbStatus", " ", 16, 24, 300, 32, true);
  StartBtn = ButtonOn(ControlGrpBox, "StartBtn", "St&art", 320, 24);
  StartBtn->Default = true;
  StartBtn->OnClick = Method<&TMainForm::StartBtnClick>(this);
  StartProgressBar = Place(ControlGrpBox, new TProgressBar(this), "StartProgressBar", 16, 80, 375, 16);
  StartProgressBar->SetRange(0, 100);
  // Hidden until the service manager accepts a start or stop request; a refused request never
  // shows it.
  StartProgressBar->SetVisible(false);
  StartProgressBar->SetEnabled(false);
  SvcConfigGrpBox = GroupOn(CtrlTab, "SvcConfigGrpBox", "Service Configuration", 8, 136, 407, 264);
  SvcConfigBox = GroupOn(SvcConfigGrpBox, "SvcConfigBox", "Startup", 12, 20, 383, 110);
  SStartupDes = LabelOn(SvcConfigBox, "SStartupDes",
                        "Configure the service to start automatically when system starts or  manually by clicking the "
                        "Start button above.",
                        12, 20, 270, 60, true);
  ChangeBtn = ButtonOn(SvcConfigBox, "ChangeBtn", "Chan&ge", 296, 24);
  ChangeBtn->OnClick = Method<&TMainForm::ChangeBtnClick>(this);
  SecurityBox = GroupOn(SvcConfigGrpBox, "SecurityBox", "Security", 12, 140, 383, 110);
  SSecurityDes = LabelOn(SecurityBox, "SSecurityDes",
                         "Configuring servers remotely is restricted and allowed only when permissions are granted. ",
                         12, 20, 270, 60, true);
  SSettingBtn = ButtonOn(SecurityBox, "SSettingBtn", "&Settings", 296, 24);
  SSettingBtn->OnClick = Method<&TMainForm::SSettingBtnClick>(this);
}

void TMainForm::BrowserPageBuild() {
  BrwsTab = new TTabSheet(this);
  BrwsTab->SetName("BrwsTab");
  BrwsTab->SetPageControl(PageControl1);
  BrwsTab->SetCaption("&Browser");
  ZavBrowseFrame1 = Place(BrwsTab, new ZBrwsfmx::TZavBrowseFrame(this), "ZavBrowseFrame1", 0, 0, 423, 410);
  ZavBrowseFrame1->SetAlign(alClient);
  ZavBrowseFrame1->CaptionSet("Service Configuration ");
  ZBrowser::TZavTreeView* tree = ZavBrowseFrame1->ZavTreeView;
  // Switched off before Loaded is called below, which would otherwise begin a search before the
  // service's state is known.
  tree->AutoSearch = false;
  ZBrowser::TZavObjectGroups groups;
  groups.AddItem("Commpipes", ZBrowser::doCompipes, true, 2);
  groups.AddItem("Modules", ZBrowser::doModules, true, 3);
  groups.AddItem("Eventlogs", ZBrowser::doEventLogs, true, 6);
  tree->ZavGroupsSet(&groups);
  // Index 2 is the Eventlogs group, the third one added above. The index must follow if the groups
  // are reordered.
  tree->ZavGroupInfoGet(2)->OnEnumerate = Method<&TMainForm::ZavTreeViewZavGroups2Enumerate>(this);
  tree->PipeView = true;
  tree->PipeViewUpdateRate = 500;
  // Without its automatic search, the frame only lays out its empty tree here; the window's
  // own search comes from FormInit once the service's state is known.
  ZavBrowseFrame1->Loaded();
  ZavBrowseFrame1->OnSearchStart = Method<&TMainForm::ZavBrowseFrame1SearchStart>(this);
  ZavBrowseFrame1->OnSearchDone = Method<&TMainForm::ZavBrowseFrame1SearchDone>(this);
  ZavBrowseFrame1->OnServerAddStart = Method<&TMainForm::ZavBrowseFrame1ServerAddStart>(this);
  ZavBrowseFrame1->OnServerAddDone = Method<&TMainForm::ZavBrowseFrame1ServerAddDone>(this);
  ZavBrowseFrame1->OnMemoOpen = Method<&TMainForm::ZavBrowseFrame1MemoOpen>(this);
  ZavBrowseFrame1->OnTreeViewClick = Method<&TMainForm::ZavBrowseFrame1TreeViewClick>(this);
  // A log node chosen by the keys is only shown; Return or a double click opens its viewer.
  tree->OnDblClick = Method<&TMainForm::ZavTreeViewDblClick>(this);
  tree->OnKeyDown = Method<&TMainForm::ZavTreeViewKeyDown>(this);
}

// ---- start-up ----------------------------------------------------------------------------------------------
void TMainForm::FormInit() {
  // Comes first because reading the start type may switch the window to remote browsing and hide
  // the Control page, which the CtrlTab->TabVisible tests below depend on.
  MainServices::ManualStart = !ServiceAutoStartGet();
  Startup = new startfm::TStartup(this);
  SSecurity = new security::TSSecurity(this);
  if (PageDialogs::Dialogs().DiskIoCreate) {
    DiskLogForm = PageDialogs::Dialogs().DiskIoCreate(*this, false);
    DiskFeedForm = PageDialogs::Dialogs().DiskIoCreate(*this, true);
  }
  if (!Startup || !SSecurity) throw Exception("Main form initialization failed.");
  // The name is asked for only when the server runs. Any other answer, including -1 for no answer,
  // shows the service as not started.
  if (ServerStateGet() == 4) {
    ServerNameGet(ServerNameText, sizeof ServerNameText);
    ServiceStatus = TServiceStatus::Running;
  } else {
    ServiceStatus = TServiceStatus::NotStarted;
  }
  StartBtnUpdate();
  StatusShow();
  DioSaveBtn->SetEnabled(false);
  if constexpr (Generation::kPreviousGeneration) {
    // The Ulon.ini map editor stays on the page; it works on 32-bit Windows only.
    MappingLb1->SetVisible(true);
    MappingBtn1->SetVisible(true);
    MappingBtn1->SetEnabled(!qvcl::Is64BitWindows());
  } else {
    MappingBtn1->SetVisible(false);
    MappingBtn1->SetEnabled(false);
    MappingLb1->SetVisible(false);
  }
  if (CtrlTab->TabVisible()) StatusTimer->SetEnabled(true);
  // A running service or the browse-only window gets its first search here, with the page locked
  // until ZavBrowseFrame1SearchDone unlocks it. With a service that is not running the page stays
  // usable, so that Start can be pressed.
  if (ServiceStatus == TServiceStatus::Running || !CtrlTab->TabVisible()) {
    DisableBtnsChangeCursor();
    BrowserRefresh();
  }
}

// Reached through ServiceAutoStartGet when the service is disabled. Nothing in this unit clears
// the flag again, so the mode lasts as long as the window. The Browser page is made active because
// the page shown until then may be one of those just hidden.
void TMainForm::RemoteBrowseModeSet() {
  BusyFlags |= kRemoteBrowse;
  CtrlTab->SetTabVisible(false);
  DIoTab->SetTabVisible(false);
  ModTab->SetTabVisible(false);
  PageControl1->SetActivePage(BrwsTab);
  ZavBrowseFrame1->SearchMethodSet(ZBrowser::smTcpIp);
}

// Fits the button to ServiceStatus, so the status must be set before the call. StopFailed offers
// Stop again, as the service may still be running, while StartFailed and StartRefused offer Start.
// The Disk I/O page is reloaded as well, which leaves nothing to save.
void TMainForm::StartBtnUpdate() {
  bool stop = ServiceStatus == TServiceStatus::Running || ServiceStatus == TServiceStatus::StopFailed;
  StartBtn->SetCaption(stop ? "St&op" : "St&art");
  StartBtn->SetEnabled(true);
  DIoTab->SetEnabled(true);
  Permission1->SetEnabled(true);
  Permission2->SetEnabled(true);
  DiskIoPageLoad();
  DioSaveBtn->SetEnabled(false);
}

void TMainForm::StatusShow() {
  LbStatus->SetCaption(ServiceStatusText(ServiceStatus, ServerNameText));
  LbStatus->Invalidate();
}

// Locks the Control page for a start, stop or search. Calls must not be nested: a second one
// before EnableBtnsRestoreCursor would save the hourglass as the cursor to go back to.
void TMainForm::DisableBtnsChangeCursor() {
  // Read before the button is disabled, because disabling it moves the focus away. The second flag
  // carries the answer from StartBtnClick, whose question may have taken the keyboard, and is used
  // once.
  startBtnHadFocus_ = StartBtn->Focused() || startBtnFocusBeforeQuestion_;
  startBtnFocusBeforeQuestion_ = false;
  StartBtn->SetEnabled(false);
  BusyFlags |= kBusy;
  savedCursor_ = CtrlTab->Cursor();
  CtrlTab->SetCursor(crHourGlass);
  ControlGrpBox->SetEnabled(false);
  SvcConfigGrpBox->SetEnabled(false);
}

// Undoes DisableBtnsChangeCursor except for the Start button itself, which StartBtnUpdate enables.
// That call has to come first, or CanFocus fails and the focus is not given back.
void TMainForm::EnableBtnsRestoreCursor() {
  CtrlTab->SetCursor(savedCursor_);
  BusyFlags &= ~kBusy;
  ControlGrpBox->SetEnabled(true);
  SvcConfigGrpBox->SetEnabled(true);
  // Disabling the button handed the focus on (to Help): the next key would press that.
  if (startBtnHadFocus_ && StartBtn->CanFocus()) StartBtn->SetFocus();
  startBtnHadFocus_ = false;
}

// Shows activity, not a share of the work: the bar climbs from 0 to 100 and then begins again at
// 0, so a wait of 120 ticks passes its end once.
void TMainForm::StartProgressStep() {
  if (StartProgressBar->Position() == StartProgressBar->Max()) StartProgressBar->SetPosition(StartProgressBar->Min());
  else StartProgressBar->SetPosition(StartProgressBar->Position() + 1);
}

// More than a query: when MainServices reports the service disabled, it also turns the window into
// a browse-only one.
bool TMainForm::ServiceAutoStartGet() {
  bool disabled = false;
  bool automatic = MainServices::ServiceAutoStartGet(&disabled);
  if (disabled) RemoteBrowseModeSet();
  return automatic;
}

void TMainForm::ServiceStartTypeSet(bool manual) { MainServices::ServiceStartTypeSet(manual); }

void TMainForm::ServerNameGet(char* buffer, int size) {
  if constexpr (Generation::kPreviousGeneration) {
    // Without a server the buffer keeps what it held; a failed query empties it. Nothing is reported.
    Zavio32x::HZAV server = Zavio32x::ZavHandleOpen("\\\\.", 0x20000000);
    if (!server) return;
    Zavio32x::TZavHandleQueryA query = QueryRecord("ServerName", buffer, size, 0);
    bool answered = Zavio32x::ZavHandleQuery(server, query) != 0;
    if (size > 0) buffer[answered ? size - 1 : 0] = '\0';
    Zavio32x::ZavHandleClose(server);
    return;
  }
  // Declared outside the try block so that a handle opened before a failing query is still closed
  // below. If the opening itself fails it stays null and there is nothing to close.
  Zavio32x::HZAV handle = nullptr;
  try {
    handle = Zavio32x::ZavHandleOpenX("\\\\.", 0x20000000);
    Zavio32x::TZavHandleQueryA query = QueryRecord("ServerName", buffer, size, 0);
    Zavio32x::ZavHandleQueryX(handle, query);
    // Ends the text inside the buffer even if the answer fills it: with 24 bytes, index 23 becomes
    // the terminator.
    if (size > 0) buffer[size - 1] = '\0';
  } catch (const Exception& e) {
    if (size > 0) buffer[0] = '\0';
    MessageShow(e.Message);
  }
  if (handle) Zavio32x::ZavHandleClose(handle);
}

// On success the page stays locked and ZavBrowseFrame1SearchDone releases it. If the search
// throws, the lock is undone here, the window is given the cancel result and the exception goes on
// to the caller.
void TMainForm::BrowserRefresh() {
  try {
    ZavBrowseFrame1->ZavTreeView->ZavSearch();
  } catch (...) {
    EnableBtnsRestoreCursor();
    SetModalResult(mrCancel);
    throw;
  }
}

// ---- service start and stop ----------------------------------------------------------------------------
std::int32_t TMainForm::ServerStateGet() { return LocalServerStateGet(); }
// Success means only that the service manager accepted the request, not that the service runs.
// ServiceStart and StartTimerTimer therefore go on asking for the state.
bool TMainForm::ServiceStartRequest() { return StartServiceA(MainServices::ServiceHandle, 0, nullptr) != 0; }
bool TMainForm::ServiceStopRequest() {
  SERVICE_STATUS status{};
  return ControlService(MainServices::ServiceHandle, SERVICE_CONTROL_STOP, &status) != 0;
}
void TMainForm::StartWaitSleep(std::uint32_t ms) { Sleep(ms); }
void TMainForm::MessageShow(const AnsiString& text) { Application->MessageBox(text, "", MB_OK); }
void TMainForm::FailureShow(const std::exception& e) { Application->ShowException(e); }

// Works in three steps: the request, a blocking wait until the service leaves the stopped state,
// then StartTimer for the rest. The wait must come first because StartTimerTimer reads a stopped
// state as a failed start.
void TMainForm::ServiceStart() {
  DisableBtnsChangeCursor();
  ServiceStatus = TServiceStatus::Starting;
  StatusShow();
  if (!ServiceStartRequest()) {
    ServiceStatus = TServiceStatus::StartRefused;
    StatusShow();
    StartBtnUpdate();
    EnableBtnsRestoreCursor();
    return;
  }
  StartProgressBar->SetVisible(true);
  StartProgressBar->SetEnabled(true);
  StartProgressBar->SetPosition(StartProgressBar->Min());
  // The service may not have left the stopped state yet; a service that never does (or
  // stopped again at once) ends the wait at the start limit, as a failed start.
  std::uint32_t interval = StartTimer->Interval();
  std::uint32_t waited = 0;
  while (ServerStateGet() == 1) {
    // Tested after the state and before the sleep, so the state is read once more after the 120th
    // sleep before the start counts as failed.
    if (waited >= kStartLimitTicks) {
      ServiceWaitFailed(TServiceStatus::StartFailed);
      return;
    }
    StartWaitSleep(interval);
    StartProgressStep();
    ++waited;
  }
  // The count is shared with the stop timer, so it must be reset before either timer is enabled.
  TimerTicks = 0;
  StartTimer->SetEnabled(true);
}

// Polls until the service runs, stops or exceeds the limit. After success the timer is left on, so
// the bar keeps moving during the browser search; ZavBrowseFrame1SearchDone turns it off.
void TMainForm::StartTimerTimer(TObject*) {
  std::int32_t state = ServerStateGet();
  if (!StartAcknowledged) {
    // The count rises only while the state is neither running nor stopped. Counts 0 to 119 keep
    // waiting, so the 121st undecided tick ends the start as failed.
    bool waiting = state != 4 && state != 1 && kStartLimitTicks > TimerTicks++;
    if (!waiting) {
      if (state == 4) {
        if (ServerNameText[0] == '\0') ServerNameGet(ServerNameText, sizeof ServerNameText);
        ServiceStatus = TServiceStatus::Running;
        // Set before the search begins because ZavBrowseFrame1SearchDone clears it. Set
        // afterwards, it would stay true if the search finished within the call, and the next
        // start would never be recognised.
        StartAcknowledged = true;
        BrowserRefresh();
      } else {
        StartTimer->SetEnabled(false);
        ServiceWaitFailed(TServiceStatus::StartFailed);
      }
    }
  }
  StartProgressStep();
}

// An accepted request leaves the page locked and hands over to StopTimer. A refused one is settled
// at once, without showing the progress bar.
void TMainForm::ServiceStop() {
  DisableBtnsChangeCursor();
  ServiceStatus = TServiceStatus::Stopping;
  StatusShow();
  if (ServiceStopRequest()) {
    StartProgressBar->SetVisible(true);
    StartProgressBar->SetEnabled(true);
    StartProgressBar->SetPosition(StartProgressBar->Min());
    TimerTicks = 0;
    StopTimer->SetEnabled(true);
  } else {
    // A service that ended on its own refuses the request: the page says what it is.
    ServiceStatus = ServerStateGet() == 1 ? TServiceStatus::Stopped : TServiceStatus::StopFailed;
    StartBtnUpdate();
    StatusShow();
    EnableBtnsRestoreCursor();
  }
}

void TMainForm::StopTimerTimer(TObject*) {
  std::int32_t state = ServerStateGet();
  // Counts 0 to 59 keep waiting, so the 61st tick without a stopped state gives up. A state that
  // cannot be read counts as still stopping.
  bool waiting = state != 1 && kStopLimitTicks > TimerTicks++;
  if (!waiting) {
    StopTimer->SetEnabled(false);
    if (state == 1) {
      ServiceStatus = TServiceStatus::Stopped;
      // The page is still locked here. The search refreshes the tree without the local server, and
      // its end unlocks the page and hides the bar.
      BrowserRefresh();
    } else {
      ServiceWaitFailed(TServiceStatus::StopFailed);
    }
  }
  StartProgressStep();
}

// Between a start's or stop's busy periods the page follows what the service manager reports
// for a service it shows running: one that ended under it reads stopped, and Start is offered
// again.
void TMainForm::StatusTimerTimer(TObject*) {
  if ((BusyFlags & (kBusy | kRemoteBrowse)) || StartTimer->Enabled() || StopTimer->Enabled()) return;
  // StopFailed is followed too, since a service may still end after the stop limit has passed. A
  // service started from elsewhere is not picked up, because the stopped states return here.
  if (ServiceStatus != TServiceStatus::Running && ServiceStatus != TServiceStatus::StopFailed) return;
  if (ServerStateGet() != 1) return;
  ServiceStatus = TServiceStatus::Stopped;
  StartBtnUpdate();
  StatusShow();
}

// Common end of a start or stop that ran out of time. The button is brought up to date before the
// page is unlocked, so that it can take the focus back. The caller turns its own timer off.
void TMainForm::ServiceWaitFailed(TServiceStatus status) {
  ServiceStatus = status;
  StartBtnUpdate();
  StatusShow();
  EnableBtnsRestoreCursor();
  StartProgressBar->SetVisible(false);
  StartProgressBar->SetEnabled(false);
}

void TMainForm::StartBtnClick(TObject*) {
  // Both end by reloading the Disk I/O page from the saved settings: unsaved changes are offered first.
  // The question's box has the keyboard meanwhile, and the window gets it back only after the
  // button is disabled: whether the button had it is known only now.
  const bool focused = StartBtn->Focused();
  if (DiskIoCloseQuery() == mrCancel) return;
  // Stored only once the question is settled in favour of going on; a cancelled click leaves no
  // old answer behind for the next busy period.
  startBtnFocusBeforeQuestion_ = focused;
  // The caption is what decides between start and stop, so this text must match the one
  // StartBtnUpdate sets, ampersand included.
  if (StartBtn->Caption() == "St&art") ServiceStart();
  else ServiceStop();
}

void TMainForm::ChangeBtnClick(TObject*) {
  // Null before FormInit has run and after BeforeDestruction.
  if (Startup) Startup->ShowModal();
}

void TMainForm::SSettingBtnClick(TObject*) {
  if (SSecurity) SSecurity->ShowModal();
}

void TMainForm::PageControlChanging(TObject*, bool& allowChange) { allowChange = !(BusyFlags & kBusy); }

void TMainForm::PageControl1Change(TObject*) {
  // The Modules page is filled when the user turns to it, not when the window opens.
  if (PageControl1->ActivePage() && PageControl1->ActivePage()->TabIndex() == 3) ModulesPageShow();
}

// ---- browser -----------------------------------------------------------------------------------------------
void TMainForm::ZavBrowseFrame1SearchStart(TObject*, int) { BusyFlags |= kBusy; }

// The common end of a successful start, a successful stop and a plain search. StartBtnUpdate comes
// before the unlocking so that the button can take the focus. It also ends what StartTimerTimer
// left running and clears StartAcknowledged for the next start.
void TMainForm::ZavBrowseFrame1SearchDone(TObject*, int) {
  StartBtnUpdate();
  StatusShow();
  EnableBtnsRestoreCursor();
  BusyFlags &= ~kBusy;
  StartAcknowledged = false;
  StartTimer->SetEnabled(false);
  StartProgressBar->SetVisible(false);
  StartProgressBar->SetEnabled(false);
}

void TMainForm::ZavBrowseFrame1ServerAddStart(TObject*, const AnsiString&, int) { BusyFlags |= kBusy; }
void TMainForm::ZavBrowseFrame1ServerAddDone(TObject*, const AnsiString&, bool, int) { BusyFlags &= ~kBusy; }

void TMainForm::ZavBrowseFrame1MemoOpen(TObject*, ZtvMemo::TZtvMemo* memo) {
  if (!memo) return;
  // Beside the main window at the window's own width: where the screen leaves less room, it
  // moves left over the main window rather than shrink below what its controls need.
  int left = Left() + Width();
  const int width = memo->Width();
  const int screenWidth = GetSystemMetrics(SM_CXSCREEN);
  // With the main window ending at 1239, a memo 600 wide and a screen of 1600, the right edge
  // would be 1839, so left becomes 1000. A memo wider than the screen starts at 0, and an unknown
  // screen width leaves the position alone.
  if (screenWidth > 0 && left + width > screenWidth) left = std::max(0, screenWidth - width);
  memo->SetBounds(left, Top(), width, Height());
}

void TMainForm::ZavTreeViewZavGroups2Enumerate(TObject*, const AnsiString& boardPath, TStringList* items) {
  cplmemo::EventLogGroupEnumerate(boardPath, items);
}

// The viewer of the selected node when it is a board's log, in front with the keyboard.
void TMainForm::EventLogViewerOpen() {
  ZBrowser::TZavTreeView* tree = ZavBrowseFrame1->ZavTreeView;
  // The viewer is handed the frame's own memo hooks, among them ZavBrowseFrame1MemoOpen, which
  // places a memo beside the main window.
  cplmemo::EventLogViewerShow(this, EventLogViewer, tree, tree->Selected(), tree->PipeViewUpdateRate,
                              ZavBrowseFrame1->OnMemoCreate, ZavBrowseFrame1->OnMemoOpen);
}

void TMainForm::ZavBrowseFrame1TreeViewClick() { EventLogViewerOpen(); }
void TMainForm::ZavTreeViewDblClick(TObject*) { EventLogViewerOpen(); }

void TMainForm::ZavTreeViewKeyDown(TObject*, WORD& key, TShiftState shift) {
  // Return counts only without Shift, Ctrl or Alt; other keys are left to the tree.
  if (key != VK_RETURN || !shift.Empty()) return;
  EventLogViewerOpen();
}

// ---- closing -----------------------------------------------------------------------------------------------
void TMainForm::CloseBtnClick(TObject*) {
  if (DiskIoCloseQuery() == mrCancel) return;
  SetModalResult(mrCancel);
  Application->Terminate();
}

void TMainForm::FormClose(TObject*, TCloseAction& action) {
  if (DiskIoCloseQuery() == mrCancel) {
    // Refuses the close, so the window stays open with its unsaved changes when the question is
    // cancelled.
    action = caNone;
    return;
  }
  SetModalResult(mrCancel);
  // The window is hidden rather than freed, so the form object remains valid while the application
  // ends.
  action = caHide;
  Application->Terminate();
}

bool TMainForm::HelpRequested() {
  HelpBtnClick(this);
  return true;
}

}  // namespace Main

namespace PageDialogs {
TPageDialogs& Dialogs() {
  // Created on first use, so other units can register their dialogs even during static
  // initialisation. An entry nobody has set stays empty, which is why FormInit tests DiskIoCreate
  // before calling it.
  static TPageDialogs dialogs;
  return dialogs;
}
}  // namespace PageDialogs
