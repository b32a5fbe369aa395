// Whether the unit being compiled is built with AddressSanitizer (gcc and
// clang say so differently): PSX_ASAN_BUILD is defined as 1 then, and left
// undefined otherwise. Owns no state.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define PSX_ASAN_BUILD 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PSX_ASAN_BUILD 1
#endif
#endif
