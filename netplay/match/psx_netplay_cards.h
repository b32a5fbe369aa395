// Memory cards during a match: where each peer's cards and savestates live
// (the sandboxes), the card images exchanged before the first tick and the
// carry-back of what the match wrote into the players' own files. The
// driver calls np_cards_start at start and np_cards_restore at shutdown;
// the rest is reachable for tests.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

constexpr size_t kNpCardBlobSize = 0x40004;    // both ports, with presence bytes
constexpr size_t kNpCardUploadSize = 0x20004;  // a guest's port-0 card
constexpr size_t kNpCardUploadNone = 4;        // a guest without a card

void np_cards_start(int guest_memcard);
void np_cards_restore(void);

// The card now in a slot is the one that went in: the same header frame,
// and every directory frame in use then still names the same save.
bool np_card_same_card(const uint8_t* pre_match, const uint8_t* now);
// The compared contents (all but the last frame of block 0) differ.
bool np_card_contents_differ(const uint8_t* a, const uint8_t* b);

enum NpCarryBack {
  kNpCarryNoCard,        // the port holds no card now
  kNpCarryOtherCard,     // another card went in (another file, header or saves)
  kNpCarryUnchanged,     // the match did not write to it
  kNpCarryWritten,       // backup written and checked, then the player's file replaced
  kNpCarryBackupFailed,  // the backup could not be written; the player's file is untouched
  kNpCarryWriteFailed,   // the backup exists, the player's file could not be replaced
};
// Carries the port's current card back to `path` when the match changed it.
// `played_from`, when given, is the file the port was bound to at entry: a
// port bound elsewhere now holds another card.
NpCarryBack np_carry_back(int port, const uint8_t* pre_match, const char* path, const char* label,
                          const char* played_from = nullptr);

// The card blob of the current cards (false when a present card cannot be
// exported).
bool np_build_mc_blob(std::vector<uint8_t>& out);
// Imports a received card blob; false (one line) when it is short or an
// import fails.
bool np_import_mc_blob(const uint8_t* data, size_t size);
// Checks a received upload: 1 with a card (its image at data + 4), 0 for no
// card, -1 for a malformed upload.
int np_check_card_upload(const uint8_t* data, size_t size);
// The seat whose pad is port 1.
int np_card_seat(void);
// The sandbox folder ("<root>/netplay", or "saves/netplay" without a root).
void np_card_sandbox_dir(char* out, size_t size);

struct VNetSession;
// One step of the card sync before the first tick (host probes its card
// blob, the guest compares, the host sends on a miss). Steps that fail are
// retried at later pumps.
void np_cards_pump(VNetSession* session, int is_host);
// Both peers hold the same cards; admission may begin.
int np_cards_synced(void);
// The card step running before the first tick (an NpBarrierState: upload,
// probe or transfer; idle when none or once synced).
int np_cards_barrier_state(void);
// The host has decided which card plays as slot 2.
int np_cards_settled(void);
// The card transfer this peer waited for stalled and was given up: a guest
// cannot play the host's cards (the match ends); a host plays its own.
void np_cards_transfer_given_up(void);
// Takes the "the received cards could not be installed" flag.
int np_cards_take_failed(void);
