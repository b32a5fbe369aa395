// Device commands through the dispatch seam: every reply is one JSON object
// (also with empty rings and clamped arguments), and the switches, clamps and
// error texts clients rely on.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/hooks/diag_hooks.h"
#include "core/gte/gte.h"
#include "core/gte/pgxp.h"
#include "debug/debug_cmds_hardware.h"
#include "debug/debug_server.h"
#include "devices/audio/audio_trace.h"
#include "devices/cdrom/cdrom_ext.h"
#include "devices/cdrom/mdec.h"
#include "devices/audio/spu.h"
#include "gpu/shared/gpu_interface.h"
#include "gpu/widescreen/gpu_ws.h"
#include "gpu/widescreen/ws_aspect_cone.h"
#include "host/frame/game_speed.h"

namespace {

using nlohmann::json;

// The parse runs with exceptions off, so a malformed reply comes back as a discarded value and is
// reported together with its request and raw text instead of throwing.
json ask(const std::string& request) {
  const std::string reply = debug_server_dispatch_for_test(request.c_str());
  json j = json::parse(reply, nullptr, false);
  EXPECT_FALSE(j.is_discarded()) << request << " -> " << reply;
  return j;
}

TEST(HardwareCommands, EveryReplyIsOneObjectWithItsMembers) {
  debug_gp1_trace_start();
  // Several requests carry counts, offsets or frames far outside the data, such as a negative
  // offset or a count of 999999999, and must still be answered with ok true. An empty member list
  // means that only ok is checked.
  const struct {
    const char* request;
    std::vector<const char*> members;
  } cases[] = {
      {R"({"cmd":"gpu_state","id":1})", {"display_x", "gpustat", "draw_area", "vertical_split", "ws"}},
      {R"({"cmd":"gpu_opcodes","id":1})", {"opcodes"}},
      {R"({"cmd":"gpu_ring_stats","id":1})", {"total", "capacity", "max_words", "oldest_frame", "newest_frame"}},
      {R"({"cmd":"gpu_frame_dump","id":1,"frame":123456,"count":0})", {"frame", "count", "max_words", "entries"}},
      {R"({"cmd":"gp1_dump","id":1,"count":999999999})", {"total", "available", "entries", "emitted"}},
      {R"({"cmd":"capture_quads","id":1})", {}},
      {R"({"cmd":"get_quads","id":1})", {"count", "quads"}},
      {R"({"cmd":"gte_ring_dump","id":1,"count":-4})", {"total", "emitted", "entries"}},
      {R"({"cmd":"gte_intpl_dump","id":1,"offset":-3})", {"total", "emitted", "offset", "entries"}},
      {R"({"cmd":"gte_frame_stats","id":1})", {"emitted", "frames"}},
      {R"({"cmd":"gte_latch_dump","id":1})", {"latch_total", "emitted", "entries"}},
      {R"({"cmd":"geom_correction","id":1})", {"geometry_correction", "texcorr", "pgxp"}},
      {R"({"cmd":"guest_overlays","id":1})", {"count", "max", "dropped"}},
      {R"({"cmd":"cdrom_state","id":1})", {"has_disc", "read_msf", "pending", "int_raised", "int_last_lost", "i_stat"}},
      {R"({"cmd":"cdrom_sector_dump","id":1,"offset":99999})", {"current", "last", "offset", "len", "hex"}},
      {R"({"cmd":"cdrom_sector_history","id":1,"count":0})", {"total", "oldest", "entries", "emitted"}},
      {R"({"cmd":"cdrom_command_history","id":1})", {"total", "oldest", "entries", "emitted"}},
      {R"({"cmd":"cdrom_trace_dump","id":1,"count":70000})", {"total", "oldest", "entries", "emitted"}},
      {R"({"cmd":"cdrom_timing","id":1,"reset":2})", {"records"}},
      {R"({"cmd":"cdrom_timing_dump","id":1})", {"total", "entries"}},
      {R"({"cmd":"cdrom_bursts","id":1})", {"total", "instant_max_per_frame", "bursts"}},
      {R"({"cmd":"cd_overwrite","id":1})", {"overwrites", "first", "last"}},
      {R"({"cmd":"cd_read_log","id":1})", {"total", "count", "entries"}},
      {R"({"cmd":"warm_cd_route","id":1})", {"configured", "enabled"}},
      {R"({"cmd":"dma_trace_dump","id":1})", {"total", "oldest", "entries", "emitted"}},
      {R"({"cmd":"dma_cdrom_history","id":1,"newest":1})", {"total", "oldest", "entries", "emitted"}},
      {R"({"cmd":"mdec_state","id":1})", {"command", "decode_macroblocks", "trace_total"}},
      {R"({"cmd":"mdec_trace","id":1})", {"total", "oldest", "seq_lo", "seq_hi", "entries", "emitted"}},
      {R"({"cmd":"fmv_state","id":1})", {"config_path", "auto_skip_fmv", "cd_irq_delivered", "pad1"}},
      {R"({"cmd":"spu_status","id":1})", {"ctrl", "active_mask", "reverb_on", "sfx_bus_mask"}},
      {R"({"cmd":"audio_events","id":1})", {"total", "count", "events"}},
      {R"({"cmd":"audio_stats","id":1})", {"taps", "pump_calls", "events_total", "out"}},
  };
  for (const auto& c : cases) {
    const json j = ask(c.request);
    // This must be an assertion that stops the test, since value() throws on JSON that is not an
    // object.
    ASSERT_TRUE(j.is_object()) << c.request;
    // A reply without an ok member reads as false here and fails like a refused request.
    EXPECT_EQ(j.value("ok", false), true) << c.request << " -> " << j.dump();
    for (const char* m : c.members) EXPECT_TRUE(j.contains(m)) << c.request << " lacks " << m;
  }
}

TEST(HardwareCommands, GpuRingsAndTraces) {
  // The capacity is fixed at 2^20 entries, and the reply gives it whether or not anything has been
  // drawn.
  json j = ask(R"({"cmd":"gpu_ring_stats","id":2})");
  EXPECT_EQ(j["capacity"], 1048576);
  EXPECT_EQ(j["max_words"], 12);
  j = ask(R"({"cmd":"gpu_frame_dump","id":2})");
  EXPECT_EQ(j["error"], "missing frame");
  // A frame without entries is an empty list and not an error, unlike the request above that names
  // no frame at all.
  j = ask(R"({"cmd":"gpu_frame_dump","id":2,"frame":4000000})");
  EXPECT_EQ(j["count"], 0);
  EXPECT_TRUE(j["entries"].empty());

  // The GP1 trace: oldest first, or newest first, inside the frame bounds.
  debug_gp1_trace_start();
  // Starting the trace leaves it empty, so the totals below count only the entries this test
  // appends.
  j = ask(R"({"cmd":"gp1_dump","id":3})");
  EXPECT_EQ(j["total"], 0);
  EXPECT_EQ(j["available"], 0);
  EXPECT_EQ(j["emitted"], 0);
  // The five entries carry their frame number, 10 to 14, in the low bits of the value too, so a
  // reply shows which entry was picked.
  for (uint32_t f = 10; f < 15; ++f) {
    Gp1TraceEntry e{};
    e.val = 0x08000000u + f;
    e.frame = f;
    debug_gp1_trace_append_for_test(&e);
  }
  // Total and available ignore the filter and stay 5. Frames 11 to 13 match, the count of 2 keeps
  // the oldest two, and the second is frame 12, whose value ends in 0C.
  j = ask(R"({"cmd":"gp1_dump","id":3,"frame_lo":11,"frame_hi":13,"count":2})");
  EXPECT_EQ(j["total"], 5);
  EXPECT_EQ(j["available"], 5);
  ASSERT_EQ(j["emitted"], 2);
  EXPECT_EQ(j["entries"][0]["frame"], 11);
  EXPECT_EQ(j["entries"][1]["val"], "0x0800000C");
  // Newest first starts at the last entry appended. Sequence numbers begin at 0, so the fifth
  // entry is 4.
  j = ask(R"({"cmd":"gp1_dump","id":3,"newest":1,"count":1})");
  EXPECT_EQ(j["entries"][0]["frame"], 14);
  EXPECT_EQ(j["entries"][0]["seq"], 4);
  debug_gp1_trace_reset();
  EXPECT_EQ(ask(R"({"cmd":"gp1_dump","id":3})")["total"], 0);

  // GTE registers need a registered CPU record.
  CPUState* saved = debug_cpu_ptr;
  // The command reads the registers through this global pointer, and a null one must be answered
  // with an error rather than followed.
  debug_cpu_ptr = nullptr;
  EXPECT_EQ(ask(R"({"cmd":"gte_state","id":4})")["error"], "no cpu");
  CPUState cpu{};
  cpu.gte_ctrl[31] = 0x80000000u;
  cpu.gte_data[0] = 0x12345678u;
  debug_cpu_ptr = &cpu;
  j = ask(R"({"cmd":"gte_state","id":4})");
  ASSERT_EQ(j["gte_ctrl"].size(), 32u);
  ASSERT_EQ(j["gte_data"].size(), 32u);
  EXPECT_EQ(j["gte_ctrl"][31], "0x80000000");
  EXPECT_EQ(j["gte_data"][0], "0x12345678");
  // The pointer has to go back before the test returns, because cpu lives on this function's
  // stack.
  debug_cpu_ptr = saved;

  // No OpenGL renderer here: the interpolation dump refuses.
  EXPECT_EQ(ask(R"({"cmd":"interp_dump","id":5})")["error"], "interpolation not enabled");
}

TEST(HardwareCommands, PrecisionAndScanlineSwitches) {
  // The tolerance is shared by the whole process, so it is saved here and put back at the end of
  // the checks on it.
  const float tolerance = pgxp_tolerance();
  // A number is accepted in quotes as well as bare. Both 0.25 and 1.5 are exact in binary, so
  // passing through a float costs nothing and the comparison can be strict.
  json j = ask(R"({"cmd":"pgxp","id":6,"tolerance":"0.25"})");
  EXPECT_DOUBLE_EQ(j["tolerance"].get<double>(), 0.25);
  j = ask(R"({"cmd":"pgxp","id":6,"tolerance":1.5})");
  EXPECT_DOUBLE_EQ(j["tolerance"].get<double>(), 1.5);
  // Text that is no number leaves the last good value, 1.5, in place.
  j = ask(R"({"cmd":"pgxp","id":6,"tolerance":"loose"})");
  EXPECT_DOUBLE_EQ(j["tolerance"].get<double>(), 1.5);
  pgxp_set_tolerance(tolerance);

  float strength = 0;
  // The call returns the on switch and fills in the strength. Both are needed to restore the
  // setting below.
  const int on = psx_video_get_scanlines(&strength);
  j = ask(R"({"cmd":"scanline","id":7,"on":1,"pct":40})");
  EXPECT_EQ(j["scanlines"], 1);
  EXPECT_EQ(j["strength_pct"], 40);
  // An out-of-range percentage is ignored, not clamped: 150 leaves the strength at 40, while the
  // off switch in the same request still takes effect.
  j = ask(R"({"cmd":"scanline","id":7,"on":0,"pct":150})");
  EXPECT_EQ(j["scanlines"], 0);
  EXPECT_EQ(j["strength_pct"], 40);
  psx_video_set_scanlines(on, strength);
}

TEST(HardwareCommands, DiscAndDmaKnobs) {
  // Zero and negative rates leave the current rate alone, so those replies are compared with the
  // value read here. Only the upper end is clamped, 10000 to 4096.
  const int rate = cdrom_get_instant_rate();
  EXPECT_EQ(ask(R"({"cmd":"cdrom_instant_rate","id":8,"n":0})")["instant_max_per_frame"], rate);
  EXPECT_EQ(ask(R"({"cmd":"cdrom_instant_rate","id":8,"n":-5})")["instant_max_per_frame"], rate);
  EXPECT_EQ(ask(R"({"cmd":"cdrom_instant_rate","id":8,"n":10000})")["instant_max_per_frame"], 4096);
  cdrom_set_instant_rate(rate);

  // With no level in the request the reply says -1, which tells a plain query from a request for a
  // level.
  const json before = ask(R"({"cmd":"fast_loads","id":9})");
  EXPECT_EQ(before["requested_level"], -1);
  const json after = ask(R"({"cmd":"fast_loads","id":9,"level":3})");
  EXPECT_EQ(after["requested_level"], 3);
  // Asking for level 3 is echoed in the reply but must not move either divisor, so both are
  // compared with the earlier query and not with fixed numbers.
  EXPECT_EQ(after["divisor"], before["divisor"]);
  EXPECT_EQ(after["game_divisor"], before["game_divisor"]);
  // Whatever state the process is in, these two flags have to disagree.
  EXPECT_NE(after["active_now"], after["boot_phase"]);

  // The PlayStation has seven DMA channels, numbered 0 to 6, so the last one listed is 6.
  const json dma = ask(R"({"cmd":"dma_state","id":10})");
  ASSERT_EQ(dma["channels"].size(), 7u);
  EXPECT_EQ(dma["channels"][6]["ch"], 6);
  EXPECT_TRUE(dma.contains("gpu_ot") && dma.contains("gpu_ot_chcr") && dma.contains("gpu_ot_cancels"));

  // Earlier tests may have left commands in the history. Clearing it first makes the zeros below
  // independent of test order.
  ask(R"({"cmd":"cdrom_command_history_clear","id":11})");
  const json h = ask(R"({"cmd":"cdrom_command_history","id":11})");
  EXPECT_EQ(h["total"], 0);
  EXPECT_EQ(h["oldest"], 0);
  EXPECT_EQ(h["emitted"], 0);
}

TEST(HardwareCommands, SoundRamEventsAndWavDump) {
  // Sound RAM is 512 KiB, so it ends at 524288. From 524272 only 16 bytes remain, and the
  // requested 64 are cut to 16, which is 32 hex digits.
  json j = ask(R"({"cmd":"spu_ram","id":12,"addr":524272,"len":64})");
  EXPECT_EQ(j["addr"], "0x7FFF0");
  EXPECT_EQ(j["len"], 16);
  EXPECT_EQ(j["hex"].get<std::string>().size(), 32u);
  // 0x80000 is the first address past the end. It gives zero bytes in an ordinary reply, with no
  // wrap to address 0.
  j = ask(R"({"cmd":"spu_ram","id":12,"addr":"0x80000"})");
  EXPECT_EQ(j["len"], 0);
  EXPECT_EQ(j["hex"], "");

  // The reset drops events left by earlier tests, so the one recorded below is the only one
  // listed.
  ask(R"({"cmd":"spu_events_reset","id":13})");
  j = ask(R"({"cmd":"spu_events","id":13})");
  EXPECT_EQ(j["total"], 0);
  EXPECT_EQ(j["count"], 0);
  // The first argument, 1, is listed under the name KEYON, and the second comes back as the member
  // v.
  spu_event_record(1, 3, 0x1000);
  j = ask(R"({"cmd":"spu_events","id":13})");
  ASSERT_EQ(j["count"], 1);
  EXPECT_EQ(j["events"][0]["kind"], "KEYON");
  EXPECT_EQ(j["events"][0]["v"], 3);
  // The SPU has 24 voices, and each must be listed whether or not it is playing.
  j = ask(R"({"cmd":"spu_voices","id":14})");
  ASSERT_EQ(j["voices"].size(), 24u);
  EXPECT_EQ(j["voices"][23]["v"], 23);

  // A window whose low end lies above its high end matches nothing and gives an empty list, not an
  // error.
  j = ask(R"({"cmd":"mdec_trace","id":15,"seq_lo":9,"seq_hi":3})");
  EXPECT_EQ(j["emitted"], 0);
  EXPECT_TRUE(j["entries"].empty());

  // This command reports its failures under the key err, where the other commands tested here use
  // error.
  EXPECT_EQ(ask(R"({"cmd":"audio_wav","id":16})")["err"], "missing path");
  EXPECT_EQ(ask(R"({"cmd":"audio_wav","id":16,"path":"x.wav","tap":4})")["err"],
            "dump failed (bad tap/path or empty ring)");
  // An absolute path is refused even though /tmp is writable: output has to stay below the working
  // folder.
  EXPECT_EQ(ask(R"({"cmd":"audio_wav","id":16,"path":"/tmp/x.wav"})")["err"], "path outside the working folder");

  // 500 frames held on tap 1: a count of 1000 writes the 500.
  audio_trace_init();
  audio_trace_set_tap_rate(1, 37800);
  // The 1000 samples are 500 stereo frames. The largest value is 999 * 7 = 6993, which fits 16
  // bits.
  std::vector<int16_t> pcm(1000);
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<int16_t>(i * 7);
  audio_trace_pcm(1, pcm.data(), 500);
  char dir[] = "/tmp/hwcmdXXXXXX";
  // mkdtemp writes the final name into its argument, which is why dir is a writable array and not
  // a pointer to a literal.
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string old = std::filesystem::current_path();
  // The dump path is resolved against the working folder, so the test moves into its own one
  // first. The command puts the file in a debug folder there.
  std::filesystem::current_path(dir);
  j = ask(R"({"cmd":"audio_wav","id":17,"path":"tap1.wav","tap":1,"count":1000})");
  EXPECT_EQ(j["path"], "debug/tap1.wav");
  // The file has to be read into memory before the folder is removed below.
  std::ifstream in("debug/tap1.wav", std::ios::binary);
  const std::string wav((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The old folder is restored before the size assertion further down, so a failure there does not
  // leave later tests in a deleted folder.
  std::filesystem::current_path(old);
  std::filesystem::remove_all(dir);
  EXPECT_EQ(j["frames"], 500);
  EXPECT_EQ(j["rate"], 37800);
  EXPECT_EQ(j["tap_total"], 500);
  // The file is a 44-byte WAV header and then 500 frames of two 16-bit samples, 500 * 2 * 2 = 2000
  // bytes.
  ASSERT_EQ(wav.size(), 44u + 2000u);
  uint32_t data_len = 0;
  // The length of the data chunk sits at byte 40 of the header. It is stored little-endian, and
  // the copy relies on the host using the same order.
  std::memcpy(&data_len, wav.data() + 40, 4);
  EXPECT_EQ(data_len, 2000u);
  EXPECT_EQ(wav.compare(0, 4, "RIFF"), 0);
}

// Screen x of RTPS for the vertex (100, 0, 500) with an identity rotation,
// H 200 and the centre at 160: about 40 pixels right of the centre at 4:3.
int project_x() {
  // Rotation entries are 4.12 fixed point, so 0x1000 is 1.0, and the centre is 16.16, hence the
  // shifts by 16. The result is 160 + 200 * 100 / 500 = 200 before any squash for a wider screen.
  CPUState cpu{};
  gte_write_ctrl(&cpu, 0, 0x1000);        // RT11
  gte_write_ctrl(&cpu, 2, 0x1000);        // RT22
  gte_write_ctrl(&cpu, 4, 0x1000);        // RT33
  gte_write_ctrl(&cpu, 24, 160u << 16);   // OFX
  gte_write_ctrl(&cpu, 25, 120u << 16);   // OFY
  gte_write_ctrl(&cpu, 26, 200);          // H
  gte_write_data(&cpu, 0, 100);           // VX0, VY0 0
  gte_write_data(&cpu, 1, 500);           // VZ0
  gte_execute(&cpu, 0x00080001u);         // RTPS, sf
  // Data register 14 packs the newest screen point with y in the upper half and x in the lower.
  // The cast keeps the sign of an x left of the screen.
  return static_cast<int16_t>(gte_read_data(&cpu, 14) & 0xFFFF);
}

// The MDEC trace records from a client's first request on: a decode driven
// through the ports after it is listed with its kinds and state, one before
// it is not.
TEST(HardwareCommands, MdecTraceListsTheDecodesAfterTheFirstRequest) {
  // Tracing is switched off first, since an mdec_trace request in an earlier test would have left
  // it on and the first decode would be listed.
  mdec_debug_set_trace(0);
  mdec_init();
  auto decode_one_block = [] {
    // This one control write accounts for the first two records expected below, reset and
    // ctrl_write.
    mdec_write(0x1F801824u, 0x80000000u);
    mdec_write(0x1F801820u, 0x28000001u);  // one 8-bit block, one word
    // This is the single data word the command announced. The loop after it reads the output until
    // none is left, which is what ends the trace with output_drained.
    mdec_write(0x1F801820u, 0xFE000010u);
    while (mdec_dma_read_ready()) mdec_read(0x1F801820u);
  };
  // Nothing records this decode. The request after it is the one that starts the recording, so it
  // reports a total of 0.
  decode_one_block();
  json j = ask(R"({"cmd":"mdec_trace","id":1})");
  EXPECT_EQ(j["total"], 0);
  EXPECT_EQ(j["emitted"], 0);

  decode_one_block();
  j = ask(R"({"cmd":"mdec_trace","id":2})");
  // The list is in the order the device goes through one decode, so a record added, lost or moved
  // in the decoder fails here.
  const std::vector<std::string> kinds = {"reset", "ctrl_write", "cmd_begin", "decode_done", "cmd_done",
                                          "output_drained"};
  // The count has to hold before the entries are indexed by position below.
  ASSERT_EQ(j["emitted"], kinds.size()) << j.dump();
  EXPECT_EQ(j["total"], kinds.size());
  for (size_t i = 0; i < kinds.size(); ++i) EXPECT_EQ(j["entries"][i]["kind"], kinds[i]) << i;
  EXPECT_EQ(j["entries"][3]["command"], "0x28000001");
  EXPECT_EQ(j["entries"][3]["macroblocks"], 1);
  // An 8 by 8 block at one byte per pixel is 64 bytes, which leaves through the port as the 16
  // words checked next.
  EXPECT_EQ(j["entries"][3]["output_size"], 64);
  EXPECT_EQ(j["entries"][5]["value"], 16);  // words read out
  EXPECT_EQ(ask(R"({"cmd":"mdec_state","id":3})")["trace_total"], kinds.size());

  // A cleared trace keeps recording.
  ask(R"({"cmd":"mdec_trace_clear","id":4})");
  decode_one_block();
  // The total starts again from zero after the clear: six records for one decode, not twelve.
  EXPECT_EQ(ask(R"({"cmd":"mdec_trace","id":5})")["total"], kinds.size());
  mdec_debug_set_trace(0);
}

TEST(HardwareCommands, WidescreenTuning) {
  // A missing den counts as invalid, so the pair is refused as a whole and the aspect does not
  // change.
  EXPECT_EQ(ask(R"({"cmd":"ws_aspect","id":20,"num":16})")["error"], "need num>0 den>0 (4 3 = squash off)");
  // The baseline is measured at an explicit 4:3, because the aspect is shared by the process and
  // may have been changed before.
  ask(R"({"cmd":"ws_aspect","id":20,"num":4,"den":3})");
  const int wide43 = project_x() - 160;
  ASSERT_NEAR(wide43, 40, 1);  // the divider's rounding
  const json a = ask(R"({"cmd":"ws_aspect","id":20,"num":16,"den":9})");
  EXPECT_EQ(a["num"], 16);
  // The squash is the ratio of the aspects, (4/3) / (16/9) = 0.75, so the offset of 40 pixels
  // shrinks to about 30. One pixel of slack covers the rounding.
  EXPECT_NEAR(project_x() - 160, wide43 * 0.75, 1.0);
  // Going back to 4:3 turns the squash off again for later tests that project vertices.
  ask(R"({"cmd":"ws_aspect","id":20,"num":4,"den":3})");

  // Only -1 among the negative values has a meaning, which is to clear the override. -2 must be
  // refused and not stored.
  EXPECT_EQ(ask(R"({"cmd":"ws_margin","id":21,"value":-2})")["error"], "missing value (>=0 to force, -1 to clear)");
  EXPECT_EQ(ask(R"({"cmd":"ws_margin","id":21,"value":-1})")["override"], -1);
  EXPECT_EQ(ask(R"({"cmd":"ws_hud_mode","id":22})")["error"], "missing tag_rects (0|1)");
  EXPECT_TRUE(ask(R"({"cmd":"ws_nw","id":23})").contains("native_wide"));

  json d = ask(R"({"cmd":"ws_dome","id":24})");
  EXPECT_EQ(d["on"], 1);
  EXPECT_EQ(d["num"], 16);
  EXPECT_EQ(d["den"], 9);
  // The dome setting is shared state as well, so it is switched off once the values reported for a
  // bare request have been checked.
  ask(R"({"cmd":"ws_dome","id":24,"on":0,"num":4,"den":3})");

  // The second call shows only what was gathered since the first.
  ask(R"({"cmd":"ws_far_threshold","id":25,"t":900})");
  d = ask(R"({"cmd":"ws_far_threshold","id":25})");
  // The request without t keeps the threshold set by the call before it.
  EXPECT_EQ(d["threshold"], 900);
  EXPECT_EQ(d["sz_n"], 0);

  // The margin selects the mode: -1 is whole-row and 0 is off.
  d = ask(R"({"cmd":"ws_backdrop_margin","id":26,"m":-1})");
  EXPECT_EQ(d["margin"], -1);
  EXPECT_EQ(d["mode"], "whole-row");
  EXPECT_EQ(ask(R"({"cmd":"ws_backdrop_margin","id":26,"m":0})")["mode"], "off");
  EXPECT_EQ(ask(R"({"cmd":"ws_backdrop_stretch","id":27})")["dbg"].size(), 10u);
  // The address loses its segment bits and the clut is cut to 16 bits, so 0x1ABCD becomes abcd.
  // Both are printed without a 0x prefix.
  d = ask(R"({"cmd":"ws_dbg_stretch","id":27,"lo":"0x80012345","clut":"0x1ABCD"})");
  EXPECT_EQ(d["lo"], "00012345");
  EXPECT_EQ(d["clut"], "abcd");

  EXPECT_EQ(ask(R"({"cmd":"ws_aspect_cone_site","id":28})")["error"], "missing address");
  // The site is configured without segment bits but queried as 0x80012340, so the lookup has to
  // treat both forms as one address.
  const uint32_t site = 0x00012340u, expected = 0;
  gpu_ws_set_aspect_cone(&site, &expected, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 1, 0, 0, 0, 0,
                         nullptr, nullptr, nullptr);
  d = ask(R"({"cmd":"ws_aspect_cone_site","id":28,"address":"0x80012340"})");
  EXPECT_EQ(d["address"], "0x80012340");
  EXPECT_EQ(d["calls"], 0);
  // The next word along was never configured. It must give an error, not a count of zero calls.
  EXPECT_EQ(ask(R"({"cmd":"ws_aspect_cone_site","id":28,"address":"0x80012344"})")["error"],
            "aspect-cone site not configured");
  // A count of 0 with no arrays follows the checks, so that this site is not left configured for
  // later tests.
  gpu_ws_set_aspect_cone(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, 0, 0, 0, 0,
                         nullptr, nullptr, nullptr);

  d = ask(R"({"cmd":"qor6_freshfix","id":29})");
  // With nothing validated the bad value reads -1 and not 0.
  EXPECT_EQ(d["validate_total"], 0);
  EXPECT_EQ(d["validate_bad"], -1);
  EXPECT_TRUE(ask(R"({"cmd":"ws_ui_groups","id":30})").contains("items"));
  EXPECT_TRUE(ask(R"({"cmd":"ws_backdrop_ring","id":31})").contains("ents"));
  EXPECT_TRUE(ask(R"({"cmd":"ws_dome_probe","id":32})").contains("funcs"));
}

TEST(HardwareCommands, CensusDumpsOnlyWhatWasRecorded) {
  char dir[] = "/tmp/hwcensusXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string old = std::filesystem::current_path();
  // The census writes psx_census.csv into the working folder when no name is given, so the test
  // runs in a folder of its own.
  std::filesystem::current_path(dir);
  EXPECT_EQ(ask(R"({"cmd":"ws_census","id":40})")["error"], "missing start/end (or action on|off)");
  const json before = ask(R"({"cmd":"ws_census","id":40,"start":0,"end":10})");
  // This is sampled before the refused request and before the folder goes away, so it shows the
  // effect of the first dump alone.
  const bool wrote = std::filesystem::exists("psx_census.csv");
  EXPECT_EQ(ask(R"({"cmd":"ws_census","id":40,"start":0,"end":10,"out":"../up.csv"})")["error"],
            "path outside the working folder");
  const json on = ask(R"({"cmd":"ws_census","id":40,"action":"on"})");
  // Recording is switched off again at once. The reply to the on request is kept and checked at
  // the end.
  ask(R"({"cmd":"ws_census","id":40,"action":"off"})");
  std::filesystem::current_path(old);
  std::filesystem::remove_all(dir);
  // Other tests in the process may already have recorded something. Only a sequence number of 0
  // proves an empty census, and then there must be neither rows nor a file.
  if (before["seq"] == 0) {
    EXPECT_EQ(before["rows"], 0);
    EXPECT_FALSE(wrote);
  }
  EXPECT_EQ(on["on"], 1);
}


TEST(HardwareCommands, QuadCaptureKeepsThirtyTwo) {
  gpu_init();
  // The drawing area is opened to its full size first, so that clipping cannot decide which quads
  // are seen.
  gpu_write_gp0(0xE3000000u);                           // drawing area from 0,0
  gpu_write_gp0(0xE4000000u | 1023u | 511u << 10);     // to 1023,511
  ask(R"({"cmd":"capture_quads","id":50})");
  // Forty quads are sent to a capture that holds 32. Each has its own colour and its own y, so the
  // reply shows which ones were kept.
  for (uint32_t q = 0; q < 40; ++q) {
    const uint32_t colour = 0x000010u + q;
    gpu_write_gp0(0x38000000u | colour);  // shaded quad
    // A vertex word holds y in the upper half and x in the lower. A shaded quad takes eight words:
    // the command with its first colour, a vertex, then three more pairs of colour and vertex.
    gpu_write_gp0(q << 16 | 10);
    gpu_write_gp0(colour);
    gpu_write_gp0(q << 16 | 20);
    gpu_write_gp0(colour);
    gpu_write_gp0((q + 5) << 16 | 10);
    gpu_write_gp0(colour);
    gpu_write_gp0((q + 5) << 16 | 20);
  }
  json j = ask(R"({"cmd":"get_quads","id":51})");
  ASSERT_EQ(j["count"], 32);
  ASSERT_EQ(j["quads"].size(), 32u);
  EXPECT_EQ(j["quads"][0]["v"], json::array({10, 0, 20, 0, 10, 5, 20, 5}));
  // The first 32 quads are kept and the later ones dropped, so the last entry is quad 31 with
  // colour 0x10 + 31 = 0x2F.
  EXPECT_EQ(j["quads"][31]["c"][3], "0x00002F");
  // The capture is disarmed: later quads are not caught, the last catch stays.
  gpu_write_gp0(0x38000000u);
  // Seven more words complete the quad started above, so the GPU is not left waiting for
  // parameters.
  for (int k = 0; k < 7; ++k) gpu_write_gp0(0);
  EXPECT_EQ(ask(R"({"cmd":"get_quads","id":52})")["count"], 32);
}

}  // namespace
