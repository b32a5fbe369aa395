// What both runtime menu renderers show for a choice: the label of a value,
// found in the item's value table, or at value - min when it has none.
#pragma once

#include <stdint.h>

#include "launcher/runtime/vantle_runtime_ui.h"

// Null when the item has no labels or no label belongs to the value.
const char* runtime_ui_choice_label(const VantleRuntimeUiItem& item, int32_t value);
