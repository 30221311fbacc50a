#pragma once
// The carry-less range coder under the PPMd model.
//
// 32-bit low and range, low starting at 0 and range at 0xFFFFFFFF. Before
// each coded interval the coder shifts out the top byte of low while that
// byte can no longer change (low and low + range agree in it, kTop = 2^24),
// or, when range has fallen below kBottom = 2^15 without that happening, it
// first cuts range down to the distance to the next multiple of kBottom so
// that no carry can ever reach bytes already written. The end is four bytes
// of low, most significant first. The decoder mirrors the encoder's low and
// range exactly and so reads exactly the bytes the encoder wrote: after the
// last interval of a sound stream it stands at the end of the stream with
// its code equal to low.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace bidlark::codec {

inline constexpr std::uint32_t kPpmdTop = 1u << 24;
inline constexpr std::uint32_t kPpmdBottom = 1u << 15;

// Where the encoder writes: a byte vector that grows when full. The bytes
// before the start offset are left alone.
class TPpmdOutput {
 public:
  TPpmdOutput(std::vector<std::uint8_t>& buffer, std::size_t start) : buffer_(buffer) {
    if (buffer_.size() < start + 64) buffer_.resize(start + 64);
    pos_ = buffer_.data() + start;
    end_ = buffer_.data() + buffer_.size();
  }
  TPpmdOutput(const TPpmdOutput&) = delete;
  TPpmdOutput& operator=(const TPpmdOutput&) = delete;

  void Put(std::uint8_t b) {
    if (pos_ == end_) Grow();
    *pos_++ = b;
  }
  // Offset in the buffer of the next byte to be written.
  std::size_t Position() const { return static_cast<std::size_t>(pos_ - buffer_.data()); }

 private:
  void Grow() {
    const std::size_t used = Position();
    buffer_.resize(buffer_.size() + buffer_.size() / 2 + 4096);
    pos_ = buffer_.data() + used;
    end_ = buffer_.data() + buffer_.size();
  }

  std::vector<std::uint8_t>& buffer_;
  std::uint8_t* pos_;
  std::uint8_t* end_;
};

class TPpmdRangeEncoder {
 public:
  explicit TPpmdRangeEncoder(TPpmdOutput& out) : out_(out) {}

  // Codes [start, start + size) of total. False when range is too small for
  // total, which the model never lets happen.
  [[nodiscard]] bool Encode(std::uint32_t start, std::uint32_t size, std::uint32_t total) {
    Normalize();
    range_ /= total;
    if (range_ == 0) return false;
    low_ += start * range_;
    range_ *= size;
    return true;
  }
  // The same for a total of 2^bits.
  void EncodeShift(std::uint32_t start, std::uint32_t size, unsigned bits) {
    Normalize();
    range_ >>= bits;
    low_ += start * range_;
    range_ *= size;
  }
  void Flush() {
    Normalize();
    for (int i = 0; i < 4; ++i) {
      out_.Put(static_cast<std::uint8_t>(low_ >> 24));
      low_ <<= 8;
    }
  }

 private:
  void Normalize() {
    for (;;) {
      if ((low_ ^ (low_ + range_)) >= kPpmdTop) {
        if (range_ >= kPpmdBottom) return;
        range_ = (0u - low_) & (kPpmdBottom - 1);
      }
      out_.Put(static_cast<std::uint8_t>(low_ >> 24));
      range_ <<= 8;
      low_ <<= 8;
    }
  }

  TPpmdOutput& out_;
  std::uint32_t low_ = 0;
  std::uint32_t range_ = 0xFFFFFFFFu;
};

class TPpmdRangeDecoder {
 public:
  // Reads the first four bytes; a stream shorter than that is overrun at once.
  TPpmdRangeDecoder(const std::uint8_t* data, std::size_t size) : pos_(data), end_(data + size) {
    for (int i = 0; i < 4; ++i) code_ = (code_ << 8) | Next();
  }

  // Splits the range into `total` counts for the next interval. False for a
  // count the code cannot stand for in a sound stream: one at or beyond
  // total, or a range too small for total.
  //
  // The count itself is never divided out: "the code's count is below c"
  // is c * range > code - low, which is exact (the count is the quotient
  // (code - low) / range rounded down), and a product takes a fraction of
  // the time of a second division.
  [[nodiscard]] bool Begin(std::uint32_t total) {
    Normalize();
    range_ /= total;
    return Below(total);
  }
  // The same for a total of 2^bits (the range is never too small for it).
  [[nodiscard]] bool BeginShift(unsigned bits) {
    Normalize();
    range_ >>= bits;
    return Below(1u << bits);
  }
  // After Begin: true when the code's count is below `count`.
  bool Below(std::uint32_t count) const {
    return static_cast<std::uint64_t>(count) * range_ > static_cast<std::uint32_t>(code_ - low_);
  }
  void Decode(std::uint32_t start, std::uint32_t size) {
    low_ += start * range_;
    range_ *= size;
  }
  // After the last interval: true when the stream ends exactly here.
  bool AtSoundEnd() {
    Normalize();
    return !overrun_ && pos_ == end_ && code_ == low_;
  }
  // True once the decoder wanted a byte beyond the end of the stream.
  bool Overrun() const { return overrun_; }

 private:
  void Normalize() {
    for (;;) {
      if ((low_ ^ (low_ + range_)) >= kPpmdTop) {
        if (range_ >= kPpmdBottom) return;
        range_ = (0u - low_) & (kPpmdBottom - 1);
      }
      code_ = (code_ << 8) | Next();
      range_ <<= 8;
      low_ <<= 8;
    }
  }
  std::uint32_t Next() {
    if (pos_ == end_) {
      overrun_ = true;
      return 0;
    }
    return *pos_++;
  }

  const std::uint8_t* pos_;
  const std::uint8_t* end_;
  std::uint32_t low_ = 0;
  std::uint32_t range_ = 0xFFFFFFFFu;
  std::uint32_t code_ = 0;
  bool overrun_ = false;
};

}  // namespace bidlark::codec
