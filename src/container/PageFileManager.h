#pragma once
// TPageFileManager: the container header and single pages.
//
// It owns the part-file chain (HugeFile.h) through which every byte of the
// container goes, keeps the SF header image in memory (it reaches the disk
// through SaveSFHeader), and reads and writes one page at a time with its
// check value and encipherment (layout in SFSFormat.h). The operations on
// password headers live here too.
//
// Page operations return false and leave a code in LastError:
//   -7 header short read / page outside the container   -8 header short write
//   -9 data short read     -10 data short write          -11 check value mismatch
//   -12 deciphering failed -13 enciphering failed

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "container/HugeFile.h"
#include "container/SFSFormat.h"

namespace bidlark::container {

// The key of the control question: one constant of 17 printable characters,
// the same for every container, so the question can be read without the
// password. Changing it makes the questions of existing containers unreadable.
inline constexpr char kQuestionKey[] = "Qk7#vL2@pX9!mR4$z";
static_assert(sizeof(kQuestionKey) - 1 == 17);

inline constexpr std::int32_t pfmErrHeaderRead = -7;
inline constexpr std::int32_t pfmErrHeaderWrite = -8;
inline constexpr std::int32_t pfmErrDataRead = -9;
inline constexpr std::int32_t pfmErrDataWrite = -10;
inline constexpr std::int32_t pfmErrCheckValue = -11;
inline constexpr std::int32_t pfmErrDecode = -12;
inline constexpr std::int32_t pfmErrEncode = -13;

// One page in memory: its header and a data buffer of PageDataSize bytes
// (empty when the caller only wants headers).
struct TFFPage {
  TFFPageHeader Header;
  std::vector<std::uint8_t> Data;
};

// --- Password headers --------------------------------------------------

// type 0: XOR of the length div 4 little-endian words; type 1: CRC-16/ARC
// in the low 16 bits; other types: 0.
std::uint32_t CountCRC(const void* data, std::size_t length, std::uint8_t type);
// type 0 or 1: CountCRC == expected; other types are not checked (true).
bool CheckCRC(const void* data, std::size_t length, std::uint8_t type, std::uint32_t expected);

// Fills a new header around 32 fresh random key bytes (each 1..254, from a
// cryptographically secure source). Raises "Password length should be
// shorter then 32" / "Question length should be shorter then 100".
void CreatePasswordHeader(TPasswordHeader& header, const std::string& password, const std::string& question,
                          const std::string& answer);
// The same around given plain key bytes (a new question and answer for an
// unchanged password keep the page key).
void CreatePasswordHeaderWithKey(TPasswordHeader& header, const std::string& password,
                                 const std::string& question, const std::string& answer,
                                 const std::uint8_t (&keyBytes)[kPageKeyBytes]);
// False at once for an empty password. Otherwise waits out the password
// delay (repeating the check), then recovers the 33-character page key and
// tells whether the password is right.
[[nodiscard]] bool CheckPassword(const TPasswordHeader& header, const std::string& password,
                                 std::string& pageKey);
// False at once for an empty answer. Otherwise the delay, then the password
// enciphered under the answer is recovered into `password` (set in any case);
// true when its check value matches.
[[nodiscard]] bool CheckAnswer(const TPasswordHeader& header, const std::string& answer,
                               std::string& password);
void DecryptQuestion(const TPasswordHeader& header, std::string& question);
// The plain key bytes of a page key (its first 32 characters).
void PageKeyBytes(const std::string& pageKey, std::uint8_t (&keyBytes)[kPageKeyBytes]);

// Every password and answer check takes at least this long (256 ms); tests
// shorten it.
void TEST_SetPasswordDelay(std::chrono::milliseconds delay);
std::chrono::milliseconds PasswordDelay();

// --- The page manager ----------------------------------------------------

// The sharing an open mode grants other opens of the part files, in this
// process or another: 0x10 exclusive, 0x20 deny write, 0x30 deny read, 0x40
// (and the compatibility mode 0x00) deny none; creation is exclusive.
OsShare ShareOfMode(std::uint16_t mode);

class TPageFileManager {
 public:
  // mode 0xFFFF creates a new container (any chain of that name is deleted
  // first); any other mode opens an existing one (leniently: missing later
  // parts do not stop the first from opening). Raises "TPageFileManager.Create
  // - page size should be >= 1 Kb." / "... extent page count should be >= 1
  // Page." for bad creation arguments, "File <name> has corrupted header."
  // when the chain does not open, and "TSingleFileSystem.LoadHeader - Invalid
  // VADI file, header is corrupted." for a bad SF header (also one whose
  // geometry or counts cannot describe a container). For a protected
  // container the page key is recovered from the password; PasswordValid()
  // tells whether that password was right.
  TPageFileManager(const std::string& fileName, std::uint16_t mode, const std::string& password,
                   const std::string& question, const std::string& answer, bool inMemory,
                   std::int32_t pageSizeKB, std::int32_t extentPageCount);
  ~TPageFileManager();
  TPageFileManager(const TPageFileManager&) = delete;
  TPageFileManager& operator=(const TPageFileManager&) = delete;

