// The tab order of a window as Qt keeps it: its focus chain, which holds every widget of the
// window once.
#pragma once

#include <QtWidgets/QWidget>

namespace vcl {

// Whether Tab can reach the widget (it takes the focus by Tab, is enabled and shown in its
// window), inside `within` when given.
inline bool IsTabStop(::QWidget* w, ::QWidget* within = nullptr) {
  return w && (!within || within->isAncestorOf(w)) && (w->focusPolicy() & Qt::TabFocus) && w->isEnabled() &&
         w->isVisibleTo(w->window());
}

// The first tab stop of from's window after it in tab order, inside `within` when given; none
// once the chain comes round to `from`.
inline ::QWidget* NextTabStop(::QWidget* from, ::QWidget* within = nullptr) {
  ::QWidget* window = from->window();
  ::QWidget* w = from->nextInFocusChain();
  for (int guard = 0; w && w != from && guard < 100000; w = w->nextInFocusChain(), ++guard)
    if (w->window() == window && IsTabStop(w, within)) return w;
  return nullptr;
}

}  // namespace vcl
