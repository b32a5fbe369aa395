// Memory-card sandboxes of a match (see psx_netplay_cards.h). Owns g_cards:
// the guest's remembered savestate folder and card files, the host's
// remembered card files with their pre-match images, and the uploaded card
// copy. Invariants: a pre-match image exists only with a non-empty
// remembered path; np_cards_restore puts every binding back and frees every
// image, so a second restore does nothing. A player's file is only ever
// replaced after its backup was written and read back intact. The match's
// seats and roles come from psx_netplay_seats; nothing here calls the driver.
#include "netplay/match/psx_netplay_cards.h"

#include <stdio.h>
#include <string.h>
#include <time.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "config/atomic_file.h"
#include "devices/sio/memcard.h"
#include "net/protocol/vnet_protocol.h"
#include "net/session/vnet_session.h"
#include "netplay/match/psx_netplay_barriers.h"
#include "host/startup/front_calls.h"
#include "host/frame/present_hooks.h"
#include "netplay/match/psx_netplay_seats.h"
#include "ui/savestate.h"
#include "ui/savestate_hooks.h"

namespace {

using Image = std::unique_ptr<uint8_t[]>;

struct CardState {
  int guest_sandbox;
  char saved_state_dir[512];
  char saved_card[2][512];
  int guest_cards;
  int upload_sent;
  Image uploaded;
  int carry_permitted;
  int guest_card_sandbox;
  int host_port1_existed;
  int mirrored[2];
  char host_card[2][512];
  char mirror_file[2][512];  // the sandbox file each mirrored port plays from
  Image pre_match[2];
  char guest_card_file[512];  // the sandbox file this guest's card played from
  uint32_t bios_checksum;
  uint32_t entry_pc;
  int synced;
  int probing;   // the host's card probe waits for its answer
  int sending;   // the host's card blob is on its way
  int failed;    // the received cards could not be installed
  int settled;   // the host knows which card plays as slot 2
  int uploading; // this guest's card upload is on its way
};

CardState g_cards;

void copy_path(char* dst, size_t cap, const char* src) {
  snprintf(dst, cap, "%s", src ? src : "");
}

Image new_image() { return Image(new (std::nothrow) uint8_t[MEMCARD_SIZE]); }

const char* bound_path(int port) {
  const char* path = nullptr;
  if (memcard_debug_info(port, &path, nullptr, nullptr, nullptr) != 0 || !path) return "";
  return path;
}

bool ranges_differ(const uint8_t* a, const uint8_t* b, size_t from, size_t to) {
  return memcmp(a + from, b + from, to - from) != 0;
}

std::string_view bytes(const uint8_t* p, size_t n) { return {reinterpret_cast<const char*>(p), n}; }

// Writes `image` to `path` through a temporary file and reads it back.
bool write_checked(const std::string& path, const uint8_t* image) {
  if (!TarnwheelV4::write_file_atomically(path, bytes(image, MEMCARD_SIZE))) return false;
  std::string back;
  return TarnwheelV4::read_small_file(path, back, MEMCARD_SIZE) && back == bytes(image, MEMCARD_SIZE);
}

std::string stamped(const char* path, const char* tag) {
  char stamp[32];
  const time_t now = time(nullptr);
  struct tm local{};
  if (localtime_r(&now, &local) && strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local) > 0)
    return std::string(path) + tag + "-" + stamp;
  return std::string(path) + tag;
}

std::string backup_path(const char* path) { return stamped(path, ".pre-netplay"); }

bool carried(NpCarryBack r) { return r == kNpCarryWritten || r == kNpCarryUnchanged; }

// A match's card that did not reach the player's file is moved out of the
// way of the next match, which would start its sandbox over it.
void keep_sandbox_copy(const char* file, const char* label) {
  if (!file || !*file) return;
  const std::string kept = stamped(file, ".kept");
  std::error_code ec;
  std::filesystem::rename(file, kept, ec);
  if (ec) return;
  fprintf(stderr, "tarnwheel: netplay %s — the match's card is kept as %s\n", label, kept.c_str());
}

