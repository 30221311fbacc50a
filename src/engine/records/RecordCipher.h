#pragma once
// The per-record cipher of an encrypted table.
//
// An encrypted table keeps each record's field values (the first DataSize
// bytes) enciphered with the table password, and a check string of the plain
// field values at CRCOffset, so that a record read with a wrong password or
// damaged bytes is refused instead of being taken as data. The record ID,
// the null flags and the padding stay plain.
//
// A TaaRecordCipher is a view: it holds the two layout values and borrows
// the password, which must outlive it and may change between calls (the
// table sets it when the password is tried). It is cheap to make one per use.

#include <cstdint>
#include <string>

namespace bidlark::engine {

class TaaRecordCipher {
 public:
  TaaRecordCipher(std::int32_t dataSize, std::int32_t crcOffset, const std::string& password)
      : dataSize_(dataSize), crcOffset_(crcOffset), password_(&password) {}

  // The check string of `length` bytes, at most 12 characters.
  static void CountCheckString(const void* buffer, std::int32_t length, std::string& checkString);
  // True when `stored` is a non-empty prefix of the check string of the bytes.
  [[nodiscard]] static bool CheckString(const void* buffer, std::int32_t length, const std::string& stored);

  [[nodiscard]] bool HasPassword() const { return !password_->empty(); }
  // Writes the check string of the field values at CRCOffset, then
  // enciphers the field values in place.
  void Encipher(std::uint8_t* record) const;
  // Deciphers the field values in place and verifies the check string;
  // raises "... crc error, decoding" when it does not match.
  void Decipher(std::uint8_t* record) const;

 private:
  std::int32_t dataSize_;
  std::int32_t crcOffset_;
  const std::string* password_;  // borrowed
};

}  // namespace bidlark::engine
