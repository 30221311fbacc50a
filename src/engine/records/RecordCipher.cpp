/*
 * Enciphers and deciphers one record in place and guards it with a check string. Encipher takes
 * the check string of the plain field values before it changes them; Decipher restores the values
 * first and then compares. A record that fails the check has already been altered in the caller's
 * buffer when the exception leaves.
 */
#include "engine/records/RecordCipher.h"

#include <cstring>

#include "codec/Checksum.h"
#include "codec/Cipher.h"
#include "codec/Exception.h"
#include "engine/support/LittleEndian.h"
#include "engine/table/TableFormat.h"

namespace bidlark::engine {

void TaaRecordCipher::CountCheckString(const void* buffer, std::int32_t length, std::string& checkString) {
  try {
    checkString = codec::CalcCheckString(buffer, static_cast<std::size_t>(length < 0 ? 0 : length));
  } catch (const std::exception&) {
    throw bidlark::Exception("Error in TDareDataManager.CountBufferCrc - crc calc error, encoding");
  }
  // Cut to what the record's field can hold, so a computed string never outgrows a stored one.
  if (checkString.size() > static_cast<std::size_t>(kCheckStringFieldSize - 1)) {
    checkString.resize(static_cast<std::size_t>(kCheckStringFieldSize - 1));
  }
}

bool TaaRecordCipher::CheckString(const void* buffer, std::int32_t length, const std::string& stored) {
  std::string computed;
  CountCheckString(buffer, length, computed);
  // An empty string would match any bytes, as zero characters are compared, and a longer one would
  // be read past the end of computed.
  if (stored.empty() || stored.size() > computed.size()) return false;
  return std::memcmp(stored.data(), computed.data(), stored.size()) == 0;
}

void TaaRecordCipher::Encipher(std::uint8_t* record) const {
  if (record == nullptr) {
    throw bidlark::Exception("Error in TDareDataManager.ChangeBufferEncryption - buffer 0 pointer.");
  }
  std::string check;
  CountCheckString(record, dataSize_, check);
  // crcOffset_ has to lie outside the first dataSize_ bytes, or this store would change the values
  // just summed.
  le::StoreShortString(record + crcOffset_, check, kCheckStringFieldSize - 1);
  try {
    codec::EncipherBuffer(*password_, record, static_cast<std::size_t>(dataSize_));
  } catch (const std::exception&) {
    throw bidlark::Exception("Error in TDareDataManager.ChangeBufferEncryption - encoding error.");
  }
}

void TaaRecordCipher::Decipher(std::uint8_t* record) const {
  if (record == nullptr) {
    throw bidlark::Exception("Error in TDareDataManager.ChangeBufferEncryption - buffer 0 pointer.");
  }
  try {
    codec::DecipherBuffer(*password_, record, static_cast<std::size_t>(dataSize_));
  } catch (const std::exception&) {
    throw bidlark::Exception("Error in TDareDataManager.ChangeBufferEncryption - decoding error.");
  }
  const std::string stored = le::LoadShortString(record + crcOffset_, kCheckStringFieldSize - 1);
  bool ok = false;
  try {
    ok = CheckString(record, dataSize_, stored);
  } catch (const std::exception&) {
    throw bidlark::Exception("Error in TDareDataManager.ChangeBufferEncryption - crc calc error, decoding 2");
  }
  if (!ok) throw bidlark::Exception("Error in TDareDataManager.ChangeBufferEncryption - crc error, decoding");
}

}  // namespace bidlark::engine
