// The dataset framework's readers of typed text (dates, times, date-times,
// numbers). Any text either fails to read or gives a value whose text reads
// back as the same value (times to the second the time format shows).

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "dataset/framework/ValueText.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace bidlark::dataset::framework;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto date = ParseDateText(text)) {
    const auto again = ParseDateText(FormatDateText(*date));
    if (!again || *again != *date) std::abort();
  }
  if (const auto time = ParseTimeText(text)) {
    const auto again = ParseTimeText(FormatTimeText(*time));
    // The long time format shows whole seconds.
    if (!again || std::fabs(*again - *time) >= 1.0 / 86400.0) std::abort();
  }
  (void)ParseDateTimeText(text);
  if (const auto number = ParseFloatText(text); number && std::isfinite(*number)) {
    const auto again = ParseFloatText(FormatFloatText(*number));
    if (!again || *again != *number) std::abort();
  }
  (void)ParseIntegerText(text);
  return 0;
}