  std::int64_t PageNoToOffset(std::int32_t pageNo) const {
    return static_cast<std::int64_t>(pageNo) * header_.PageSize;
  }
  std::int32_t GetPageDataSize() const {
    return header_.PageSize - static_cast<std::int32_t>(kPageHeaderSize);
  }
  // The data bytes of the page that lie in the same block of the system's
  // file cache as its header. A process killed while writing a page can
  // leave the blocks before the cut written and the rest as they were, so
  // rewriting a page in place is safe only when no byte past these changes.
  std::int32_t UntornDataBytes(std::int32_t pageNo) const;

  // Raises the corrupted-header message when the header is not valid.
  void LoadSFHeader();
  // Reads 256 bytes at offset into the header image; true when the
  // signature and HeaderCRC match.
  bool InternalLoadHeader(std::int64_t offset);
  // Unless read-only: recompute HeaderCRC and write the header at offset 0.
  void SaveSFHeader();

  void AllocPageBuffer(TFFPage& page) const;
  static void FreePageBuffer(TFFPage& page) { std::vector<std::uint8_t>().swap(page.Data); }

  // Reads the header and dataSize data bytes (-1: a whole data area; 0: the
  // header only), checks the stored bytes and, unless raw, deciphers them
  // (key, or the page key when key is empty). Raises "TPageFileManager.ReadPage
  // - pData is nil." when data is wanted and the page has no buffer.
  [[nodiscard]] bool ReadPage(TFFPage& page, std::int32_t pageNo, bool raw, const std::string& key,
                              std::int32_t dataSize);
  // What a salvaging read found: the page whole and sound; its bytes there
  // but failing their check value (they are in the buffer, deciphered as
  // stored, and may hold wrong bytes); or no usable bytes at all (outside the
  // container, beyond the end of a cut file, not decipherable).
  enum class TSalvage : std::uint8_t { Good, Damaged, Gone };
  // Reads a whole page as ReadPage does, but keeps bytes that fail their
  // check value; LastError tells what was wrong.
  [[nodiscard]] TSalvage ReadPageForSalvage(TFFPage& page, std::int32_t pageNo, bool raw,
                                            const std::string& key, std::int32_t dataSize = -1);
  // Enciphers the data in place by the header's EncryptionType, computes
  // PageCRC and writes header and dataSize bytes; dataSize 0 rewrites only
  // the header as it stands. Raises "TPageFileManager.EncodeBuffer - Unknown
  // encryption type" for an EncryptionType other than 0 and 1.
  [[nodiscard]] bool WritePage(TFFPage& page, std::int32_t pageNo, const std::string& key,
                               std::int32_t dataSize);
  // Reads `count` pages numbered firstPageNo, firstPageNo + 1, ... whole, in
  // one transfer, checking and (unless raw) deciphering each as ReadPage does.
  // Of the run's data, count * PageDataSize bytes one page after the other,
  // out receives `length` bytes from byte `skip` on (length -1: to the end).
  // Returns how many pages from the first were good; LastError tells what
  // stopped the run. The bytes of the good pages are in out; where the
  // bytes of the page that stopped it would go, out holds unspecified bytes.
  // With headers, headers[i] receives the header of page i (good pages).
  [[nodiscard]] std::int32_t ReadPageRun(std::int32_t firstPageNo, std::int32_t count, bool raw,
                                         const std::string& key, std::uint8_t* out, std::int64_t skip = 0,
                                         std::int64_t length = -1, TFFPageHeader* headers = nullptr);
  // Writes `count` consecutive pages whole, in one transfer, each under a copy
  // of `header` (its check value computed) with its PageDataSize bytes from
  // data, which are enciphered in place when the header's EncryptionType is
  // 1. Returns how many pages from the first were written whole.
  [[nodiscard]] std::int32_t WritePageRun(std::int32_t firstPageNo, std::int32_t count,
                                          const TFFPageHeader& header, const std::string& key,
                                          std::uint8_t* data);
  // Writes the data bytes exactly as they are (already enciphered or plain)
  // under the page's header, whose EncryptionType says which they are.
  [[nodiscard]] bool WriteRawPage(TFFPage& page, std::int32_t pageNo, std::int32_t dataSize);
  // Sets the page size and extent size of a container that has no pages yet.
  void SetGeometry(std::int32_t pageSize, std::int32_t extentPageCount);
  // Grows the container by n pages (saving the header); true when the
  // logical container then has TotalPageCount * PageSize bytes.
  [[nodiscard]] bool AppendPages(std::int32_t n);

