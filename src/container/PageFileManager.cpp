/*
 * Stores a container as numbered pages of one size in a TSFSHugeFile; page 0 belongs to the
 * container header. Opening reads the header and bounds it, then sizes io_ by its page size, then
 * turns the password into pageKey_, which page reads and writes use when the caller gives no key.
 * Writes encipher, count the check value over the result and store; reads check first and decipher
 * last. AppendPages must have counted a page before it can be read or written. The page buffers
 * and lastError_ belong to the object and are reused by the next call, so calls on one object must
 * not overlap.
 */
#include "container/PageFileManager.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <algorithm>
#include <limits>

#include "codec/Checksum.h"
#include "codec/Cipher.h"
#include "codec/Exception.h"

namespace bidlark::container {

namespace {

// Least time that delayedCheck spends on one password or answer. A plain global without a lock:
// change it before other threads check passwords.
std::chrono::milliseconds gPasswordDelay{256};

// Geometry limits of a container we can work with: a data area that holds at
// least one directory entry, three pages per extent at least (the first
// extent holds the PFS, GAM and SGAM pages), and sizes whose bit counts fit
// 32-bit arithmetic.
constexpr std::int32_t kMinPageSize = 1024;
constexpr std::int32_t kMaxPageSize = 1 << 16;
constexpr std::int32_t kMinExtentPageCount = 3;
constexpr std::int32_t kMaxExtentPageCount = 1 << 16;

[[noreturn]] void raise(const std::string& message) {
  throw bidlark::Exception(message);
}

std::uint16_t crc16(const void* data, std::size_t size) {
  return codec::CRC16(0, data, size);
}

// A key string made of bytes (the page key contains arbitrary bytes).
std::string keyString(const std::uint8_t* bytes, std::size_t n) {
  return std::string(reinterpret_cast<const char*>(bytes), n);
}

// 32 random bytes, each uniformly in 1..254: bytes 254 and 255 of the
// secure source are drawn again, so no value is favoured.
void randomKeyBytes(std::uint8_t (&out)[kPageKeyBytes]) {
  // The draw b becomes b + 1, so 0 gives 1 and 253 gives 254. One pool nearly always holds enough
  // usable bytes; the outer loop draws another when too many were rejected.
  std::size_t filled = 0;
  std::uint8_t pool[64];
  while (filled < kPageKeyBytes) {
    if (RAND_bytes(pool, sizeof pool) != 1) raise("TPageFileManager.CreatePasswordHeader - no random source");
    for (std::uint8_t b : pool) {
      if (b < 254 && filled < kPageKeyBytes) out[filled++] = static_cast<std::uint8_t>(b + 1);
    }
  }
  // OPENSSL_cleanse, unlike a plain memset of a dying local, is not removed by the optimizer, so
  // the key material does not stay on the stack.
  OPENSSL_cleanse(pool, sizeof pool);
}

// Runs `check` repeatedly until the password delay has passed, then once
// more for the result: every check costs at least the delay.
template <typename Check>
bool delayedCheck(Check&& check) {
  // The check runs many times, so it must start from the same input in each round; the lambdas
  // passed in copy the cipher text anew for that reason. With a delay of 0 the loop is skipped and
  // the check runs exactly once.
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < gPasswordDelay) (void)check();
  return check();
}

// Turns the cipher's exception into false, because a wrong key is an ordinary outcome here. It
// deciphers in place, so a caller that needs the cipher text again has to pass a copy.
bool tryDecipher(const std::string& key, std::uint8_t* data, std::size_t size) {
  try {
    codec::DecipherBuffer(key, data, size);
    return true;
  } catch (const bidlark::Exception&) {
    return false;
  }
}

}  // namespace

// A delay of zero makes CheckPassword and CheckAnswer try each guess a single time.
void TEST_SetPasswordDelay(std::chrono::milliseconds delay) {
  gPasswordDelay = delay;
}
std::chrono::milliseconds PasswordDelay() {
  return gPasswordDelay;
}

std::uint32_t CountCRC(const void* data, std::size_t length, std::uint8_t type) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  // Type 0 is the exclusive or of the 32-bit words: words 5 and 3 give 6. Bytes after the last
  // full word do not count, so a length of 10 covers the first 8 bytes.
  if (type == 0) {
    std::uint32_t crc = 0;
    for (std::size_t i = 0; i + 4 <= length; i += 4) crc ^= LoadU32(p + i);
    return crc;
  }
  if (type == 1) return crc16(p, length);
  return 0;
}

bool CheckCRC(const void* data, std::size_t length, std::uint8_t type, std::uint32_t expected) {
  // Types 0 and 1 are the ones with a check value. A page of another type passes whatever its
  // stored value is, matching the 0 that CountCRC gives for it.
  if (type == 0 || type == 1) return CountCRC(data, length, type) == expected;
  return true;
}