void folder_file(char* out, size_t size, const char* name) {
  char dir[512];
  np_card_sandbox_dir(dir, sizeof dir);
  if (snprintf(out, size, "%s/%s", dir, name) >= int(size)) out[0] = 0;
}

void enter_guest_sandbox() {
  const char* root = savestate_root_dir();
  copy_path(g_cards.saved_state_dir, sizeof g_cards.saved_state_dir, root && *root ? root : savestate_dir());
  for (int port = 0; port < 2; port++)
    copy_path(g_cards.saved_card[port], sizeof g_cards.saved_card[port], bound_path(port));
  char dir[512];
  np_card_sandbox_dir(dir, sizeof dir);
  savestate_configure(dir, g_cards.bios_checksum, g_cards.entry_pc, nullptr, 0);
  // The sandbox starts as a copy of the cards in the slots now: a card file
  // left there by an earlier match must not stand in for the player's card
  // (it would be uploaded, and carried back, as this player's).
  Image current[2];
  for (int port = 0; port < 2; port++) {
    if (!memcard_is_present(port)) continue;
    current[port] = new_image();
    if (current[port] && memcard_export_raw(port, current[port].get()) != 0) current[port].reset();
  }
  memcard_rebind_dir(dir);
  for (int port = 0; port < 2; port++)
    if (current[port]) memcard_import_raw(port, current[port].get());
  for (int port = 0; port < 2; port++) {
    if (*bound_path(port)) continue;
    char file[600];
    snprintf(file, sizeof file, "%s/card%d.mcd", dir, port + 1);
    memcard_rebind_path(port, file);
  }
  g_cards.guest_sandbox = 1;
  fprintf(stderr, "tarnwheel: netplay guest sandbox -> %s\n", dir);
}

void enter_host_card_sandbox() {
  if (g_cards.guest_card_sandbox) return;
  const char* old = bound_path(1);
  g_cards.host_port1_existed = *old ? 1 : 0;
  copy_path(g_cards.saved_card[1], sizeof g_cards.saved_card[1], old);
  memcard_flush(1);
  char file[600];
  folder_file(file, sizeof file, "guest_card2.mcd");
  memcard_rebind_path(1, file);
  g_cards.guest_card_sandbox = 1;
  fprintf(stderr, "tarnwheel: netplay host slot-2 -> guest card (%s)\n", file);
}

void host_mirror_enter() {
  for (int port = 0; port < 2; port++) {
    if (port == 1 && g_cards.guest_cards) continue;
    const char* own = bound_path(port);
    if (g_cards.mirrored[port] || !memcard_is_present(port) || !*own) continue;
    Image pre = new_image();
    if (!pre || memcard_export_raw(port, pre.get()) != 0) continue;
    char own_copy[512];
    copy_path(own_copy, sizeof own_copy, own);
    char name[32], mirror[600];
    snprintf(name, sizeof name, "host_card%d.mcd", port + 1);
    folder_file(mirror, sizeof mirror, name);
    if (memcard_mirror_to(port, mirror) != 0) {
      // The card keeps playing from (and saving to) the player's own file.
      memcard_rebind_path(port, own_copy);
      memcard_reload_bound();
      fprintf(stderr, "tarnwheel: netplay host card %d — could not mirror to %s; it plays from %s directly\n",
              port + 1, mirror, own_copy);
      continue;
    }
    g_cards.pre_match[port] = std::move(pre);
    copy_path(g_cards.host_card[port], sizeof g_cards.host_card[port], own_copy);
    copy_path(g_cards.mirror_file[port], sizeof g_cards.mirror_file[port], bound_path(port));
    g_cards.mirrored[port] = 1;
    fprintf(stderr, "tarnwheel: netplay host card %d -> %s (personal %s untouched until the match ends)\n", port + 1,
            mirror, own_copy);
  }
}

}  // namespace

