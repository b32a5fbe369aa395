// Player identity and addresses for the launcher's netplay table: the
// player's name and the lobby URL (kept in settings.toml), the account
// adapters (slots 90 to 97) and the machine's local and public addresses.
#pragma once

#include <stddef.h>

#include <string>
#include <vector>

#include "host/hooks/launcher_hooks.h"

// Host name of the external-address echo service (plain HTTP on port 80,
// answering the caller's IPv4 address as text).
extern std::string g_lnch_external_ip_host;

// Writes the non-empty ones into settings.toml's [netplay] table
// ("player_name", "lobby_url"); a file that does not parse is never touched.
void zu_np_save_identity(const char* name, const char* url);
// Points the account client at g_lnch_lobby_url when that changed.
void zu_np_account_sync(void);
// Appends the machine's IPv4 addresses (up, not loopback, each text once)
// in interface order; nothing for a null list.
void zu_np_collect_local_addresses(std::vector<VantleLauncherCNetplayLocalAddress>* out);

// Table slots.
void zu_np_set_lobby_url(void* ctx, const char* url);                                  // 2
void zu_np_set_player_name(void* ctx, const char* name);                               // 6
int zu_np_local_ip(void* ctx, char* buf, size_t size);                                 // 11
int zu_np_external_ip(void* ctx, char* buf, size_t size);                              // 12
int zu_np_local_address_get(void* ctx, int index, VantleLauncherCNetplayLocalAddress* out);  // 28
int zu_np_account_available(void* ctx);                                                // 90
int zu_np_account_login_begin(void* ctx);                                              // 91
int zu_np_account_state(void* ctx);                                                    // 92
const char* zu_np_account_handle(void* ctx);                                           // 93
const char* zu_np_account_username(void* ctx);                                         // 94
const char* zu_np_account_error(void* ctx);                                            // 95
int zu_np_account_sign_out(void* ctx);                                                 // 96
int zu_np_account_set_handle(void* ctx, const char* handle);                           // 97
