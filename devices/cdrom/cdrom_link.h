// Private to the CD-ROM controller's files: what the sector stream asks of
// the extension tables and the audio decoder.
#pragma once

#include <stdint.h>

#include "devices/cdrom/cdrom_debug.h"

// Sector overrides: the replacement block for an LBA, null when none (and
// at once when the table is empty).
const uint8_t* cdrom_override_lookup(int32_t lba);
int cdrom_override_capacity(void);

// Warm routes.
void cdrom_warm_routes_drop(void);
void cdrom_warm_route_on_setloc(int32_t lba);
int cdrom_warm_route_configured_enabled(void);
// Sectors per frame of the active route (32 when its index is invalid), or
// 0 when no route is active.
int32_t cdrom_warm_route_rate(void);
void cdrom_warm_route_note_wait(uint32_t cycles);
void cdrom_warm_route_note_sector(void);

// Read bursts: one data sector queued now.
void cdrom_burst_note_sector(void);

// Diagnostics trace (kind, address, value, aux).
extern "C" void trace_cdrom(uint8_t kind, uint32_t address, uint32_t value, uint32_t aux);

// Diagnostic rings (cdrom_debug.cpp): the next record of a ring, its
// sequence number set and the rest left to the caller. The trace ring's
// claim is inline: the guest's status polls record one per port read.
struct CdromTraceRing {
  CdromTraceRecord* slots;
  uint64_t seq;  // records ever written
};
extern CdromTraceRing g_cdrom_trace_ring;
inline CdromTraceRecord* cdrom_trace_claim() {
  CdromTraceRing& t = g_cdrom_trace_ring;
  CdromTraceRecord* r = &t.slots[t.seq % CDROM_TRACE_RING];
  r->seq = t.seq++;
  return r;
}
CdromCommandRecord* cdrom_command_claim();
CdromSectorRecord* cdrom_sector_claim();
// Timing records of the read stream, addressed by sequence (-1: none; a
// record already overwritten is left alone).
int64_t cdrom_timing_open(uint64_t due, uint64_t actual, uint32_t frame, int32_t lba);
void cdrom_timing_flag(int64_t seq, uint8_t flags);
void cdrom_timing_arm(int64_t seq, uint64_t cycle);
void cdrom_timing_raise(int64_t seq, uint64_t cycle);
enum CdromProbe { kProbeReadStart, kProbePause, kProbeSeek, kProbeMotor, kProbeStop, kProbeCount };
void cdrom_timing_probe(CdromProbe probe, uint64_t cycles);
void cdrom_timing_note_stream_start();

// Audio: 44,100 Hz stereo frames, interleaved left, right.
constexpr int kCdMaxFrames = 9408;
// Decodes the 18 sound groups of a Form 2 XA sector; returns the frames
// (2016 stereo, 4032 mono) written to out. hist_* hold s1, s2.
int cd_xa_decode(const uint8_t* raw, bool stereo, int32_t hist_l[2], int32_t hist_r[2], int16_t* out);
// Linear interpolation from `rate` Hz to 44,100 Hz, fresh in every sector.
int cd_xa_resample(const int16_t* src, int n, int rate, int16_t* out);
// The CD volume matrix LL, LR, RL, RR (0x80 = unity); identity skipped.
void cd_apply_volume(int16_t* frames, int n, const uint8_t vol[4]);
// Reports runs of 64 or more silent frames to the audio trace.
void cd_report_silence(const int16_t* frames, int n, uint32_t lba, uint32_t extra);