// Fills a header from a given page key, which must be plain. The key is stored enciphered under
// the password and, when there is a question, the password is stored enciphered under the answer.
// So the answer leads to the password and the password to the key.
void CreatePasswordHeaderWithKey(TPasswordHeader& header, const std::string& password,
                                 const std::string& question, const std::string& answer,
                                 const std::uint8_t (&keyBytes)[kPageKeyBytes]) {
  if (password.size() > kMaxPasswordLength)
    raise("Password length should be shorter then " + std::to_string(kMaxPasswordLength));
  if (question.size() > kMaxQuestionLength)
    raise("Question length should be shorter then " + std::to_string(kMaxQuestionLength));
  // Clears everything first: the zero bytes after a short password or question are what
  // CheckAnswer and DecryptQuestion later stop at.
  header = TPasswordHeader{};
  // Counted over the plain key, since CheckPassword compares it with the key it has deciphered.
  header.KeyCheck = crc16(keyBytes, kPageKeyBytes);
  std::copy(std::begin(keyBytes), std::end(keyBytes), header.EncryptedKey.begin());
  codec::EncipherBuffer(password, header.EncryptedKey.data(), kPageKeyBytes);
  // A question without an answer, or an answer without a question, is ignored and its fields stay
  // cleared.
  if (!question.empty() && !answer.empty()) {
    std::copy(question.begin(), question.end(), header.Question.begin());
    std::copy(password.begin(), password.end(), header.EncryptedPassword.begin());
    codec::EncipherBuffer(kQuestionKey, header.Question.data(), header.Question.size());
    // Must come between the copy and the encipherment of the password: CheckAnswer counts this
    // value over the deciphered field, padding included.
    header.PasswordCheck = crc16(header.EncryptedPassword.data(), header.EncryptedPassword.size());
    codec::EncipherBuffer(answer, header.EncryptedPassword.data(), header.EncryptedPassword.size());
  }
}

// Draws a fresh page key and leaves the rest to CreatePasswordHeaderWithKey. The lengths are
// tested here as well, so an overlong argument is refused before a key exists on the stack.
void CreatePasswordHeader(TPasswordHeader& header, const std::string& password, const std::string& question,
                          const std::string& answer) {
  if (password.size() > kMaxPasswordLength)
    raise("Password length should be shorter then " + std::to_string(kMaxPasswordLength));
  if (question.size() > kMaxQuestionLength)
    raise("Question length should be shorter then " + std::to_string(kMaxQuestionLength));
  std::uint8_t key[kPageKeyBytes];
  randomKeyBytes(key);
  CreatePasswordHeaderWithKey(header, password, question, answer, key);
  OPENSSL_cleanse(key, sizeof key);
}

// Recovers the page key by deciphering it with the password and comparing its check value. For a
// non-empty password pageKey is overwritten even when the result is false, so callers must go by
// the result; an empty one returns at once, without the delay, and leaves pageKey alone.
bool CheckPassword(const TPasswordHeader& header, const std::string& password, std::string& pageKey) {
  if (password.empty()) return false;
  std::uint8_t plain[kPageKeyBytes];
  auto check = [&] {
    std::copy(header.EncryptedKey.begin(), header.EncryptedKey.end(), plain);
    return tryDecipher(password, plain, kPageKeyBytes) && crc16(plain, kPageKeyBytes) == header.KeyCheck;
  };
  const bool ok = delayedCheck(check);
  pageKey = keyString(plain, kPageKeyBytes);
  // The trailing zero byte is part of the key string passed to the cipher. The constructor appends
  // the same byte when it creates a container, and both must agree or pages written before a
  // reopen could not be deciphered after it.
  pageKey.push_back('\0');
  OPENSSL_cleanse(plain, sizeof plain);
  return ok;
}

// Works like CheckPassword one step earlier: the answer yields the password, which the caller can
// then give to CheckPassword. A wrong non-empty answer still overwrites the password argument.
bool CheckAnswer(const TPasswordHeader& header, const std::string& answer, std::string& password) {
  if (answer.empty()) return false;
  std::uint8_t plain[kMaxPasswordLength];
  auto check = [&] {
    std::copy(header.EncryptedPassword.begin(), header.EncryptedPassword.end(), plain);
    return tryDecipher(answer, plain, sizeof plain) && crc16(plain, sizeof plain) == header.PasswordCheck;
  };
  const bool ok = delayedCheck(check);
  // The password ends at the first zero byte, or fills the whole field when it has the greatest
  // length and no padding is left.
  std::size_t n = 0;
  while (n < sizeof plain && plain[n] != 0) ++n;
  password = keyString(plain, n);
  OPENSSL_cleanse(plain, sizeof plain);
  return ok;
}

