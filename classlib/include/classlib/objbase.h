// Root object, error handlers and exceptions of the class library.
#ifndef CLASSLIB_OBJBASE_H
#define CLASSLIB_OBJBASE_H

#include <cstdarg>
#include <cstddef>
#include <cstdint>

class TXBase;

// Process-wide allocation hooks behind the allocation operations of TObjBase.
struct TAllocHooks {
  void* (*alloc)(size_t size);
  void* (*realloc)(void* block, size_t size);
  void* (*allocCritical)(size_t size);
  void* (*reallocCritical)(void* block, size_t size);
};
extern TAllocHooks g_allocHooks;

class TObjBase {
 public:
  TObjBase() = default;
  TObjBase(const TObjBase&) = default;
  TObjBase& operator=(const TObjBase&) = default;
  virtual ~TObjBase() = default;
  virtual int32_t Hook1() { return 0; }
  virtual int32_t Hook2() { return 0; }
  virtual void* Alloc(size_t size);
  virtual void* Realloc(void* block, size_t size);
#ifndef CLASSLIB_LEGACY
  virtual void* AllocCritical(size_t size);
  virtual void* ReallocCritical(void* block, size_t size);
#endif
  static void Free(void* block);
};

// The error handler. The current one is process-wide; the default throws.
class TErrBase : public TObjBase {
 public:
  TErrBase();
  ~TErrBase() override;
  TErrBase(const TErrBase&) = delete;
  TErrBase& operator=(const TErrBase&) = delete;

  virtual void Handle(TXBase& exception);

  static TErrBase* Current();
  bool TestAndClear() {
    bool was = error_;
    error_ = false;
    return was;
  }
  bool ErrorFlag() const { return error_; }

 protected:
  bool error_ = false;

 private:
  TErrBase* previous_;
};

class TXBase : public TObjBase {
 public:
  explicit TXBase(uint32_t code = 0);
  TXBase(const TXBase& other);
  TXBase& operator=(const TXBase&) = delete;
  ~TXBase() override;

  virtual void Throw();
  virtual void Raise();

  const char* Message() const { return message_; }
  uint32_t Code() const { return code_; }
  bool OwnsMessage() const { return ownsMessage_; }

  void RaiseMessage(const char* text);
  void RaiseFormatV(const char* format, va_list args);
  void RaiseFormat(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void RaiseCode(uint32_t code);

 protected:
  // Raises a text that lives for the whole process, without allocating: used
  // by the allocation failures, which must not recurse into allocation.
  void RaiseStatic(const char* text);

  const char* message_;
  uint32_t code_;
  bool ownsMessage_;
};

template <class T>
class GException : public TXBase {
 public:
  explicit GException(uint32_t code = 0) : TXBase(code) {}
  GException(const GException& other) = default;
  void Throw() override { throw GException<T>(*this); }
};

namespace classlib_detail {
// Raises an allocation failure from TObjBase without recursing into allocation.
[[gnu::cold]] void RaiseAllocFailure(const char* text);
}  // namespace classlib_detail

#endif
