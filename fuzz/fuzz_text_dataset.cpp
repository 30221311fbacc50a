// Reads untrusted text as CSV or JSON lines through the text dataset. The
// first byte picks the format and whether the fields are given (typed) or
// taken from the file (guessed); the rest is the file. Bad lines must come
// out as problems or the dataset's exceptions, never as a crash or a hang;
// whatever loads must write back and read again to the same records.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "codec/Exception.h"
#include "dataset/TextDataset.h"

namespace {

void giveFields(bidlark::dataset::TaaTextDataset& ds) {
  using namespace bidlark::engine;
  ds.FieldDefs().Add("ID", ftAutoInc);
  ds.FieldDefs().Add("Name", ftString, 12);
  ds.FieldDefs().Add("Qty", ftInteger);
  ds.FieldDefs().Add("Price", ftFloat);
  ds.FieldDefs().Add("Day", ftDate);
  ds.FieldDefs().Add("At", ftDateTime);
  ds.FieldDefs().Add("Paid", ftBoolean);
  ds.FieldDefs().Add("Note", ftMemo);
  ds.FieldDefs().Add("Picture", ftBlob);
  ds.FieldDefs().Add("Wide", ftWideString, 16);
  ds.FieldDefs().Add("Raw", ftBytes, 4);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace bidlark::dataset;
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  TaaTextDataset ds;
  ds.Format = (data[0] & 1) != 0 ? tfJsonLines : tfCsv;
  ds.GuessTypes = (data[0] & 2) != 0;
  if ((data[0] & 4) != 0) giveFields(ds);
  try {
    ds.OpenFromString(text);
  } catch (const bidlark::Exception&) {
    return 0;
  }
  const std::string written = ds.SaveToString();
  TaaTextDataset again;
  again.Format = ds.Format;
  for (const auto& def : ds.FieldDefs().Items()) again.FieldDefs().Add(def.Name, def.DataType, def.Size);
  again.OpenFromString(written);
  if (!again.Problems().empty() || again.RecordCount() != ds.RecordCount()) std::abort();
  if (again.SaveToString() != written) std::abort();
  return 0;
}
