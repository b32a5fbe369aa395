// Emoji sequences in UTF-8 text and their colour pictures. The scanner finds
// keycap, flag, modifier, tag and joiner sequences by fixed code point sets;
// rendering draws country flags from the flag sheet and has no other back
// end on this platform. State: the back end's probe result (probed once).
// UI thread only.
#pragma once

#include <stddef.h>

#include "launcher/theme/vantle_emoji_flags.h"

extern "C" {

// 1 and the first emoji sequence at or after byte start (its position and
// length), else 0; 0 also for a null text or out pointer.
int vantle_emoji_scan(const char* text, size_t len, size_t start, size_t* out_start, size_t* out_len);
// 1 with a new picture of the sequence, px pixels high; 0 otherwise (out
// cleared first).
int vantle_emoji_render(const char* seq, size_t len, int px, VantleEmojiImage* out);
void vantle_emoji_free(VantleEmojiImage* image);
// "none" on this platform; the probe finds no colour emoji back end.
const char* vantle_emoji_backend_name(void);
int vantle_emoji_backend_available(void);

}  // extern "C"
