// The 32-bit Windows system unit: shell start without waiting, security
// attributes, environment variables, the system version, the flat-scroll-bar test
// and enumeration of top-level and child windows.
#pragma once

#include <qvcl/QKernel.h>
#include <vcl/Graphics.h>
#include <vcl/Windows.h>

#include <platform/kernel.h>
#include <platform/security.h>

namespace qvcl {
inline namespace Win32Sys {

// Starts a document or program through the shell and does not wait; raises
// EOSError with the system's text when the shell fails.
bool ShellExecuteNoWait(HWND wnd, const AnsiString& fileName, const AnsiString& parameters,
                        const AnsiString& directory, int showCmd, const AnsiString& operation);
bool ShellExecuteNoWait(void* wnd, const AnsiString& fileName, const AnsiString& parameters,
                        const AnsiString& directory, int showCmd, const AnsiString& operation);
// The same, keeping the new process's handle (0 when the shell started none); the caller closes it.
HANDLE ShellExecuteHProcess(HWND wnd, const AnsiString& fileName, const AnsiString& parameters,
                            const AnsiString& directory, int showCmd, const AnsiString& operation);

struct TRNullDacl {
  SECURITY_ATTRIBUTES Attributes;
  SECURITY_DESCRIPTOR Descriptor;
};
SECURITY_ATTRIBUTES SecurityAttributesDefaultDacl(bool inherit);
// Everybody gets full access. The record must stay in place while it is used.
void SecurityAttributesNullDacl(bool inherit, TRNullDacl& result);

AnsiString sEnvVarGet(const AnsiString& name);
bool EnvVarSet(const AnsiString& name, const AnsiString& value);

class TWin32OsVersionInfo : public TObject {
 public:
  TWin32OsVersionInfo();
  ~TWin32OsVersionInfo() override;
  DWORD MajorVersion() const { return info_.dwMajorVersion; }
  DWORD MinorVersion() const { return info_.dwMinorVersion; }
  DWORD BuildNumber() const { return info_.dwBuildNumber; }
  DWORD PlatformId() const { return info_.dwPlatformId; }
  AnsiString CSDVersion() const;
  bool IsWin9xBased() const { return info_.dwPlatformId == 1; }
  bool IsWinNtBased() const { return info_.dwPlatformId == 2; }

 private:
  OSVERSIONINFOA info_{};
};
// The unit's single version object, created at first use and freed when the unit ends.
TWin32OsVersionInfo* Win32OsVersionInfo();
void Win32SysFinalization();

bool FlatSB_Initialized(HWND wnd);

// ---- window enumeration ----
enum TEWindowState { ws_Hidden, ws_Visible, ws_HasOwner, ws_OnlyIconic, ws_NotIconic, ws_NoSysMenu, ws_NoMinimize };
using TSWindowState = Set<TEWindowState, 8>;
enum TEWindowIconType { wit_Small, wit_Big };
using TProcHWND = void (*)(HWND wnd);

class TWindowEnumerator;
class TWindowListEnumBase;
using THWndProcessEvent = TEvent<void(TWindowEnumerator* Sender, std::int32_t& Result)>;

VCL_DECLARE_EXCEPTION(EWindowEnumerator, Exception);

// One enumeration run.
class TWindowEnumerator : public TObject {
 public:
  explicit TWindowEnumerator(TWindowListEnumBase* list);
  ~TWindowEnumerator() override;
  virtual void DoEnumerate();
  virtual vcl::WNDENUMPROC EnumProcGet();
  virtual bool IncludeInList();
  virtual void WindowListEnumProcess(std::int32_t& result);

  HWND Handle() const { return handle_; }
  void HandleSet(HWND wnd);
  void Refresh();
  AnsiString CaptionGet();
  AnsiString WindowsClassNameGet();
  vcl::TIcon* IconGet(int iconType);
  void ProcHWNDSet(TProcHWND proc) { proc_ = proc; }
  void HWndProcessEventSet(THWndProcessEvent e) { event_ = e; }
  TProcHWND ProcHWND() const { return proc_; }
  THWndProcessEvent HWndProcessEvent() const { return event_; }
  std::int32_t WindowListEnumProcessCheck(HWND wnd);
  DWORD IconTimeOut = 10;
  TWindowListEnumBase* List() const { return list_; }

 private:
  AnsiString caption_;
  bool captionRead_ = false;
  HWND handle_ = nullptr;
  vcl::TIcon* icons_[2] = {nullptr, nullptr};
  TWindowListEnumBase* list_;
  AnsiString className_;
  bool classNameRead_ = false;
  TProcHWND proc_ = nullptr;
  THWndProcessEvent event_;
};

class TWindowListEnumBase : public TComponent {
 public:
  using TComponent::TComponent;
  THWndProcessEvent OnEachWindow;
  TNotifyEvent OnEnumerateAfter;
  TNotifyEvent OnEnumerateBefore;

  virtual TWindowEnumerator* DefaultEnumeratorClass();  // a new enumerator of the list's kind
  virtual void DoEnumerate(TWindowEnumerator* e);
  virtual void DoEnumerateAfter(TWindowEnumerator* e);
  virtual void DoEnumerateBefore(TWindowEnumerator* e);
  virtual bool IncludeInList(TWindowEnumerator* e);
  virtual void WindowListEnumProcess(TWindowEnumerator* e, std::int32_t& result);
  virtual void ForEach(TProcHWND proc);
  virtual void ForEachEvent(THWndProcessEvent event);
  virtual void Refresh();
};

class TWindowList : public TWindowListEnumBase {
 public:
  explicit TWindowList(TComponent* owner);
  ~TWindowList() override;
  TSWindowState WindowState{ws_Visible};
  TStrings* Captions();  // refreshes, then answers the list; each entry's object is the window handle

  void DoEnumerateBefore(TWindowEnumerator* e) override;
  bool IncludeInList(TWindowEnumerator* e) override;
  void WindowListEnumProcess(TWindowEnumerator* e, std::int32_t& result) override;

 private:
  TStringList* captions_;
};

class TWindowChildList : public TWindowListEnumBase {
 public:
  using TWindowListEnumBase::TWindowListEnumBase;
  void DoEnumerate(TWindowEnumerator* e) override;
  HWND EnumParentHandle();
  void SetEnumParentHandle(HWND wnd);
  HWND OwnerHandle();

 private:
  HWND parent_ = nullptr;
};

// Design-time registration of the unit's components on a palette page.
void RegisterOnPage(const AnsiString& page);

}  // namespace Win32Sys
}  // namespace qvcl