void DecryptQuestion(const TPasswordHeader& header, std::string& question) {
  // Works on a copy, so the header keeps its cipher text and can still be saved. The key is the
  // fixed kQuestionKey, so the question can be shown before a password is known.
  std::array<std::uint8_t, kMaxQuestionLength> plain = header.Question;
  if (!tryDecipher(kQuestionKey, plain.data(), plain.size())) {
    question.clear();
    return;
  }
  std::size_t n = 0;
  while (n < plain.size() && plain[n] != 0) ++n;
  question = keyString(plain.data(), n);
}

void PageKeyBytes(const std::string& pageKey, std::uint8_t (&keyBytes)[kPageKeyBytes]) {
  // Reverses the building of a page key string: the appended zero byte falls outside the copied
  // range, and a shorter string is filled up with zeros.
  std::fill(std::begin(keyBytes), std::end(keyBytes), std::uint8_t{0});
  std::copy_n(pageKey.begin(), std::min(pageKey.size(), kPageKeyBytes), keyBytes);
}

// --- TPageFileManager -----------------------------------------------------

OsShare ShareOfMode(std::uint16_t mode) {
  // Must come before the switch: 0xFFFF masked with 0xF0 is 0xF0, which would end in the default
  // and deny nothing. Among the other modes, 0x22 gives 0x20 and so DenyWrite.
  if (mode == 0xFFFF) return OsShare::Exclusive;
  switch (mode & 0xF0) {
    case 0x10:
      return OsShare::Exclusive;
    case 0x20:
      return OsShare::DenyWrite;
    case 0x30:
      return OsShare::DenyRead;
    default:  // deny none, and the compatibility mode
      return OsShare::DenyNone;
  }
}

// Mode 0xFFFF creates a container with the given geometry; any other mode opens an existing one
// and takes the geometry from its header, ignoring pageSizeKB and extentPageCount. A wrong
// password does not throw: passwordValid_ tells the result.
TPageFileManager::TPageFileManager(const std::string& fileName, std::uint16_t mode,
                                   const std::string& password, const std::string& question,
                                   const std::string& answer, bool inMemory, std::int32_t pageSizeKB,
                                   std::int32_t extentPageCount)
    : fileName_(fileName), password_(password) {
  const bool create = mode == 0xFFFF;
  if (create) {
    if (pageSizeKB <= 0) raise("TPageFileManager.Create - page size should be >= 1 Kb.");
    if (extentPageCount <= 0) raise("TPageFileManager.Create - extent page count should be >= 1 Page.");
    if (pageSizeKB > kMaxPageSize / 1024) raise("TPageFileManager.Create - page size should be <= 64 Kb.");
    if (extentPageCount < kMinExtentPageCount || extentPageCount > kMaxExtentPageCount)
      raise("TPageFileManager.Create - extent page count should be from 3 to 65536 Pages.");
  }
  // The two lowest bits hold the access: 0x20 opens for reading only, 0x12 for writing and
  // exclusively.
  readOnly_ = !create && (mode & 0x3) == 0;
  exclusive_ = create || (mode & 0xF0) == 0x10;
  file_ = std::make_unique<TSFSHugeFile>(fileName, readOnly_, exclusive_, inMemory, -1);
  // The sharing mode has to be set before Open, since the sharing rules are tested at open time.
  file_->SetShare(ShareOfMode(mode));
  if (create) {
    if (!file_->Open(true, false)) raise("Cannot create file \"" + fileName + "\"");
    header_ = TSFHeader{};
    header_.PageSize = pageSizeKB * 1024;
    header_.ExtentPageCount = extentPageCount;
    header_.FirstExtentPage = 1;
    // The count includes page 0, the header's own, so a new container has no usable page until
    // AppendPages raises it.
    header_.TotalPageCount = 1;
    header_.Encrypted = 0;
    if (!password.empty()) {
      header_.Encrypted = 1;
      std::uint8_t key[kPageKeyBytes];
      randomKeyBytes(key);
      CreatePasswordHeaderWithKey(header_.PasswordHeader, password, question, answer, key);
      // The creator knows the key: no password check is needed.
      pageKey_ = keyString(key, kPageKeyBytes);
      pageKey_.push_back('\0');
      OPENSSL_cleanse(key, sizeof key);
    }
    SaveSFHeader();
  } else {
    if (!file_->Open(false, true)) {
      file_.reset();
      raise("File " + osExtractFileName(fileName) + " has corrupted header.");
    }
    LoadSFHeader();
  }
  // Comes after the header was loaded and bounded, so a damaged page size cannot ask for a huge or
  // negative buffer.
  io_.assign(static_cast<std::size_t>(header_.PageSize), 0);
  if (!create && header_.Encrypted != 0)
    passwordValid_ = CheckPassword(header_.PasswordHeader, password, pageKey_);
}

