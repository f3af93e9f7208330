/*
 * Runs a modal dialog in which the user picks a server, board or pipe from a browse tree or by
 * typing its name. The Select button leads to Choose, directly or after the typed server has been
 * added to the tree. Choose prefers an exact match in the tree; any other text is judged by the
 * depth of its path against two bit sets, the kinds that may be selected and the kinds that may be
 * unknown. Chosen is filled before the modal result becomes mrOk, and ExecuteZavSelect copies it
 * out only then.
 */
#include "Zselctor.h"

#include <common/FormBuild.h>

#include <vcl/Dialogs.h>

namespace Zselctor {

using FormBuild::ButtonPlace;
using ZBrowser::TrimBlanks;
using ZBrwsfmx::UNCServerNameGet;

// Cuts the last part off until only the server is left, and counts the cuts: "\\srv\Zav0\$sysin"
// loses two parts and gives 3, "\\srv" gives 1. Text that does not start with two backslashes and
// a further character gives 0, however many parts it has.
int PathDepth(const AnsiString& text) {
  AnsiString rest = text;
  int cuts = 0;
  while (rest.size() > 3) {
    auto at = rest.rfind('\\');
    if (at == AnsiString::npos || at < 3) break;
    rest.resize(at);
    ++cuts;
  }
  return rest.size() > 2 && rest[0] == '\\' && rest[1] == '\\' && rest[2] != '\\' ? cuts + 1 : 0;
}

// Lists the set bits in fixed order for the messages: kServer and kPipe together give "[servers,
// pipes]", no bits give "[]".
AnsiString ScopeText(int kinds) {
  AnsiString names;
  const std::pair<int, const char*> all[] = {{kServer, "servers"}, {kBoard, "zavs"}, {kPipe, "pipes"}};
  for (const auto& [bit, name] : all)
    if (kinds & bit) names += (names.empty() ? "" : ", ") + AnsiString(name);
  return "[" + names + "]";
}

TZavSelect::TZavSelect(TComponent* owner, const AnsiString& initial, int acceptUnknown, int selectable)
    : TForm(owner), acceptUnknown_(acceptUnknown), selectable_(selectable) {
  // -1 stands for a state that could not be read, whether the query returned false or threw.
  // Catching here matters: an exception leaving the constructor would make ExecuteZavSelect return
  // 0 without showing the dialog.
  std::int32_t state = -1;
  try {
    if (!Zavio32x::ZavHandleQueryInt32(nullptr, "LocalServerState_sys", state)) state = -1;
  } catch (const Exception&) {
    state = -1;
  }
  localServerState_ = state;
  FormBuild::DialogFrame(this, "ZavSelect", bsSizeable, 483, 317);
  Position = poScreenCenter;
  SetCaption("Zav Select");
  ZavSelectFrame1 = FormBuild::Place(this, new ZBrwsfmx::TZavBrowseFrameX(this), "ZavSelectFrame1", 0, 0, 483, 317);
  ZavSelectFrame1->SetAlign(alClient);
  ZavSelectFrame1->CaptionSet("");
  FrameLayout();
  SelectBtn = ButtonPlace(this, "SelectBtn", "S&elect", kColumnLeft, 150, true, false);
  CancelBtn = ButtonPlace(this, "CancelBtn", "&Cancel", kColumnLeft, 182, false, true);
  SelectBtn->SetAnchors({akTop, akRight});
  CancelBtn->SetAnchors({akTop, akRight});
  SelectBtn->OnClick = Method<&TZavSelect::SelectBtnClick>(this);
  CancelBtn->OnClick = Method<&TZavSelect::CancelBtnClick>(this);

  AnsiString start = TrimBlanks(initial);
  auto* box = ZavSelectFrame1->FindServerEdit;
  if (!start.empty()) {
    if (localServerState_ == 4 || ZavSelectFrame1->ZavTreeView->SearchMethod != ZBrowser::smLocal) {
      box->HandleNeeded();  // the change that starts the delayed one comes from the window
      box->SetCaption(start);
      box->Extensions()->ChangeDelayedForce();
    } else {
      box->Extensions()->ChangeDelayedCancel();
      box->Extensions()->TextNoChangeSet(start);
    }
  }
  // Comes after the start text is handled, so the test above sees the search method the frame
  // began with and not the one set here.
  if (localServerState_ == -1) ZavSelectFrame1->SearchMethodSet(ZBrowser::smTcpIp);
  ZavSelectFrame1->Loaded();
}

// The frame as this dialog holds it: the tree and the descriptions narrower
// on the left, the find box across the bottom, the search's transport, cache
// and Refresh in the right-hand column, the buttons below them.
void TZavSelect::FrameLayout() {
  auto* frame = ZavSelectFrame1;
  // The group box fills the frame once the windows align it; it has that size
  // before the controls are anchored in it, or each anchor would keep its
  // distance to the edges of the frame's own first size.
  frame->GroupBox->SetBounds(0, 0, frame->Width(), frame->Height());
  // An aligned control gets its place from its parent, so the alignment is taken off before the
  // bounds are set; the same goes for BottomPanel.
  frame->ZavTreeView->SetAlign(alNone);
  frame->ZavTreeView->SetBounds(2, 16, 330, 111);
  frame->ZavTreeView->SetAnchors({akLeft, akTop, akRight, akBottom});
  frame->BottomPanel->SetAlign(alNone);
  frame->BottomPanel->SetBounds(2, 127, 472, 185);
  frame->BottomPanel->SetAnchors({akLeft, akRight, akBottom});
  frame->DescriptionBox->SetBounds(4, 15, 330, 110);  // its top 142 in the frame
  // The description lines and the progress bar within the narrower box.
  frame->DescPanel->SetWidth(318);
  for (int i = 0; i < 4; ++i) {
    frame->LbConfig[i]->SetWidth(302);
    frame->LbDes[i]->SetWidth(202);
  }
  frame->SearchProgressBar->SetWidth(302);
  frame->FindServerLb->SetBounds(8, 128, 90, 17);
  frame->FindServerEdit->SetBounds(8, 146, 374, 24);
  frame->FindServerEdit->SetAnchors({akLeft, akTop, akRight});
  frame->ActionBtn->SetBounds(386, 146, 24, 24);
  frame->ActionBtn->SetAnchors({akTop, akRight});
  const int top[] = {16, 34, 64, 88};
  TControl* column[] = {frame->SearchLb, frame->TransportBox, frame->CachedCheckBox, frame->RefreshBtn};
  for (int i = 0; i < 4; ++i) {
    // Bounds and anchors are relative to the parent, so the new parent must be set first.
    column[i]->SetParent(frame->GroupBox);
    column[i]->SetBounds(kColumnLeft, top[i], column[i]->Width(), column[i]->Height());
    column[i]->SetAnchors({akTop, akRight});
  }
  frame->TransportBox->SetWidth(110);
}

void TZavSelect::MessageShow(const AnsiString& text) { ShowMessage(text); }

bool TZavSelect::YesAsked(const AnsiString& question) {
  return MessageDlg(question, mtConfirmation, TMsgDlgButtons{mbYes, mbNo}) == mrYes;
}

// Works on tree levels, where a pipe is at level 4, while PathDepth gives a pipe 3; the two
// numberings must not be mixed. Level 4 also needs the doCompipes object type, and a null node is
// refused.
bool TZavSelect::SelectedKindAllowed(TTreeNode* node) const {
  if (!node) return false;
  switch (node->Level()) {
    case 1: return selectable_ & kServer;
    case 2: return selectable_ & kBoard;
    case 4: return (selectable_ & kPipe) && ZavSelectFrame1->ZavTreeView->NodeObjectIDGet(node) == ZBrowser::doCompipes;
    default: return false;
  }
}

// The counterpart of SelectedKindAllowed for text without an exact node: only the depth can be
// judged, so any third part counts as a pipe.
bool TZavSelect::PathKind(const AnsiString& text) const {
  switch (PathDepth(text)) {
    case 1: return selectable_ & kServer;
    case 2: return selectable_ & kBoard;
    case 3: return selectable_ & kPipe;
    default: return false;
  }
}

// The level tells how much of the path the tree already knows, 0 for nothing. Each unknown part
// above the target needs its own bit: a pipe needs only kPipe at level 2, kPipe and kBoard at
// level 1, and all three bits at level 0.
bool TZavSelect::UnknownAccepted(int kind, int level) const {
  bool serverKnown = (acceptUnknown_ & kServer) || level >= 1;
  switch (kind) {
    case kServer: return acceptUnknown_ & kServer;
    case kBoard: return (acceptUnknown_ & kBoard) && serverKnown;
    case kPipe: return (acceptUnknown_ & kPipe) && (level >= 2 || (acceptUnknown_ & kBoard)) && serverKnown;
    default: return false;
  }
}

// Resolves the path by selecting it in the tree. A node of the wrong kind brings a message and no
// modal result, so the user can choose again.
void TZavSelect::SelectNode(const AnsiString& path) {
  auto* tree = ZavSelectFrame1->ZavTreeView;
  tree->SelectedNodeSet(path);
  TTreeNode* node = tree->Selected();
  if (SelectedKindAllowed(node)) {
    Chosen = tree->CookedNodePathGet(node);
    SetModalResult(mrOk);
    return;
  }
  MessageShow("Error: The selection \"" + tree->NodeCompletePathGet(node) + "\" does not meet the specified scope of " +
              ScopeText(selectable_) + ". Make a new selection or click \"Cancel\" to abort.");
}

void TZavSelect::Choose(const AnsiString& text) {
  if (text.empty()) return;
  AnsiString path = UNCServerNameGet(text);
  bool exact = false;
  TTreeNode* node = ZavSelectFrame1->ZavTreeView->NodeGetFromString(path, exact);
  if (exact) {
    SelectNode(path);
    return;
  }
  // Tested before the kind, so when no unknown target is accepted the user hears that the target
  // does not exist and nothing about scope.
  if (NoUnknownAccepted()) {
    MessageShow("Error: The target \"" + text + "\" does not exist. Make a new selection or click \"Cancel\" to abort.");
    return;
  }
  if (!PathKind(path)) {
    MessageShow("Error: The selection \"" + text + "\" does not meet the specified scope of " + ScopeText(selectable_) +
                ". Make a new selection or click \"Cancel\" to abort.");
    return;
  }
  // Indexed by path depth, so "\\srv\Zav0" (2) gives kBoard. The PathKind test above must stay
  // ahead of this: it lets only depths 1 to 3 through, and a deeper path would read past the
  // array.
  const int kinds[] = {0, kServer, kBoard, kPipe};
  if (UnknownAccepted(kinds[PathDepth(path)], node ? node->Level() : 0)) {
    // Answering No leaves Chosen and the modal result alone, so the dialog stays open.
    if (YesAsked("The target \"" + text + "\" does not appear to exist. Select it anyway?")) {
      Chosen = path;
      SetModalResult(mrOk);
    }
    return;
  }
  MessageShow("Error: The unknown selection \"" + text + "\" is not qualified for the specified option of accepting unknown " +
              ScopeText(acceptUnknown_) + ". Type in a new selection or click \"Cancel\" to abort.");
}

void TZavSelect::SelectBtnClick(TObject*) {
  auto* box = ZavSelectFrame1->FindServerEdit;
  // With the focus in the find box the typed server goes to the tree first, and the choice is left
  // to ServerAddedChoose. The pending delayed change is cancelled so that it does not act on the
  // same text as well.
  if (box->Focused()) {
    box->Extensions()->ChangeDelayedCancel();
    ZavSelectFrame1->ZavTreeView->ServerAdd(UNCServerNameGet(box->Caption()),
                                            Method<&TZavSelect::ServerAddedChoose>(this));
    return;
  }
  ZavSelectFrame1->Closing();
  Choose(TrimBlanks(box->Caption()));
}

// Reads the box again instead of keeping the text given to ServerAdd, so an edit made before this
// call counts.
void TZavSelect::ServerAddedChoose(TObject*) {
  ZavSelectFrame1->Closing();
  Choose(UNCServerNameGet(TrimBlanks(ZavSelectFrame1->FindServerEdit->Caption())));
}

void TZavSelect::CancelBtnClick(TObject*) { SetModalResult(mrCancel); }

// Returns the modal result, or 0 when a vcl exception stopped the dialog; name changes only on
// mrOk. The pointer starts as null outside the try, so a failed constructor leaves nothing to free
// while a failure in ShowModal still frees the dialog.
int ExecuteZavSelect(TComponent* owner, int selectable, int acceptUnknown, AnsiString& name, const AnsiString& initial) {
  TZavSelect* dialog = nullptr;
  int result = 0;
  try {
    dialog = new TZavSelect(owner, initial, acceptUnknown, selectable);
    result = dialog->ShowModal();
    if (result == mrOk) name = dialog->Chosen;
  } catch (const Exception&) {
    result = 0;
  }
  if (dialog) dialog->Free();
  return result;
}

}  // namespace Zselctor
