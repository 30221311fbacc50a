/*
 * Converts the container's on-disk records between structs in memory and byte images at fixed
 * offsets. Each Encode has a Decode that reads the same offsets, so a changed offset must change
 * in both, and existing containers then no longer read correctly. The methods do no I/O and check
 * no buffer sizes: the caller supplies room for the whole record. Decode reports a wrong signature
 * only through SignatureValid and fills the other fields regardless, so callers must test the
 * result before using them.
 */
#include "container/SFSFormat.h"

#include <algorithm>

namespace bidlark::container {

namespace {

// A zero-terminated name field of `field` bytes; the name is cut so that the
// terminator always fits.
void storeName(std::uint8_t* out, std::size_t field, const std::string& name) {
  // Clearing the whole field supplies the terminator and leaves no stale bytes behind a short
  // name. The field must be at least 1 byte, since field - 1 would wrap at 0. In a field of 8, a
  // 10-byte name keeps its first 7 bytes.
  std::memset(out, 0, field);
  std::size_t n = std::min(name.size(), field - 1);
  std::memcpy(out, name.data(), n);
}

// The bound on n keeps a field without a terminator from being read past its end; such a name
// comes back field bytes long.
std::string loadName(const std::uint8_t* in, std::size_t field) {
  std::size_t n = 0;
  while (n < field && in[n] != 0) ++n;
  return std::string(reinterpret_cast<const char*>(in), n);
}

}  // namespace

void TSFSHugeFilePartitionHeader::Encode(std::uint8_t* out) const {
  std::memset(out, 0, kPartHeaderSize);
  std::memcpy(out, HFSignature, 8);
  StoreI64(out + 8, MaxPartSize);
  storeName(out + 16, kPartNameSize, NextPartName);
}

void TSFSHugeFilePartitionHeader::Decode(const std::uint8_t* in) {
  SignatureValid = std::memcmp(in, HFSignature, 8) == 0;
  MaxPartSize = LoadI64(in + 8);
  NextPartName = loadName(in + 16, kPartNameSize);
}

// Fills all 172 bytes (72 + 100) without clearing first. The enclosing records rely on that size:
// 52 + 172 = 224 is where the SF header puts Encrypted, and 48 + 172 = 220 is where a directory
// element puts IsDirectory.
void TPasswordHeader::Encode(std::uint8_t* out) const {
  std::memcpy(out, EncryptedKey.data(), 32);
  std::memcpy(out + 32, EncryptedPassword.data(), 32);
  StoreU32(out + 64, KeyCheck);
  StoreU32(out + 68, PasswordCheck);
  std::memcpy(out + 72, Question.data(), 100);
}

void TPasswordHeader::Decode(const std::uint8_t* in) {
  std::memcpy(EncryptedKey.data(), in, 32);
  std::memcpy(EncryptedPassword.data(), in + 32, 32);
  KeyCheck = LoadU32(in + 64);
  PasswordCheck = LoadU32(in + 68);
  std::memcpy(Question.data(), in + 72, 100);
}

// XORs the 32-bit words from byte 12 on, leaving out the signature and the check value itself at
// 8, so the result is the same before and after that value is stored. Words 5 and 3 alone would
// give 6.
std::uint32_t TSFHeader::ComputeCRC(const std::uint8_t* encoded) {
  std::uint32_t crc = 0;
  for (std::size_t off = 12; off < kSFHeaderSize; off += 4) crc ^= LoadU32(encoded + off);
  return crc;
}

void TSFHeader::Encode(std::uint8_t* out) const {
  std::memset(out, 0, kSFHeaderSize);
  std::memcpy(out, SFSignature, 8);
  StoreU32(out + 12, VersionBits);
  StoreI32(out + 16, PageSize);
  StoreI32(out + 20, ExtentPageCount);
  StoreI32(out + 24, FirstExtentPage);
  StoreI32(out + 28, GAMPageCount);
  StoreI32(out + 32, PFSPageCount);
  StoreI32(out + 36, DirPageCount);
  StoreI32(out + 40, FirstDirPage);
  StoreI32(out + 44, DirElementCount);
  StoreI32(out + 48, TotalPageCount);
  PasswordHeader.Encode(out + 52);
  out[224] = Encrypted;
  std::memcpy(out + 225, Reserved.data(), Reserved.size());
  // Must come last, as it covers the bytes stored above. The HeaderCRC member is neither used nor
  // updated here.
  StoreU32(out + 8, ComputeCRC(out));
}

void TSFHeader::Decode(const std::uint8_t* in) {
  SignatureValid = std::memcmp(in, SFSignature, 8) == 0;
  // Kept as stored; comparing it takes a ComputeCRC over the same raw bytes.
  HeaderCRC = LoadU32(in + 8);
  VersionBits = LoadU32(in + 12);
  PageSize = LoadI32(in + 16);
  ExtentPageCount = LoadI32(in + 20);
  FirstExtentPage = LoadI32(in + 24);
  GAMPageCount = LoadI32(in + 28);
  PFSPageCount = LoadI32(in + 32);
  DirPageCount = LoadI32(in + 36);
  FirstDirPage = LoadI32(in + 40);
  DirElementCount = LoadI32(in + 44);
  TotalPageCount = LoadI32(in + 48);
  PasswordHeader.Decode(in + 52);
  Encrypted = in[224];
  std::memcpy(Reserved.data(), in + 225, Reserved.size());
}

void TFFPageHeader::Encode(std::uint8_t* out) const {
  std::memset(out, 0, kPageHeaderSize);
  StoreI32(out, NextPageNo);
  StoreU32(out + 4, PageCRC);
  out[8] = PageType;
  out[9] = EncryptionType;
  out[10] = CRCType;
}

void TFFPageHeader::Decode(const std::uint8_t* in) {
  NextPageNo = LoadI32(in);
  PageCRC = LoadU32(in + 4);
  PageType = in[8];
  EncryptionType = in[9];
  CRCType = in[10];
}

void TDirectoryElement::Encode(std::uint8_t* out) const {
  // Also zeroes the gaps at 44 to 47 and at 223, which no field fills.
  std::memset(out, 0, kDirElementSize);
  StoreI32(out, FirstMapPageNo);
  StoreI64(out + 4, Size);
  StoreU64(out + 12, CreationTime);
  StoreU64(out + 20, LastWriteTime);
  StoreU64(out + 28, LastAccessTime);
  StoreI32(out + 36, Attributes);
  StoreI32(out + 40, ParentID);
  PasswordHeader.Encode(out + 48);
  out[220] = IsDirectory;
  out[221] = Deleted;
  out[222] = Encrypted;
  storeName(out + 224, kFileNameField, FileName);
}

void TDirectoryElement::Decode(const std::uint8_t* in) {
  FirstMapPageNo = LoadI32(in);
  Size = LoadI64(in + 4);
  CreationTime = LoadU64(in + 12);
  LastWriteTime = LoadU64(in + 20);
  LastAccessTime = LoadU64(in + 28);
  Attributes = LoadI32(in + 36);
  ParentID = LoadI32(in + 40);
  PasswordHeader.Decode(in + 48);
  IsDirectory = in[220];
  Deleted = in[221];
  Encrypted = in[222];
  FileName = loadName(in + 224, kFileNameField);
}

}  // namespace bidlark::container
