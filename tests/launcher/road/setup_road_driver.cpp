// Walks the setup wizard as its page does, with the real host: the game
// information comes from the setup host's apply and the host's verifiers,
// the toolchain step and the generate run as wizard jobs polled once a
// frame. Run from a copy in a test's folder (the setup files it writes
// beside itself stay there).
//
//   setup_road_driver DISC
//
// Prints one "key=value" line per fact the test checks, and every distinct
// job report as "report=<status>|<progress>".
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "host/hooks/launcher_hooks.h"
#include "host/launcher/launcher_verify.h"
#include "launcher/model/launcher_model.h"

namespace {

void poll_job(LauncherModel* m, const char* name, int* went_back) {
  std::string last;
  float high = -1.0f;
  while (m->job_running) {
    launcher_model_poll_prepare_disc(m);
    // Within a job the fraction only becomes unknown again when the next
    // job of the chain starts, on its own scale.
    if (m->job_progress < 0.0f) high = -1.0f;
    char line[400];
    std::snprintf(line, sizeof line, "%s|%.3f", m->job_status, m->job_progress);
    if (last != line) {
      std::printf("report=%s\n", line);
      std::fflush(stdout);
      last = line;
    }
    if (m->job_progress >= 0.0f) {
      if (m->job_progress < high) ++*went_back;
      high = m->job_progress;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(16));
  }
  std::printf("%s_status=%s\n%s_error=%s\n", name, m->job_status, name, m->job_error);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: setup_road_driver DISC\n");
    return 2;
  }
  VantleLauncherCGameInfo info;
  std::memset(&info, 0, sizeof info);
  info.title = "Vireloft! Ashen Pact";
  info.region = "NTSC-U";
  info.system_name = "PLAYSTATION";
  info.system_code = "psx";
  info.media_noun = "Disc";
  info.player_count = 1;
  info.disc_verify = zu_disc_verify;
  info.bios_verify = zu_bios_verify;
  psx_game_codegen_setup_apply(&info);

  LauncherModel* m = new LauncherModel;
  launcher_model_init(m, nullptr, &info, nullptr);
  std::printf("setup_open=%d\nsetup_step=%d\nsetup_blocks_play=%d\n", m->setup_open, m->setup_step,
              m->setup_blocks_play);

  // Step 0: the build tools.
  int went_back = 0;
  std::printf("can_advance_toolchain=%d\n", launcher_model_can_advance_toolchain(m));
  launcher_model_start_ensure_toolchain(m);
  poll_job(m, "toolchain", &went_back);
  std::printf("step_after_toolchain=%d\n", m->setup_step);

  // Step 1: the open BIOS and the disc.
  launcher_model_request_bios_path(m, "");
  std::printf("bios_ok=%d\nbios_message=%s\n", m->bios_ok, m->bios_message);
  went_back = 0;
  launcher_model_start_prepare_disc(m, argv[1]);
  std::printf("generate_started=%d\n", m->job_running);
  poll_job(m, "generate", &went_back);
  std::printf("exit_request=%d\nrelaunch_path=%s\nwent_back=%d\nsetup_done=%d\n", m->exit_request, m->relaunch_path,
              went_back, m->setup_done);
  launcher_model_wait_setup_worker(-1);
  delete m;
  return 0;
}