  // 0: nothing; 1: encipher in place (false when the cipher raises); other
  // types raise "TPageFileManager.EncodeBuffer - Unknown encryption type".
  static bool EncodeBuffer(void* data, std::size_t length, const std::string& key,
                           std::uint8_t encryptionType);
  // 0: nothing; 1: decipher in place; false when the cipher raises or for
  // another type.
  static bool DecodeBuffer(void* data, std::size_t length, const std::string& key,
                           std::uint8_t encryptionType);

  void SetInMemory(bool inMemory) { file_->SetInMemory(inMemory); }
  void FlushFileBuffers() { file_->FlushBuffers(); }
  bool RenameFile(const std::string& newName);
  bool DeleteFile() { return file_->DeleteFile(); }
  // The first part file was renamed on disk while open: go by the new name.
  void AdoptFileName(const std::string& newName) {
    file_->AdoptFirstName(newName);
    fileName_ = newName;
  }

  TSFHeader& Header() { return header_; }
  const TSFHeader& Header() const { return header_; }
  TSFSHugeFile& File() { return *file_; }
  const std::string& FileName() const { return fileName_; }
  const std::string& PageKey() const { return pageKey_; }
  void SetPageKey(std::string key) { pageKey_ = std::move(key); }
  const std::string& Password() const { return password_; }
  bool PasswordValid() const { return passwordValid_; }
  bool ReadOnly() const { return readOnly_; }
  bool Exclusive() const { return exclusive_; }
  bool InMemory() const { return file_->InMemory(); }
  std::int32_t LastError() const { return lastError_; }

  // Pages and transfers since the container opened (benchmarks, diagnosis).
  struct TPageCounters {
    std::uint64_t PagesRead = 0;
    std::uint64_t PagesWritten = 0;
    std::uint64_t ReadTransfers = 0;
    std::uint64_t WriteTransfers = 0;
  };
  const TPageCounters& Counters() const { return counters_; }

 private:
  [[noreturn]] void corruptHeader() const;
  void checkGeometry() const;
  bool readPage(TFFPage& page, std::int32_t pageNo, bool raw, const std::string& key, std::int32_t dataSize,
                bool keepOnMismatch);

  std::string fileName_;
  std::unique_ptr<TSFSHugeFile> file_;
  TSFHeader header_;
  bool readOnly_ = false;
  bool exclusive_ = false;
  std::string password_;
  std::string pageKey_;
  bool passwordValid_ = true;
  std::int32_t lastError_ = 0;
  std::vector<std::uint8_t> io_;   // one page of header and data, for single transfers
  std::vector<std::uint8_t> run_;  // several whole pages, for runs
  // Reading runs: their page headers, scratch for the data of pages read in
  // part, and where each header and data area goes.
  std::vector<std::uint8_t> runHeaders_;
  std::vector<std::uint8_t> partPages_;
  std::vector<OsFile::Piece> pieces_;
  std::vector<std::uint8_t*> pageData_;
  TPageCounters counters_;
};

}  // namespace bidlark::container
