#pragma once
// Checksums shared by the engine and the container.

#include <cstddef>
#include <cstdint>
#include <string>

namespace bidlark::codec {

// CRC-16/ARC (reflected polynomial 0xA001, no final XOR) continued from
// `start` over `size` bytes. From 0 over "123456789" it gives 0xBB3D.
std::uint16_t CRC16(std::uint16_t start, const void* data, std::size_t size);

// The CRC-32 of zip and zlib (reflected polynomial 0xEDB88320) as a running
// step: crc is the raw register (start with 0xFFFFFFFF, complement at the end).
// Continuing over consecutive pieces gives the value of the whole. On x86-64
// CPUs with carry-less multiplication, inputs of 64 bytes and more are folded
// with it; everything else goes through zlib's step. Both give the same
// register for every input.
std::uint32_t CRC32(std::uint32_t crc, const void* data, std::size_t size);

// Whether CRC32 folds long inputs with carry-less multiplication now (the CPU
// has it and the test hook below has not turned it off).
[[nodiscard]] bool CRC32IsAccelerated();

// Test hook: false keeps CRC32 on zlib's step even where the CPU could do
// better, so that tests reach the portable path on any machine. Returns the
// previous setting. Not for production code.
bool TEST_AllowAcceleratedCRC32(bool allowed);

// The check string of a buffer: the four CRC-32 bytes (least significant
// first) in Base64, 8 characters ending in "==". "abc" gives "wkEkNQ==", no
// bytes give "AAAAAA==". The same text CalcBuffer of THash_CRC32 returns in
// the default string format.
std::string CalcCheckString(const void* data, std::size_t size);

}  // namespace bidlark::codec
