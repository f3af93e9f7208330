// Standard controls: edit, button, label, check box, list box.
#pragma once

#include <vcl/Controls.h>

namespace vcl {
inline namespace StdCtrls {

class TCustomEdit : public TWinControl {
 public:
  explicit TCustomEdit(TComponent* owner);
  bool ReadOnly() const { return readOnly_; }
  void SetReadOnly(bool v);
  int SelStart();
  int SelLength();
  void SetSelStart(int v);
  void SetSelLength(int v);
  AnsiString SelText();
  void SelectAll() { Perform(EM_SETSEL, 0, -1); }
  TNotifyEvent OnChange;

 protected:
  ::QWidget* CreateWidget(::QWidget* parentWidget) override;
  void CreateWnd() override;
  void Dispatch(TMessage& message) override;
  void DefWndProc(TMessage& message) override;
  AnsiString WidgetTextGet() override;
  void WidgetTextSet(const AnsiString& s) override;
  // Called on every change of the content.
  virtual void Change();

 private:
  bool readOnly_ = false;
};

class TEdit : public TCustomEdit {
 public:
  using TCustomEdit::TCustomEdit;
};

class TButtonControl : public TWinControl {
 public:
  explicit TButtonControl(TComponent* owner) : TWinControl(owner) { clickOnMouseUp_ = false; }

 protected:
  void Dispatch(TMessage& message) override;
};

class TButton : public TButtonControl {
 public:
  explicit TButton(TComponent* owner) : TButtonControl(owner) {
    width_ = 75;
    height_ = 25;
  }
  int ModalResult = 0;
  bool Default = false;
  bool Cancel = false;
  void Click() override;

 protected:
  ::QWidget* CreateWidget(::QWidget* parentWidget) override;
  AnsiString WidgetTextGet() override;
  void WidgetTextSet(const AnsiString& s) override;
};

class TCheckBox : public TButtonControl {
 public:
  explicit TCheckBox(TComponent* owner) : TButtonControl(owner) {
    width_ = 97;
    height_ = 17;
  }
  bool Checked();
  void SetChecked(bool v);

 protected:
  ::QWidget* CreateWidget(::QWidget* parentWidget) override;
  void CreateWnd() override;
  void DestroyWnd() override;
  AnsiString WidgetTextGet() override;
  void WidgetTextSet(const AnsiString& s) override;

 private:
  bool checked_ = false;

 public:
  void SetBounds(int left, int top, int width, int height) override;
};

// A radio button; checking one unchecks the other radio buttons of its parent and clicks it.
class TRadioButton : public TButtonControl {
 public:
  explicit TRadioButton(TComponent* owner) : TButtonControl(owner) {
    width_ = 113;
    height_ = 17;
  }
  bool Checked();
  void SetChecked(bool v);

 protected:
  ::QWidget* CreateWidget(::QWidget* parentWidget) override;
  void CreateWnd() override;
  void DestroyWnd() override;
  void Click() override;
  AnsiString WidgetTextGet() override;
  void WidgetTextSet(const AnsiString& s) override;

 private:
  bool checked_ = false;
 public:
  void SetBounds(int left, int top, int width, int height) override;
};

class TLabel : public TGraphicControl {
 public:
  explicit TLabel(TComponent* owner) : TGraphicControl(owner) {
    TabStop = false;
    width_ = 65;
    height_ = 17;
  }
  TWinControl* FocusControl = nullptr;
  // "&" in the caption marks the mnemonic (Alt+letter focuses FocusControl, else the next control).
  bool ShowAccelChar = true;
  // Without word wrap the label grows to its text, as wide as this platform's font needs.
  bool AutoSize = true;
  // With word wrap, a word wider than the label breaks where its line is full instead of being
  // cut at the edge, as a message box shows its text. Set it before the caption.
  bool BreakLongWords = false;
  void SetBounds(int left, int top, int width, int height) override;
  bool WordWrap() const { return wordWrap_; }
  void SetWordWrap(bool value);

 protected:
  ::QWidget* CreateWidget(::QWidget* parentWidget) override;
  AnsiString WidgetTextGet() override;
  void WidgetTextSet(const AnsiString& s) override;

 private:
  void AutoSizeApply();
  bool wordWrap_ = false;
};

class TCustomListBox;

// The items of a list box: the window's list while it exists, a saved list otherwise.
class TListBoxStrings : public TStrings {
 public:
  explicit TListBoxStrings(TCustomListBox* box) : box_(box) {}
  void Clear() override;
  void Delete(int index) override;
  void Insert(int index, const AnsiString& s) override;

 protected:
  AnsiString Get(int index) override;
  int GetCount() override;
  TObject* GetObject(int index) override;
  void PutObject(int index, TObject* obj) override;

 private:
  TCustomListBox* box_;
};

enum : UINT { LB_SETCOLUMNWIDTH = 0x0195 };

class TCustomListBox : public TWinControl {
 public:
  explicit TCustomListBox(TComponent* owner);
  ~TCustomListBox() override;
  TStrings* Items() const { return items_; }
  int ItemIndex();
  void SetItemIndex(int v);
  // Items in this many columns side by side (0: one column that scrolls vertically).
  int Columns() const { return columns_; }
  void SetColumns(int n);
  // Pixel width of each column set by LB_SETCOLUMNWIDTH (0: none).
  int ColumnWidthPixels() const { return columnWidth_; }
  void SetBounds(int left, int top, int width, int height) override;

 protected:
  ::QWidget* CreateWidget(::QWidget* parentWidget) override;
  void CreateParams(TCreateParams& params) override;
  void CreateWnd() override;
  void DestroyWnd() override;
  // WS_HSCROLL and WS_VSCROLL decide whether the list may show its scroll bars.
  void WindowStyleChanged() override;

 private:
  friend class TListBoxStrings;
  TListBoxStrings* items_;
  TStringList* saved_ = nullptr;  // the items while no window holds them
  int savedIndex_ = -1;
  std::vector<TObject*> objects_;
  int columns_ = 0;
  int columnWidth_ = 0;
  void ColumnsApply();

 protected:
  void DefWndProc(TMessage& message) override;
};

class TListBox : public TCustomListBox {
 public:
  using TCustomListBox::TCustomListBox;
};

// A frame with a caption; its children sit inside the frame.
class TCustomGroupBox : public TCustomControl {
 public:
  explicit TCustomGroupBox(TComponent* owner);
  bool Ctl3D = true;

 protected:
  void AdjustClientRect(TRect& rect) override;
  void Paint() override;
  void SetText(const AnsiString& s) override;
};

class TGroupBox : public TCustomGroupBox {
 public:
  using TCustomGroupBox::TCustomGroupBox;
};

// A group box holding one radio button per item.
class TCustomRadioGroup : public TCustomGroupBox {
 public:
  explicit TCustomRadioGroup(TComponent* owner);
  ~TCustomRadioGroup() override;
  TStrings* Items() const { return items_; }
  int ItemIndex() const { return itemIndex_; }
  void SetItemIndex(int v);
  // The buttons' windows, in item order (the window tree reports them).
  std::vector<::QWidget*> Buttons() const;
  // Items fill this many columns, top to bottom and then left to right.
  int Columns() const { return columns_; }
  void SetColumns(int n);

 protected:
  void CreateWnd() override;
  void AlignControls() override;
  // Places the buttons evenly in the rectangle, in rows of `Columns` buttons.
  void ArrangeButtons(const TRect& rect);

 private:
  void ItemsChanged(TObject*);
  void ButtonsBuild();
  // Only the chosen button (the first when none is) takes the focus from Tab.
  void TabStopsUpdate();
  TStringList* items_;
  int itemIndex_ = -1;
  int columns_ = 1;
};

class TRadioGroup : public TCustomRadioGroup {
 public:
  using TCustomRadioGroup::TCustomRadioGroup;
};

// Combo box messages and scroll bar arrows.
enum : UINT { CB_GETDROPPEDWIDTH = 0x015F, CB_SETDROPPEDWIDTH = 0x0160 };
constexpr int SB_CTL = 2;
constexpr UINT ESB_ENABLE_BOTH = 0, ESB_DISABLE_LTUP = 1, ESB_DISABLE_RTDN = 2, ESB_DISABLE_BOTH = 3;

// A combo box with an edit part; the edit part's messages (EM_SETREADONLY) go to the combo box's window.
class TCustomComboBox : public TWinControl {
 public:
  explicit TCustomComboBox(TComponent* owner);
  TStrings* Items() const { return items_; }
  ~TCustomComboBox() override;
  HWND EditHandle();
  // The item the text shows, or -1.
  int ItemIndex();
  void SetItemIndex(int index);
  // The user chose an item or typed.
  TNotifyEvent OnChange;

 protected:
  ::QWidget* CreateWidget(::QWidget* parentWidget) override;
  void CreateWnd() override;
  void DefWndProc(TMessage& message) override;
  AnsiString WidgetTextGet() override;
  void WidgetTextSet(const AnsiString& s) override;
  virtual void Change();

 private:
  void ItemsChanged(TObject*);
  TStringList* items_;
  int itemIndex_ = -1;  // while no window holds it
};
class TComboBox : public TCustomComboBox {
 public:
  using TCustomComboBox::TCustomComboBox;
};

enum TScrollBarKind { sbHorizontal, sbVertical };
// A scroll bar control whose arrows EnableScrollBar can disable one by one.
class TScrollBar : public TWinControl {
 public:
  explicit TScrollBar(TComponent* owner);
  TScrollBarKind Kind = sbHorizontal;
  // Which arrows take clicks now (the window tree shows them).
  bool ArrowEnabled(bool lineUp) const { return lineUp ? !(arrows_ & ESB_DISABLE_LTUP) : !(arrows_ & ESB_DISABLE_RTDN); }

 protected:
  ::QWidget* CreateWidget(::QWidget* parentWidget) override;

 private:
  friend BOOL EnableScrollBar(HWND, int, UINT);
  UINT arrows_ = ESB_ENABLE_BOTH;
};
BOOL EnableScrollBar(HWND wnd, int bar, UINT arrows);

// Static text: a label with a window of its own.
class TStaticText : public TWinControl {
 public:
  explicit TStaticText(TComponent* owner) : TWinControl(owner) {
    width_ = 65;
    height_ = 17;
    TabStop = false;
  }

 protected:
  ::QWidget* CreateWidget(::QWidget* parentWidget) override;
  AnsiString WidgetTextGet() override;
  void WidgetTextSet(const AnsiString& s) override;
};

}  // namespace StdCtrls
}  // namespace vcl
