// The normal end of a session pass: the exit trace file byte for byte, the
// PSX_EXIT_HALT switch, shutdown_runtime's order and gamepad release, and a
// whole pass that ends with status 0 and its memory card written; the ways
// out of a match (a lobby match's end with no rematch, a soft-exit signal
// while the match waits for its tick) shut the runtime down as well.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/hooks/diag_hooks.h"
#include "core/machine/psx_scheduler.h"
#include "devices/sio/memcard.h"
#include "host/frame/event_hooks.h"
#include "host/frame/session.h"
#include "host/frame/player_input.h"
#include "tests/host/host_test_env.h"
#include "tests/host/launcher_script.h"
#include "tests/support/testsupport.h"

namespace {

using namespace tw_test;
using host_test::SessionTest;
using session_fakes::S;

uint32_t fake_word(uint32_t address) { return address ^ 0xA5A5A5A5u; }

class SessionEnd : public SessionTest {
 protected:
  void TearDown() override {
    g_fntrace_seq = 0;
    g_fntrace_ring = nullptr;
    SessionTest::TearDown();
  }
  TempDir dir_;
};

std::string stack_lines(uint32_t base) {
  std::string s;
  for (int i = 0; i < 40; ++i) {
    char line[96];
    const uint32_t a = base + 4u * uint32_t(i);
    std::snprintf(line, sizeof line, "    {\"addr\":\"0x%08X\",\"val\":\"0x%08X\"}%s\n", a, a ^ 0xA5A5A5A5u,
                  i < 39 ? "," : "");
    s += line;
  }
  return s;
}

TEST_F(SessionEnd, ExitTraceWithAnEmptyTail) {
  CPUState cpu{};
  cpu.pc = 0x80012340u;
  cpu.gpr[31] = 0x80010abcu;
  cpu.gpr[29] = 0x801FFF00u;
  cpu.read_word = fake_word;
  g_fntrace_seq = 0;
  const fs::path path = dir_ / "psx_cps_exit_trace.json";
  ASSERT_TRUE(psx_write_exit_trace(&cpu, path.c_str()));
  EXPECT_EQ(read_text(path), "{\n"
                             "  \"final_pc\": \"0x80012340\",\n"
                             "  \"final_ra\": \"0x80010ABC\",\n"
                             "  \"final_sp\": \"0x801FFF00\",\n"
                             "  \"fntrace_seq\": 0,\n"
                             "  \"tail\": [\n"
                             "  ],\n"
                             "  \"stack\": [\n" +
                                 stack_lines(0x801FFEC0u) +
                                 "  ]\n"
                                 "}\n");
}

TEST_F(SessionEnd, ExitTraceTailsOfFiveAndOfAThousand) {
  std::vector<FnTraceRecord> ring(1000);
  for (uint32_t i = 0; i < 1000; ++i)
    ring[i] = {i / 10, 0x80010000u + 4 * i, 0x80020000u + i, 0x100u + i, 0x200u + i, 0, 0, 0, 0x801FF000u - i};
  g_fntrace_ring = ring.data();
  CPUState cpu{};
  cpu.gpr[29] = 0x801FFF02u;  // not a multiple of 4: the window starts rounded down
  cpu.read_word = fake_word;
  const fs::path path = dir_ / "trace.json";

  g_fntrace_seq = 5;
  ASSERT_TRUE(psx_write_exit_trace(&cpu, path.c_str()));
  const std::string five = read_text(path);
  EXPECT_NE(five.find("  \"fntrace_seq\": 5,\n  \"tail\": [\n"
                      "    {\"seq\":0,\"frame\":0,\"target\":\"0x80010000\",\"ra\":\"0x80020000\","
                      "\"sp\":\"0x801FF000\",\"a0\":\"0x00000100\",\"a1\":\"0x00000200\"},\n"),
            std::string::npos)
      << five;
  EXPECT_NE(five.find("    {\"seq\":4,\"frame\":0,\"target\":\"0x80010010\",\"ra\":\"0x80020004\","
                      "\"sp\":\"0x801FEFFC\",\"a0\":\"0x00000104\",\"a1\":\"0x00000204\"}\n  ],\n"),
            std::string::npos)
      << five;
  EXPECT_NE(five.find("  \"stack\": [\n" + stack_lines(0x801FFEC0u) + "  ]\n}\n"), std::string::npos);

  g_fntrace_seq = 1000;
  ASSERT_TRUE(psx_write_exit_trace(&cpu, path.c_str()));
  const std::string thousand = read_text(path);
  std::vector<std::string> seqs;
  for (size_t at = thousand.find("{\"seq\":"); at != std::string::npos;
       at = thousand.find("{\"seq\":", at + 1))
    seqs.push_back(thousand.substr(at + 7, thousand.find(',', at) - at - 7));
  ASSERT_EQ(seqs.size(), 128u);
  EXPECT_EQ(seqs.front(), "872");
  EXPECT_EQ(seqs.back(), "999");
  EXPECT_NE(thousand.find("{\"seq\":999,\"frame\":99,\"target\":\"0x80010F9C\""), std::string::npos);
  EXPECT_NE(thousand.find("\"a1\":\"0x000005E7\"}\n  ],\n"), std::string::npos);

  // A folder that cannot be written: nothing, and the run goes on.
  EXPECT_FALSE(psx_write_exit_trace(&cpu, (dir_ / "no" / "such" / "t.json").c_str()));
}

TEST_F(SessionEnd, ShutdownRunsInOrderAndReleasesGamepads) {
  ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER), 0) << SDL_GetError();
  SDL_VirtualJoystickDesc desc;
  std::memset(&desc, 0, sizeof desc);
  desc.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
  desc.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
  desc.naxes = SDL_CONTROLLER_AXIS_MAX;
  desc.nbuttons = SDL_CONTROLLER_BUTTON_MAX;
  static std::vector<std::pair<int, int>> rumbles;
  rumbles.clear();
  desc.Rumble = [](void*, Uint16 lo, Uint16 hi) {
    rumbles.push_back({lo, hi});
    return 0;
  };
  const int index = SDL_JoystickAttachVirtualEx(&desc);
  ASSERT_GE(index, 0);
  SDL_GameController* pad = SDL_GameControllerOpen(index);
  ASSERT_NE(pad, nullptr);
  ASSERT_EQ(SDL_GameControllerRumble(pad, 0x4000, 0xFFFF, 1000), 0);
  g_players[1].gamepad = pad;
  g_players[1].instance_id = 7;
  g_players[1].rumble_small = 1;
  g_players[1].rumble_large = 0x40;
  g_players[0].rumble_large = 9;  // no gamepad: cleared all the same
  S().record = true;
  shutdown_runtime();
  EXPECT_EQ(session_fakes::calls(),
            (std::vector<std::string>{"psx_game_run_stop_hooks", "psx_netplay_shutdown",
                                      "psx_rewind_shutdown", "memcard_flush_all", "autocompile_shutdown",
                                      "overlay_autocapture_shutdown", "overlay_capture_wait_pending",
                                      "overlay_capture_write_json", "psx_host_audio_close",
                                      "debug_server_shutdown"}));
  EXPECT_EQ(g_players[1].gamepad, nullptr);
  EXPECT_EQ(g_players[1].instance_id, -1);
  EXPECT_EQ(g_players[1].rumble_small + g_players[1].rumble_large + g_players[0].rumble_large, 0);
  ASSERT_FALSE(rumbles.empty());
  EXPECT_EQ(rumbles.back(), (std::pair<int, int>{0, 0}));  // stopped before closing
  SDL_JoystickDetachVirtual(index);
  SDL_QuitSubSystem(SDL_INIT_GAMECONTROLLER);
}

