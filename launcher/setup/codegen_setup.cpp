// This game's binding of the code-generation host: its configuration record
// and the entry points the host front end calls. Owns no state of its own;
// every entry point hands kCodegenConfig to the host.
#include "host/hooks/launcher_hooks.h"
#include "launcher/setup/tarnwheel_codegen_host.h"

namespace {

// update_repo stays empty until a release source is configured (no update
// source). The release archive is the Linux one: this program runs there.
const TarnwheelCodegenHostConfig kCodegenConfig = {
    "Vireloft! Ashen Pact",
    "TAVRI_PROJECT_ROOT",
    "TAVRI_BUILD_DIR",
    "TAVRI_FORCE_SETUP",
    "tarnwheel/tarnwheel_cli.py",
    "game.toml",
    "game.toml",
    "generated/SLUS_999.01_dispatch.c",
    "build-release",
    "psx-runtime",
    "Vireloft_Ashen_Pact_Vantleiled",
    "",
    "tavri-%s-linux-x64.zip",
    "Uses your own disc with the local tarnwheel SDK to generate BIOS + game C, then cmake --build. The game "
    "lives under build-release/; opening this setup exe again starts it from there.",
    "Uses your own disc with the local tarnwheel SDK to generate BIOS + game C, then quits and builds in a "
    "helper console, so the build never replaces the program while it runs. Afterwards this setup "
    "exe forwards to build-release/.",
    "Uses your own disc with the local tarnwheel SDK to generate BIOS + game C. No build tools were found, so "
    "build into build-release/ yourself and then reopen this setup exe.",
    1,
};

}  // namespace

extern "C" {

int psx_game_codegen_setup_init(void) { return tarnwheel_codegen_host_init(&kCodegenConfig); }

int psx_game_codegen_generate_and_build(const char* disc_path, char* out, size_t out_size, char* err,
                                        size_t err_size) {
  return tarnwheel_codegen_host_generate_and_build(disc_path, out, out_size, err, err_size, nullptr, nullptr);
}

int psx_game_codegen_update_check(char* local_version, size_t local_size, char* remote_version,
                                  size_t remote_size, int force) {
  return tarnwheel_codegen_host_update_check(local_version, local_size, remote_version, remote_size, force);
}

int psx_game_codegen_update_apply(char* out, size_t out_size, char* err, size_t err_size) {
  return tarnwheel_codegen_host_update_apply(out, out_size, err, err_size, nullptr, nullptr);
}

void psx_game_codegen_relaunch_or_exit(const char* disc_path) {
  tarnwheel_codegen_host_relaunch_or_exit(disc_path);
}

void psx_game_codegen_forward_if_built(int argc, char** argv) {
  tarnwheel_codegen_host_forward_if_built(&kCodegenConfig, argc, argv);
}

void psx_game_codegen_setup_apply(VantleLauncherCGameInfo* info) {
  tarnwheel_codegen_host_apply(info, &kCodegenConfig);
}

}  // extern "C"
