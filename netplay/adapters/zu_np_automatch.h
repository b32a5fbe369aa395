// The launcher netplay table's automatch slots (101 to 111) over the lobby
// client's automatch. Until the LAN lobby exists every lobby is online.
#pragma once

#include "host/hooks/launcher_hooks.h"

int zu_np_automatch_available(void* ctx);
int zu_np_automatch_ruleset_count(void* ctx);
int zu_np_automatch_ruleset_get(void* ctx, int index, VantleLauncherCNetplayRuleset* out);
int zu_np_automatch_queue(void* ctx, const char* ruleset_id);
int zu_np_automatch_cancel(void* ctx);
int zu_np_automatch_state(void* ctx);
int zu_np_automatch_queued_secs(void* ctx);
int zu_np_automatch_pool(void* ctx);
int zu_np_automatch_found_get(void* ctx, VantleLauncherCNetplayFound* out);
int zu_np_automatch_accept(void* ctx, int accept);
const char* zu_np_automatch_error(void* ctx);
