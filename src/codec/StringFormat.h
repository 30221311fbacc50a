#pragma once
// Text encodings of binary values, registered by id:
//
//   id     class               Name                      encoding
//   1      TStringFormat        "copy Input to Output"    the bytes unchanged
//   16     TStringFormat_HEX    "Hexadecimal"             two upper-case digits a byte
//   1016   TStringFormat_HEXL   "Hexadecimal lowercase"   the same in lower case
//   4196   TStringFormat_MIME64 "MIME Base 64"            Base64 with "=" padding (the default)
//   21845  TStringFormat_UU     "UU Coding"               uuencoded lines of up to 45 bytes
//   22616  TStringFormat_XX     "XX Coding"               the same in the xxencoding alphabet
//
// The class operations of a format are virtual functions of one constant
// instance per class; a class reference (TStringFormatClass) points to it.
// StrTo encodes bytes into the format's text, ToStr decodes the text back.
// Decoding first checks that every character is in the format's CharTable
// (its alphabet followed by the separators it skips) and raises EStringFormat
// "Input is not an valid <Name> Format." otherwise, or when the text cannot be
// decoded.

#include <string>
#include <string_view>
#include <vector>

#include "codec/Exception.h"

namespace bidlark::codec {

class EStringFormat : public bidlark::Exception {
 public:
  using bidlark::Exception::Exception;
};

inline constexpr int fmtCOPY = 1;
inline constexpr int fmtHEX = 16;
inline constexpr int fmtHEXL = 1016;
inline constexpr int fmtMIME64 = 4196;
inline constexpr int fmtUU = 21845;
inline constexpr int fmtXX = 22616;
// Stands for the default string format wherever a format id is taken.
inline constexpr int fmtDEFAULT = -1;

class TStringFormat {
 public:
  virtual ~TStringFormat() = default;
  TStringFormat(const TStringFormat&) = delete;
  TStringFormat& operator=(const TStringFormat&) = delete;

  static const TStringFormat& Class();

  // Decodes text of this format into bytes.
  virtual std::string ToStr(std::string_view value) const;
  // Encodes bytes as text of this format.
  virtual std::string StrTo(std::string_view value) const;
  virtual std::string_view Name() const;
  virtual int Format() const;
  // True when every character of `value` is in CharTable (a format with an
  // empty CharTable, the copy format, accepts everything).
  virtual bool IsValid(std::string_view value) const;
  // The alphabet (its first characters, in the order of their values) followed
  // by the separators decoding skips; empty for the copy format.
  virtual std::string_view CharTable() const;

 protected:
  TStringFormat() = default;
  [[noreturn]] void NotValid() const;
  [[noreturn]] void NotConvertible() const;
};

class TStringFormat_HEX : public TStringFormat {
 public:
  static const TStringFormat_HEX& Class();
  std::string ToStr(std::string_view value) const override;
  std::string StrTo(std::string_view value) const override;
  std::string_view Name() const override;
  int Format() const override;
  std::string_view CharTable() const override;

 protected:
  TStringFormat_HEX() = default;
};

class TStringFormat_HEXL : public TStringFormat_HEX {
 public:
  static const TStringFormat_HEXL& Class();
  std::string_view Name() const override;
  int Format() const override;
  std::string_view CharTable() const override;

 protected:
  TStringFormat_HEXL() = default;
};

class TStringFormat_MIME64 : public TStringFormat_HEX {
 public:
  static const TStringFormat_MIME64& Class();
  std::string ToStr(std::string_view value) const override;
  std::string StrTo(std::string_view value) const override;
  std::string_view Name() const override;
  int Format() const override;
  std::string_view CharTable() const override;

 protected:
  TStringFormat_MIME64() = default;
};

class TStringFormat_UU : public TStringFormat {
 public:
  static const TStringFormat_UU& Class();
  std::string ToStr(std::string_view value) const override;
  std::string StrTo(std::string_view value) const override;
  std::string_view Name() const override;
  int Format() const override;
  std::string_view CharTable() const override;

 protected:
  TStringFormat_UU() = default;
};

class TStringFormat_XX : public TStringFormat_UU {
 public:
  static const TStringFormat_XX& Class();
  std::string_view Name() const override;
  int Format() const override;
  std::string_view CharTable() const override;

 protected:
  TStringFormat_XX() = default;
};

using TStringFormatClass = const TStringFormat*;

// The registry of string formats by id. At start-up the six formats above
// are registered.
void RegisterStringFormat(TStringFormatClass format);
void UnregisterStringFormat(TStringFormatClass format);
// The registered format with this id (-1: the default), or nullptr.
TStringFormatClass FindStringFormat(int format);
// The same, raising EStringFormat "String Format "<id>" not exists." for an
// id that is not registered.
TStringFormatClass GetStringFormat(int format);
// The registered formats in the order of their ids.
std::vector<TStringFormatClass> StringFormatList();

// The default format (initially 4196, MIME Base 64).
int DefaultStringFormat();
// A registered id becomes the default and is returned; -1 restores 4196 and
// returns it; an id that is not registered also restores 4196 and returns 0.
int SetDefaultStringFormat(int format);

// Bytes into text of a format and back, by id (-1: the default format).
std::string StrToFormat(std::string_view value, int format);
std::string FormatToStr(std::string_view value, int format);

}  // namespace bidlark::codec
