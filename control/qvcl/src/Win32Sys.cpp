/*
 * Gives VCL-style code access to Win32 services: shell launches, security attributes, environment
 * variables, the OS version, a scroll bar test and walks over windows. For a walk, ForEach or
 * ForEachEvent creates a TWindowEnumerator whose pointer travels through the system call to
 * EnumerationCallback. The enumerator then takes on each window in turn, asks the list whether to
 * include it and hands accepted windows back to the list. Details of the current window are cached
 * in the enumerator, while filter settings and collected captions stay in the list. The version
 * object is a single shared instance, created on first use and released by Win32SysFinalization.
 */
#include <qvcl/Win32Sys.h>

#include <qvcl/QWinSys.h>
#include <vcl/Controls.h>
#include <vcl/ShellApi.h>
#include <vcl/SysUtils.h>

#include <cstring>
#include <mutex>
#include <vector>

namespace qvcl {
inline namespace Win32Sys {

// ---- shell ------------------------------------------------------------------------------------
static BOOL ShellExecute(HWND wnd, const AnsiString& fileName, const AnsiString& parameters, const AnsiString& directory,
                         int showCmd, const AnsiString& operation, ULONG mask, HANDLE* process) {
  vcl::SHELLEXECUTEINFOA info{};
  info.cbSize = sizeof info;
  info.fMask = mask;
  info.hwnd = wnd;
  info.lpVerb = operation.empty() ? nullptr : operation.c_str();  // no verb: the default action
  info.lpFile = fileName.c_str();
  info.lpParameters = parameters.c_str();
  info.lpDirectory = directory.c_str();
  info.nShow = showCmd;
  BOOL ok = vcl::ShellExecuteExA(&info);
  // hProcess is filled only when the mask holds SEE_MASK_NOCLOSEPROCESS; otherwise it keeps the
  // null from the zeroed struct.
  if (process) *process = info.hProcess;
  return ok;
}

bool ShellExecuteNoWait(HWND wnd, const AnsiString& fileName, const AnsiString& parameters, const AnsiString& directory,
                        int showCmd, const AnsiString& operation) {
  // SEE_MASK_FLAG_NO_UI suppresses the system's error box, so a failure is reported through
  // RaiseLastOSError instead.
  if (!ShellExecute(wnd, fileName, parameters, directory, showCmd, operation, vcl::SEE_MASK_FLAG_NO_UI, nullptr))
    vcl::RaiseLastOSError();
  return true;
}

bool ShellExecuteNoWait(void* wnd, const AnsiString& fileName, const AnsiString& parameters, const AnsiString& directory,
                        int showCmd, const AnsiString& operation) {
  return ShellExecuteNoWait(static_cast<HWND>(wnd), fileName, parameters, directory, showCmd, operation);
}

// The caller owns the returned handle and has to close it. It can be null even on success, for
// instance when the shell passes the document to a process that is already running.
HANDLE ShellExecuteHProcess(HWND wnd, const AnsiString& fileName, const AnsiString& parameters,
                            const AnsiString& directory, int showCmd, const AnsiString& operation) {
  HANDLE process = nullptr;
  if (!ShellExecute(wnd, fileName, parameters, directory, showCmd, operation,
                    vcl::SEE_MASK_FLAG_NO_UI | vcl::SEE_MASK_NOCLOSEPROCESS, &process))
    vcl::RaiseLastOSError();
  return process;
}

// ---- security attributes ---------------------------------------------------------------------------
SECURITY_ATTRIBUTES SecurityAttributesDefaultDacl(bool inherit) {
  SECURITY_ATTRIBUTES sa{};
  sa.nLength = sizeof sa;
  // A null descriptor makes the system apply the default security of the creating process's token.
  sa.lpSecurityDescriptor = nullptr;
  sa.bInheritHandle = inherit ? -1 : 0;
  return sa;
}

// Attributes ends up pointing at the Descriptor inside the same result. The caller must keep
// result alive and in place while the attributes are in use; a copied struct would still point
// into the original.
void SecurityAttributesNullDacl(bool inherit, TRNullDacl& result) {
  result.Attributes = SecurityAttributesDefaultDacl(inherit);
  if (!InitializeSecurityDescriptor(&result.Descriptor, SECURITY_DESCRIPTOR_REVISION)) vcl::RaiseLastOSError();
  // TRUE with a null list means a DACL is present but restricts nobody. An empty list would be the
  // opposite and deny all access.
  if (!SetSecurityDescriptorDacl(&result.Descriptor, TRUE, nullptr, FALSE)) vcl::RaiseLastOSError();
  result.Attributes.lpSecurityDescriptor = &result.Descriptor;
}

// ---- environment ------------------------------------------------------------------------------------
AnsiString sEnvVarGet(const AnsiString& name) {
  std::vector<char> buffer(128);
  // On success n excludes the terminator, so it stays below the buffer size. A value of 200
  // characters returns 201 first, the buffer grows to 201, and the second call returns 200. An
  // unset variable gives 0 and thus an empty string, just like an empty value.
  DWORD n = GetEnvironmentVariableA(name.c_str(), buffer.data(), static_cast<DWORD>(buffer.size()));
  if (n >= buffer.size()) {  // the size the system asks for, terminator included
    buffer.resize(n);
    n = GetEnvironmentVariableA(name.c_str(), buffer.data(), static_cast<DWORD>(buffer.size()));
    // Reached when another thread lengthened the value between the two calls.
    if (n >= buffer.size()) return {};
  }
  return AnsiString(buffer.data(), n);
}

bool EnvVarSet(const AnsiString& name, const AnsiString& value) {
  return SetEnvironmentVariableA(name.c_str(), value.c_str()) != FALSE;
}

// ---- version ---------------------------------------------------------------------------------------
namespace {
std::mutex g_versionMutex;
TWin32OsVersionInfo* g_version = nullptr;
}  // namespace

TWin32OsVersionInfo::TWin32OsVersionInfo() {
  // The size must be set before the call, because GetVersionExA uses it to tell which structure it
  // was given.
  info_.dwOSVersionInfoSize = sizeof info_;
  GetVersionExA(&info_);
}
TWin32OsVersionInfo::~TWin32OsVersionInfo() {
  // Takes no lock itself: Win32SysFinalization already holds g_versionMutex during the delete, and
  // std::mutex is not recursive.
  if (g_version == this) g_version = nullptr;  // destroying it clears the single reference
}
AnsiString TWin32OsVersionInfo::CSDVersion() const {
  // strnlen stops at the array's end should the text fill it without a terminator.
  return AnsiString(info_.szCSDVersion, strnlen(info_.szCSDVersion, sizeof info_.szCSDVersion));
}
TWin32OsVersionInfo* Win32OsVersionInfo() {
  std::lock_guard lock(g_versionMutex);
  if (!g_version) g_version = new TWin32OsVersionInfo;
  return g_version;
}
// Pointers handed out earlier by Win32OsVersionInfo dangle after this. Calling it twice does no
// harm, since the destructor has reset g_version, and a later request builds a new object.
void Win32SysFinalization() {
  std::lock_guard lock(g_versionMutex);
  delete g_version;
}

// ---- flat scroll bars -----------------------------------------------------------------------------
bool FlatSB_Initialized(HWND wnd) {
  HMODULE comctl = LoadLibraryA("comctl32.dll");
  if (!comctl) return false;  // no common controls here: the entry point is missing
  using GetProp = BOOL (*)(HWND, int, INT_PTR*);
  auto get = reinterpret_cast<GetProp>(reinterpret_cast<void*>(GetProcAddress(comctl, "FlatSB_GetScrollProp")));
  INT_PTR value = 0;
  // A missing export also gives false. The call must come before FreeLibrary, which may unmap the
  // code that get points to.
  bool ok = get && get(wnd, 0x200, &value);
  FreeLibrary(comctl);
  return ok;
}

// ---- window enumeration -----------------------------------------------------------------------------
static BOOL EnumerationCallback(HWND wnd, LPARAM enumerator) {
  // The system goes on to the next window while this returns nonzero; 0 ends the walk.
  return reinterpret_cast<TWindowEnumerator*>(enumerator)->WindowListEnumProcessCheck(wnd) != 0;
}

TWindowEnumerator::TWindowEnumerator(TWindowListEnumBase* list) : list_(list) {}
TWindowEnumerator::~TWindowEnumerator() {
  delete icons_[0];
  delete icons_[1];
}
void TWindowEnumerator::DoEnumerate() { list_->DoEnumerate(this); }
vcl::WNDENUMPROC TWindowEnumerator::EnumProcGet() { return &EnumerationCallback; }
bool TWindowEnumerator::IncludeInList() { return list_->IncludeInList(this); }
void TWindowEnumerator::WindowListEnumProcess(std::int32_t& result) { list_->WindowListEnumProcess(this, result); }

// Moving to another window drops everything cached for the previous one; setting the same handle
// again keeps it.
void TWindowEnumerator::HandleSet(HWND wnd) {
  if (wnd == handle_) return;
  handle_ = wnd;
  Refresh();
}
void TWindowEnumerator::Refresh() {
  caption_.clear();
  captionRead_ = false;
  className_.clear();
  classNameRead_ = false;
  // The TIcon objects stay allocated for the next window and only lose their image.
  for (auto* icon : icons_)
    if (icon) icon->SetHandle(nullptr);
}
AnsiString TWindowEnumerator::CaptionGet() {
  if (!captionRead_) {
    char buffer[256] = {};
    // The count of 255 includes the terminator, so a caption is cut to 254 characters.
    int n = vcl::GetWindowTextA(handle_, buffer, 255);
    caption_.assign(buffer, static_cast<std::size_t>(std::max(n, 0)));
    // Set even when the text is empty, so a window without a caption is not queried again.
    captionRead_ = true;
  }
  return caption_;
}
AnsiString TWindowEnumerator::WindowsClassNameGet() {
  if (!classNameRead_) {
    char buffer[256] = {};
    int n = vcl::GetClassNameA(handle_, buffer, 255);
    className_.assign(buffer, static_cast<std::size_t>(std::max(n, 0)));
    classNameRead_ = true;
  }
  return className_;
}

// Loads the icon on first request and caches it for the current window. The enumerator owns the
// returned object, and its image lasts only until the handle changes. If nothing is found the icon
// stays empty, and the next call searches again.
vcl::TIcon* TWindowEnumerator::IconGet(int iconType) {
  if (iconType != wit_Small && iconType != wit_Big)
    throw EWindowEnumerator(Format("TWindowEnumerator.IconGet invalid IconType %x.", iconType));
  if (!icons_[iconType]) icons_[iconType] = new vcl::TIcon;
  if (icons_[iconType]->Empty()) {
    vcl::HICON found = WindowIconGetSearch(handle_, iconType, IconTimeOut);
    // The handle found belongs to the window or its class, so the TIcon is given a copy of its
    // own.
    if (found) icons_[iconType]->SetHandle(vcl::CopyIcon(found));
  }
  return icons_[iconType];
}

std::int32_t TWindowEnumerator::WindowListEnumProcessCheck(HWND wnd) {
  // Starts as "continue"; a handler further down can set it to 0 to stop.
  std::int32_t result = -1;
  HandleSet(wnd);
  if (IncludeInList()) WindowListEnumProcess(result);
  // Clears the caches, so a later window that happens to reuse the same handle value starts fresh.
  HandleSet(nullptr);
  return result;
}

TWindowEnumerator* TWindowListEnumBase::DefaultEnumeratorClass() { return new TWindowEnumerator(this); }

void TWindowListEnumBase::DoEnumerate(TWindowEnumerator* e) {
  DoEnumerateBefore(e);
  // A handler that stops the walk makes EnumWindows return false, so an early stop also takes the
  // RaiseLastOSError branch.
  if (!vcl::EnumWindows(e->EnumProcGet(), reinterpret_cast<LPARAM>(e))) vcl::RaiseLastOSError(ERROR_CANCELLED);
  DoEnumerateAfter(e);
}
void TWindowListEnumBase::DoEnumerateAfter(TWindowEnumerator* e) {
  if (OnEnumerateAfter) OnEnumerateAfter(e);
}
void TWindowListEnumBase::DoEnumerateBefore(TWindowEnumerator* e) {
  if (OnEnumerateBefore) OnEnumerateBefore(e);
}
bool TWindowListEnumBase::IncludeInList(TWindowEnumerator*) { return true; }
// Both callbacks may be set and then run in this order. The plain one gets just the handle; the
// event also gets result.
void TWindowListEnumBase::WindowListEnumProcess(TWindowEnumerator* e, std::int32_t& result) {
  if (e->ProcHWND()) e->ProcHWND()(e->Handle());
  if (e->HWndProcessEvent()) e->HWndProcessEvent()(e, result);
}
// Each walk has its own enumerator, deleted on the normal path and on an exception alike.
void TWindowListEnumBase::ForEach(TProcHWND proc) {
  TWindowEnumerator* e = DefaultEnumeratorClass();
  e->ProcHWNDSet(proc);
  try {
    e->DoEnumerate();
  } catch (...) {
    delete e;
    throw;
  }
  delete e;
}
void TWindowListEnumBase::ForEachEvent(THWndProcessEvent event) {
  TWindowEnumerator* e = DefaultEnumeratorClass();
  e->HWndProcessEventSet(event);
  try {
    e->DoEnumerate();
  } catch (...) {
    delete e;
    throw;
  }
  delete e;
}
void TWindowListEnumBase::Refresh() { ForEachEvent(OnEachWindow); }

TWindowList::TWindowList(TComponent* owner) : TWindowListEnumBase(owner), captions_(new TStringList) {}
TWindowList::~TWindowList() { delete captions_; }

// Walks the windows again on every call. The returned list belongs to this object and is cleared
// and refilled by the next walk.
TStrings* TWindowList::Captions() {
  Refresh();
  return captions_;
}
void TWindowList::DoEnumerateBefore(TWindowEnumerator* e) {
  // Cleared before the event fires, so its handler sees an empty list.
  captions_->Clear();
  TWindowListEnumBase::DoEnumerateBefore(e);
}
// Some states admit windows that are otherwise left out (ws_HasOwner, ws_Visible, ws_Hidden,
// ws_NoSysMenu, ws_NoMinimize), while ws_NotIconic and ws_OnlyIconic narrow the choice. With
// ws_Visible alone, a window passes if it is visible, has no owner, has a system menu and a
// minimize box, and has a caption, iconic or not. With neither ws_Visible nor ws_Hidden nothing
// passes.
bool TWindowList::IncludeInList(TWindowEnumerator* e) {
  HWND wnd = e->Handle();
  if (vcl::GetWindow(wnd, vcl::GW_OWNER) && !WindowState.Contains(ws_HasOwner)) return false;
  if (!WindowState.Contains(vcl::IsWindowVisible(wnd) ? ws_Visible : ws_Hidden)) return false;
  bool iconic = vcl::IsIconic(wnd);
  if (iconic && WindowState.Contains(ws_NotIconic)) return false;
  if (!iconic && WindowState.Contains(ws_OnlyIconic)) return false;
  LONG style = vcl::GetWindowLongA(wnd, vcl::GWL_STYLE);
  if (!(style & vcl::WS_SYSMENU) && !WindowState.Contains(ws_NoSysMenu)) return false;
  if (!(style & vcl::WS_MINIMIZEBOX) && !WindowState.Contains(ws_NoMinimize)) return false;
  return !e->CaptionGet().empty();
}
void TWindowList::WindowListEnumProcess(TWindowEnumerator* e, std::int32_t& result) {
  // The object slot carries the window handle as a plain number; it must never be dereferenced or
  // deleted as a TObject.
  captions_->AddObject(e->CaptionGet(), reinterpret_cast<TObject*>(e->Handle()));
  TWindowListEnumBase::WindowListEnumProcess(e, result);
}

void TWindowChildList::DoEnumerate(TWindowEnumerator* e) {
  if (!vcl::EnumChildWindows(EnumParentHandle(), e->EnumProcGet(), reinterpret_cast<LPARAM>(e)))
    vcl::RaiseLastOSError(ERROR_CANCELLED);
}
// An explicitly set parent wins over the owner's window. If both are null, EnumChildWindows treats
// the null parent like EnumWindows and walks the top-level windows.
HWND TWindowChildList::EnumParentHandle() { return parent_ ? parent_ : OwnerHandle(); }
void TWindowChildList::SetEnumParentHandle(HWND wnd) {
  if (wnd != OwnerHandle()) parent_ = wnd;
}
HWND TWindowChildList::OwnerHandle() {
  auto* owner = dynamic_cast<vcl::TWinControl*>(Owner());
  return owner ? owner->Handle() : nullptr;
}

void RegisterOnPage(const AnsiString& page) { vcl::RegisterComponents(page, {"TWindowList", "TWindowChildList"}); }

}  // namespace Win32Sys
}  // namespace qvcl
