// cplhost: the Control Panel. It loads every applet (*.cpl) of the system folder, lists each
// entry with the icon, name and description of the applet's resources, and opens an entry
// on a double click or Enter (CPL_DBLCLK on the window thread with its window). Closing
// sends each applet CPL_STOP per entry and CPL_EXIT.
//
//   cplhost                         the window
//   cplhost <applet> [parameters]   opens the applet's first entry with CPL_STARTWPARMSA and the
//                                   parameters; exits with 0 when the applet answered 0, else 1
//
// Each opening prints "<applet> <entry>: <answer>" on standard output.
#include <vcl/ComCtrls.h>
#include <vcl/Forms.h>
#include <vcl/Grids.h>
#include <vcl/ImgList.h>
#include <vcl/Resources.h>
#include <vcl/Windows.h>

#include <QtGui/QIcon>
#include <QtWidgets/QAbstractItemView>

// After the framework, whose names the platform's error macros would replace.
#include <platform/files.h>
#include <platform/kernel.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

using namespace vcl;

namespace {

// The applet interface.
enum : UINT { CPL_INIT = 1, CPL_GETCOUNT = 2, CPL_INQUIRE = 3, CPL_DBLCLK = 5, CPL_STOP = 6, CPL_EXIT = 7,
              CPL_STARTWPARMSA = 9 };
struct CPLINFO {
  int idIcon;
  int idName;
  int idInfo;
  LONG_PTR lData;
};
using APPLET_PROC = LONG_PTR (*)(HWND, UINT, LPARAM, LPARAM);

// More entries than any applet has: a count beyond it is taken as broken.
constexpr LONG_PTR kEntriesMax = 64;

struct Entry {
  int index;
  LONG_PTR data;
  std::string name, description;
  ::QIcon icon;
};

struct Applet {
  std::string file;  // as shown and printed: the file's name
  APPLET_PROC proc;
  std::vector<Entry> entries;
};

std::string ResourceString(HMODULE module, int id) {
  char text[256];
  return LoadStringA(reinterpret_cast<HINSTANCE>(module), static_cast<UINT>(id), text, sizeof text) > 0 ? text : "";
}

// Loads an applet and asks it for its entries; none when it is no applet or refuses to start.
std::unique_ptr<Applet> AppletLoad(const std::string& path, const std::string& file) {
  HMODULE module = LoadLibraryA(path.c_str());
  if (!module) {
    std::fprintf(stderr, "cplhost: %s does not load (%u)\n", path.c_str(), static_cast<unsigned>(GetLastError()));
    return nullptr;
  }
  auto proc = reinterpret_cast<APPLET_PROC>(reinterpret_cast<void*>(GetProcAddress(module, "CPlApplet")));
  if (!proc || proc(nullptr, CPL_INIT, 0, 0) == 0) {
    std::fprintf(stderr, "cplhost: %s is no applet or refused to start\n", path.c_str());
    FreeLibrary(module);
    return nullptr;
  }
  auto applet = std::make_unique<Applet>(Applet{file, proc, {}});
  LONG_PTR count = proc(nullptr, CPL_GETCOUNT, 0, 0);
  if (count < 0 || count > kEntriesMax) count = 0;
  for (int i = 0; i < count; ++i) {
    CPLINFO info{};
    proc(nullptr, CPL_INQUIRE, i, reinterpret_cast<LPARAM>(&info));
    ::QIcon icon;
    if (HICON handle = LoadIconA(reinterpret_cast<HINSTANCE>(module), MakeIntResource(static_cast<WORD>(info.idIcon)))) {
      icon = IconOfHandle(handle);
      DestroyIcon(handle);
    }
    applet->entries.push_back({i, info.lData, ResourceString(module, info.idName), ResourceString(module, info.idInfo),
                               icon});
  }
  // The library stays loaded: its resources are found where it lies in memory.
  return applet;
}

void AppletStop(Applet& applet) {
  for (const Entry& e : applet.entries) applet.proc(nullptr, CPL_STOP, e.index, e.data);
  applet.proc(nullptr, CPL_EXIT, 0, 0);
}

LONG_PTR Open(Applet& applet, const Entry& entry, HWND window, UINT message, const std::string& parameters) {
  LPARAM second = message == CPL_STARTWPARMSA ? reinterpret_cast<LPARAM>(parameters.c_str()) : entry.data;
  LONG_PTR answer = applet.proc(window, message, entry.index, second);
  std::printf("%s %d: %ld\n", applet.file.c_str(), entry.index, static_cast<long>(answer));
  std::fflush(stdout);
  return answer;
}

std::string SystemFolder() {
  char folder[MAX_PATH];
  UINT n = GetSystemDirectoryA(folder, sizeof folder);
  return n == 0 || n >= sizeof folder ? std::string() : std::string(folder);
}

std::vector<std::unique_ptr<Applet>> AppletsLoad() {
  std::vector<std::unique_ptr<Applet>> applets;
  std::string folder = SystemFolder();
  if (folder.empty()) return applets;
  WIN32_FIND_DATAA found{};
  HANDLE search = FindFirstFileA((folder + "\\*.cpl").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return applets;
  do {
    if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
    if (auto applet = AppletLoad(folder + "\\" + found.cFileName, found.cFileName)) applets.push_back(std::move(applet));
  } while (FindNextFileA(search, &found));
  FindClose(search);
  return applets;
}

class TControlPanel : public TForm {
 public:
  explicit TControlPanel(TComponent* owner) : TForm(owner), applets_(AppletsLoad()) {
    SetName("ControlPanel");
    SetCaption("Control Panel");
    SetBounds(40, 40, 420, 300);
    Images = new TImageList(32, 32);
    Entries = new TTreeView(this);
    Entries->SetName("Entries");
    Entries->SetParent(this);
    Entries->SetAlign(alClient);
    Entries->ReadOnly = true;
    Entries->SetImages(Images);
    Entries->OnKeyDown = Method<&TControlPanel::EntriesKeyDown>(this);
    Entries->OnChange = Method<&TControlPanel::EntriesChange>(this);
    Description = new TStatusBar(this);
    Description->SetName("Description");
    Description->SetParent(this);
    Description->SetAlign(alBottom);
    for (auto& applet : applets_)
      for (Entry& entry : applet->entries) {
        TTreeNode* node = Entries->ItemsAdd(nullptr, entry.name);
        if (!entry.icon.isNull()) {
          node->SetImageIndex(Images->AddImage(entry.icon));
          node->SetSelectedIndex(node->ImageIndex());
        }
        nodes_.push_back({node, applet.get(), &entry});
      }
    OnClose = Method<&TControlPanel::FormClose>(this);
    // The list's rows take the double click in the view itself.
    Entries->HandleNeeded();
    if (auto* view = qobject_cast<::QAbstractItemView*>(Entries->Widget()))
      ::QObject::connect(view, &::QAbstractItemView::doubleClicked, view, [this] { OpenSelected(); });
  }
  ~TControlPanel() override { delete Images; }

  TTreeView* Entries;
  TStatusBar* Description;
  TImageList* Images;

 private:
  struct Shown {
    TTreeNode* node;
    Applet* applet;
    Entry* entry;
  };
  const Shown* Find(TTreeNode* node) const {
    for (const Shown& s : nodes_)
      if (s.node == node) return &s;
    return nullptr;
  }
  void OpenSelected() {
    if (const Shown* s = Find(Entries->Selected())) Open(*s->applet, *s->entry, Handle(), CPL_DBLCLK, "");
  }
  void EntriesKeyDown(TObject*, WORD& key, TShiftState) {
    if (key == VK_RETURN) OpenSelected();
  }
  void EntriesChange(TObject*, TTreeNode* node) {
    const Shown* s = Find(node);
    Description->SetSimpleText(s ? s->entry->description : "");
  }
  void FormClose(TObject*, TCloseAction&) {
    for (auto& applet : applets_) AppletStop(*applet);
    applets_.clear();
  }

  std::vector<std::unique_ptr<Applet>> applets_;
  std::vector<Shown> nodes_;
};

// The applet named on the command line: a file of the system folder, or a path of its own.
int StartWithParameters(const std::string& name, const std::string& parameters) {
  bool path = name.find_first_of("\\/:") != std::string::npos;
  std::string file = path ? name.substr(name.find_last_of("\\/:") + 1) : name;
  auto applet = AppletLoad(path ? name : SystemFolder() + "\\" + name, file);
  if (!applet || applet->entries.empty()) return 1;
  LONG_PTR answer = Open(*applet, applet->entries.front(), nullptr, CPL_STARTWPARMSA, parameters);
  AppletStop(*applet);
  return answer == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  Application = new TApplication(nullptr);
  Application->Initialize(&argc, argv);
  Application->Title = "Control Panel";
  if (argc > 1) {
    std::string parameters;
    for (int i = 2; i < argc; ++i) parameters += (i > 2 ? " " : "") + std::string(argv[i]);
    return StartWithParameters(argv[1], parameters);
  }
  TControlPanel* form;
  Application->CreateForm(form);
  Application->Run();
  return 0;
}