// Replaces the page and extent sizes of a container that still has only its header page. Pages lie
// at multiples of the page size, so changing it later would move every existing page.
void TPageFileManager::SetGeometry(std::int32_t pageSize, std::int32_t extentPageCount) {
  if (header_.TotalPageCount != 1) raise("TPageFileManager.SetGeometry - the container is not empty.");
  const TSFHeader saved = header_;
  header_.PageSize = pageSize;
  header_.ExtentPageCount = extentPageCount;
  try {
    checkGeometry();
  } catch (const bidlark::Exception&) {
    // The new values have to be in header_ for checkGeometry to see them; on refusal the old
    // header returns, and neither io_ nor the file has been touched.
    header_ = saved;
    throw;
  }
  io_.assign(static_cast<std::size_t>(pageSize), 0);
  SaveSFHeader();
}

// Writes the page data as it stands, without enciphering it, for data that is already in its
// stored form. The check value is counted anew and also left in the caller's page. A negative
// dataSize means the full data area, and a size beyond the area or the buffer is cut.
bool TPageFileManager::WriteRawPage(TFFPage& page, std::int32_t pageNo, std::int32_t dataSize) {
  lastError_ = 0;
  dataSize = std::min<std::int32_t>(dataSize < 0 ? GetPageDataSize() : std::min(dataSize, GetPageDataSize()),
                                    static_cast<std::int32_t>(page.Data.size()));
  if (readOnly_ || pageNo < 1 || pageNo >= header_.TotalPageCount) {
    lastError_ = pfmErrHeaderWrite;
    return false;
  }
  page.Header.PageCRC = CountCRC(page.Data.data(), static_cast<std::size_t>(dataSize), page.Header.CRCType);
  page.Header.Encode(io_.data());
  std::copy_n(page.Data.data(), dataSize, io_.data() + kPageHeaderSize);
  const auto total = static_cast<std::int32_t>(kPageHeaderSize) + dataSize;
  const std::int32_t put = file_->WriteAt(PageNoToOffset(pageNo), io_.data(), total);
  if (put < total) {
    // The count of bytes that got through tells which part was cut: fewer than a header means the
    // header itself is incomplete.
    lastError_ = put < static_cast<std::int32_t>(kPageHeaderSize) ? pfmErrHeaderWrite : pfmErrDataWrite;
    return false;
  }
  return true;
}

TPageFileManager::~TPageFileManager() = default;

// Tells how many data bytes of a page lie in the same system memory page of the part file as the
// page's first byte. The result is between 0 and the data size.
std::int32_t TPageFileManager::UntornDataBytes(std::int32_t pageNo) const {
  static const std::int64_t block = [] {
    const long size = ::sysconf(_SC_PAGESIZE);
    return size > 0 ? static_cast<std::int64_t>(size) : std::int64_t{4096};
  }();
  const std::int64_t partData = file_->PartDataSize();
  const std::int64_t logical = PageNoToOffset(pageNo);
  // The position inside one part file: each part begins with its own header, and the logical
  // offset starts again at every partData bytes. Without a part size the file counts as one part.
  const std::int64_t at =
      static_cast<std::int64_t>(kPartHeaderSize) + (partData > 0 ? logical % partData : logical);
  // With a block of 4096 and a start 1000 bytes into it, 3096 bytes remain, less the page header.
  // A page header that itself crosses the block end makes this negative, which the clamp turns
  // into 0.
  const std::int64_t room = block - at % block - static_cast<std::int64_t>(kPageHeaderSize);
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(room, 0, GetPageDataSize()));
}

void TPageFileManager::corruptHeader() const {
  raise("TSingleFileSystem.LoadHeader - Invalid VADI file, header is corrupted.");
}

// A header whose check value matches may still describe something no
// container can be (a damaged writer, a crafted file). Everything later
// sizes arrays and walks chains by these numbers, so they are bounded here.
void TPageFileManager::checkGeometry() const {
  const TSFHeader& h = header_;
  // Comes first because the limits below are computed from the page size.
  if (h.PageSize < kMinPageSize || h.PageSize > kMaxPageSize) corruptHeader();
  const std::int64_t dataSize = h.PageSize - static_cast<std::int64_t>(kPageHeaderSize);
  // An extent may not have more pages than one data area has bits.
  if (h.ExtentPageCount < kMinExtentPageCount || h.ExtentPageCount > kMaxExtentPageCount ||
      h.ExtentPageCount > 8 * dataSize)
    corruptHeader();
  if (h.FirstExtentPage != 1 || h.TotalPageCount < 1) corruptHeader();
  if (h.GAMPageCount < 0 || h.PFSPageCount < 0 || h.DirPageCount < 0 || h.DirElementCount < 0)
    corruptHeader();
  if (h.GAMPageCount > h.TotalPageCount || h.PFSPageCount > h.TotalPageCount ||
      h.DirPageCount > h.TotalPageCount)
    corruptHeader();
  const std::int64_t perPage = dataSize / static_cast<std::int64_t>(kDirElementSize);
  // Multiplied in 64 bits, since both factors come from the file. With no directory pages the
  // product is 0, so no elements may be counted either.
  if (h.DirElementCount > static_cast<std::int64_t>(h.DirPageCount) * perPage) corruptHeader();
  // Page 0 is the header and cannot start the directory. Without directory pages the field is not
  // looked at.
  if (h.DirPageCount > 0 && (h.FirstDirPage < 1 || h.FirstDirPage >= h.TotalPageCount)) corruptHeader();
}

