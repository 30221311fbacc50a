#pragma once
// The bytes of a container file.
//
// A container is a logical byte sequence stored in one or more part files
// (HugeFile.h). The logical container is a grid of pages of PageSize bytes
// (4096 in every container we create); page n starts at n * PageSize. Page 0
// holds the SF header in its first 256 bytes; every other page is a 32-byte
// page header followed by PageSize - 32 data bytes. All integers are
// little-endian two's complement. Bit n of a bitmap is bit (n mod 8) of byte
// (n div 8). Reserved bytes are written as zero and never interpreted.
//
// Partition header, at offset 0 of every part file (280 bytes):
//
//   OFFSET SIZE FIELD          CONTENT
//        0    8 Signature      "AAMVHFSS"
//        8    8 MaxPartSize    int64, largest size of a part file, header included
//       16  261 NextPartName   file name (no folder) of the next part, zero
//                              terminated; all zero in the last part
//      277    3 reserved
//
// SF header, the first 256 bytes of page 0:
//
//   OFFSET SIZE FIELD            CONTENT
//        0    8 Signature        "AASFSSGN"
//        8    4 HeaderCRC        XOR of the 61 little-endian words at 12..255
//       12    4 Version          IEEE single 1.15 (0x3F933333); not checked
//       16    4 PageSize         int32
//       20    4 ExtentPageCount  int32, pages per extent
//       24    4 FirstExtentPage  int32, always 1
//       28    4 GAMPageCount     int32 (also the number of SGAM pages)
//       32    4 PFSPageCount     int32
//       36    4 DirPageCount     int32
//       40    4 FirstDirPage     int32, 0 while there is no directory page
//       44    4 DirElementCount  int32, directory entries, free slots included
//       48    4 TotalPageCount   int32, page 0 included
//       52  172 PasswordHeader   TPasswordHeader of the container password
//      224    1 Encrypted        1 when the container has a password
//      225   31 reserved
//
// Page header (TFFPage), the first 32 bytes of every page but page 0:
//
//   OFFSET SIZE FIELD           CONTENT
//        0    4 NextPageNo      int32: next directory page / next map page / -1
//        4    4 PageCRC         check value of the stored (enciphered) data bytes
//        8    1 PageType        1 dir, 2 GAM, 3 SGAM, 4 PFS, 5 file map, 6 file data
//        9    1 EncryptionType  0 plain, 1 enciphered; other values are errors
//       10    1 CRCType         0 word XOR, 1 CRC-16/ARC, other values: no check
//       11   21 reserved
//
// The check value covers exactly the data bytes written with the page: 3584
// for a directory page (7 entries), 4064 for the bitmap, map and data pages.
//
// Directory entry (TDirectoryElement, 512 bytes):
//
//   OFFSET SIZE FIELD           CONTENT
//        0    4 FirstMapPageNo  int32, -1 when the entry owns no pages
//        4    8 Size            int64, file size in bytes
//       12    8 CreationTime    FILETIME (100 ns ticks since 1601-01-01 UTC)
//       20    8 LastWriteTime   FILETIME
//       28    8 LastAccessTime  FILETIME
//       36    4 Attributes      int32, 0x10 for a directory
//       40    4 ParentID        int32, index of the parent entry; -1 the root
//       44    4 reserved
//       48  172 PasswordHeader  TPasswordHeader of the file's own password
//      220    1 IsDirectory
//      221    1 Deleted         1 for a free slot
//      222    1 Encrypted       1 when the file has its own password
//      223    1 reserved
//      224  261 FileName        zero terminated, at most 260 characters
//      485   27 reserved
//
// Password header (TPasswordHeader, 172 bytes):
//
//   OFFSET SIZE FIELD              CONTENT
//        0   32 EncryptedKey       32 random bytes in 1..254, enciphered with the password
//       32   32 EncryptedPassword  the password zero padded, enciphered with the answer
//       64    4 KeyCheck           CRC-16/ARC of the 32 plain key bytes
//       68    4 PasswordCheck      CRC-16/ARC of the 32 padded password bytes, or 0
//       72  100 Question           control question zero padded, enciphered with
//                                  the fixed question key
//
// The 32 key bytes followed by one zero character (33 characters) are the page
// key: pages are enciphered with it, never with the password itself.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "codec/LittleEndian.h"

namespace bidlark::container {

// --- Partition header ---------------------------------------------------

inline constexpr std::size_t kPartHeaderSize = 280;
inline constexpr char HFSignature[] = "AAMVHFSS";  // 8 characters, no terminator stored
inline constexpr std::size_t kPartNameSize = 261;
inline constexpr std::int64_t kDefaultMaxPartSize = 2147483647;

struct TSFSHugeFilePartitionHeader {
  std::int64_t MaxPartSize = 0;
  std::string NextPartName;     // at most 260 characters
  bool SignatureValid = false;  // set by Decode

