// The CD-ROM controller's plain-function view of the disc reader: handles,
// sector reads with the mods' sector patcher applied, and track queries. No
// state of its own. Invariant: a null handle answers as if no disc were in
// the drive.
#include "disc/iso_reader_c.h"

#include <new>

#include "disc/iso_reader.h"
#include "core/hooks/session_hooks.h"

namespace {

PS1::ISOReader* reader(void* h) { return static_cast<PS1::ISOReader*>(h); }

}  // namespace

extern "C" {

void* iso_open(const char* path) {
  if (!path) return nullptr;
  auto* r = new (std::nothrow) PS1::ISOReader();
  if (!r) return nullptr;
  if (!r->Open(path)) {
    delete r;
    return nullptr;
  }
  return r;
}

int iso_read_sector(void* handle, int lba, uint8_t* buffer, int length) {
  // A buffer too short for the user data is refused rather than overrun.
  if (!handle || !buffer || length < 2048) return 0;
  if (!reader(handle)->ReadSector(uint32_t(lba), buffer)) return 0;
  mod_runtime_patch_disc_sector(uint32_t(lba), 0, buffer, 2048);
  return 1;
}

int iso_read_raw_sector(void* handle, int lba, uint8_t* buffer, int length) {
  if (!handle || !buffer || length < 2352) return 0;
  if (!reader(handle)->ReadRawSector(uint32_t(lba), buffer)) return 0;
  mod_runtime_patch_disc_sector(uint32_t(lba), 1, buffer, 2352);
  return 1;
}

int iso_read_subq(void* handle, int lba, uint8_t* buffer, int length, int* valid) {
  if (!handle || !buffer || !valid || length < 12) return 0;
  bool flag = false;
  if (!reader(handle)->ReadSubChannelQ(uint32_t(lba), buffer, &flag)) return 0;
  *valid = flag ? 1 : 0;
  return 1;
}

uint32_t iso_sector_count(void* handle) { return handle ? reader(handle)->GetSectorCount() : 0; }

int iso_track_count(void* handle) { return handle ? reader(handle)->TrackCount() : 1; }

uint32_t iso_track_start_lba(void* handle, int track) { return handle ? reader(handle)->TrackStartLBA(track) : 0; }

uint32_t iso_track_pregap_lba(void* handle, int track) {
  return handle ? reader(handle)->TrackPregapLBA(track) : 0;
}

int iso_track_is_audio(void* handle, int track) { return handle && reader(handle)->TrackIsAudio(track) ? 1 : 0; }

void iso_close(void* handle) {
  if (!handle) return;
  reader(handle)->Close();
  delete reader(handle);
}

}  // extern "C"
