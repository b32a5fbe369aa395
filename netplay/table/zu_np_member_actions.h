// The launcher's member actions for LAN and online lobbies: leave, kick,
// move, seat swaps, moving to a free seat and chat. 0 done or sent, -1
// refused.
#pragma once

int zu_np_leave(void* ctx);
int zu_np_kick_member(void* ctx, int slot);
int zu_np_move_member(void* ctx, int from_slot, int to_slot);
int zu_np_seat_swap_request(void* ctx, int slot);
int zu_np_seat_swap_respond(void* ctx, int accept);
int zu_np_seat_move_self(void* ctx, int to_slot);
int zu_np_chat_send(void* ctx, const char* text);
// A swap request of ours that waited 10 s without an answer gives up
// (outgoing -1); the pump calls this every frame.
void zu_np_lan_swap_expire(void);
