// The bytes a container is made of.

#include <gtest/gtest.h>

#include "ContainerTestSupport.h"
#include "codec/Checksum.h"
#include "codec/Cipher.h"
#include "container/PageFileManager.h"
#include "container/SFSFormat.h"
#include "container/SingleFileSystem.h"
#include "support/TestSupport.h"

namespace bidlark::container {
namespace {

// Containers written by the normal calls are closed, read back as raw bytes and checked at fixed
// offsets, so a change of layout fails here even if reading and writing still agree with each
// other. The page tests use the default page size of 4,096 bytes and find page n behind the part
// header, page 0 being the container's header page. Other tests check the directory entry, the
// check values and the password header by themselves, without a container.
constexpr std::size_t kPage = 4096;

// The bytes of logical page n of a single-part container file.
const std::uint8_t* pageAt(const std::vector<std::uint8_t>& file, std::size_t n) {
  // Page 4, for example, starts 16,384 bytes after the part header. There is no bounds check, so
  // tests compare the file size first or rely on pages they know exist, and the pointer lasts as
  // long as the vector.
  return file.data() + kPartHeaderSize + n * kPage;
}

// Bits count from the lowest of each byte: number 10 is bit 2 of byte 1.
bool bit(const std::uint8_t* data, int n) {
  return (data[n / 8] >> (n % 8)) & 1;
}

class FormatTest : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  bidlark::test::TempDir dir_;
};

TEST_F(FormatTest, NewContainerIsPartitionHeaderAndSFHeader) {
  { TSingleFileSystem sfs(path("new.edb"), fmCreate); }
  const auto file = bidlark::test::readBytes(path("new.edb"));
  ASSERT_EQ(file.size(), kPartHeaderSize + kSFHeaderSize);
  EXPECT_EQ(std::string(file.begin(), file.begin() + 8), "AAMVHFSS");
  EXPECT_EQ(LoadI64(file.data() + 8), 2147483647);
  for (std::size_t i = 16; i < kPartHeaderSize; ++i) ASSERT_EQ(file[i], 0) << i;  // no successor
  const std::uint8_t* sf = file.data() + kPartHeaderSize;
  EXPECT_EQ(std::string(sf, sf + 8), "AASFSSGN");
  EXPECT_EQ(LoadU32(sf + 12), 0x3F933333u);
  EXPECT_EQ(LoadI32(sf + 16), 4096);
  EXPECT_EQ(LoadI32(sf + 20), 16);
  EXPECT_EQ(LoadI32(sf + 24), 1);
  // The page counts, the first directory page and the entry count, named in the next test, are all
  // 0: map and directory pages come with the first file. The total of 1 at offset 48 is this
  // header page.
  for (int off : {28, 32, 36, 40, 44}) EXPECT_EQ(LoadI32(sf + off), 0) << off;
  EXPECT_EQ(LoadI32(sf + 48), 1);
  EXPECT_EQ(sf[224], 0);
  std::uint32_t x = 0;
  // The check word at offset 8 is the XOR of the 61 words from 12 to 255. The sum leaves out the
  // signature and the check word itself.
  for (int off = 12; off < 256; off += 4) x ^= LoadU32(sf + off);
  EXPECT_EQ(LoadU32(sf + 8), x);
}

// A new container after its first file was created and written with 100
// bytes.
TEST_F(FormatTest, FirstFileOfHundredBytes) {
  const std::string content = test::pattern(100);
  {
    TSingleFileSystem sfs(path("db.edb"), fmCreate);
    test::writeWhole(sfs, "first.dat", content);
  }
  const auto file = bidlark::test::readBytes(path("db.edb"));
  // 17 pages of 4,096 bytes are 69,632; the other 280 are the part header. The first file made the
  // container grow by 16 pages at once.
  ASSERT_EQ(file.size(), 69912u);
  const std::uint8_t* sf = pageAt(file, 0);
  EXPECT_EQ(LoadI32(sf + 48), 17);  // TotalPageCount
  EXPECT_EQ(LoadI32(sf + 28), 1);   // GAMPageCount
  EXPECT_EQ(LoadI32(sf + 32), 1);   // PFSPageCount
  EXPECT_EQ(LoadI32(sf + 36), 1);   // DirPageCount
  EXPECT_EQ(LoadI32(sf + 40), 4);   // FirstDirPage
  EXPECT_EQ(LoadI32(sf + 44), 1);   // DirElementCount

  const int expectedTypes[] = {ptPFS, ptGAM, ptSGAM, ptDirectory, ptFileMap, ptFileData};
  for (int n = 1; n <= 6; ++n) {
    // Byte 8 of a page header is the page type, byte 9 the encryption and byte 10 the kind of
    // check value.
    EXPECT_EQ(pageAt(file, n)[8], expectedTypes[n - 1]) << "page " << n;
    EXPECT_EQ(pageAt(file, n)[9], 0) << "page " << n;   // plain
    EXPECT_EQ(pageAt(file, n)[10], 0) << "page " << n;  // word XOR check
  }
  const std::uint8_t* pfs = pageAt(file, 1) + kPageHeaderSize;
  // A set bit means free, and bit k stands for page k + 1 because the header page has no bit.
  // Pages 1 to 6 are in use, so bits 0 to 5 are clear and the other ten are set.
  for (int k = 0; k < 16; ++k) EXPECT_EQ(bit(pfs, k), k >= 6) << "PFS bit " << k;
  EXPECT_FALSE(bit(pageAt(file, 2) + kPageHeaderSize, 0));  // GAM: not wholly free
  EXPECT_TRUE(bit(pageAt(file, 3) + kPageHeaderSize, 0));   // SGAM: mixed

  const std::uint8_t* dir = pageAt(file, 4);
  EXPECT_EQ(LoadI32(dir), -1);  // the only directory page
  const std::uint8_t* entry = dir + kPageHeaderSize;
  EXPECT_EQ(LoadI32(entry), 5);  // FirstMapPageNo
  EXPECT_EQ(LoadI64(entry + 4), 100);
  EXPECT_EQ(LoadI32(entry + 40), -1);  // in the root
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(entry + 224)), "first.dat");
  // Seven entries of 512 bytes make 3,584. The 480 bytes left on the page hold no entry and are
  // not checked.
  EXPECT_EQ(LoadU32(dir + 4), CountCRC(entry, 3584, 0));  // the check covers 7 entries

  const std::uint8_t* map = pageAt(file, 5);
  EXPECT_EQ(LoadI32(map), -1);
  EXPECT_EQ(LoadI32(map + kPageHeaderSize), 6);
  const std::uint8_t* data = pageAt(file, 6) + kPageHeaderSize;
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(data), 100), content);
  // On a data page the check runs over all 4,064 bytes, also those behind the 100 the file uses.
  EXPECT_EQ(LoadU32(pageAt(file, 6) + 4), CountCRC(data, 4064, 0));
}

