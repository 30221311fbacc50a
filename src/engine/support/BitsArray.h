#pragma once
// TBitsArray: a selection over a table, one byte per physical record
// (0 = not selected, 1 = selected). Filters are evaluated over the whole
// table into these arrays and combined byte by byte, which the compiler
// turns into wide vector operations.

#include <cstdint>
#include <vector>

namespace bidlark::engine {

class TBitsArray {
 public:
  TBitsArray() = default;
  // An array of `size` entries, all 0.
  explicit TBitsArray(std::int32_t size) { SetSize(size); }

  [[nodiscard]] std::int32_t Size() const { return static_cast<std::int32_t>(bits_.size()); }
  // New entries are 0; entries kept keep their value.
  void SetSize(std::int32_t size);

  void SetBit(std::int32_t i, std::uint8_t value) { bits_[static_cast<std::size_t>(i)] = value; }
  // Non-zero: selected.
  [[nodiscard]] std::uint8_t GetBit(std::int32_t i) const { return bits_[static_cast<std::size_t>(i)]; }
  // Every entry := value.
  void SetBits(std::uint8_t value);
  // Every 1 becomes 0 and every 0 becomes 1.
  void NotBits();
  // Byte by byte over this array's entries; `other` has at least as many.
  void AndBits(const TBitsArray& other);
  void OrBits(const TBitsArray& other);

  // First index holding `value`, or -1; FindNext goes on from the entry
  // after the one last found (by either call).
  [[nodiscard]] std::int32_t FindFirst(std::uint8_t value);
  [[nodiscard]] std::int32_t FindNext();

  // Number of entries holding a non-zero byte.
  [[nodiscard]] std::int32_t Count() const;

  [[nodiscard]] const std::uint8_t* Data() const { return bits_.data(); }
  [[nodiscard]] std::uint8_t* Data() { return bits_.data(); }

 private:
  [[nodiscard]] std::int32_t Find(std::int32_t from);

  std::vector<std::uint8_t> bits_;
  std::uint8_t findValue_ = 1;
  std::int32_t findPos_ = -1;
};

}  // namespace bidlark::engine