// Decodes straight into header_, so header_ is overwritten even when the signature or the check
// value turns out wrong. The value is counted over the raw bytes as read.
bool TPageFileManager::InternalLoadHeader(std::int64_t offset) {
  std::uint8_t bytes[kSFHeaderSize];
  file_->Seek(offset, 0);
  file_->ReadBuffer(bytes, static_cast<std::int32_t>(kSFHeaderSize));
  header_.Decode(bytes);
  return header_.SignatureValid && header_.HeaderCRC == TSFHeader::ComputeCRC(bytes);
}

// The geometry is checked only after signature and check value have matched; either failure ends
// in the same exception.
void TPageFileManager::LoadSFHeader() {
  bool ok = false;
  try {
    ok = InternalLoadHeader(0);
  } catch (const bidlark::Exception&) {
    ok = false;  // a file shorter than a header is not a container
  }
  if (!ok) corruptHeader();
  checkGeometry();
}

// Does nothing on a read-only container, so callers need not ask first.
void TPageFileManager::SaveSFHeader() {
  if (readOnly_) return;
  std::uint8_t bytes[kSFHeaderSize];
  header_.Encode(bytes);
  // Takes over the check value that Encode placed at byte 8, so that header_ in memory agrees with
  // the file.
  header_.HeaderCRC = LoadU32(bytes + 8);
  file_->Seek(0, 0);
  file_->WriteBuffer(bytes, static_cast<std::int32_t>(kSFHeaderSize));
}

// Gives a page a cleared header and a zeroed buffer of the full data size, which is large enough
// for any ReadPage. The next page is -1 because 0 is the number of the header page.
void TPageFileManager::AllocPageBuffer(TFFPage& page) const {
  page.Header = TFFPageHeader{};
  page.Header.NextPageNo = -1;
  page.Data.assign(static_cast<std::size_t>(GetPageDataSize()), 0);
}

// Enciphers in place; type 0 leaves the data as it is. An unknown type throws here, while
// DecodeBuffer returns false for it: when writing, the type comes from the caller, when reading,
// from a file that may be damaged.
bool TPageFileManager::EncodeBuffer(void* data, std::size_t length, const std::string& key,
                                    std::uint8_t encryptionType) {
  if (encryptionType == 0) return true;
  if (encryptionType != 1) raise("TPageFileManager.EncodeBuffer - Unknown encryption type");
  try {
    codec::EncipherBuffer(key, data, length);
    return true;
  } catch (const bidlark::Exception&) {
    return false;
  }
}

bool TPageFileManager::DecodeBuffer(void* data, std::size_t length, const std::string& key,
                                    std::uint8_t encryptionType) {
  if (encryptionType == 0) return true;
  if (encryptionType != 1) return false;
  return tryDecipher(key, static_cast<std::uint8_t*>(data), length);
}

// Reads one page; a page with a wrong check value is refused. With raw the data is still checked
// but stays enciphered.
bool TPageFileManager::ReadPage(TFFPage& page, std::int32_t pageNo, bool raw, const std::string& key,
                                std::int32_t dataSize) {
  return readPage(page, pageNo, raw, key, dataSize, false);
}

// Like ReadPage, but data with a wrong check value is kept and deciphered. That case returns true
// with pfmErrCheckValue still in lastError_, which is how Damaged is told from Good.
TPageFileManager::TSalvage TPageFileManager::ReadPageForSalvage(TFFPage& page, std::int32_t pageNo, bool raw,
                                                                const std::string& key,
                                                                std::int32_t dataSize) {
  if (readPage(page, pageNo, raw, key, dataSize, true))
    return lastError_ == 0 ? TSalvage::Good : TSalvage::Damaged;
  return TSalvage::Gone;
}

