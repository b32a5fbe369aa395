// The launcher's C interface: the records the host and the launcher library
// exchange (game information, settings block, disc and verify records, the
// netplay callback table and the mod provider table). They are the host's
// (host/hooks/launcher_hooks.h), so the layer below the launcher can fill them;
// they are part of this interface.
#pragma once

#include "host/hooks/launcher_hooks.h"

// Layout of the netplay callback table: the launcher library and the host
// index it as 112 pointer-sized slots.
#ifdef __cplusplus
#include <cstddef>
#define VANTLE_NP_SLOT(field, n) \
  static_assert(offsetof(VantleLauncherCNetplayCallbacks, field) == (n) * sizeof(void*), "netplay slot " #n)
static_assert(sizeof(VantleLauncherCNetplayCallbacks) == 112 * sizeof(void*), "netplay table size");
VANTLE_NP_SLOT(ctx, 0);
VANTLE_NP_SLOT(default_url, 1);
VANTLE_NP_SLOT(set_lobby_url, 2);
VANTLE_NP_SLOT(connect, 3);
VANTLE_NP_SLOT(connected, 4);
VANTLE_NP_SLOT(pump, 5);
VANTLE_NP_SLOT(set_player_name, 6);
VANTLE_NP_SLOT(player_name, 7);
VANTLE_NP_SLOT(request_list, 8);
VANTLE_NP_SLOT(list_count, 9);
VANTLE_NP_SLOT(list_get, 10);
VANTLE_NP_SLOT(local_ip, 11);
VANTLE_NP_SLOT(external_ip, 12);
VANTLE_NP_SLOT(create, 13);
VANTLE_NP_SLOT(join, 14);
VANTLE_NP_SLOT(leave, 15);
VANTLE_NP_SLOT(in_lobby, 16);
VANTLE_NP_SLOT(is_host, 17);
VANTLE_NP_SLOT(member_count, 18);
VANTLE_NP_SLOT(member_get, 19);
VANTLE_NP_SLOT(move_member, 20);
VANTLE_NP_SLOT(local_ready, 21);
VANTLE_NP_SLOT(all_ready, 22);
VANTLE_NP_SLOT(set_ready, 23);
VANTLE_NP_SLOT(request_start, 24);
VANTLE_NP_SLOT(launch_pending, 25);
VANTLE_NP_SLOT(clear_launch_pending, 26);
VANTLE_NP_SLOT(fill_launch, 27);
VANTLE_NP_SLOT(local_address_get, 28);
VANTLE_NP_SLOT(kick_member, 29);
VANTLE_NP_SLOT(last_error, 30);
VANTLE_NP_SLOT(clear_last_error, 31);
VANTLE_NP_SLOT(input_delay_get, 32);
VANTLE_NP_SLOT(input_delay_set, 33);
VANTLE_NP_SLOT(force_input_relay_get, 34);
VANTLE_NP_SLOT(force_input_relay_set, 35);
VANTLE_NP_SLOT(lobby_max_slots, 36);
VANTLE_NP_SLOT(force_turn_get, 37);
VANTLE_NP_SLOT(force_turn_set, 38);
VANTLE_NP_SLOT(rollback_get, 39);
VANTLE_NP_SLOT(rollback_set, 40);
VANTLE_NP_SLOT(input_prediction_get, 41);
VANTLE_NP_SLOT(input_prediction_set, 42);
VANTLE_NP_SLOT(multitap_analog_get, 43);
VANTLE_NP_SLOT(multitap_analog_set, 44);
VANTLE_NP_SLOT(connecting, 45);
VANTLE_NP_SLOT(reserved46_49, 46);
VANTLE_NP_SLOT(mod_transfer_cancel, 50);
VANTLE_NP_SLOT(mod_transfer_progress, 51);
VANTLE_NP_SLOT(mod_transfer_error, 52);
VANTLE_NP_SLOT(link_lobby_available, 53);
VANTLE_NP_SLOT(lobby_kind_get, 54);
VANTLE_NP_SLOT(lobby_kind_set, 55);
VANTLE_NP_SLOT(mods_changed, 56);
VANTLE_NP_SLOT(lobby_mod_count, 57);
VANTLE_NP_SLOT(lobby_mod_get, 58);
VANTLE_NP_SLOT(lobby_mods_missing, 59);
VANTLE_NP_SLOT(mod_download_all, 60);
VANTLE_NP_SLOT(mod_download_supported, 61);
VANTLE_NP_SLOT(mod_download, 62);
VANTLE_NP_SLOT(mod_download_progress, 63);
VANTLE_NP_SLOT(seat_move_self, 64);
VANTLE_NP_SLOT(seat_swap_request, 65);
VANTLE_NP_SLOT(seat_swap_incoming, 66);
VANTLE_NP_SLOT(seat_swap_respond, 67);
VANTLE_NP_SLOT(seat_swap_outgoing, 68);
VANTLE_NP_SLOT(seat_swap_clear, 69);
VANTLE_NP_SLOT(allow_spectators_get, 70);
VANTLE_NP_SLOT(allow_spectators_set, 71);
VANTLE_NP_SLOT(lobby_allow_spectators, 72);
VANTLE_NP_SLOT(lobby_max_spectators, 73);
VANTLE_NP_SLOT(lobby_spectator_count, 74);
VANTLE_NP_SLOT(local_is_spectator, 75);
VANTLE_NP_SLOT(spectator_slot, 76);
VANTLE_NP_SLOT(memcard_offer_set, 77);
VANTLE_NP_SLOT(guest_memcard_get, 78);
VANTLE_NP_SLOT(guest_memcard_set, 79);
VANTLE_NP_SLOT(chat_send, 80);
VANTLE_NP_SLOT(chat_count, 81);
VANTLE_NP_SLOT(chat_get, 82);
VANTLE_NP_SLOT(host_can_spectate, 83);
VANTLE_NP_SLOT(online_count, 84);
VANTLE_NP_SLOT(online_get, 85);
VANTLE_NP_SLOT(server_chat_send, 86);
VANTLE_NP_SLOT(server_chat_count, 87);
VANTLE_NP_SLOT(server_chat_get, 88);
VANTLE_NP_SLOT(name_rejected, 89);
VANTLE_NP_SLOT(account_available, 90);
VANTLE_NP_SLOT(account_login_begin, 91);
VANTLE_NP_SLOT(account_state, 92);
VANTLE_NP_SLOT(account_handle, 93);
VANTLE_NP_SLOT(account_username, 94);
VANTLE_NP_SLOT(account_error, 95);
VANTLE_NP_SLOT(account_sign_out, 96);
VANTLE_NP_SLOT(account_set_handle, 97);
VANTLE_NP_SLOT(chat_report, 98);
VANTLE_NP_SLOT(set_blocks, 99);
VANTLE_NP_SLOT(list_scope_set, 100);
VANTLE_NP_SLOT(automatch_available, 101);
VANTLE_NP_SLOT(automatch_ruleset_count, 102);
VANTLE_NP_SLOT(automatch_ruleset_get, 103);
VANTLE_NP_SLOT(automatch_queue, 104);
VANTLE_NP_SLOT(automatch_cancel, 105);
VANTLE_NP_SLOT(automatch_state, 106);
VANTLE_NP_SLOT(automatch_queued_secs, 107);
VANTLE_NP_SLOT(automatch_pool, 108);
VANTLE_NP_SLOT(automatch_found_get, 109);
VANTLE_NP_SLOT(automatch_accept, 110);
VANTLE_NP_SLOT(automatch_error, 111);
#undef VANTLE_NP_SLOT
#endif

#ifdef __cplusplus
extern "C" {
#endif

// The executable a run that ended with "relaunch" asked for: copied into buf
// (truncated to size) with 1; 0 without writing when buf is null, size is 0
// or no target is recorded.
int vantle_launcher_relaunch_exe(char* buf, size_t size);

#ifdef __cplusplus
}
#endif