bool np_card_same_card(const uint8_t* pre_match, const uint8_t* now) {
  if (ranges_differ(pre_match, now, 0, MEMCARD_SECTOR_SIZE)) return false;
  constexpr size_t kName = 10, kNameEnd = 31;  // the file name of a directory frame
  for (size_t frame = 1; frame < 16; frame++) {
    const uint8_t* a = pre_match + frame * MEMCARD_SECTOR_SIZE;
    const uint8_t* b = now + frame * MEMCARD_SECTOR_SIZE;
    if ((a[0] >> 4) != 5) continue;  // a free block may be taken by a save
    if (a[0] != b[0] || memcmp(a + kName, b + kName, kNameEnd - kName) != 0) return false;
  }
  return true;
}

bool np_card_contents_differ(const uint8_t* a, const uint8_t* b) {
  return ranges_differ(a, b, 0, 8064) || ranges_differ(a, b, 8192, MEMCARD_SIZE);
}

void np_card_sandbox_dir(char* out, size_t size) {
  if (!out || !size) return;
  const char* root = savestate_root_dir();
  if (!root || !*root) root = savestate_dir();
  std::string dir = root ? root : "";
  while (!dir.empty() && (dir.back() == '/' || dir.back() == '\\')) dir.pop_back();
  snprintf(out, size, "%s", dir.empty() ? "saves/netplay" : (dir + "/netplay").c_str());
}

int np_card_seat(void) {
  for (int seat = 0; seat < 3; seat++)
    if (netplay_port_of_seat(seat) == 1) return seat;
  return 1;
}

NpCarryBack np_carry_back(int port, const uint8_t* pre_match, const char* path, const char* label,
                          const char* played_from) {
  Image now = new_image();
  if (!now || memcard_export_raw(port, now.get()) != 0) {
    fprintf(stderr, "tarnwheel: netplay %s — slot %d holds no card now; %s is left as it was\n", label, port + 1, path);
    return kNpCarryNoCard;
  }
  // The same card: still the file it played from, with the header and every
  // save it went in with. Saves the match created or rewrote are its writes.
  const bool same_file = !played_from || strcmp(bound_path(port), played_from) == 0;
  if (!same_file || !np_card_same_card(pre_match, now.get())) {
    fprintf(stderr,
            "tarnwheel: netplay %s — slot %d no longer holds the card that went in (directory differs); %s is left as "
            "it was\n",
            label, port + 1, path);
    return kNpCarryOtherCard;
  }
  if (!np_card_contents_differ(now.get(), pre_match)) {
    fprintf(stderr, "tarnwheel: netplay %s — the match did not write to it; %s is unchanged\n", label, path);
    return kNpCarryUnchanged;
  }
  // The backup must be on disk intact before the player's file is touched.
  const std::string backup = backup_path(path);
  if (!write_checked(backup, pre_match)) {
    fprintf(stderr, "tarnwheel: netplay %s — could not write %s; the match's card stays in the sandbox\n", label,
            backup.c_str());
    return kNpCarryBackupFailed;
  }
  if (!TarnwheelV4::write_file_atomically(path, bytes(now.get(), MEMCARD_SIZE))) {
    fprintf(stderr, "tarnwheel: netplay %s — could not write %s; the match's card stays in the sandbox\n", label, path);
    return kNpCarryWriteFailed;
  }
  fprintf(stderr, "tarnwheel: netplay %s — the match wrote to your card; carried back to %s (the pre-match card is %s)\n",
          label, path, backup.c_str());
  return kNpCarryWritten;
}

bool np_build_mc_blob(std::vector<uint8_t>& out) {
  out.assign(kNpCardBlobSize, 0);
  for (int port = 0; port < 2; port++) {
    if (!memcard_is_present(port)) continue;
    if (memcard_export_raw(port, out.data() + 4 + size_t(port) * MEMCARD_SIZE) != 0) return false;
    out[size_t(port)] = 1;
  }
  return true;
}

bool np_import_mc_blob(const uint8_t* data, size_t size) {
  if (!data || size < kNpCardBlobSize) {
    fprintf(stderr, "tarnwheel: netplay MEMCARD blob dropped (%zu bytes)\n", size);
    return false;
  }
  for (int port = 0; port < 2; port++) {
    if (!data[port]) continue;
    if (memcard_import_raw(port, data + 4 + size_t(port) * MEMCARD_SIZE) != 0) {
      fprintf(stderr, "tarnwheel: netplay MEMCARD blob — slot %d import failed\n", port + 1);
      return false;
    }
  }
  return true;
}