  void Encode(std::uint8_t* out) const;  // kPartHeaderSize bytes
  void Decode(const std::uint8_t* in);   // kPartHeaderSize bytes
};

// --- Password header ----------------------------------------------------

inline constexpr std::size_t kPasswordHeaderSize = 172;
inline constexpr std::size_t kMaxPasswordLength = 32;
inline constexpr std::size_t kMaxQuestionLength = 100;
inline constexpr std::size_t kPageKeyBytes = 32;

struct TPasswordHeader {
  std::array<std::uint8_t, 32> EncryptedKey{};
  std::array<std::uint8_t, 32> EncryptedPassword{};
  std::uint32_t KeyCheck = 0;
  std::uint32_t PasswordCheck = 0;
  std::array<std::uint8_t, 100> Question{};

  void Encode(std::uint8_t* out) const;  // kPasswordHeaderSize bytes
  void Decode(const std::uint8_t* in);
  bool operator==(const TPasswordHeader&) const = default;
};

// --- SF header ----------------------------------------------------------

inline constexpr std::size_t kSFHeaderSize = 256;
inline constexpr char SFSignature[] = "AASFSSGN";
inline constexpr std::uint32_t kSFVersionBits = 0x3F933333u;  // single 1.15

struct TSFHeader {
  std::uint32_t HeaderCRC = 0;
  std::uint32_t VersionBits = kSFVersionBits;
  std::int32_t PageSize = 0;
  std::int32_t ExtentPageCount = 0;
  std::int32_t FirstExtentPage = 1;
  std::int32_t GAMPageCount = 0;
  std::int32_t PFSPageCount = 0;
  std::int32_t DirPageCount = 0;
  std::int32_t FirstDirPage = 0;
  std::int32_t DirElementCount = 0;
  std::int32_t TotalPageCount = 1;
  TPasswordHeader PasswordHeader;
  std::uint8_t Encrypted = 0;
  std::array<std::uint8_t, 31> Reserved{};
  bool SignatureValid = false;  // set by Decode

  // Writes the 256 bytes with the signature and a freshly computed HeaderCRC.
  void Encode(std::uint8_t* out) const;
  // Reads the fields; SignatureValid tells whether the signature matched.
  void Decode(const std::uint8_t* in);
  // XOR of the 61 words at offsets 12..255 of an encoded header.
  static std::uint32_t ComputeCRC(const std::uint8_t* encoded);
};

// --- Page header --------------------------------------------------------

inline constexpr std::size_t kPageHeaderSize = 32;

enum TPageType : std::uint8_t {
  ptDirectory = 1,
  ptGAM = 2,
  ptSGAM = 3,
  ptPFS = 4,
  ptFileMap = 5,
  ptFileData = 6,
};

struct TFFPageHeader {
  std::int32_t NextPageNo = -1;
  std::uint32_t PageCRC = 0;
  std::uint8_t PageType = 0;
  std::uint8_t EncryptionType = 0;
  std::uint8_t CRCType = 0;

  void Encode(std::uint8_t* out) const;  // kPageHeaderSize bytes, reserved zero
  void Decode(const std::uint8_t* in);
};

// --- Directory entry ----------------------------------------------------

inline constexpr std::size_t kDirElementSize = 512;
inline constexpr std::size_t kFileNameField = 261;      // bytes, terminator included
inline constexpr std::size_t kMaxFileNameLength = 260;  // characters that fit whole
// Names are told apart by their first 259 characters: the longest name a
// container takes (longer ones are refused, never cut).
inline constexpr std::size_t kMaxStoredNameLength = 259;
inline constexpr std::int32_t faReadOnly = 0x01;
inline constexpr std::int32_t faHidden = 0x02;
inline constexpr std::int32_t faSysFile = 0x04;
inline constexpr std::int32_t faVolumeID = 0x08;
inline constexpr std::int32_t faDirectory = 0x10;
inline constexpr std::int32_t faArchive = 0x20;
inline constexpr std::int32_t faAnyFile = 0x3F;

struct TDirectoryElement {
  std::int32_t FirstMapPageNo = -1;
  std::int64_t Size = 0;
  std::uint64_t CreationTime = 0;    // FILETIME, UTC
  std::uint64_t LastWriteTime = 0;   // FILETIME, UTC
  std::uint64_t LastAccessTime = 0;  // FILETIME, UTC
  std::int32_t Attributes = 0;
  std::int32_t ParentID = -1;
  TPasswordHeader PasswordHeader;
  std::uint8_t IsDirectory = 0;
  std::uint8_t Deleted = 0;
  std::uint8_t Encrypted = 0;
  std::string FileName;  // at most 260 characters, 8-bit code page

  void Encode(std::uint8_t* out) const;  // kDirElementSize bytes, reserved zero
  void Decode(const std::uint8_t* in);
};

// --- Little-endian helpers (codec/LittleEndian.h) ---------------------

using codec::le::LoadI32;
using codec::le::LoadI64;
using codec::le::LoadU32;
using codec::le::LoadU64;
using codec::le::StoreI32;
using codec::le::StoreI64;
using codec::le::StoreU32;
using codec::le::StoreU64;

}  // namespace bidlark::container
