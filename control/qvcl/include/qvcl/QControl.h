// The shell's system image list as an image list, a hidden utility window that can
// release itself later, and the realignment of a control's parent.
#pragma once

#include <qvcl/QKernel.h>
#include <vcl/Controls.h>
#include <vcl/ImgList.h>

namespace qvcl {
inline namespace QControl {

enum TESystemImageSize { sis_Small, sis_Large };
enum TESystemImageType { sit_Small, sit_Shell };
enum TESystemImageModify { sim_LinkOverlay, sim_OpenIcon, sim_Selected };

// Shares the shell's list of file and folder icons; never frees it.
class TSystemImageList : public TDragImageList {
 public:
  explicit TSystemImageList(TComponent* owner);
  TSystemImageList(int width, int height) : TDragImageList(width, height) {}
  TESystemImageSize ImageSize() const { return imageSize_; }
  void ImageSizeSet(TESystemImageSize size);
  void HandleNeeded();
  int FileIconIndexGet(const AnsiString& fileName);
  void FileIconGet(const AnsiString& fileName, TIcon* icon);
  void DefineProperties(TFiler* filer) override;

 private:
  UINT SizeFlag() const;
  TESystemImageSize imageSize_ = sis_Small;
};

// A non-visual object with a hidden window that receives messages.
class TUtilityWindow : public TObject {
 public:
  ~TUtilityWindow() override;
  HWND Handle() {
    HandleNeeded();
    return handle_;
  }
  void HandleNeeded();
  void HandleFree();
  bool HandleAllocated() const { return handle_ != nullptr; }
  void MainWndProc(TMessage& message);
  virtual void WndProc(TMessage& message);
  virtual void DefaultHandler(TMessage& message);
  // Frees the object later, from its own message queue.
  void Release() {
    DoRelease();
  }

 protected:
  virtual void DoRelease();

 private:
  HWND handle_ = nullptr;
};

void ParentRealign(TControl* control);

void RegisterOnPage(const AnsiString& page);

}  // namespace QControl
}  // namespace qvcl
