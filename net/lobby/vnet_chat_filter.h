// Chat text utilities for the lobby: a word filter that masks listed words
// in a chat line in place (robust against case, accents, look-alike letters
// and digits, repeated letters and separators between letters), and the
// builder of the JSON message that reports chat lines to the lobby server.
// Both work on caller buffers; the filter's word list is loaded once per
// process on first use, on the emulation thread only.
#pragma once

#include <stddef.h>

// Where a report was made: six texts, any of them may be null (empty).
struct VNetChatReportContext {
  const char* game;
  const char* game_version;
  const char* platform;
  const char* server;
  const char* lobby;
  const char* scope;
};

// Masks listed words in the zero-terminated UTF-8 text; the number of
// masked matches. 0 and no change for a null pointer, size 0, the filter off
// or empty, an empty text, broken UTF-8 or more than 1024 code points.
int vnet_chat_filter_apply(char* text, size_t size);
// Copies source into dest (cut to size-1 bytes; null source gives "") and
// filters it; the filter's result, 0 for a null dest or size 0.
int vnet_chat_filter_copy(const char* source, char* dest, size_t size);
bool vnet_chat_filter_enabled();
int vnet_chat_filter_word_count();
// Reloads the filter from a word list in the built-in list's format (null:
// the built-in list) and reads VNET_CHAT_FILTER again. For tests.
void vnet_chat_filter_test_load(const char* list);

// Writes the chat_report message; its length, or 0 when it does not fit or
// the arguments are unusable (no non-empty id among the first 16, say).
int vnet_chat_report_build(char* buffer, size_t size, const char* const* mids, int count, const char* reason,
                           const char* note, const VNetChatReportContext* context);
