// Save slots and deferred save and load (see savestate.h). State owned: the
// configuration (stamp, root, BIOS token, slot folder, disc token), the
// queued save and load (a slot or an in-memory blob), the save deferral, the
// one-shot result flags and the status record. Invariants: nothing is
// queued before savestate_configure; a queued save is served before a queued
// load in the same poll, and a queued blob before a slot file; every
// finished request adds one to the status generation; a failed write never
// touches the slot file already on disk.
#include "ui/savestate.h"

#include <dirent.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "config/atomic_file.h"
#include "core/gte/gte.h"
#include "core/machine/interrupt_check.h"
#include "core/machine/interrupts.h"
#include "core/timing/psx_cycles.h"
#include "core/machine/psx_scheduler.h"
#include "core/hooks/session_hooks.h"
#include "core/machine/traps.h"
#include "gpu/shared/gpu_interface.h"
#include "gpu/opengl/gpu_gl_renderer.h"
#include "gpu/shared/render_backend.h"
#include "gpu/vulkan/gpu_vk_renderer.h"
#include "host/frame/game_speed.h"
#include "ui/boot_state.h"
#include "ui/savestate_hooks.h"

namespace fs = std::filesystem;

namespace {

constexpr size_t kPathMax = 512;  // folder and file paths, with the end byte

// A steady clock cannot be set back or forward, so a change of the system time neither stretches
// nor cuts the wait of a deferred save.
double steady_ms() {
  using namespace std::chrono;
  return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

// The length travels in the string_view, so zero bytes inside a state or thumbnail are written
// like the rest.
bool atomic_write(const char* path, const void* data, size_t len, std::string* error) {
  return TarnwheelV4::write_file_atomically(path, std::string_view(static_cast<const char*>(data), len), error);
}

int s_configured = 0;
uint32_t s_bios_checksum = 0, s_entry_pc = 0;
std::string s_root, s_bios_token, s_dir, s_disc_token;
// Zero means no sum is known; the migration then files nothing under "openbios".
uint32_t s_openbios_wordsum = 0;
// -1 means nothing is queued, and there is room for one request of each kind: a second save
// request replaces the slot of the first. A queued blob also sets s_load_pending, to 0, just to
// mark a load as waiting.
int s_save_pending = -1, s_load_pending = -1;
// The slot whose wait began at s_save_defer_t0, or -1 when no wait is running.
int s_save_defer_slot = -1;
double s_save_defer_t0 = 0.0;
std::vector<uint8_t> s_load_blob;
// Decides the source in serve_load: while it is set, the blob is loaded and the slot number serves
// only for logs and status.
bool s_have_blob = false;
int s_save_failed = 0, s_load_failed = 0, s_load_completed = 0;
uint32_t s_last_save_pc = 0;
uint32_t s_status_generation = 0;
int s_status_pending = 0, s_status_last_ok = 0, s_status_last_load = 0, s_status_last_slot = -1;

// Stops at one character, so the root folder "/" stays "/", while "saves//" becomes "saves".
std::string strip_separators(std::string p) {
  while (p.size() > 1 && (p.back() == '/' || p.back() == '\\')) p.pop_back();
  return p;
}

// Creates the folder and its ancestors; errors are left to the writes.
void ensure_dir(const std::string& path) {
  std::string p = strip_separators(path);
  for (char& c : p)
    if (c == '\\') c = '/';
  // Starts at 1 so that a leading '/' does not yield an empty name. For "a/b/c" the loop makes "a"
  // and "a/b", and the last mkdir makes "a/b/c"; a folder that already exists just makes its mkdir
  // fail, which is ignored.
  for (size_t i = 1; i < p.size(); ++i)
    if (p[i] == '/') ::mkdir(p.substr(0, i).c_str(), 0755);
  if (!p.empty()) ::mkdir(p.c_str(), 0755);
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// "state_" + 1..8 hex digits + "_slot" + 2 digits + ".pst": a slot file of
// the naming before per-BIOS folders (a disc token never matches).
bool legacy_slot_name(const std::string& n) {
  if (n.rfind("state_", 0) != 0) return false;
  size_t i = 6, hex = 0;
  while (i < n.size() && is_hex(n[i])) ++i, ++hex;
  if (hex < 1 || hex > 8) return false;
  // 11 is "_slot" (5), two digits and ".pst" (4). "state_80010000_slot03.pst" has 8 hex digits, so
  // i is 14 and the size must be 25. With "_disc1" before "_slot" the size is 31 and the name is
  // refused.
  return n.size() == i + 11 && n.compare(i, 5, "_slot") == 0 && is_digit(n[i + 5]) && is_digit(n[i + 6]) &&
         n.compare(i + 7, 4, ".pst") == 0;
}

// Reads the least significant byte first on any host. The top byte is made unsigned before its
// shift, since a value of 0x80 or more shifted by 24 would not fit a signed int.
uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }

// Moves old slot files from the root into a folder per BIOS, once for each root: the marker file
// ends later calls early. The marker is written even when files were skipped, so those stay in the
// root and are not tried again.
void migrate_legacy_pst_by_bios(const std::string& root) {
  if (root.empty()) return;
  const std::string marker = root + "/.pst_bios_isolated";
  struct stat st;
  if (::stat(marker.c_str(), &st) == 0) return;
  ensure_dir(root);
  int moved = 0, skipped = 0;
  if (DIR* d = ::opendir(root.c_str())) {
    // The names are collected before anything is renamed, because POSIX leaves open whether
    // readdir reports entries that are added or removed during the scan.
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) names.emplace_back(e->d_name);
    ::closedir(d);
    for (const std::string& name : names) {
      const std::string from = root + "/" + name;
      // lstat does not follow links, so a symbolic link with a matching name is left alone, as is
      // a folder.
      if (!legacy_slot_name(name) || ::lstat(from.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      // The default for a file whose header does not match the OpenBIOS sum, including one too
      // short to read or one that cannot be opened.
      const char* token = "scph1001";
      if (FILE* f = std::fopen(from.c_str(), "rb")) {
        uint8_t h[12];
        // The header is read as three little-endian words: the magic, a word that must be 7, and
        // the BIOS word sum. All must match, and the sum must be known, before the file goes to
        // "openbios".
        if (std::fread(h, 1, sizeof h, f) == sizeof h && le32(h) == BOOT_STATE_MAGIC && le32(h + 4) == 7 &&
            s_openbios_wordsum != 0 && le32(h + 8) == s_openbios_wordsum)
          token = "openbios";
        std::fclose(f);
      }
      const std::string folder = root + "/" + token;
      ensure_dir(folder);
      const std::string to = folder + "/" + name;
      // rename would replace a file already at the target, so the target is looked for first; on a
      // clash the old file stays in the root and counts as skipped.
      if (::lstat(to.c_str(), &st) == 0 || std::rename(from.c_str(), to.c_str()) != 0) ++skipped;
      else ++moved;
    }
  }
  char text[128];
  std::snprintf(text, sizeof text, "tarnwheel-pst-bios-isolated-v1\nmoved=%d\nskipped=%d\n", moved, skipped);
  std::string error;
  // The result is not checked: without a marker the next configure scans again, and files already
  // moved are no longer in the root to be found.
  g_savestate_write_file(marker.c_str(), text, std::strlen(text), &error);
  if (moved || skipped)
    std::printf("tarnwheel: savestate BIOS isolate — migrated %d legacy .pst (skipped %d) under %s\n", moved,
                skipped, root.c_str());
}

// Only prints; no file is renamed. It needs the disc token, so savestate_set_disc_scope has to run
// before savestate_configure for the notice to appear.
void per_disc_notice() {
  if (s_disc_token.empty() || s_dir.empty()) return;
  int count = 0;
  if (DIR* d = ::opendir(s_dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      const std::string n = e->d_name;
      if (n.rfind("state_", 0) == 0 && n.size() >= 4 && n.compare(n.size() - 4, 4, ".pst") == 0 &&
          n.find("_disc") == std::string::npos)
        ++count;
    }
    ::closedir(d);
  }
  if (count > 0)
    std::printf(
        "tarnwheel: %d savestate(s) in %s predate per-disc naming and are not listed; nothing in them says "
        "which disc they were taken on, so rename with the disc token to use one.\n",
        count, s_dir.c_str());
}

// An empty string stands for "no path" (not configured, bad slot or too long), and callers test
// for that instead of a flag.
std::string slot_path(int slot) {
  char buf[kPathMax];
  return savestate_slot_path(slot, buf, sizeof buf) ? std::string(buf) : std::string();
}

// Swaps the ".pst" ending for ".thumb", so the thumbnail shares the slot file's BIOS folder, entry
// PC and disc token. The length test also passes on slot_path's empty result.
std::string thumb_path(int slot) {
  std::string p = slot_path(slot);
  if (p.size() < 4) return {};
  return p.substr(0, p.size() - 4) + ".thumb";
}

// Closes a request in the status record. The growing generation lets a reader of the JSON tell a
// new result from an earlier one with the same slot and outcome.
void finish(int is_load, int slot, int ok) {
  ++s_status_generation;
  s_status_pending = 0;
  s_status_last_ok = ok;
  s_status_last_load = is_load;
  s_status_last_slot = slot;
}

// Asked only by savestate_request_save and savestate_request_load. The _protocol requests skip it,
// so they still queue while a netplay session is active.
bool netplay_refuses() {
  if (!psx_netplay_active()) return false;
  std::fputs(psx_netplay_is_host()
                 ? "savestate: during netplay the host saves and loads from the save-state menu (synced path)\n"
                 : "savestate: netplay guest cannot save/load (host-only)\n",
             stderr);
  return true;
}

// Nothing is written here: the request waits for savestate_poll, which has the CPU state and a
// resume PC hint. Results of the previous save are cleared so that they cannot be taken for this
// one's.
bool queue_save(int slot) {
  if (!s_configured) {
    std::fputs("savestate: not configured\n", stderr);
    return false;
  }
  if (slot < 0 || slot >= SAVESTATE_SLOTS) return false;
  s_save_pending = slot;
  s_save_failed = 0;
  s_last_save_pc = 0;
  // Forgets a wait already running, so a repeated request for the same slot gets its full two
  // seconds again.
  s_save_defer_slot = -1;
  s_status_pending = 1;
  s_status_last_load = 0;
  s_status_last_slot = slot;
  psx_want_polls();
  return true;
}

bool queue_load(int slot) {
  if (!s_configured) {
    std::fputs("savestate: not configured\n", stderr);
    return false;
  }
  if (slot < 0 || slot >= SAVESTATE_SLOTS) return false;
  // serve_load ends by handing the guest to the scheduler at the loaded PC, so a load is refused
  // at the request when that scheduler is off, before any state is touched.
  if (!psx_hle_scheduler_enabled()) {
    std::fputs("savestate: load requires the HLE scheduler (default); PSX_HLE_SCHEDULER=0 run cannot load "
               "states.\n",
               stderr);
    return false;
  }
  s_load_pending = slot;
  s_load_failed = 0;
  s_load_completed = 0;
  s_status_pending = 1;
  s_status_last_load = 1;
  s_status_last_slot = slot;
  psx_want_polls();
  return true;
}

// The possible resume PCs of one poll, read together so that the choice and the log line show the
// same values. site tells whether site_pc was reported; without a site it is 0.
struct Candidates {
  uint32_t site_pc = 0, hint = 0, cpu = 0, compiled = 0, last = 0, sticky = 0, ra = 0;
  int site = 0;
};

Candidates gather(const CPUState* cpu, uint32_t hint) {
  Candidates c;
  c.site = psx_irq_resume_context_snapshot_site() != 0;
  c.site_pc = c.site ? psx_irq_resume_context_snapshot_pc() : 0;
  c.hint = hint;
  c.cpu = cpu->pc;
  c.compiled = psx_compiled_irq_resume_pc();
  c.last = psx_last_irq_check_pc();
  c.sticky = psx_netplay_rb_sticky_bb_pc();
  c.ra = cpu->gpr[31];
  return c;
}

// The first usable candidate in order (the site's only when one is reported).
bool first_candidate(const Candidates& c, uint32_t* chosen) {
  // Order is priority. With no site, a hint of 0 and a usable cpu->pc of 0x80012340, the loop
  // starts at the hint, rejects it and picks 0x80012340; r31 is the last resort.
  const uint32_t order[] = {c.site_pc, c.hint, c.cpu, c.compiled, c.last, c.sticky, c.ra};
  for (size_t i = c.site ? 0 : 1; i < sizeof order / sizeof order[0]; ++i)
    if (savestate_resume_pc_usable(order[i])) {
      *chosen = order[i];
      return true;
    }
  return false;
}

void log_candidates(const char* head, int slot, const Candidates& c, int safe) {
  std::fprintf(stderr,
               "savestate: %s slot %d — no safe resume PC (hint=0x%08X cpu=0x%08X compiled=0x%08X last=0x%08X "
               "sticky=0x%08X ra=0x%08X safe=%d site=%d)\n",
               head, slot, c.hint, c.cpu, c.compiled, c.last, c.sticky, c.ra, safe, c.site);
}

// Ends a save for good: the queue and the wait are cleared first, and the status is finished
// before the frontend is told, so a callback that reads the status sees this failure.
void fail_save(int slot) {
  s_save_pending = -1;
  s_save_defer_slot = -1;
  s_save_failed = 1;
  s_last_save_pc = 0;
  finish(0, slot, 0);
  psx_frontend_on_savestate_notify(0, slot, 0);
}

// The save part of the poll; false while the save waits (a queued load
// waits with it).
bool serve_save(CPUState* cpu, uint32_t hint) {
  const int slot = s_save_pending;
  const Candidates c = gather(cpu, hint);
  uint32_t chosen = 0;
  const bool have = first_candidate(c, &chosen);
  const int safe = have ? psx_irq_resume_context_snapshot_safe_at(chosen) : 0;
  // Without a hint, the chosen PC must also be where the CPU stands now, so a fallback such as r31
  // is not taken on its own. The mask drops the top three address bits, which on this machine
  // select mirrors of the same memory: 0x80012340 and 0x00012340 count as equal.
  if (!(have && safe && (hint != 0 || ((cpu->pc ^ chosen) & 0x1FFFFFFFu) == 0))) {
    const double now = g_savestate_now_ms();
    // Only the first refusal for a slot starts the clock and logs; later polls of the same wait
    // stay silent.
    if (s_save_defer_slot != slot) {
      s_save_defer_slot = slot;
      s_save_defer_t0 = now;
      log_candidates("deferring", slot, c, safe);
    }
    // With a wait begun at 5000 ms, a poll at 6999 still defers and one at 7000 fails the save.
    // The limit is checked only when a poll comes, so the failure can be later than two seconds.
    if (now - s_save_defer_t0 < 2000.0) {
      psx_want_polls();  // the next snapshot point tries again
      return false;
    }
    log_candidates("SAVE FAILED", slot, c, safe);
    fail_save(slot);
    return true;
  }
  // Cleared before the write and the frontend call, so a save queued from inside that callback is
  // not wiped afterwards.
  s_save_pending = -1;
  s_save_defer_slot = -1;
  if (hint == 0) std::fprintf(stderr, "savestate: slot %d resume_pc was 0 — using fallback pc=0x%08X\n", slot, chosen);
  const std::string path = slot_path(slot);
  if (!s_configured || path.empty()) {
    fail_save(slot);
    return true;
  }
  // The machine that runs on holds its GTE words in the form a load gives
  // them (the same values to the guest), so it goes on as the loaded one.
  gte_canonicalize_cpu_state(cpu);
  // The chosen PC goes only into the copy that is saved; the running CPU keeps its own pc.
  CPUState copy = *cpu;
  copy.pc = chosen;
  uint8_t* data = nullptr;
  size_t len = 0;
  bool ok = boot_state_save_buffer(&copy, s_bios_checksum, s_entry_pc, &data, &len) == 1;
  if (ok) {
    std::string error;
    ensure_dir(s_dir);
    ok = g_savestate_write_file(path.c_str(), data, len, &error);
    if (!ok) std::fprintf(stderr, "savestate: slot %d not written: %s\n", slot, error.c_str());
  }
  // The buffer is released on success and failure alike; data starts as null, which free accepts.
  std::free(data);
  if (ok) {
    s_last_save_pc = chosen;
    s_save_failed = 0;
    // Runs only once the slot file is in place, and its result is ignored: a missing thumbnail
    // does not turn a good save into a failed one.
    savestate_capture_thumb(slot);
  } else {
    s_last_save_pc = 0;
    s_save_failed = 1;
  }
  finish(0, slot, ok);
  std::fprintf(stderr, "savestate: %s slot %d @ pc=0x%08X -> %s\n", ok ? "SAVED" : "SAVE FAILED", slot, chosen,
               path.c_str());
  psx_frontend_on_savestate_notify(0, slot, ok);
  return true;
}

// Serves the queued load from the blob or the slot file, then resumes the guest there. On success
// control does not come back, so flags, status, frontend calls and logs must all be done before
// the last line.
void serve_load(CPUState* cpu) {
  const int slot = s_load_pending;
  s_load_pending = -1;
  const double t0 = g_savestate_now_ms();
  // Kept in a local because s_have_blob is cleared below, while the later messages still need to
  // name the source.
  const bool blob = s_have_blob;
  bool ok = false;
  if (blob) {
    ok = boot_state_load_buffer(s_load_blob.data(), s_load_blob.size(), s_bios_checksum, s_entry_pc, cpu) == 1;
    if (!ok)
      std::fprintf(stderr, "savestate: LOAD FAILED blob (%zu bytes, entry=%08X)\n", s_load_blob.size(),
                   s_entry_pc);
    // The blob is dropped whether it loaded or not, so it cannot stand in for a later slot load;
    // shrink_to_fit asks for its memory back, which may be up to 64 MiB.
    s_load_blob.clear();
    s_load_blob.shrink_to_fit();
    s_have_blob = false;
  } else if (s_configured && slot >= 0 && slot < SAVESTATE_SLOTS && !slot_path(slot).empty()) {
    const std::string path = slot_path(slot);
    ok = boot_state_load(path.c_str(), s_bios_checksum, s_entry_pc, cpu) == 1;
    if (!ok) std::fprintf(stderr, "savestate: LOAD FAILED slot %d %s\n", slot, path.c_str());
  } else {
    std::fprintf(stderr, "savestate: LOAD FAILED slot %d (no path)\n", slot);
  }
  const char* suffix = blob ? " [blob]" : "";
  if (ok) {
    const uint32_t pc = cpu->pc;
    // This PC comes from the loaded data, so it must pass the same test as a PC chosen for a save
    // before the scheduler is sent to it.
    if (!savestate_resume_pc_usable(pc)) {
      std::fprintf(stderr, "savestate: LOAD FAILED slot %d — resume pc=0x%08X (null/undispatchable)%s\n", slot,
                   pc, suffix);
      ok = false;
    }
  }
  if (!ok) {
    s_load_failed = 1;
    psx_frontend_on_savestate_notify(1, slot, 0);
    finish(1, slot, 0);
    return;
  }
  const double t1 = g_savestate_now_ms();
  // Both resyncs follow the restored state and come before the frontend callback and the resume,
  // so neither runs on timing left from before the load.
  psx_cycles_resync_after_restore(cpu);
  interrupts_resync_after_restore();
  // No disc catch-up after the load: a loaded state resumes the same
  // machine, disc timing included, as the run that saved it went on.
  finish(1, slot, 1);
  s_load_completed = 1;
  psx_frontend_on_savestate_loaded();
  const double t2 = g_savestate_now_ms();
  std::fprintf(stderr,
               "savestate: LOADED slot %d -> resuming pc=0x%08X (boot=%.1f frontend=%.1f poll_total=%.1f ms)%s\n",
               slot, cpu->pc, t1 - t0, t2 - t1, t2 - t0, suffix);
  psx_frontend_on_savestate_notify(1, slot, 1);
  // Does not return, so destructors of locals would not run. No object that owns memory is alive
  // here: the path string above ended with its block. Keep it so when adding code.
  psx_scheduler_resume_at(cpu->pc);
}

}  // namespace

// Both are pointers so that tests can replace the clock or the writer; code in this file has to
// call them and not steady_ms or atomic_write directly.
double (*g_savestate_now_ms)(void) = steady_ms;
bool (*g_savestate_write_file)(const char*, const void*, size_t, std::string*) = atomic_write;

extern "C" {

// 2 gives "_disc2"; 0 or less gives no token. Paths are built on each call, so a change applies at
// once to every slot, including a save that is already queued.
void savestate_set_disc_scope(int disc) {
  s_disc_token = disc > 0 ? "_disc" + std::to_string(disc) : std::string();
}

// Sets the stamp that states are checked against and picks the folder. An empty root still counts
// as configured, with slot paths relative to the working directory; a root that is too long turns
// savestates off.
void savestate_configure(const char* root, uint32_t bios_checksum, uint32_t entry_pc, const char* bios_token,
                         uint32_t openbios_wordsum) {
  s_bios_checksum = bios_checksum;
  s_entry_pc = entry_pc;
  s_configured = 1;
  if (!root || !*root) {
    s_dir.clear();
    return;
  }
  if (std::strlen(root) >= kPathMax) {
    // A longer root would be cut into another folder's name.
    std::fprintf(stderr, "savestate: save folder path too long (%zu bytes); savestates are off\n",
                 std::strlen(root));
    s_configured = 0;
    s_dir.clear();
    return;
  }
  if (bios_token && *bios_token) {
    s_root = strip_separators(root);
    s_bios_token = std::string(bios_token).substr(0, 31);
    // Must be set before the migration below, which reads it to recognise OpenBIOS files.
    s_openbios_wordsum = openbios_wordsum;
    migrate_legacy_pst_by_bios(s_root);
    const std::string sub = s_root + "/" + s_bios_token;
    // When root and token together do not fit the path limit, slots go straight into the root
    // folder.
    s_dir = sub.size() < kPathMax ? sub : s_root;
    ensure_dir(s_dir);
    per_disc_notice();
    return;
  }
  // Without a BIOS token there is no subfolder, no migration and no notice; slots sit directly in
  // the given folder.
  s_dir = root;
  ensure_dir(s_dir);
}

// Points into the string itself, so the pointer must not be kept across a later
// savestate_configure.
const char* savestate_dir(void) { return s_dir.c_str(); }
const char* savestate_root_dir(void) { return s_root.c_str(); }
const char* savestate_bios_token(void) { return s_bios_token.c_str(); }
uint32_t savestate_openbios_wordsum(void) { return s_openbios_wordsum; }

void savestate_get_integrity(uint32_t* bios_checksum, uint32_t* entry_pc) {
  if (bios_checksum) *bios_checksum = s_bios_checksum;
  if (entry_pc) *entry_pc = s_entry_pc;
}

int savestate_slot_path(int slot, char* buf, size_t size) {
  if (!s_configured || !buf || size == 0 || slot < 0 || slot >= SAVESTATE_SLOTS) return 0;
  // Entry PC 0x80010000, disc 2 and slot 3 in "saves/scph1001" give
  // "saves/scph1001/state_80010000_disc2_slot03.pst". The entry PC keeps different programs apart
  // in one folder.
  const int n = std::snprintf(buf, size, "%s%sstate_%08X%s_slot%02d.pst", s_dir.c_str(), s_dir.empty() ? "" : "/",
                              s_entry_pc, s_disc_token.c_str(), slot);
  // snprintf returns the full length without the end byte, so n equal to size is already a cut
  // path. The buffer is emptied so that a caller cannot open a shortened name.
  if (n < 0 || static_cast<size_t>(n) >= size) {
    buf[0] = 0;
    return 0;
  }
  return 1;
}

int savestate_slot_exists(int slot) {
  int64_t t = 0;
  return savestate_slot_mtime(slot, &t);
}

int savestate_slot_mtime(int slot, int64_t* seconds) {
  if (seconds) *seconds = 0;
  const std::string p = slot_path(slot);
  struct stat st;
  // An empty file counts as no slot, as does anything that is not a regular file;
  // savestate_slot_exists takes the same answer.
  if (p.empty() || ::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) return 0;
  if (seconds) *seconds = static_cast<int64_t>(st.st_mtime);
  return 1;
}

int savestate_read_slot(int slot, uint8_t** data, size_t* len) {
  // Outputs are cleared before any test, so after a failure the caller holds null and 0 and may
  // still call free.
  if (data) *data = nullptr;
  if (len) *len = 0;
  const std::string p = slot_path(slot);
  if (p.empty() || !data || !len) return 0;
  std::string bytes;
  if (!TarnwheelV4::read_small_file(p, bytes, SAVESTATE_SLOT_MAX_BYTES) || bytes.empty()) return 0;
  auto* out = static_cast<uint8_t*>(std::malloc(bytes.size()));
  if (!out) return 0;
  std::memcpy(out, bytes.data(), bytes.size());
  *data = out;
  *len = bytes.size();
  return 1;
}

// Stores bytes that are already a state, at once and without the queue. It does not look at their
// content, and it leaves the status record, the result flags and the thumbnail as they were.
int savestate_write_slot(int slot, const uint8_t* data, size_t len) {
  if (!data || len == 0) return 0;
  const std::string p = slot_path(slot);
  if (!s_configured || p.empty()) {
    std::fprintf(stderr, "savestate: write_slot=%d failed (not configured / bad slot) dir='%s' configured=%d\n",
                 slot, s_dir.c_str(), s_configured);
    return 0;
  }
  ensure_dir(s_dir);
  std::string error;
  if (!g_savestate_write_file(p.c_str(), data, len, &error)) {
    std::fprintf(stderr, "savestate: write_slot('%s') failed: %s\n", p.c_str(), error.c_str());
    return 0;
  }
  return 1;
}

// Tests the slot against the configured BIOS checksum and entry PC without handing over a CPU
// state. reason is "not_configured" or "missing" when the file never gets as far as the check, and
// otherwise is left to boot_state_check_buffer.
int savestate_slot_compatible(int slot, char* reason, size_t size) {
  if (reason && size) reason[0] = 0;
  auto say = [&](const char* r) {
    if (reason && size) std::snprintf(reason, size, "%s", r);
    return 0;
  };
  if (!s_configured) return say("not_configured");
  uint8_t* data = nullptr;
  size_t len = 0;
  if (!savestate_read_slot(slot, &data, &len)) return say("missing");
  const int ok = boot_state_check_buffer(data, len, s_bios_checksum, s_entry_pc, reason, size);
  std::free(data);
  return ok;
}

// pixels must have room for 128 x 96 = 12288 values; each is written as opaque ARGB, row by row.
void savestate_sample_thumb(uint32_t* pixels) {
  // The hardware renderers draw into VRAM of their own: the picture they
  // presented comes back to the CPU copy first, or the thumbnail would show
  // whatever that copy last held.
  if (gr_backend_table() == &GL_BACKEND) gl_renderer_sync_cpu();
  else if (gr_backend_table() == &VK_BACKEND) vk_renderer_sync_cpu();
  GpuDisplayInfo info{};
  gpu_get_display_info(&info);
  // Falls back to 320 x 240 when the display reports no size, so the scaling below never works
  // with zero.
  const uint32_t W = info.width > 0 ? uint32_t(info.width) : 320u;
  const uint32_t H = info.height > 0 ? uint32_t(info.height) : 240u;
  for (uint32_t r = 0; r < SAVESTATE_THUMB_H; ++r)
    for (uint32_t c = 0; c < SAVESTATE_THUMB_W; ++c)
      pixels[r * SAVESTATE_THUMB_W + c] =
          info.disabled ? 0xFF000000u
                        : 0xFF000000u | gpu_display_pixel_argb(&info, c * W / SAVESTATE_THUMB_W, r * H / SAVESTATE_THUMB_H);
}

int savestate_capture_thumb(int slot) {
  const std::string p = thumb_path(slot);
  if (p.empty()) return 0;
  // Static to keep 48 KiB off the stack; the function is therefore not reentrant, which the
  // emulation-thread rule covers.
  static uint32_t pixels[SAVESTATE_THUMB_W * SAVESTATE_THUMB_H];
  savestate_sample_thumb(pixels);
  // Twelve header bytes (magic, width, height) and 49152 bytes of pixels, 49164 in all;
  // savestate_read_thumb accepts exactly this size.
  std::vector<uint8_t> file(12 + sizeof pixels);
  auto put32 = [&](size_t at, uint32_t v) {
    // Low byte first whatever the host's byte order, to match le32 on the reading side.
    for (int i = 0; i < 4; ++i) file[at + i] = uint8_t(v >> (8 * i));
  };
  put32(0, SAVESTATE_THUMB_MAGIC);
  put32(4, SAVESTATE_THUMB_W);
  put32(8, SAVESTATE_THUMB_H);
  for (size_t i = 0; i < SAVESTATE_THUMB_W * SAVESTATE_THUMB_H; ++i) put32(12 + 4 * i, pixels[i]);
  std::string error;
  return g_savestate_write_file(p.c_str(), file.data(), file.size(), &error) ? 1 : 0;
}

// The caller's w and h must equal the stored size, which guards the buffer: nothing is scaled or
// cut to fit.
int savestate_read_thumb(int slot, uint32_t* pixels, int w, int h) {
  if (!pixels || w != SAVESTATE_THUMB_W || h != SAVESTATE_THUMB_H) return 0;
  const std::string p = thumb_path(slot);
  std::string bytes;
  const size_t want = 12 + SAVESTATE_THUMB_W * SAVESTATE_THUMB_H * 4;
  // The size must match exactly, so a truncated file is refused before the header and pixels are
  // read.
  if (p.empty() || !TarnwheelV4::read_small_file(p, bytes, want) || bytes.size() != want) return 0;
  const auto* b = reinterpret_cast<const uint8_t*>(bytes.data());
  if (le32(b) != SAVESTATE_THUMB_MAGIC || le32(b + 4) != SAVESTATE_THUMB_W || le32(b + 8) != SAVESTATE_THUMB_H)
    return 0;
  for (int i = 0; i < SAVESTATE_THUMB_W * SAVESTATE_THUMB_H; ++i) pixels[i] = le32(b + 12 + 4 * i);
  return 1;
}

int savestate_request_save(int slot) {
  if (netplay_refuses()) return 0;
  return queue_save(slot) ? 1 : 0;
}

int savestate_request_load(int slot) {
  if (netplay_refuses()) return 0;
  return queue_load(slot) ? 1 : 0;
}

int savestate_request_save_protocol(int slot) { return queue_save(slot) ? 1 : 0; }

int savestate_request_load_protocol(int slot) {
  // A blob still waiting is dropped first, because serve_load prefers it and would load it in
  // place of this slot.
  s_load_blob.clear();
  s_have_blob = false;
  return queue_load(slot) ? 1 : 0;
}

// Copies the caller's bytes, so the buffer may be released on return. The state itself is not
// checked until serve_load, so 1 means queued and not loadable.
int savestate_request_load_blob_protocol(const uint8_t* data, size_t size) {
  if (!s_configured) {
    std::fputs("savestate: load_blob — not configured\n", stderr);
    return 0;
  }
  if (!data || size == 0 || size > SAVESTATE_BLOB_MAX_BYTES) return 0;
  if (!psx_hle_scheduler_enabled()) {
    std::fputs("savestate: load_blob requires the HLE scheduler\n", stderr);
    return 0;
  }
  // Allocation failure is caught here and reported as 0, with no half-filled blob left, so the
  // exception does not leave a function with C linkage.
  try {
    s_load_blob.assign(data, data + size);
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "savestate: load_blob malloc(%zu) failed\n", size);
    s_load_blob.clear();
    s_have_blob = false;
    return 0;
  }
  s_have_blob = true;
  s_load_failed = 0;
  s_load_completed = 0;
  // A placeholder that marks a load as waiting; logs, status and the frontend will name slot 0 for
  // a blob.
  s_load_pending = 0;
  psx_want_polls();
  return 1;
}

int savestate_pending(void) { return s_save_pending >= 0 || s_load_pending >= 0; }

int savestate_resume_pc_usable(uint32_t pc) {
  // The first mask refuses both 0 and 0x80000000. 0x80000080 and 0xBFC00180 are the CPU's
  // exception vectors, where a resume would look like a fresh exception.
  return (pc & 0x7FFFFFFFu) != 0 && (pc & 3) == 0 && pc != 0xBFC00180u && pc != 0x80000080u &&
         psx_is_dispatchable(pc);
}

// Gives the choice serve_save would start from, without its rule for a missing hint and without
// queueing or waiting. Only the first usable candidate is put to the resume context; if that is
// refused the answer is 0 and later candidates are not tried.
uint32_t savestate_pick_resume_pc(const CPUState* cpu, uint32_t hint) {
  uint32_t chosen = 0;
  if (!cpu || !first_candidate(gather(cpu, hint), &chosen)) return 0;
  return psx_irq_resume_context_snapshot_safe_at(chosen) ? chosen : 0;
}

void savestate_poll(CPUState* cpu, uint32_t resume_pc_hint) {
  // Polls come often and are nearly always idle, so this test is marked as the likely way out.
  if (__builtin_expect(s_save_pending < 0 && s_load_pending < 0, 1)) return;
  if (!cpu) return;
  // A save that is still deferring also holds back the load: loading first would replace the very
  // machine the save was asked to keep.
  if (s_save_pending >= 0 && !serve_save(cpu, resume_pc_hint)) return;
  if (s_load_pending >= 0) serve_load(cpu);
}

// Reading clears the flag, so each result is seen by one caller only; the two functions below work
// the same way.
int savestate_take_load_completed(void) {
  const int v = s_load_completed;
  s_load_completed = 0;
  return v;
}
int savestate_take_load_failed(void) {
  const int v = s_load_failed;
  s_load_failed = 0;
  return v;
}
int savestate_take_save_failed(void) {
  const int v = s_save_failed;
  s_save_failed = 0;
  return v;
}
uint32_t savestate_last_save_pc(void) { return s_last_save_pc; }

// Writes bare members without the surrounding braces, so the caller can place them inside an
// object of its own. Returns the length, or 0 with an empty buffer when the text does not fit.
int savestate_status_json(char* buf, size_t size) {
  if (!buf || size == 0) return 0;
  const int n = std::snprintf(buf, size,
                              "\"generation\":%u,\"pending\":%d,\"last_ok\":%d,\"last_op\":\"%s\",\"last_slot\":%d",
                              s_status_generation, s_status_pending, s_status_last_ok,
                              s_status_last_load ? "load" : "save", s_status_last_slot);
  if (n < 0 || static_cast<size_t>(n) >= size) {
    buf[0] = 0;
    return 0;
  }
  return n;
}

}  // extern "C"
