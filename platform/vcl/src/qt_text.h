// Texts between the framework (8-bit, passed through as bytes of the local code page) and Qt.
#pragma once

#include <vcl/System.h>

#include <QtCore/QString>

class QFont;

namespace vcl {
inline namespace StdCtrls {
// The platform wraps a label's text at blanks only; a path such as "\\\\.\\Zav0" stays whole where
// the Unicode rules would break it after a backslash. A word joiner (drawn as nothing) holds it.
::QString Unbroken(const ::QString& text);
// The text with a line break wherever a word too wide for the room had to be cut: a label wraps
// at word boundaries only and would cut such a word at its edge.
::QString LongWordsBroken(const ::QString& text, const ::QFont& font, int room);
}  // namespace StdCtrls

inline ::QString Q(const AnsiString& s) { return ::QString::fromLocal8Bit(s.c_str()); }
inline AnsiString A(const ::QString& s) { return s.toLocal8Bit().toStdString(); }
// A caption's mnemonic: the character after a single "&", upper-cased; 0 when it has none.
inline char MnemonicOf(const AnsiString& caption) {
  for (std::size_t i = 0; i + 1 < caption.size(); ++i) {
    if (caption[i] != '&') continue;
    if (caption[i + 1] == '&') {
      ++i;
      continue;
    }
    const char c = caption[i + 1];
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
  }
  return 0;
}
// The caption as it is drawn: a single "&" marks the mnemonic and is not shown, "&&" shows one.
inline AnsiString MnemonicStripped(const AnsiString& caption) {
  AnsiString out;
  for (std::size_t i = 0; i < caption.size(); ++i) {
    if (caption[i] == '&' && i + 1 < caption.size()) ++i;
    else if (caption[i] == '&') continue;
    out += caption[i];
  }
  return out;
}
}  // namespace vcl
