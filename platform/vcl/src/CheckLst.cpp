#include <vcl/CheckLst.h>

#include <vcl/SysUtils.h>

#include <QtWidgets/QListWidget>

namespace vcl {
inline namespace CheckLst {

namespace {
::QListWidgetItem* ItemOf(TCheckListBox* box, int index) {
  box->HandleNeeded();
  auto* list = static_cast<::QListWidget*>(box->Widget());
  if (index < 0 || index >= list->count()) box->Items()->Strings(index);  // raises the list index error
  return list->item(index);
}
}  // namespace

// Every item that enters the list becomes checkable, unchecked.
::QWidget* TCheckListBox::CreateWidget(::QWidget* parentWidget) {
  auto* list = static_cast<::QListWidget*>(TCustomListBox::CreateWidget(parentWidget));
  ::QObject::connect(list->model(), &::QAbstractItemModel::rowsInserted, list, [list](const ::QModelIndex&, int first,
                                                                                    int last) {
    for (int i = first; i <= last; ++i) {
      ::QListWidgetItem* item = list->item(i);
      item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
      item->setCheckState(Qt::Unchecked);
    }
  });
  ::QObject::connect(list, &::QListWidget::itemChanged, list, [this] {
    if (HandleAllocated() && OnClickCheck) OnClickCheck(this);
  });
  return list;
}

bool TCheckListBox::Checked(int index) { return ItemOf(this, index)->checkState() == Qt::Checked; }
void TCheckListBox::SetChecked(int index, bool value) {
  ::QListWidgetItem* item = ItemOf(this, index);
  auto* list = item->listWidget();
  const ::QSignalBlocker quiet(list);  // only the user's changes are reported
  item->setCheckState(value ? Qt::Checked : Qt::Unchecked);
}
bool TCheckListBox::ItemEnabled(int index) { return ItemOf(this, index)->flags() & Qt::ItemIsEnabled; }
void TCheckListBox::SetItemEnabled(int index, bool value) {
  ::QListWidgetItem* item = ItemOf(this, index);
  const ::QSignalBlocker quiet(item->listWidget());
  item->setFlags(value ? item->flags() | Qt::ItemIsEnabled : item->flags() & ~Qt::ItemIsEnabled);
}

}  // namespace CheckLst
}  // namespace vcl
