#include "Zselctor.h"

#include <common/FormBuild.h>

#include <vcl/Dialogs.h>

namespace Zselctor {

using FormBuild::ButtonPlace;
using ZBrowser::TrimBlanks;
using ZBrwsfmx::UNCServerNameGet;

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

AnsiString ScopeText(int kinds) {
  AnsiString names;
  const std::pair<int, const char*> all[] = {{kServer, "servers"}, {kBoard, "zavs"}, {kPipe, "pipes"}};
  for (const auto& [bit, name] : all)
    if (kinds & bit) names += (names.empty() ? "" : ", ") + AnsiString(name);
  return "[" + names + "]";
}

TZavSelect::TZavSelect(TComponent* owner, const AnsiString& initial, int acceptUnknown, int selectable)
    : TForm(owner), acceptUnknown_(acceptUnknown), selectable_(selectable) {
  std::int32_t state = -1;
  try {
    if (!Zavio32x::ZavHandleQueryInt32(nullptr, "LocalServerState_sys", state)) state = -1;
  } catch (const Exception&) {
    state = -1;
  }
  localServerState_ = state;
  // The browse frame keeps the width its controls are laid out for (wider than the form made
  // for other fonts gave it), the buttons beside it.
  FormBuild::DialogFrame(this, "ZavSelect", bsSizeable, 520, 317);
  Position = poScreenCenter;
  SetCaption("Zav Select");
  ZavSelectFrame1 = FormBuild::Place(this, new ZBrwsfmx::TZavBrowseFrameX(this), "ZavSelectFrame1", 0, 0, 420, 314);
  ZavSelectFrame1->SetAlign(alLeft);
  ZavSelectFrame1->CaptionSet("");
  SelectBtn = ButtonPlace(this, "SelectBtn", "S&elect", 432, 250, true, false);
  CancelBtn = ButtonPlace(this, "CancelBtn", "&Cancel", 432, 282, false, true);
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
  if (localServerState_ == -1) ZavSelectFrame1->SearchMethodSet(ZBrowser::smTcpIp);
  ZavSelectFrame1->Loaded();
}

void TZavSelect::MessageShow(const AnsiString& text) { ShowMessage(text); }

bool TZavSelect::YesAsked(const AnsiString& question) {
  return MessageDlg(question, mtConfirmation, TMsgDlgButtons{mbYes, mbNo}) == mrYes;
}

bool TZavSelect::SelectedKindAllowed(TTreeNode* node) const {
  if (!node) return false;
  switch (node->Level()) {
    case 1: return selectable_ & kServer;
    case 2: return selectable_ & kBoard;
    case 4: return (selectable_ & kPipe) && ZavSelectFrame1->ZavTreeView->NodeObjectIDGet(node) == ZBrowser::doCompipes;
    default: return false;
  }
}

bool TZavSelect::PathKind(const AnsiString& text) const {
  switch (PathDepth(text)) {
    case 1: return selectable_ & kServer;
    case 2: return selectable_ & kBoard;
    case 3: return selectable_ & kPipe;
    default: return false;
  }
}

bool TZavSelect::UnknownAccepted(int kind, int level) const {
  bool serverKnown = (acceptUnknown_ & kServer) || level >= 1;
  switch (kind) {
    case kServer: return acceptUnknown_ & kServer;
    case kBoard: return (acceptUnknown_ & kBoard) && serverKnown;
    case kPipe: return (acceptUnknown_ & kPipe) && (level >= 2 || (acceptUnknown_ & kBoard)) && serverKnown;
    default: return false;
  }
}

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
  if (NoUnknownAccepted()) {
    MessageShow("Error: The target \"" + text + "\" does not exist. Make a new selection or click \"Cancel\" to abort.");
    return;
  }
  if (!PathKind(path)) {
    MessageShow("Error: The selection \"" + text + "\" does not meet the specified scope of " + ScopeText(selectable_) +
                ". Make a new selection or click \"Cancel\" to abort.");
    return;
  }
  const int kinds[] = {0, kServer, kBoard, kPipe};
  if (UnknownAccepted(kinds[PathDepth(path)], node ? node->Level() : 0)) {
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
  if (box->Focused()) {
    box->Extensions()->ChangeDelayedCancel();
    ZavSelectFrame1->ZavTreeView->ServerAdd(UNCServerNameGet(box->Caption()),
                                            Method<&TZavSelect::ServerAddedChoose>(this));
    return;
  }
  ZavSelectFrame1->Closing();
  Choose(TrimBlanks(box->Caption()));
}

void TZavSelect::ServerAddedChoose(TObject*) {
  ZavSelectFrame1->Closing();
  Choose(UNCServerNameGet(TrimBlanks(ZavSelectFrame1->FindServerEdit->Caption())));
}

void TZavSelect::CancelBtnClick(TObject*) { SetModalResult(mrCancel); }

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
