// Menu items, main menus and popup menus.
#pragma once

#include <vcl/Classes.h>
#include <vcl/Graphics.h>

class QAction;
class QMenu;

namespace vcl {
inline namespace ImgList {
class TCustomImageList;
}
inline namespace Menus {

struct HMENU__;
using HMENU = HMENU__*;
enum TMenuAutoFlag { maAutomatic, maManual, maParent };
enum TMenuBreak { mbNone, mbBreak, mbBarBreak };

// A shortcut: the virtual key in the low byte, scShift, scCtrl and scAlt above.
using TShortCut = std::uint16_t;
constexpr TShortCut scShift = 0x2000, scCtrl = 0x4000, scAlt = 0x8000, scNone = 0;
TShortCut ShortCut(WORD key, TShiftState shift);
enum TPopupAlignment { paLeft, paRight, paCenter };

class TMenuItem : public TComponent {
 public:
  explicit TMenuItem(TComponent* owner);
  void BeforeDestruction() override;
  ~TMenuItem() override;

  AnsiString Caption;
  bool Enabled = true;
  bool Checked = false;
  bool Visible = true;
  std::uint8_t GroupIndex = 0;
  TMenuAutoFlag AutoHotkeys = maParent;
  TMenuAutoFlag AutoLineReduction = maParent;
  TMenuBreak Break = mbNone;
  bool RadioItem = false;
  bool Default = false;
  bool AutoCheck = false;
  TShortCut ShortCut = 0;
  AnsiString Hint;
  int HelpContext = 0;
  int ImageIndex = -1;
  // Images of the sub-items' ImageIndex; not owned.
  ImgList::TCustomImageList* SubMenuImages = nullptr;
  TNotifyEvent OnClick;
  // The item's picture; empty until something draws into it.
  TBitmap* Bitmap() { return &bitmap_; }

  int Count() const { return static_cast<int>(items_.size()); }
  TMenuItem* Items(int index) const { return items_.at(static_cast<std::size_t>(index)); }
  TMenuItem* Parent() const { return parent_; }
  int MenuIndex() const;
  int IndexOf(TMenuItem* item) const;
  void Add(TMenuItem* item);
  void Insert(int index, TMenuItem* item);
  void Delete(int index);
  void Remove(TMenuItem* item);
  void Clear();  // frees the items
  bool IsLine() const { return Caption == "-"; }
  virtual void Click();
  // The menu handle of the item's submenu.
  HMENU__* Handle();

 private:
  HMENU__* handle_ = nullptr;
  TMenuItem* parent_ = nullptr;
  std::vector<TMenuItem*> items_;
  TBitmap bitmap_;
};

class TMenu : public TComponent {
 public:
  explicit TMenu(TComponent* owner);
  TMenuItem* Items() const { return items_; }
  // The menu handle: that of its root item.
  HMENU__* Handle() { return items_->Handle(); }
  // Builds the Qt menu of the items (used for display and by the window tree).
  void BuildQtMenu(::QMenu* menu, TMenuItem* parent);
  // Rebuilds a submenu from its item whenever it opens.
  void AttachRebuild(::QMenu* menu, TMenuItem* item);
  // Makes a Qt action show the item and click it when triggered.
  static void ActionBind(::QAction* action, TMenuItem* item);

 private:
  TMenuItem* items_;
};

class TMainMenu : public TMenu {
 public:
  using TMenu::TMenu;
};

class TPopupMenu : public TMenu {
 public:
  using TMenu::TMenu;
  bool AutoPopup = true;
  TPopupAlignment Alignment = paLeft;
  TComponent* PopupComponent = nullptr;
  TNotifyEvent OnPopup;
  // Shows the menu at a screen point and returns when it closed.
  virtual void Popup(int x, int y);
};

// System (window) menus of forms: restore, move, size, minimise, maximise, a line and close,
// by their SC_ commands. TrackPopupMenu shows a menu at a screen point and, when an entry
// is chosen, sends WM_COMMAND with its command to the owner window; it answers whether one was.
constexpr UINT MF_BYCOMMAND = 0x0, MF_ENABLED = 0x0, MF_GRAYED = 0x1, MF_DISABLED = 0x2;
HMENU GetSystemMenu(HWND wnd, BOOL revert);
// The previous state of the entry (MF_ENABLED or MF_GRAYED), -1 when there is none.
LONG EnableMenuItem(HMENU menu, UINT command, UINT flags);
int GetMenuStringA(HMENU menu, UINT command, LPSTR buffer, int maxCount, UINT flags);
BOOL TrackPopupMenu(HMENU menu, UINT flags, int x, int y, int reserved, HWND owner, const void* rect);
// An empty menu of the caller's, until DestroyMenu.
HMENU CreateMenu();
BOOL DestroyMenu(HMENU menu);
// The menu item a handle of TMenuItem::Handle stands for; none for other menus.
TMenuItem* MenuItemOfHandle(HMENU menu);
// Shows a form's menu bar again as its menus now stand.
BOOL DrawMenuBar(HWND wnd);

}  // namespace Menus
}  // namespace vcl
