// What the browser tests ask of a tree's nodes, and a pipe view whose messages they read.
#pragma once

#include <common/ZtvMemo.h>

#include <vcl/ComCtrls.h>

#include <string>
#include <vector>

namespace tree_nodes {

using Texts = std::vector<std::string>;

inline Texts ChildTexts(vcl::TTreeNode* node) {
  Texts out;
  for (int i = 0; node && i < node->Count(); ++i) out.push_back(node->Item(i)->Text());
  return out;
}

inline vcl::TTreeNode* Child(vcl::TTreeNode* node, const char* text) {
  for (int i = 0; node && i < node->Count(); ++i)
    if (node->Item(i)->Text() == text) return node->Item(i);
  return nullptr;
}

class TestView : public ZtvMemo::TViewMemo {
 public:
  using TViewMemo::TViewMemo;
  Texts errors;

 protected:
  void ErrorShow(const vcl::AnsiString& text, int, int) override { errors.push_back(text); }
};

}  // namespace tree_nodes
