// Base types of the form framework: texts, sets, points and rectangles,
// method pointers (event properties) and the exception classes.
#pragma once

#include <bitset>
#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

namespace vcl {
inline namespace System {

using AnsiString = std::string;
using String = std::string;

// A Pascal-style set over an enumeration (or a character type) with up to Bits members.
template <class T, std::size_t Bits = 64>
class Set {
 public:
  constexpr Set() = default;
  Set(std::initializer_list<T> members) {
    for (T m : members) Include(m);
  }
  static Set Range(T first, T last) {
    Set s;
    for (std::size_t i = Index(first); i <= Index(last); ++i) s.bits_.set(i);
    return s;
  }
  static Set FromBits(std::uint64_t mask) {
    Set s;
    for (std::size_t i = 0; i < Bits && i < 64; ++i)
      if (mask >> i & 1) s.bits_.set(i);
    return s;
  }
  std::uint64_t ToBits() const {
    std::uint64_t mask = 0;
    for (std::size_t i = 0; i < Bits && i < 64; ++i)
      if (bits_.test(i)) mask |= std::uint64_t(1) << i;
    return mask;
  }
  bool Contains(T m) const { return bits_.test(Index(m)); }
  Set& Include(T m) { bits_.set(Index(m)); return *this; }
  Set& Exclude(T m) { bits_.reset(Index(m)); return *this; }
  bool Empty() const { return bits_.none(); }
  std::size_t Count() const { return bits_.count(); }
  bool TestIndex(std::size_t i) const { return bits_.test(i); }
  Set operator+(const Set& o) const { Set s; s.bits_ = bits_ | o.bits_; return s; }
  Set operator-(const Set& o) const { Set s; s.bits_ = bits_ & ~o.bits_; return s; }
  Set operator*(const Set& o) const { Set s; s.bits_ = bits_ & o.bits_; return s; }
  Set& operator+=(const Set& o) { bits_ |= o.bits_; return *this; }
  Set& operator-=(const Set& o) { bits_ &= ~o.bits_; return *this; }
  bool operator==(const Set& o) const { return bits_ == o.bits_; }
  bool operator<=(const Set& o) const { return (bits_ & ~o.bits_).none(); }

 private:
  static std::size_t Index(T m) {
    if constexpr (std::is_enum_v<T>)
      return static_cast<std::size_t>(m);
    else
      return static_cast<std::size_t>(static_cast<std::make_unsigned_t<T>>(m));
  }
  std::bitset<Bits> bits_;
};

// Set of 8-bit characters.
using TSysCharSet = Set<char, 256>;

// The platform's point and rectangle records (32-bit signed coordinates).
struct TPoint {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const TPoint&) const = default;
};
struct TRect {
  std::int32_t Left = 0;
  std::int32_t Top = 0;
  std::int32_t Right = 0;
  std::int32_t Bottom = 0;
  bool operator==(const TRect&) const = default;
};
inline TPoint Point(std::int32_t x, std::int32_t y) { return {x, y}; }
inline TRect Rect(std::int32_t l, std::int32_t t, std::int32_t r, std::int32_t b) { return {l, t, r, b}; }

enum TShiftStateEnum { ssShift, ssAlt, ssCtrl, ssLeft, ssRight, ssMiddle, ssDouble };
using TShiftState = Set<TShiftStateEnum, 8>;

// ---- method pointers ------------------------------------------------------
// An event property holds an object and a method of it. Two method pointers are
// equal when both the object and the method are: the code word is a thunk that
// exists once per (class, method).
struct TMethod {
  void* Code = nullptr;
  void* Data = nullptr;
  bool operator==(const TMethod&) const = default;
};

template <class Sig>
class TEvent;

template <class R, class... A>
class TEvent<R(A...)> {
 public:
  using Thunk = R (*)(void*, A...);
  TEvent() = default;
  TEvent(std::nullptr_t) {}
  TEvent(Thunk code, void* data) : code_(code), data_(data) {}

  explicit operator bool() const { return code_ != nullptr; }
  bool Assigned() const { return code_ != nullptr; }
  R operator()(A... args) const { return code_(data_, static_cast<A&&>(args)...); }
  TMethod Method() const { return {reinterpret_cast<void*>(code_), data_}; }
  void* Data() const { return data_; }
  bool operator==(const TEvent& o) const { return code_ == o.code_ && data_ == o.data_; }

 private:
  Thunk code_ = nullptr;
  void* data_ = nullptr;
};

namespace detail {
template <class M>
struct MemberTraits;
template <class C, class R, class... A>
struct MemberTraits<R (C::*)(A...)> {
  using Class = C;
  using Event = TEvent<R(A...)>;
  template <auto M>
  static R Call(void* data, A... args) {
    return (static_cast<C*>(data)->*M)(static_cast<A&&>(args)...);
  }
};
}  // namespace detail

// Method<&TMyForm::ButtonClick>(this): the event value for that object and method.
template <auto M>
typename detail::MemberTraits<decltype(M)>::Event Method(typename detail::MemberTraits<decltype(M)>::Class* object) {
  using Traits = detail::MemberTraits<decltype(M)>;
  return typename Traits::Event(&Traits::template Call<M>, static_cast<void*>(object));
}

// ---- exceptions -------------------------------------------------------------
class Exception : public std::exception {
 public:
  explicit Exception(AnsiString message) : Message(std::move(message)) {}
  const char* what() const noexcept override { return Message.c_str(); }
  virtual const char* ClassName() const { return "Exception"; }
  AnsiString Message;
};

#define VCL_DECLARE_EXCEPTION(Name, Parent)                      \
  class Name : public Parent {                                   \
   public:                                                       \
    using Parent::Parent;                                        \
    const char* ClassName() const override { return #Name; }     \
  }

VCL_DECLARE_EXCEPTION(EAbort, Exception);
VCL_DECLARE_EXCEPTION(EListError, Exception);
VCL_DECLARE_EXCEPTION(EStringListError, Exception);
VCL_DECLARE_EXCEPTION(EStreamError, Exception);
VCL_DECLARE_EXCEPTION(EReadError, EStreamError);
VCL_DECLARE_EXCEPTION(EWriteError, EStreamError);
VCL_DECLARE_EXCEPTION(EFOpenError, EStreamError);
VCL_DECLARE_EXCEPTION(EFCreateError, EStreamError);
VCL_DECLARE_EXCEPTION(EConvertError, Exception);
VCL_DECLARE_EXCEPTION(EIntError, Exception);
VCL_DECLARE_EXCEPTION(EDivByZero, EIntError);
VCL_DECLARE_EXCEPTION(EIntOverflow, EIntError);
VCL_DECLARE_EXCEPTION(EComponentError, Exception);
VCL_DECLARE_EXCEPTION(EInvalidOperation, Exception);
VCL_DECLARE_EXCEPTION(EThread, Exception);

// The operating-system error exception: its text is the system message of the code.
class EOSError : public Exception {
 public:
  EOSError(AnsiString message, std::uint32_t code) : Exception(std::move(message)), ErrorCode(code) {}
  const char* ClassName() const override { return "EOSError"; }
  std::uint32_t ErrorCode;
};

// printf-style formatting into a text.
AnsiString Format(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Text to integer as the platform converts it: leading blanks, a sign, decimal
// digits, or hexadecimal with "$" or "0x". False when anything else remains.
bool TryStrToInt(const AnsiString& s, std::int32_t& value);
std::int32_t StrToIntDef(const AnsiString& s, std::int32_t def);
AnsiString IntToStr(std::int64_t n);

}  // namespace System
}  // namespace vcl
