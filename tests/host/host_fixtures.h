// Test state for the host checks: a BIOS registry of generated images, the
// front-end state reset to its load-time values, and the sidecar folder in
// a temporary player-data folder.
#pragma once

#include <gtest/gtest.h>
#include <zlib.h>

#include <memory>
#include <string>
#include <vector>

#include "core/machine/psx_bios_backend.h"
#include "host/startup/frontend_state.h"
#include "host/platform/psx_paths.h"
#include "tests/support/testsupport.h"

namespace host_fixture {

namespace fs = std::filesystem;
using tw_test::Bytes;

// A generated image file with a descriptor made from the file's own size and
// CRC (as the generator describes any image it is given).
struct BiosImage {
  fs::path path;
  Bytes bytes;
  PsxBiosImage image{};
  PsxBiosBackend backend{};
  std::string id;
};

class Registry {
 public:
  BiosImage& add(const fs::path& path, uint32_t seed, const std::string& id, bool bundled,
                 size_t size = 524288) {
    auto img = std::make_unique<BiosImage>();
    img->path = path;
    img->bytes = tw_test::make_bios(seed, size);
    tw_test::write_file(path, img->bytes);
    img->id = id;
    img->image.size = uint32_t(size);
    img->image.crc32 = uint32_t(::crc32(0L, img->bytes.data(), uInt(img->bytes.size())));
    img->image.image_id = img->id.c_str();
    img->image.bundled = bundled ? 1 : 0;
    img->backend.image = &img->image;
    images_.push_back(std::move(img));
    entries_.push_back(&images_.back()->backend);
    return *images_.back();
  }
  void add_null_slot() { entries_.push_back(nullptr); }
  void add_null_descriptor() {
    static const PsxBiosBackend kNoImage{};
    entries_.push_back(&kNoImage);
  }
  void install() { psx_bios_registry_set(entries_.data(), uint32_t(entries_.size())); }
  void install_empty() {
    static const PsxBiosBackend* const kNone[1] = {nullptr};
    psx_bios_registry_set(kNone, 0);
  }
  ~Registry() { psx_bios_registry_set(nullptr, 0); }

 private:
  std::vector<std::unique_ptr<BiosImage>> images_;
  std::vector<const PsxBiosBackend*> entries_;
};

inline void reset_frontend_state() {
  s_openbios_allowed = false;
  s_bundled_bios_rel = "bios/openbios.bin";
  s_picker_game_name = "Tarnwheel";
  s_bios_picker_shown = false;
  g_headless = false;
  g_lnch_session_bios.clear();
  g_disc_serials.clear();
  s_expected_disc_crc = 0;
  s_expected_disc_crc_set = false;
  g_netplay_disc_expect = {};
  g_disc_netplay_fps.clear();
  s_prepare_disc_dump_name = "game";
  g_lnch_argv0 = nullptr;
  g_lnch_expected_serial.clear();
  g_lnch_expected_crc = 0;
  g_lnch_has_crc = false;
  g_lnch_netplay_available = false;
  g_session_disc_fp.clear();
  g_session_netplay_disc_ok = false;
  psx_bios_active = nullptr;
}

// A program folder with a fake executable path, and a player-data folder
// holding the sidecars.
class HostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_frontend_state();
    fs::create_directories(program_dir());
    fs::create_directories(data_dir());
    psx_set_cli_player_data_dir(data_dir());
    argv0_ = (program_dir() / "tarnwheel").string();
  }
  void TearDown() override {
    psx_set_cli_player_data_dir({});
    reset_frontend_state();
  }
  fs::path program_dir() const { return tmp_ / "install" / "bin"; }
  fs::path data_dir() const { return tmp_ / "data"; }
  const char* argv0() const { return argv0_.c_str(); }

  tw_test::TempDir tmp_;
  std::string argv0_;
};

}  // namespace host_fixture
