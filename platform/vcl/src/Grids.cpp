#include <vcl/Grids.h>
#include "qt_text.h"

#include <QtWidgets/QHeaderView>
#include <QtWidgets/QLabel>
#include <QtWidgets/QTableWidget>

#include <algorithm>

namespace vcl {
inline namespace Grids {

// ---- string grid --------------------------------------------------------------------------------
TStringGrid::TStringGrid(TComponent* owner) : TWinControl(owner) {
  width_ = 320;
  height_ = 120;
  SetRowCount(rows_);
  SetColCount(cols_);
}

void TStringGrid::SetColCount(int n) {
  cols_ = std::max(n, 1);
  for (auto& row : cells_) row.resize(static_cast<std::size_t>(cols_));
  widths_.resize(static_cast<std::size_t>(cols_), 64);
  Fill();
}
void TStringGrid::SetRowCount(int n) {
  rows_ = std::max(n, 1);
  cells_.resize(static_cast<std::size_t>(rows_), std::vector<AnsiString>(static_cast<std::size_t>(cols_)));
  Fill();
}

AnsiString TStringGrid::Cells(int col, int row) const {
  if (col < 0 || row < 0 || col >= cols_ || row >= rows_) return {};
  return cells_[static_cast<std::size_t>(row)][static_cast<std::size_t>(col)];
}
void TStringGrid::SetCells(int col, int row, const AnsiString& text) {
  if (col < 0 || row < 0 || col >= cols_ || row >= rows_) return;
  cells_[static_cast<std::size_t>(row)][static_cast<std::size_t>(col)] = text;
  CellShow(col, row);
}

int TStringGrid::ColWidth(int col) const { return col >= 0 && col < cols_ ? widths_[static_cast<std::size_t>(col)] : 0; }
void TStringGrid::SetColWidth(int col, int width) {
  if (col < 0 || col >= cols_) return;
  widths_[static_cast<std::size_t>(col)] = width;
  if (auto* table = static_cast<::QTableWidget*>(widget_)) table->setColumnWidth(col, width);
}

int TStringGrid::Col() { return widget_ ? std::max(static_cast<::QTableWidget*>(widget_)->currentColumn(), FixedCols) : FixedCols; }
int TStringGrid::Row() { return widget_ ? std::max(static_cast<::QTableWidget*>(widget_)->currentRow(), FixedRows) : FixedRows; }
void TStringGrid::SetCell(int col, int row) {
  if (auto* table = static_cast<::QTableWidget*>(widget_)) table->setCurrentCell(row, col);
}

void TStringGrid::MouseToCell(int x, int y, int& col, int& row) {
  col = row = -1;
  auto* table = static_cast<::QTableWidget*>(widget_);
  if (!table) return;
  ::QPoint at = table->viewport()->mapFrom(table, ::QPoint(x, y));
  ::QModelIndex index = table->indexAt(at);
  if (!index.isValid()) return;
  col = index.column();
  row = index.row();
}

TRect TStringGrid::CellRect(int col, int row) {
  auto* table = static_cast<::QTableWidget*>(widget_);
  if (!table || col < 0 || row < 0 || col >= cols_ || row >= rows_) return {};
  ::QRect r = table->visualRect(table->model()->index(row, col));
  ::QPoint at = table->viewport()->mapTo(table, r.topLeft());
  return {at.x(), at.y(), at.x() + r.width(), at.y() + r.height()};
}

::QWidget* TStringGrid::CreateWidget(::QWidget* parentWidget) {
  auto* table = new ::QTableWidget(parentWidget);
  table->horizontalHeader()->hide();
  table->verticalHeader()->hide();
  table->verticalHeader()->setDefaultSectionSize(table->fontMetrics().height() + 6);
  ::QObject::connect(table, &::QTableWidget::itemChanged, table, [this](::QTableWidgetItem* item) {
    if (filling_ || !item) return;
    int row = item->row(), col = item->column();
    if (row < FixedRows || col < FixedCols || row >= rows_ || col >= cols_) return;
    AnsiString text = A(item->text());
    cells_[static_cast<std::size_t>(row)][static_cast<std::size_t>(col)] = text;
    if (OnSetEditText) OnSetEditText(this, col, row, text);
  });
  return table;
}

void TStringGrid::CreateWnd() {
  TWinControl::CreateWnd();
  Fill();
}

void TStringGrid::Fill() {
  auto* table = static_cast<::QTableWidget*>(widget_);
  if (!table) return;
  filling_ = true;
  table->setRowCount(rows_);
  table->setColumnCount(cols_);
  table->setSelectionMode(RangeSelect ? ::QAbstractItemView::ContiguousSelection : ::QAbstractItemView::SingleSelection);
  table->setEditTriggers(Editing ? ::QAbstractItemView::AllEditTriggers : ::QAbstractItemView::NoEditTriggers);
  for (int c = 0; c < cols_; ++c) table->setColumnWidth(c, widths_[static_cast<std::size_t>(c)]);
  filling_ = false;
  for (int r = 0; r < rows_; ++r)
    for (int c = 0; c < cols_; ++c) CellShow(c, r);
}

void TStringGrid::CellShow(int col, int row) {
  auto* table = static_cast<::QTableWidget*>(widget_);
  if (!table || row >= table->rowCount() || col >= table->columnCount()) return;
  filling_ = true;
  ::QTableWidgetItem* item = table->item(row, col);
  if (!item) {
    item = new ::QTableWidgetItem;
    if (row < FixedRows || col < FixedCols) {
      item->setFlags(Qt::ItemIsEnabled);
      item->setBackground(table->palette().button());
    }
    table->setItem(row, col, item);
  }
  item->setText(Q(cells_[static_cast<std::size_t>(row)][static_cast<std::size_t>(col)]));
  filling_ = false;
}

// ---- status bar ---------------------------------------------------------------------------------
TStatusBar::TStatusBar(TComponent* owner) : TWinControl(owner) {
  height_ = 19;
  SetAlign(alBottom);
}

::QWidget* TStatusBar::CreateWidget(::QWidget* parentWidget) {
  auto* label = new ::QLabel(parentWidget);
  label->setFrameStyle(::QFrame::Panel | ::QFrame::Sunken);
  label->setText(Q(text_));
  return label;
}

void TStatusBar::SetSimpleText(const AnsiString& text) {
  text_ = text;
  if (auto* label = static_cast<::QLabel*>(widget_)) label->setText(Q(text));
}

}  // namespace Grids
}  // namespace vcl