int np_check_card_upload(const uint8_t* data, size_t size) {
  if (!data || size < kNpCardUploadNone) return -1;
  if (data[0] == 1 && size >= kNpCardUploadSize) return 1;
  if (data[0] == 0) return 0;
  return -1;
}

void np_cards_start(int guest_memcard) {
  np_cards_restore();
  g_cards.guest_cards = guest_memcard ? 1 : 0;
  g_cards.settled = g_cards.guest_cards ? 0 : 1;
}

extern "C" void psx_netplay_bind_guest_saves(void) {
  if (!psx_netplay_active()) return;
  savestate_get_integrity(&g_cards.bios_checksum, &g_cards.entry_pc);
  if (!psx_netplay_is_host()) {
    if (!g_cards.guest_sandbox) enter_guest_sandbox();
    return;
  }
  if (g_cards.guest_cards && !g_cards.guest_card_sandbox) enter_host_card_sandbox();
  host_mirror_enter();
}

void np_cards_restore(void) {
  if (g_cards.guest_sandbox) {
    memcard_flush_all();
    bool guest_carried = true;
    if (g_cards.guest_cards && g_cards.upload_sent && psx_netplay_local_slot() == np_card_seat() &&
        g_cards.saved_card[0][0]) {
      if (g_cards.carry_permitted && g_cards.uploaded)
        guest_carried = carried(np_carry_back(1, g_cards.uploaded.get(), g_cards.saved_card[0], "guest card",
                                              g_cards.guest_card_file));
      else
        fprintf(stderr, "tarnwheel: netplay guest card — the match never received this seat's card; %s is left as it was\n",
                g_cards.saved_card[0]);
    }
    memcard_rebind_path(0, g_cards.saved_card[0]);
    memcard_rebind_path(1, g_cards.saved_card[1]);
    memcard_reload_bound();
    if (!guest_carried) keep_sandbox_copy(g_cards.guest_card_file, "guest card");
    if (g_cards.saved_state_dir[0]) {
      uint32_t checksum = 0, entry = 0;
      savestate_get_integrity(&checksum, &entry);
      const char* token = savestate_bios_token();
      savestate_configure(g_cards.saved_state_dir, checksum, entry, token && *token ? token : nullptr,
                          savestate_openbios_wordsum());
    }
  }
  if (g_cards.guest_card_sandbox) {
    memcard_flush(1);
    memcard_rebind_path(1, g_cards.host_port1_existed ? g_cards.saved_card[1] : nullptr);
    memcard_reload_bound();
  }
  bool rebound = false;
  bool keep[2] = {false, false};
  for (int port = 0; port < 2; port++) {
    if (!g_cards.mirrored[port]) continue;
    memcard_flush(port);
    if (g_cards.pre_match[port] && g_cards.host_card[port][0])
      keep[port] = !carried(np_carry_back(port, g_cards.pre_match[port].get(), g_cards.host_card[port],
                                          port == 0 ? "host card 1" : "host card 2", g_cards.mirror_file[port]));
    memcard_rebind_path(port, g_cards.host_card[port]);
    rebound = true;
  }
  if (rebound) memcard_reload_bound();
  for (int port = 0; port < 2; port++)
    if (keep[port]) keep_sandbox_copy(g_cards.mirror_file[port], port == 0 ? "host card 1" : "host card 2");
  const int guest_cards = g_cards.guest_cards;
  g_cards = CardState{};
  g_cards.guest_cards = guest_cards;
}

int np_cards_synced(void) { return g_cards.synced; }

void np_cards_transfer_given_up(void) {
  if (psx_netplay_is_host()) {
    if (g_cards.settled) return;
    g_cards.settled = 1;
    fprintf(stderr, "tarnwheel: netplay MEMCARD upload — stalled; using host cards\n");
    return;
  }
  g_cards.failed = 1;
}

int np_cards_take_failed(void) {
  const int failed = g_cards.failed;
  g_cards.failed = 0;
  return failed;
}

