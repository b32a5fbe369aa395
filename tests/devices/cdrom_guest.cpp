// The shared pieces of the CD-ROM guest harness: the push capture and the
// mixed-mode disc, made once per test program.
#include "tests/devices/cdrom_guest.h"

#include <filesystem>

#include "devices/audio/spu.h"

// Records the PCM frames pushed to the SPU's CD input and builds one mixed-mode disc from
// generated data with external tools. The linker's wrap option routes spu_cd_audio_push to the
// __wrap_ function, which copies the frames while capture is on and then hands them to the __real_
// one. The disc is made in a fixed order, ISO, tones, CUE/BIN, CHD and ffmpeg's decoding, because
// later tools read what earlier ones wrote. The first failure fills the error text and ends the
// build.
extern "C" void __real_spu_cd_audio_push(const int16_t* frames, int n);
extern "C" void __wrap_spu_cd_audio_push(const int16_t* frames, int n) {
  cdg::Pushes& p = cdg::pushes();
  if (p.on) {
    p.counts.push_back(n);
    // A frame is one left and one right sample, so n frames are 2 * n values: 588 frames add 1176.
    p.frames.insert(p.frames.end(), frames, frames + 2 * n);
  }
  __real_spu_cd_audio_push(frames, n);
}

namespace cdg {

Pushes& pushes() {
  static Pushes p;
  return p;
}

namespace {

Bytes tone(const tw_test::TempDir& dir, const char* name, int hz, const char* seconds, std::string* err) {
  const std::string path = (dir / name).string();
  std::string log;
  if (tw_test::run_program({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                            "sine=frequency=" + std::to_string(hz) + ":duration=" + seconds, "-f", "s16le", "-ar",
                            "44100", "-ac", "2", path},
                           &log) != 0) {
    *err = "ffmpeg tone: " + log;
    return {};
  }
  Bytes b = tw_test::read_file(path);
  // Rounds up to whole 2352-byte sectors with silence: half a second is 88200 bytes, 37.5 sectors,
  // and becomes 38. Only the returned bytes are padded; the file keeps its length.
  b.resize((b.size() + 2351) / 2352 * 2352, 0);
  return b;
}

}  // namespace

bool ffmpeg_xa(const std::string& raw_path, int stream, Bytes* out, std::string* log) {
  const std::string dst = raw_path + ".s" + std::to_string(stream) + ".raw";
  // ffmpeg reports an input error at the end of a raw sector file; the
  // decoded output is complete all the same.
  tw_test::run_program({"ffmpeg", "-v", "error", "-y", "-f", "psxstr", "-i", raw_path, "-map",
                        "0:a:" + std::to_string(stream), "-f", "s16le", dst},
                       log);
  *out = tw_test::read_file(dst);
  // The exit status was ignored above, so an empty output is what counts as failure.
  return !out->empty();
}

MixedDisc::MixedDisc() {
  for (const char* tool : {"xorriso", "ffmpeg", "chdman", "python3"}) {
    if (!tw_test::have_program(tool)) {
      error = std::string(tool) + " missing";
      return;
    }
  }
  std::filesystem::create_directories(dir / "tree");
  tw_test::write_text(dir / "tree" / "SYSTEM.CNF", "BOOT = cdrom:\\SLUS_000.01;1\r\n");
  tw_test::write_text(dir / "tree" / "README.TXT", "mixed-mode test disc\n");
  std::string log;
  const std::string iso = (dir / "data.iso").string();
  if (tw_test::run_program({"xorriso", "-as", "mkisofs", "-quiet", "-V", "MIXED", "-o", iso, (dir / "tree").string()},
                           &log) != 0) {
    error = "xorriso: " + log;
    return;
  }
  iso_sectors = uint32_t(tw_test::read_file(iso).size() / 2048);
  tone2 = tone(dir, "t2.raw", 440, "0.5", &error);
  if (!ok()) return;
  tone3 = tone(dir, "t3.raw", 660, "0.3", &error);
  if (!ok()) return;
  cue = (dir / "mixed.cue").string();
  const std::string xa = (dir / "xa.bin").string();
  if (tw_test::run_program({"python3", (tw_test::source_dir() / "tools" / "mkdisc_mixed.py").string(), "--iso", iso,
                            "--xa", std::to_string(kXa), "--xa-raw", xa, "--track2", (dir / "t2.raw").string(),
                            "--track3", (dir / "t3.raw").string(), "-o", cue},
                           &log) != 0) {
    error = "mkdisc_mixed: " + log;
    return;
  }
  xa_raw = tw_test::read_file(xa);
  xa_first = iso_sectors;
  // These sums have to follow the layout the script writes, or positions computed from them miss
  // the tracks.
  track2 = iso_sectors + kXa + 3 + kPregap;
  track3 = track2 + uint32_t(tone2.size() / 2352) + kPregap;
  total = track3 + uint32_t(tone3.size() / 2352);
  chd = (dir / "mixed.chd").string();
  if (tw_test::run_program({"chdman", "createcd", "-f", "-i", cue, "-o", chd}, &log) != 0) {
    error = "chdman: " + log;
    return;
  }
  if (!ffmpeg_xa(xa, 0, &xa_ch0, &log) || !ffmpeg_xa(xa, 1, &xa_ch1, &log)) error = "ffmpeg psxstr: " + log;
}

MixedDisc& mixed() {
  // Built on the first call and then kept, so a failed build is not tried again.
  static MixedDisc d;
  return d;
}

}  // namespace cdg
