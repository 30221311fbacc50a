/*
 * Calls ApplyRecordPoolKnob while the program's static objects are being initialized.
 */
#include "engine/RecordPoolKnob.h"

namespace {
[[maybe_unused]] const bool applied = bidlark::engine::test::ApplyRecordPoolKnob();
}  // namespace