// Shared by ReadPage and ReadPageForSalvage. The check value covers exactly dataSize bytes, so a
// page with one has to be read with the size it was written with.
bool TPageFileManager::readPage(TFFPage& page, std::int32_t pageNo, bool raw, const std::string& key,
                                std::int32_t dataSize, bool keepOnMismatch) {
  lastError_ = 0;
  const std::string& useKey = key.empty() ? pageKey_ : key;
  const std::int32_t pageDataSize = GetPageDataSize();
  if (dataSize < 0 || dataSize > pageDataSize) dataSize = pageDataSize;
  // Page 0 is the SF header and pages past the end do not exist; a damaged
  // map or chain that names one gets the short-read code.
  if (pageNo < 1 || pageNo >= header_.TotalPageCount) {
    lastError_ = pfmErrHeaderRead;
    return false;
  }
  if (dataSize > 0 && page.Data.size() < static_cast<std::size_t>(dataSize))
    raise("TPageFileManager.ReadPage - pData is nil.");
  const auto total = static_cast<std::int32_t>(kPageHeaderSize) + dataSize;
  const std::int32_t got = file_->ReadAt(PageNoToOffset(pageNo), io_.data(), total);
  ++counters_.PagesRead;
  ++counters_.ReadTransfers;
  if (got < static_cast<std::int32_t>(kPageHeaderSize)) {
    lastError_ = pfmErrHeaderRead;
    return false;
  }
  page.Header.Decode(io_.data());
  // A size of 0 asks for the header alone: page.Data may be empty, and nothing is checked or
  // deciphered.
  if (dataSize == 0) return true;
  if (got < total) {
    lastError_ = pfmErrDataRead;
    return false;
  }
  std::copy_n(io_.data() + kPageHeaderSize, dataSize, page.Data.data());
  if (!CheckCRC(page.Data.data(), static_cast<std::size_t>(dataSize), page.Header.CRCType,
                page.Header.PageCRC)) {
    lastError_ = pfmErrCheckValue;
    if (!keepOnMismatch) return false;
  }
  // Follows the check because the check value was counted over the enciphered bytes; damage is
  // thus found without the key. A failure here replaces an earlier pfmErrCheckValue.
  if (!raw && !DecodeBuffer(page.Data.data(), static_cast<std::size_t>(dataSize), useKey,
                            page.Header.EncryptionType)) {
    lastError_ = pfmErrDecode;
    return false;
  }
  return true;
}

// Writes one page and updates its header's check value. The data is enciphered in place, so with
// an encryption type set page.Data holds cipher text afterwards: decipher it or fill it again
// before reusing it, or a second write enciphers it twice.
bool TPageFileManager::WritePage(TFFPage& page, std::int32_t pageNo, const std::string& key,
                                 std::int32_t dataSize) {
  lastError_ = 0;
  const std::string& useKey = key.empty() ? pageKey_ : key;
  const std::int32_t pageDataSize = GetPageDataSize();
  if (dataSize < 0 || dataSize > pageDataSize) dataSize = pageDataSize;
  if (page.Data.size() < static_cast<std::size_t>(dataSize))
    dataSize = static_cast<std::int32_t>(page.Data.size());
  if (readOnly_ || pageNo < 1 || pageNo >= header_.TotalPageCount) {
    lastError_ = pfmErrHeaderWrite;
    return false;
  }
  // With no data only the header is written, carrying the check value the caller left in it.
  if (dataSize > 0) {
    if (!EncodeBuffer(page.Data.data(), static_cast<std::size_t>(dataSize), useKey,
                      page.Header.EncryptionType)) {
      lastError_ = pfmErrEncode;
      return false;
    }
    page.Header.PageCRC = CountCRC(page.Data.data(), static_cast<std::size_t>(dataSize), page.Header.CRCType);
    std::copy_n(page.Data.data(), dataSize, io_.data() + kPageHeaderSize);
  }
  page.Header.Encode(io_.data());
  const auto total = static_cast<std::int32_t>(kPageHeaderSize) + dataSize;
  const std::int32_t put = file_->WriteAt(PageNoToOffset(pageNo), io_.data(), total);
  ++counters_.PagesWritten;
  ++counters_.WriteTransfers;
  if (put < static_cast<std::int32_t>(kPageHeaderSize)) {
    lastError_ = pfmErrHeaderWrite;
    return false;
  }
  if (put < total) {
    lastError_ = pfmErrDataWrite;
    return false;
  }
  return true;
}