TEST_F(SessionEnd, AWholePassEndsWithStatusZeroItsTraceAndTheCardWritten) {
  setenv("PSX_EXIT_HALT", "0", 1);  // "0" does not halt
  PsxBootConfig config;
  config.player_data_dir = dir_.path();
  char arg0[] = "tarnwheel";
  char* argv[] = {arg0, nullptr};
  testing::internal::CaptureStdout();
  ASSERT_TRUE(init_runtime_devices(argv, config, {}, false));
  // The game saves: one sector of card 1 changes.
  std::vector<uint8_t> sector(128, 0x3C);
  ASSERT_EQ(memcard_write_sector(0, 64, sector.data()), 0);
  CPUState cpu{};
  cpu.pc = 0;
  cpu.read_word = fake_word;
  const fs::path cwd = fs::current_path();
  fs::current_path(dir_.path());
  S().record = true;
  const int status = finish_session_pass(&cpu, config);
  fs::current_path(cwd);
  const std::string out = testing::internal::GetCapturedStdout();
  unsetenv("PSX_EXIT_HALT");
  EXPECT_EQ(status, 0);
  EXPECT_NE(out.find("tarnwheel runtime: execution completed, PC=0x00000000\n"
                     "tarnwheel runtime: [slice diag] slice_fired=0 slice_irq_taken=0 dirty_insns="),
            std::string::npos)
      << out;
  EXPECT_TRUE(fs::exists(dir_ / "psx_cps_exit_trace.json"));
  const Bytes card = read_file(dir_ / "card1.mcd");
  ASSERT_EQ(card.size(), 131072u);
  EXPECT_EQ(card[64 * 128], 0x3C);
  EXPECT_EQ(card[64 * 128 + 127], 0x3C);
  // The renderer, window and SDL go after the runtime.
  const auto order = session_fakes::calls_of({"debug_server_shutdown", "close_game_window"});
  EXPECT_EQ(order, (std::vector<std::string>{"debug_server_shutdown", "close_game_window"}));
}

