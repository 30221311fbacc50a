#pragma once
// Buffer compression: the one pair of routines the table engine compresses
// BLOB values and BLOB header images with, and the two coders behind them.
//
//   level      method                      chunked
//   clFastest  zlib stream, deflate lvl 1  no (one stream of the whole buffer)
//   clDefault  PPMd variant G, order 5,    819,200-byte chunks
//              20 MiB model memory
//   clMax      PPMd variant G, order 16,   1,638,400-byte chunks
//              50 MiB model memory
//
// A PPM-compressed buffer is a sequence of chunks, nothing in between:
//
//   size         field        content
//   4            ChunkLength  int32 LE, bytes of the chunk stream that follows
//   ChunkLength  chunk stream Flags word (int32 LE) + range-coded symbols
//
// Flags: bits 0-3 model order - 1, bits 4-11 model memory in MiB - 1,
// bits 12-15 the variant letter's distance from 'A' (6 for G), bits 16-31
// zero: 0x6134 for clDefault, 0x631F for clMax. The decompressed size is not
// stored; callers keep it and pass it to aaDecompressBuffer.
//
// The PPM model memory is process-wide state (see Ppmd.h): only one PPM
// compression or decompression may run at a time.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "codec/Exception.h"

namespace bidlark::codec {

// How a table compresses its BLOB data; stored as one byte in the table header.
enum TCompressionLevel : std::uint8_t { clNone = 0, clFastest = 1, clDefault = 2, clMax = 3 };

// The failures of the zlib routines.
class EZlibError : public bidlark::Exception {
 public:
  using bidlark::Exception::Exception;
};
class ECompressionError : public EZlibError {
 public:
  using EZlibError::EZlibError;
};
class EDecompressionError : public EZlibError {
 public:
  using EZlibError::EZlibError;
};

// The chunk sizes of the two PPM levels and their coder parameters.
inline constexpr std::size_t kPpmDefaultChunkSize = 819'200;
inline constexpr std::size_t kPpmMaxChunkSize = 1'638'400;
inline constexpr int kPpmDefaultOrder = 5;
inline constexpr int kPpmDefaultMemoryMB = 20;
inline constexpr int kPpmMaxOrder = 16;
inline constexpr int kPpmMaxMemoryMB = 50;
// The Flags words the two levels write in front of every chunk stream.
inline constexpr std::uint32_t kPpmDefaultFlags = 0x6134;
inline constexpr std::uint32_t kPpmMaxFlags = 0x631F;

// Compresses inSize bytes at inBuf with the method of `level`. On return
// outBuf holds exactly outSize bytes: the zlib stream (clFastest) or the
// chunks (clDefault, clMax). Returns outSize > 0; false for clNone and
// unknown levels, for an empty input at a PPM level, and when a coder fails
// (its exception is not passed on). A missing input (inBuf null) raises
// bidlark::Exception "aaCompressBuffer - inBuf = nil".
//
// PPM output never overruns: the buffer is first sized inSize + inSize/20 + 50
// bytes and grows only for input that expands by more than that.
[[nodiscard]] bool aaCompressBuffer(const std::uint8_t* inBuf, std::size_t inSize,
                                    std::vector<std::uint8_t>& outBuf, std::size_t& outSize,
                                    TCompressionLevel level);

// Decompresses what aaCompressBuffer made at `level`. outSize holds the
// expected decompressed size on entry (0 gives false) and the number of bytes
// produced on return; outBuf then holds exactly outSize bytes. Output beyond
// the expected size is never produced: a stream that would decode more is
// damaged and gives false, as does any damaged or truncated stream.
// A chunk whose Flags name another coder variant contributes nothing; the call
// fails only when no byte at all was produced. False for clNone and unknown
// levels.
[[nodiscard]] bool aaDecompressBuffer(const std::uint8_t* inBuf, std::size_t inSize,
                                      std::vector<std::uint8_t>& outBuf, TCompressionLevel level,
                                      std::size_t& outSize);

// Codes `length` bytes at `source` as one chunk stream (Flags word first)
// written into `destination` from `destOffset` on; destination is grown when
// the stream does not fit, and its bytes before destOffset are kept. Returns
// the bytes written, Flags included; 0 when the model memory cannot be
// obtained or the parameters are out of range (order 2..16, memory 1..256 MiB).
std::size_t PPMCompressBuffer(const std::uint8_t* source, std::size_t length,
                              std::vector<std::uint8_t>& destination, std::size_t destOffset,
                              int memoryMB, int order);

// Decodes one chunk stream of `length` bytes at `source` into `destination`,
// which has room for `destRoom` bytes, and returns the bytes written. Returns
// 0 when the Flags word names a variant other than G or when the model memory
// cannot be obtained. A stream that is damaged (too short, running past its
// end, not ending exactly at its last byte, or decoding more than destRoom
// bytes) raises EDecompressionError; nothing is ever written past destRoom.
std::size_t PPMDecompressBuffer(const std::uint8_t* source, std::size_t length,
                                std::uint8_t* destination, std::size_t destRoom);

// Compresses the whole input into one zlib stream with the given deflate
// level. On return outBuf holds exactly outBytes bytes. A zlib failure raises
// ECompressionError "error".
void ZLIBCompressBuf(const std::uint8_t* inBuf, std::size_t inBytes,
                     std::vector<std::uint8_t>& outBuf, std::size_t& outBytes, int level);

// Inflates a zlib stream. outEstimate is the expected output size (0: unknown);
// the buffer grows as needed. On return outBuf holds exactly outBytes bytes.
// A damaged or truncated stream raises EDecompressionError "error".
void ZLIBDecompressBuf(const std::uint8_t* inBuf, std::size_t inBytes, std::size_t outEstimate,
                       std::size_t& outBytes, std::vector<std::uint8_t>& outBuf);

// Inflates a zlib stream into the caller's buffer of bufSize bytes and returns
// the bytes written. A stream that does not end within the buffer raises
// EZlibError "ZLib error: target buffer may be too small"; a damaged stream
// raises EDecompressionError "error".
std::size_t DecompressToUserBuf(const std::uint8_t* inBuf, std::size_t inBytes, std::uint8_t* outBuf,
                                std::size_t bufSize);

}  // namespace bidlark::codec