// Reads count neighbouring pages in one transfer and delivers length bytes of their joined data,
// from skip on, to out. Returns how many pages from the first on are good; lastError_ tells why
// the next one is not. Bytes in out that belong to that page or later ones must not be used.
std::int32_t TPageFileManager::ReadPageRun(std::int32_t firstPageNo, std::int32_t count, bool raw,
                                           const std::string& key, std::uint8_t* out, std::int64_t skip,
                                           std::int64_t length, TFFPageHeader* headers) {
  lastError_ = 0;
  const std::string& useKey = key.empty() ? pageKey_ : key;
  const std::int32_t pageSize = header_.PageSize;
  const std::int32_t dataSize = GetPageDataSize();
  if (count <= 0) return 0;
  // A negative length means everything after skip to the end of the run.
  if (length < 0) length = static_cast<std::int64_t>(count) * dataSize - skip;
  if (firstPageNo < 1 || static_cast<std::int64_t>(firstPageNo) + count > header_.TotalPageCount) {
    // Read what lies inside the container; the first page outside stops it.
    if (firstPageNo < 1 || firstPageNo >= header_.TotalPageCount) {
      lastError_ = pfmErrHeaderRead;
      return 0;
    }
    // With 10 pages in the container, a run of 5 from page 8 has 2 inside. Those are read by a
    // second call, and the result is 2 with pfmErrHeaderRead for the missing page 10.
    const std::int32_t inside = header_.TotalPageCount - firstPageNo;
    const std::int64_t insideBytes = static_cast<std::int64_t>(inside) * dataSize;
    // The length is held at 0 or more because a negative one would mean the rest of the run.
    const std::int32_t good =
        ReadPageRun(firstPageNo, inside, raw, key, out, skip,
                    std::max<std::int64_t>(0, std::min(length, insideBytes - skip)), headers);
    if (good == inside) lastError_ = pfmErrHeaderRead;
    return good;
  }
  // One scattered read: the headers to a small buffer, the data of every
  // page wanted whole straight to out, the data of a page wanted in part
  // (the first or the last) to a scratch page.
  const std::int64_t end = skip + length;  // of the wanted bytes, in run data
  const std::size_t headerBytes = static_cast<std::size_t>(count) * kPageHeaderSize;
  if (runHeaders_.size() < headerBytes) runHeaders_.resize(headerBytes);
  // If pages held 100 data bytes, skip 50 and length 200 would give end 250: page 1 is wanted
  // whole and goes to out + 50, while pages 0 and 2 are wanted in part.
  auto wholeInside = [&](std::int32_t i) {
    const std::int64_t from = static_cast<std::int64_t>(i) * dataSize;
    return from >= skip && from + dataSize <= end;
  };
  // The partial pages are counted before pointers into partPages_ are taken, because a later
  // resize could move the buffer and leave them dangling.
  std::size_t partCount = 0;
  for (std::int32_t i = 0; i < count; ++i) partCount += wholeInside(i) ? 0 : 1;
  if (partPages_.size() < partCount * static_cast<std::size_t>(dataSize))
    partPages_.resize(partCount * static_cast<std::size_t>(dataSize));
  pageData_.clear();
  std::size_t nextPart = 0;
  for (std::int32_t i = 0; i < count; ++i) {
    pageData_.push_back(wholeInside(i)
                            ? out + (static_cast<std::int64_t>(i) * dataSize - skip)
                            : partPages_.data() + (nextPart++) * static_cast<std::size_t>(dataSize));
  }
  auto dataOf = [&](std::int32_t i) { return pageData_[static_cast<std::size_t>(i)]; };
  // The pieces alternate header and data, and each pair adds up to one page size, so the bytes
  // read can be compared with page starts below.
  pieces_.clear();
  for (std::int32_t i = 0; i < count; ++i) {
    pieces_.push_back({runHeaders_.data() + static_cast<std::size_t>(i) * kPageHeaderSize,
                       static_cast<std::int64_t>(kPageHeaderSize)});
    pieces_.push_back(
        {dataOf(i), static_cast<std::int64_t>(pageSize) - static_cast<std::int64_t>(kPageHeaderSize)});
  }
  const std::int32_t got = file_->ReadPiecesAt(PageNoToOffset(firstPageNo), pieces_.data(),
                                               static_cast<std::int32_t>(pieces_.size()));
  counters_.PagesRead += static_cast<std::uint64_t>(count);
  ++counters_.ReadTransfers;
  TFFPageHeader h;
  for (std::int32_t i = 0; i < count; ++i) {
    const std::int64_t start = static_cast<std::int64_t>(i) * pageSize;
    if (got < start + static_cast<std::int64_t>(kPageHeaderSize)) {
      lastError_ = pfmErrHeaderRead;
      return i;
    }
    if (got < start + pageSize) {
      lastError_ = pfmErrDataRead;
      return i;
    }
    h.Decode(runHeaders_.data() + static_cast<std::size_t>(i) * kPageHeaderSize);
    // Stored before the check, so the header of a page that fails it is handed out too.
    if (headers != nullptr) headers[i] = h;
    std::uint8_t* data = dataOf(i);
    // Check and decipherment need the complete data area, which is why a page wanted in part was
    // read whole into scratch.
    if (!CheckCRC(data, static_cast<std::size_t>(dataSize), h.CRCType, h.PageCRC)) {
      lastError_ = pfmErrCheckValue;
      return i;
    }
    if (!raw && !DecodeBuffer(data, static_cast<std::size_t>(dataSize), useKey, h.EncryptionType)) {
      lastError_ = pfmErrDecode;
      return i;
    }
    // Copies the wanted part of a scratch page. In the example above page 0 gives bytes 50 to 100
    // to out + 0, and page 2 gives 200 to 250 to out + 150.
    if (!wholeInside(i)) {
      const std::int64_t from = std::max<std::int64_t>(skip, static_cast<std::int64_t>(i) * dataSize);
      const std::int64_t to = std::min<std::int64_t>(end, static_cast<std::int64_t>(i + 1) * dataSize);
      if (from < to)
        std::copy_n(data + (from - static_cast<std::int64_t>(i) * dataSize), to - from, out + (from - skip));
    }
  }
  return count;
}