TEST_F(FormatTest, CheckValuesOfBothTypes) {
  const std::uint8_t data[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  // Word XOR: "1234" ^ "5678", the ninth byte is not a whole word.
  EXPECT_EQ(CountCRC(data, 9, 0), LoadU32(data) ^ LoadU32(data + 4));
  EXPECT_EQ(CountCRC(data, 9, 1), 0xBB3Du);  // CRC-16/ARC check value
  EXPECT_EQ(CountCRC(data, 9, 7), 0u);
  EXPECT_TRUE(CheckCRC(data, 9, 7, 12345));  // unknown types are not checked
  // One off the right value, so a known type really is compared.
  EXPECT_FALSE(CheckCRC(data, 9, 1, 0xBB3C));
}

TEST_F(FormatTest, DirectoryEntryRoundTripsAndNameOf260Fits) {
  TDirectoryElement e;
  e.FirstMapPageNo = 77;
  // Needs more than 32 bits, so a size cut to 32 bits on the way would show.
  e.Size = 0x123456789ALL;
  e.CreationTime = 1;
  e.LastWriteTime = 2;
  e.LastAccessTime = 3;
  e.Attributes = faDirectory;
  e.ParentID = 9;
  e.PasswordHeader.KeyCheck = 0xBEEF;
  e.IsDirectory = 1;
  e.Deleted = 0;
  e.Encrypted = 1;
  e.FileName = std::string(260, 'n');
  std::uint8_t bytes[kDirElementSize];
  e.Encode(bytes);
  // The name starts at 224, so 260 characters end at byte 483 and the closing zero is byte 484 of
  // the entry's 512.
  EXPECT_EQ(bytes[224 + 260], 0);  // the terminator still fits
  EXPECT_EQ(LoadI64(bytes + 4), 0x123456789ALL);
  EXPECT_EQ(LoadU32(bytes + 48 + 64), 0xBEEFu);
  TDirectoryElement back;
  back.Decode(bytes);
  EXPECT_EQ(back.FileName, e.FileName);
  EXPECT_EQ(back.Size, e.Size);
  EXPECT_EQ(back.ParentID, 9);
  EXPECT_EQ(back.Attributes, faDirectory);
  EXPECT_EQ(back.Encrypted, 1);
  EXPECT_EQ(back.PasswordHeader, e.PasswordHeader);
}

// 5,000 bytes fill page 6 with 4,064 and put the other 936 on page 7.
TEST_F(FormatTest, EncipheredPagesAndTheirCheckValue) {
  const std::string content = test::pattern(5000);
  {
    TSingleFileSystem sfs(path("pw.edb"), fmCreate, "secret");
    test::writeWhole(sfs, "f", content);
  }
  const auto file = bidlark::test::readBytes(path("pw.edb"));
  const std::uint8_t* sf = pageAt(file, 0);
  EXPECT_EQ(sf[224], 1);
  // Directory page 4 and the file's data pages 6, 7 are enciphered; the maps are not.
  for (int n : {4, 6, 7}) EXPECT_EQ(pageAt(file, n)[9], 1) << n;
  for (int n : {1, 2, 3, 5}) EXPECT_EQ(pageAt(file, n)[9], 0) << n;
  // The check value covers the stored (enciphered) bytes.
  EXPECT_EQ(LoadU32(pageAt(file, 6) + 4), CountCRC(pageAt(file, 6) + kPageHeaderSize, 4064, 0));
  EXPECT_NE(std::string(reinterpret_cast<const char*>(pageAt(file, 6) + kPageHeaderSize), 4064),
            content.substr(0, 4064));
  // The page key is the 32 key bytes and a zero: recover it and decipher.
  TPasswordHeader header;
  header.Decode(sf + 52);
  std::string pageKey;
  ASSERT_TRUE(CheckPassword(header, "secret", pageKey));
  ASSERT_EQ(pageKey.size(), 33u);
  EXPECT_EQ(pageKey.back(), '\0');
  // No byte of the key itself is 0, so the closing one is the only zero in it.
  for (int i = 0; i < 32; ++i) {
    EXPECT_GE(static_cast<std::uint8_t>(pageKey[i]), 1);
    EXPECT_LE(static_cast<std::uint8_t>(pageKey[i]), 254);
  }
  // Page 7 is deciphered without page 6: the cipher starts afresh on each page, which lets pages
  // be read in any order. The page header stays out of it because it is stored plain.
  std::vector<std::uint8_t> plain(pageAt(file, 7) + kPageHeaderSize, pageAt(file, 7) + kPage);
  codec::DecipherBuffer(pageKey, plain.data(), plain.size());
  EXPECT_EQ(std::string(plain.begin(), plain.begin() + (5000 - 4064)), content.substr(4064));
}

TEST_F(FormatTest, PasswordHeaderLayout) {
  TPasswordHeader h;
  CreatePasswordHeader(h, "pw", "Pet?", "Rex");
  std::uint8_t key[32];
  // Copied because DecipherBuffer works in place and the header must stay as it was made.
  std::copy(h.EncryptedKey.begin(), h.EncryptedKey.end(), key);
  codec::DecipherBuffer("pw", key, 32);
  // The check value is taken from the plain key, so a wrong password can be told by deciphering
  // the key and comparing.
  EXPECT_EQ(h.KeyCheck, codec::CRC16(0, key, 32));
  std::uint8_t pw[32];
  std::copy(h.EncryptedPassword.begin(), h.EncryptedPassword.end(), pw);
  // The password is enciphered with the answer to the control question, so whoever knows the
  // answer can get the password back. Its check value covers all 32 bytes, with the zeros behind
  // the text.
  codec::DecipherBuffer("Rex", pw, 32);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(pw), 2), "pw");
  EXPECT_EQ(pw[2], 0);
  EXPECT_EQ(h.PasswordCheck, codec::CRC16(0, pw, 32));
  std::uint8_t q[100];
  std::copy(h.Question.begin(), h.Question.end(), q);
  // The question has a fixed key, so it can be shown before any password or answer is known.
  codec::DecipherBuffer(kQuestionKey, q, 100);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(q)), "Pet?");

  TPasswordHeader noQuestion;
  CreatePasswordHeader(noQuestion, "pw", "", "");
  EXPECT_EQ(noQuestion.PasswordCheck, 0u);
  for (auto b : noQuestion.EncryptedPassword) ASSERT_EQ(b, 0);
  for (auto b : noQuestion.Question) ASSERT_EQ(b, 0);
}

}  // namespace
}  // namespace bidlark::container