namespace {

// The guest's card upload (kind 5): its port-0 card, or 4 zero bytes without
// one. A refused transfer is tried again at a later pump.
void guest_upload(VNetSession* s) {
  if (g_cards.upload_sent || g_cards.uploading || psx_netplay_local_slot() != np_card_seat()) return;
  if (vnet_session_state_busy(s) || vnet_session_state_transfer_id(s) ||
      vnet_session_state_probe_pending(s, nullptr, nullptr, nullptr, nullptr))
    return;
  std::vector<uint8_t> blob(kNpCardUploadNone, 0);
  Image copy;
  if (memcard_is_present(0)) {
    copy = new_image();
    blob.assign(kNpCardUploadSize, 0);
    if (copy && memcard_export_raw(0, blob.data() + 4) == 0) {
      blob[0] = 1;
      memcpy(copy.get(), blob.data() + 4, MEMCARD_SIZE);
    } else {
      fprintf(stderr,
              "tarnwheel: netplay MEMCARD upload — local slot-1 export failed; telling host to use its own cards\n");
      blob.assign(kNpCardUploadNone, 0);
      copy.reset();
    }
  }
  if (vnet_session_state_begin(s, kNpKindCardUpload, uint8_t(psx_netplay_local_slot()), blob.data(),
                               uint32_t(blob.size())) != 0)
    return;
  g_cards.uploaded = std::move(copy);
  g_cards.uploading = 1;
  fprintf(stderr, "tarnwheel: netplay MEMCARD upload — sending local slot-1 card to host (%u bytes)\n",
          unsigned(blob.size()));
}

// The host takes a guest's upload: a card from the card seat plays as slot 2.
void host_take_upload(VNetSession* s) {
  uint8_t kind = 0, slot = 0;
  const uint8_t* data = nullptr;
  uint32_t size = 0;
  if (!vnet_session_state_take_ready(s, &kind, &slot, &data, &size)) return;
  if (g_cards.probing) {
    // The peer's transfer crossed our card probe, which it has dropped: probe
    // again once this is done.
    vnet_session_state_probe_finish(s);
    g_cards.probing = 0;
  }
  const NpBarrierView view{kNpBarrierIdle, 1, 0, g_cards.synced, np_card_seat()};
  if (kind != kNpKindCardUpload) {
    np_barrier_accept_transfer(view, kind, slot, size);  // the line
    vnet_session_state_finish(s, 0);
    return;
  }
  if (!g_cards.guest_cards || g_cards.settled || slot != np_card_seat()) {
    fprintf(stderr, "tarnwheel: netplay ignoring MEMCARD upload from seat %u (guest_memcard=%d)\n", unsigned(slot),
            g_cards.guest_cards);
    vnet_session_state_finish(s, 0);
    return;
  }
  if (!np_barrier_accept_transfer(view, kind, slot, size)) {
    vnet_session_state_finish(s, 0);
    return;
  }
  const int card = np_check_card_upload(data, size);
  if (card == 1) {
    enter_host_card_sandbox();
    if (memcard_import_raw(1, data + 4) == 0) {
      memcard_flush(1);
      fprintf(stderr, "tarnwheel: netplay MEMCARD upload — seat 1 card installed as slot 2 (%u bytes)\n",
              unsigned(size));
    } else {
      fprintf(stderr, "tarnwheel: netplay MEMCARD upload — slot-2 import failed; using host cards\n");
    }
  } else {
    fprintf(stderr, "tarnwheel: netplay MEMCARD upload — seat 1 has no card; using host cards\n");
  }
  g_cards.settled = 1;
  vnet_session_state_finish(s, 0);
}

// The cards this guest plays with (a card blob): only the card this seat sent
// may go back into its file after the match.
void check_uploaded_card(const uint8_t* blob) {
  if (!g_cards.upload_sent || !g_cards.uploaded || psx_netplay_local_slot() != np_card_seat()) return;
  if (blob[1] && !np_card_contents_differ(blob + 4 + MEMCARD_SIZE, g_cards.uploaded.get())) {
    g_cards.carry_permitted = 1;
    copy_path(g_cards.guest_card_file, sizeof g_cards.guest_card_file, bound_path(1));
    return;
  }
  fprintf(stderr,
          "tarnwheel: netplay guest card — the host's slot 2 is not the card this seat uploaded; it will not be "
          "carried back after the match\n");
}

}  // namespace