// Writes count neighbouring pages in one transfer, all with the same header except for the check
// value. The data is enciphered in place, so the caller's buffer changes. Returns the number of
// pages completely written; fewer than count comes with a code in lastError_.
std::int32_t TPageFileManager::WritePageRun(std::int32_t firstPageNo, std::int32_t count,
                                            const TFFPageHeader& header, const std::string& key,
                                            std::uint8_t* data) {
  lastError_ = 0;
  const std::string& useKey = key.empty() ? pageKey_ : key;
  const std::int32_t pageSize = header_.PageSize;
  const std::int32_t dataSize = GetPageDataSize();
  if (count <= 0) return 0;
  if (readOnly_ || firstPageNo < 1 ||
      static_cast<std::int64_t>(firstPageNo) + count > header_.TotalPageCount) {
    lastError_ = pfmErrHeaderWrite;
    return 0;
  }
  run_.resize(static_cast<std::size_t>(count) * static_cast<std::size_t>(pageSize));
  TFFPageHeader h = header;
  for (std::int32_t i = 0; i < count; ++i) {
    std::uint8_t* pageData = data + static_cast<std::int64_t>(i) * dataSize;
    if (!EncodeBuffer(pageData, static_cast<std::size_t>(dataSize), useKey, h.EncryptionType)) {
      lastError_ = pfmErrEncode;
      count = i;  // write the pages before it
      break;
    }
    h.PageCRC = CountCRC(pageData, static_cast<std::size_t>(dataSize), h.CRCType);
    std::uint8_t* page = run_.data() + static_cast<std::int64_t>(i) * pageSize;
    h.Encode(page);
    std::copy_n(pageData, dataSize, page + kPageHeaderSize);
  }
  if (count == 0) return 0;
  const std::int32_t total = count * pageSize;
  const std::int32_t put = file_->WriteAt(PageNoToOffset(firstPageNo), run_.data(), total);
  counters_.PagesWritten += static_cast<std::uint64_t>(count);
  ++counters_.WriteTransfers;
  if (put < total) {
    // With pages of 4096 bytes, 10000 bytes written are 2 whole pages and 1808 bytes of the third;
    // the remainder decides between the header and the data code.
    lastError_ =
        put % pageSize < static_cast<std::int32_t>(kPageHeaderSize) ? pfmErrHeaderWrite : pfmErrDataWrite;
    return put / pageSize;
  }
  return count;
}

// Adds n pages at the end, without initializing their content. The limit is tested by subtraction
// so that the sum cannot overflow. The file length is not compared while only page 0 exists, as
// the file may then hold just the header bytes and not a whole page.
bool TPageFileManager::AppendPages(std::int32_t n) {
  if (readOnly_ || n <= 0 || header_.TotalPageCount > std::numeric_limits<std::int32_t>::max() - n)
    return false;
  // A container shorter than its header says was cut or damaged: growing it
  // would make up the missing pages from a count nobody can trust.
  if (header_.TotalPageCount > 1 && file_->GetSize() < PageNoToOffset(header_.TotalPageCount)) return false;
  // The file grows before the header counts the pages, so that a crash in
  // between leaves unused room at the end, never a header that counts pages
  // the file does not have.
  const std::int64_t wanted = PageNoToOffset(header_.TotalPageCount + n);
  // The target comes from the header's count, not from the file length, so room left over by an
  // interrupted growth is used again.
  file_->SetSize(wanted);
  // The length is read back because the count may rise only when the room is really there.
  if (file_->GetSize() != wanted) return false;
  header_.TotalPageCount += n;
  SaveSFHeader();
  return true;
}

// The name is taken over only after the file was renamed, and as the file reports it; on failure
// the old name stays.
bool TPageFileManager::RenameFile(const std::string& newName) {
  if (!file_->RenameFile(newName)) return false;
  fileName_ = file_->FileName();
  return true;
}

}  // namespace bidlark::container
