// The player's ignore and block list, keyed by the lobby server's opaque
// account id (names are labels only). Kept in memory, rewritten whole to
// "moderation.ini" after every change. UI thread only; no locking.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// Empties the list and reads "moderation.ini" of dir ("." for a null or
// empty dir); a missing or unreadable file leaves the list empty.
void vantle_moderation_load(const char* dir);
// Rewrites the file; 0 on success, -1 before any load or when it cannot be
// written (the list in memory keeps its changes).
int vantle_moderation_save(void);
// 0 none, 1 ignored, 2 blocked (first entry with the id).
int vantle_moderation_level(const char* id);
int vantle_moderation_is_ignored(const char* id);
int vantle_moderation_is_blocked(const char* id);
// Level 0 removes the entry (the last one takes its place); any other level
// adds or updates it. Saves after a change.
void vantle_moderation_set(const char* id, const char* name, int level);
int vantle_moderation_count(void);
// 1 and the entry's fields (each copied, cut to its buffer) for i in
// 0..count-1, else 0.
int vantle_moderation_get(int i, char* id, size_t id_size, char* name, size_t name_size, int* level);
// The blocked ids joined by ';' into out (whole ids only); returns the full
// length, as snprintf does.
int vantle_moderation_blocked_list(char* out, size_t size);

#ifdef __cplusplus
}
#endif
