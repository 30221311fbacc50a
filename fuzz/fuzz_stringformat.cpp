// Decoding of arbitrary text by every string format. The first byte picks
// the format, the rest is the text. A decoding either fails with
// EStringFormat, or gives bytes whose encoding decodes to the same bytes;
// text outside the format's character table must always fail.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "codec/StringFormat.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace bidlark::codec;
  if (size == 0) return 0;
  static const TStringFormatClass formats[] = {&TStringFormat::Class(),      &TStringFormat_HEX::Class(),
                                               &TStringFormat_HEXL::Class(), &TStringFormat_MIME64::Class(),
                                               &TStringFormat_UU::Class(),   &TStringFormat_XX::Class()};
  const TStringFormat& format = *formats[data[0] % 6];
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string bytes;
  try {
    bytes = format.ToStr(text);
  } catch (const EStringFormat&) {
    return 0;
  }
  if (!format.IsValid(text)) std::abort();  // decoded text the table refuses
  std::string again = format.ToStr(format.StrTo(bytes));
  if (again != bytes) std::abort();
  return 0;
}