// A lobby match that ends (the peer's goodbye, a stall, Escape) asks for the
// return to the lobby; when no rematch follows in this process the program
// ends, and the game's card writes, the captures and the debug server are
// taken care of as at any other end.
TEST_F(SessionEnd, ALobbyMatchsEndWithoutARematchShutsTheRuntimeDown) {
  PsxBootConfig config;
  config.player_data_dir = dir_.path();
  char arg0[] = "tarnwheel";
  char* argv[] = {arg0, nullptr};
  testing::internal::CaptureStdout();
  ASSERT_TRUE(init_runtime_devices(argv, config, {}, false));
  std::vector<uint8_t> sector(128, 0x4D);
  ASSERT_EQ(memcard_write_sector(0, 66, sector.data()), 0);
  CPUState cpu{};
  cpu.read_word = fake_word;
  psx_request_return_to_lobby();
  S().record = true;
  // The launcher that opens after the match is closed by the player.
  launcher_script::g_window = launcher_script::WindowScript();
  launcher_script::g_window.active = true;
  launcher_script::g_window.answer = 1;
  const int status = finish_session_pass(&cpu, config);
  testing::internal::GetCapturedStdout();
  const int launcher_runs = launcher_script::g_window.calls;
  launcher_script::g_window = launcher_script::WindowScript();
  psx_clear_return_to_lobby();
  EXPECT_EQ(status, 0);
  // The way back to the lobby flushes the cards as it leaves the match; the
  // program's end then shuts the rest down.
  EXPECT_EQ(session_fakes::calls_of({"memcard_flush_all", "overlay_capture_write_json", "debug_server_shutdown"}),
            (std::vector<std::string>{"memcard_flush_all", "memcard_flush_all", "overlay_capture_write_json",
                                      "debug_server_shutdown"}));
  EXPECT_EQ(launcher_runs, 1) << "the player was back at the lobby's launcher";
  const Bytes card = read_file(dir_ / "card1.mcd");
  ASSERT_EQ(card.size(), 131072u);
  EXPECT_EQ(card[66 * 128], 0x4D);
}

// SIGTERM while the match waits for its next tick (a stalled peer): the
// program ends at once with status 0 and the card written, rather than after
// the stall's timeout with the stall's status.
TEST_F(SessionEnd, ASoftExitSignalWhileTheMatchWaitsEndsAtOnceWithTheCardWritten) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const fs::path dir = fs::current_path() / "signal_card";
  fs::remove_all(dir);
  fs::create_directories(dir);
  EXPECT_EXIT(
      {
        memcard_init(dir.c_str());
        std::vector<uint8_t> sector(128, 0x6B);
        memcard_write_sector(0, 68, sector.data());
        g_headless = true;
        S().netplay = 1;  // a match that never admits: no session runs behind it
        g_psx_soft_stop = SIGTERM;
        netplay_barrier_admit(-1);
        std::fprintf(stderr, "still waiting\n");
        std::abort();
      },
      testing::ExitedWithCode(0), "");
  const Bytes card = read_file(dir / "card1.mcd");
  ASSERT_EQ(card.size(), 131072u);
  EXPECT_EQ(card[68 * 128], 0x6B);
}

}  // namespace
