// A grid of text cells with fixed (label) rows and columns, and a status bar.
#pragma once

#include <vcl/Controls.h>

#include <vector>

namespace vcl {
inline namespace Grids {

// (Sender, column, row, text): the user changed a cell.
using TSetEditEvent = TEvent<void(TObject*, int, int, const AnsiString&)>;

class TStringGrid : public TWinControl {
 public:
  explicit TStringGrid(TComponent* owner);
  int ColCount() const { return cols_; }
  int RowCount() const { return rows_; }
  void SetColCount(int n);
  void SetRowCount(int n);
  int FixedCols = 1;
  int FixedRows = 1;
  // Options: data cells the user may edit; ranges of cells that may be selected.
  bool Editing = false;
  bool RangeSelect = false;
  AnsiString Cells(int col, int row) const;
  void SetCells(int col, int row, const AnsiString& text);
  int ColWidth(int col) const;
  void SetColWidth(int col, int width);
  // The selected cell.
  int Col();
  int Row();
  void SetCell(int col, int row);
  // The cell under a client point; -1, -1 outside the cells.
  void MouseToCell(int x, int y, int& col, int& row);
  // The client rectangle of a cell.
  TRect CellRect(int col, int row);
  TSetEditEvent OnSetEditText;

 protected:
  ::QWidget* CreateWidget(::QWidget* parentWidget) override;
  void CreateWnd() override;

 private:
  void Fill();
  void CellShow(int col, int row);
  int cols_ = 5, rows_ = 5;
  std::vector<std::vector<AnsiString>> cells_;  // [row][col]
  std::vector<int> widths_;
  bool filling_ = false;
};

// A status bar at the bottom of its form, with one simple panel.
class TStatusBar : public TWinControl {
 public:
  explicit TStatusBar(TComponent* owner);
  bool SimplePanel = true;
  AnsiString SimpleText() const { return text_; }
  void SetSimpleText(const AnsiString& text);

 protected:
  ::QWidget* CreateWidget(::QWidget* parentWidget) override;

 private:
  AnsiString text_;
};

}  // namespace Grids
}  // namespace vcl