int np_cards_barrier_state(void) {
  if (g_cards.synced) return kNpBarrierIdle;
  if (g_cards.uploading) return kNpBarrierCardUpload;
  if (g_cards.probing) return kNpBarrierCardProbe;
  if (g_cards.sending) return kNpBarrierCardTransfer;
  return kNpBarrierIdle;
}

int np_cards_settled(void) { return g_cards.settled; }

void np_cards_pump(VNetSession* s, int is_host) {
  if (!s || !vnet_session_is_running(s)) return;
  if (!is_host && g_cards.uploading && vnet_session_state_take_ready(s, nullptr, nullptr, nullptr, nullptr)) {
    // Our upload has arrived; the host's cards come next.
    vnet_session_state_finish(s, 0);
    g_cards.uploading = 0;
    g_cards.upload_sent = 1;
  }
  if (g_cards.synced) return;
  if (is_host) {
    // An upload is taken (or ignored with its line) whenever it arrives, so
    // it never holds up the session's one transfer.
    if (!g_cards.sending) host_take_upload(s);
    if (!g_cards.settled) return;
    if (g_cards.sending) {
      if (!vnet_session_state_take_ready(s, nullptr, nullptr, nullptr, nullptr)) return;
      vnet_session_state_finish(s, 0);
      g_cards.sending = 0;
      g_cards.synced = 1;
      return;
    }
    std::vector<uint8_t> blob;
    if (g_cards.probing) {
      int match = 0;
      if (!vnet_session_state_probe_take_reply(s, &match)) return;
      vnet_session_state_probe_finish(s);
      g_cards.probing = 0;
      if (match) {
        g_cards.synced = 1;
        return;
      }
      // A blob that cannot be built or sent now is tried again later.
      if (np_build_mc_blob(blob) &&
          vnet_session_state_begin(s, kNpKindCards, 0, blob.data(), uint32_t(blob.size())) == 0)
        g_cards.sending = 1;
      return;
    }
    if (vnet_session_state_busy(s) || vnet_session_state_transfer_id(s)) return;
    if (!np_build_mc_blob(blob)) return;
    if (vnet_session_state_probe(s, kNpKindCards, 0, uint32_t(blob.size()),
                                 vnet_checksum(blob.data(), blob.size())) == 0)
      g_cards.probing = 1;
    return;
  }
  if (g_cards.guest_cards) {
    guest_upload(s);
    if (g_cards.uploading) return;
  }
  uint8_t kind = 0, slot = 0;
  uint32_t size = 0, value = 0;
  const NpBarrierView view{kNpBarrierIdle, 0, 0, g_cards.synced, np_card_seat()};
  if (vnet_session_state_probe_pending(s, &kind, &slot, &size, &value)) {
    if (kind != kNpKindCards) return;  // the barrier's own probes wait for the sync
    if (!np_barrier_accept_probe(view, kind, slot)) {
      vnet_session_state_probe_reply(s, 0);
      return;
    }
    std::vector<uint8_t> blob;
    const bool same = np_build_mc_blob(blob) && blob.size() == size && vnet_checksum(blob.data(), blob.size()) == value;
    vnet_session_state_probe_reply(s, same ? 1 : 0);
    if (same) {
      check_uploaded_card(blob.data());
      g_cards.synced = 1;
    }
    return;
  }
  const uint8_t* data = nullptr;
  if (!vnet_session_state_take_ready(s, &kind, &slot, &data, &size)) return;
  if (!np_barrier_accept_transfer(view, kind, slot, size)) {
    vnet_session_state_finish(s, 0);
    return;
  }
  const bool ok = np_import_mc_blob(data, size);
  if (ok) check_uploaded_card(data);
  vnet_session_state_finish(s, 0);
  if (!ok) {
    // Cards that differ from the host's would desync the match: leave it.
    g_cards.failed = 1;
    return;
  }
  memcard_flush_all();
  g_cards.synced = 1;
}
