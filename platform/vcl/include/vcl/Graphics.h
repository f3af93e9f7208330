// Icon objects over the framework's icon handles.
#pragma once

#include <vcl/Classes.h>
#include <vcl/Windows.h>

namespace vcl {
inline namespace Graphics {

// Owns its handle: freeing the icon or giving it another handle destroys the old one.
class TIcon : public TPersistent {
 public:
  ~TIcon() override { SetHandle(nullptr); }
  HICON Handle() const { return handle_; }
  void SetHandle(HICON h) {
    if (h == handle_) return;
    if (handle_) DestroyIcon(handle_);
    handle_ = h;
  }
  HICON ReleaseHandle() {
    HICON h = handle_;
    handle_ = nullptr;
    return h;
  }
  bool Empty() const { return handle_ == nullptr; }

 private:
  HICON handle_ = nullptr;
};

}  // namespace Graphics
}  // namespace vcl
