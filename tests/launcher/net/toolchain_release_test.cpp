// Toolchain downloads against a loopback release server (a python3
// http.server script on 127.0.0.1): the latest tag through the API and the
// web redirect, an install in download mode with the archive's digest, and
// every download the host must refuse.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "host/hooks/launcher_hooks.h"
#include "launcher/setup/codegen_env.h"
#include "launcher/setup/tarnwheel_toolchain.h"
#include "launcher/setup/toolchain_install.h"
#include "tests/host/host_env.h"
#include "tests/support/testsupport.h"

namespace {

using namespace tw_test;

// The name is used for the served file, for its digest and in the expected request paths, so these
// have to agree.
constexpr const char* kAsset = "vurov-izove-v1-linux-x64.zip";

// Records the installer's progress calls in order, so that a test can compare the whole sequence.
struct Progress {
  std::vector<std::pair<std::string, float>> steps;
  // Static, so that it fits a plain function pointer; the instance comes back through user. A null
  // text is stored as an empty string, because building a std::string from null is undefined.
  static void cb(void* user, const char* text, float fraction) {
    static_cast<Progress*>(user)->steps.emplace_back(text ? text : "", fraction);
  }
};

// A missing folder gives an empty list, the same as an empty one, so "nothing installed" holds
// whether or not the cache folder was made. The names are sorted because directory order is
// unspecified.
std::vector<std::string> listing(const fs::path& folder) {
  std::vector<std::string> names;
  if (!fs::exists(folder)) return names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Each test gets its own temporary folder, holding a project, a home, the served files and a
// request log, and a release server process of its own. Tests change what is served or the
// environment, call the host functions, then look at the disk and the log.
class ToolchainRelease : public ::testing::Test {
 protected:
  // The order matters. The server must run before the base addresses can be built, since its port
  // is known only then, and codegen_env is reset after the last variable is set, so that init
  // works from the test's values.
  void SetUp() override {
    // Values from the developer's shell could point at a real toolchain or send the loopback
    // requests through a proxy.
    for (const char* v : {"HOLLICK_TOOLCHAIN_CACHE", "HOLLICK_DATA_HOME", "HOLLICK_TOOLCHAIN_DIR",
                          "TARNWHEEL_TOOLCHAIN_DIR", "TOOLCHAIN_DIR", "KESTO_TOOLCHAIN_DIR", "HOLLICK_PYTHON",
                          "CMAKE", "HOLLICK_TOOLCHAIN_MIN_VERSION", "HOLLICK_TOOLCHAIN_SKIP_UPDATE", "http_proxy",
                          "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"})
      env_.unset(v);
    env_.set("HOME", (dir_ / "home").string());
    env_.set("XDG_DATA_HOME", (dir_ / "xdg").string());
    // The update check keeps its stamp beside this file, so it lands in the temporary folder.
    env_.set("APPIMAGE", (dir_ / "app.AppImage").string());
    write_text(dir_ / "app.AppImage", "");
    fs::create_directories(root_ / "tarnwheel");
    write_text(root_ / "game.toml", "[game]\n");
    write_text(root_ / "tarnwheel/tarnwheel_cli.py", "");
    env_.set("TAVRI_PROJECT_ROOT", root_.string());

    fs::create_directories(serve_);
    std::string log;
    ASSERT_EQ(run_program({"python3", (source_dir() / "tests/launcher/fixtures/make_zips.py").string(),
                           (dir_ / "zips").string()},
                          &log),
              0)
        << log;
    // The pack is version 1.0.15 while the server announces v1.0.16. The install therefore ends up
    // in a 1.0.15 folder and the update check still finds something newer.
    fs::copy_file(dir_ / "zips/pack-1.0.15.zip", serve_ / kAsset);
    // Running sha256sum inside the folder puts the bare file name in the digest file. A test that
    // replaces the asset must run this again, or the download is refused for its checksum.
    ASSERT_EQ(run_program({"sh", "-c", "cd '" + serve_.string() + "' && sha256sum " + kAsset + " > " + kAsset +
                                           ".sha256"},
                          &log),
              0)
        << log;
    start_server("v1.0.16");
    const std::string base = "http://127.0.0.1:" + port_;
    env_.set("TARNWHEEL_RELEASE_API_BASE", base);
    env_.set("TARNWHEEL_RELEASE_WEB_BASE", base);
    env_.set("TARNWHEEL_TOOLCHAIN_REPO", "hollick/vurov-izove");
    codegen_env::reset_from_process();
    ASSERT_EQ(psx_game_codegen_setup_init(), 1);
    // These globals outlive a test in the same process, so a path found by one test would carry
    // over into the next.
    g_toolchain_bin[0] = g_cli_toolchain_bin[0] = g_tc_repair_note[0] = g_cmake[0] = '\0';
  }
  void TearDown() override {
    // The test also covers a server that never started: kill with -1 would signal every process
    // this user may signal.
    if (server_ > 0) {
      ::kill(server_, SIGTERM);
      ::waitpid(server_, nullptr, 0);
    }
    codegen_env::reset_from_process();
  }
  // The server picks up its tag from the command line and reports its port through a file. To
  // start a second one, stop the first and remove the port file, or the wait below ends at once
  // with the old port.
  void start_server(const std::string& tag) {
    const fs::path port_file = dir_ / "port";
    server_ = ::fork();
    if (server_ == 0) {
      ::execlp("python3", "python3", (source_dir() / "tests/launcher/fixtures/release_server.py").c_str(),
               serve_.c_str(), tag.c_str(), port_file.c_str(), log_.c_str(), nullptr);
      ::_exit(127);
    }
    // Waits at most 600 times 50 ms, that is 30 seconds.
    for (int i = 0; i < 600 && !fs::exists(port_file); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(fs::exists(port_file)) << "the release server did not start";
    // The text goes into the addresses as it is, so the file must hold the digits without a
    // newline.
    port_ = read_text(port_file);
  }
  // A missing log counts as no requests, which is why tests delete it to start counting afresh.
  std::vector<std::string> requests() const { return fs::exists(log_) ? split(read_text(log_)) : std::vector<std::string>{}; }
  // Text after the last newline is dropped: "a\nb" gives just "a".
  static std::vector<std::string> split(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0, nl;
    while ((nl = text.find('\n', start)) != std::string::npos) {
      lines.push_back(text.substr(start, nl - start));
      start = nl + 1;
    }
    return lines;
  }
  // Versions are installed as subfolders of this one, next to the link named latest.
  fs::path xdg_base() const { return dir_ / "xdg/hollick/toolchains/vurov-izove-v1"; }

  // This must be declared before the paths below, whose initializers use it. It is also destroyed
  // after them and after the environment guard.
  TempDir dir_;
  EnvGuard env_;
  fs::path root_ = dir_ / "project", serve_ = dir_ / "serve", log_ = dir_ / "requests.log";
  pid_t server_ = -1;
  std::string port_;
};

TEST_F(ToolchainRelease, LatestTag) {
  char tag[64];
  ASSERT_EQ(host_remote_latest_tag(nullptr, tag, sizeof tag), 1);
  EXPECT_STREQ(tag, "v1.0.16");
  // Without the API the web page's redirect names the tag.
  codegen_env::set("TARNWHEEL_RELEASE_API_BASE", "http://127.0.0.1:" + port_ + "/noapi");
  // The repository given here shows up in the logged path, so an explicit name wins over the one
  // set in SetUp.
  ASSERT_EQ(host_remote_latest_tag("other/repo", tag, sizeof tag), 1);
  EXPECT_STREQ(tag, "v1.0.16");
  EXPECT_EQ(requests().back(), "/other/repo/releases/tag/v1.0.16");
  // Too small a buffer, or no source.
  EXPECT_EQ(host_remote_latest_tag(nullptr, tag, 1), 0);
  codegen_env::set("TARNWHEEL_RELEASE_WEB_BASE", "");
  // The API base still points at a path that fails, so no source is left. The buffer is emptied
  // too, instead of keeping the tag from the earlier call.
  EXPECT_EQ(host_remote_latest_tag(nullptr, tag, sizeof tag), 0);
  EXPECT_STREQ(tag, "");
}

TEST_F(ToolchainRelease, DownloadModeInstallsAVerifiedArchive) {
  Progress progress;
  char err[2048] = "";
  // The first argument, 1, asks for a download; the later call with 0 makes do with the pack
  // already installed.
  ASSERT_EQ(host_ensure_toolchain_with_progress(1, nullptr, err, sizeof err, Progress::cb, &progress), 1) << err;
  EXPECT_TRUE(fs::is_regular_file(xdg_base() / "1.0.15/bin/cmake"));
  // read_symlink gives the link's own text, so both links must name the version folder directly,
  // not go through one another.
  EXPECT_EQ(fs::read_symlink(xdg_base() / "latest"), xdg_base() / "1.0.15");
  EXPECT_EQ(fs::read_symlink(root_ / "toolchain"), xdg_base() / "1.0.15");
  std::vector<std::string> texts;
  for (const auto& s : progress.steps) texts.push_back(s.first);
  EXPECT_EQ(texts, (std::vector<std::string>{"Repairing broken toolchain cache if needed…",
                                             "Downloading latest portable cmake/clang…",
                                             "Downloading portable cmake/clang…", "Extracting portable cmake/clang…",
                                             "Installing into shared toolchain cache…", "Activating toolchain…",
                                             "Removing older toolchain installs…"}));
  std::vector<float> fractions;
  for (const auto& s : progress.steps) fractions.push_back(s.second);
  // The floats are compared exactly, which works because they are the same literals the installer
  // passes; a changed step needs a change here.
  EXPECT_EQ(fractions, (std::vector<float>{0.03f, 0.05f, 0.10f, 0.45f, 0.70f, 0.85f, 0.92f}));
  // The archive is fetched first and its digest second, and download mode asks for no tag.
  EXPECT_EQ(requests(), (std::vector<std::string>{"/hollick/vurov-izove/releases/latest/download/" +
                                                      std::string(kAsset),
                                                  "/hollick/vurov-izove/releases/latest/download/" +
                                                      std::string(kAsset) + ".sha256"}));

  // Healthy now: mode 0 sends no request at all.
  fs::remove(log_);
  EXPECT_EQ(host_ensure_toolchain_with_progress(0, nullptr, err, sizeof err, nullptr, nullptr), 1);
  EXPECT_TRUE(requests().empty());

  // The release is newer than the pack.
  char have[64], latest[64];
  // The installed version comes back without the leading v and the release tag with it, and the
  // comparison copes with both forms.
  EXPECT_EQ(host_toolchain_update_available(have, sizeof have, latest, sizeof latest), 1);
  EXPECT_STREQ(have, "1.0.15");
  EXPECT_STREQ(latest, "v1.0.16");
  env_.set("HOLLICK_TOOLCHAIN_SKIP_UPDATE", "1");
  // A variable changed after SetUp is not seen until codegen_env is reset.
  codegen_env::reset_from_process();
  EXPECT_EQ(host_toolchain_update_available(have, sizeof have, latest, sizeof latest), 0);
}

TEST_F(ToolchainRelease, RefusedDownloads) {
  const std::string zip_url = "http://127.0.0.1:" + port_ + "/hollick/vurov-izove/releases/latest/download/" + kAsset;
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string message;
  } cases[] = {
      {"a digest that differs",
       [&] { write_text(serve_ / (std::string(kAsset) + ".sha256"), std::string(64, 'a') + "  x\n"); },
       "The toolchain download does not match its checksum: " + zip_url},
      {"no digest", [&] { fs::remove(serve_ / (std::string(kAsset) + ".sha256")); },
       "The toolchain download has no checksum: " + zip_url + ".sha256"},
      {"not https",
       [&] { codegen_env::set("TARNWHEEL_RELEASE_WEB_BASE", "http://localhost:" + port_); },
       "Refused to download from http://localhost:" + port_ + "/hollick/vurov-izove/releases/latest/download/" +
           kAsset + ": not an https URL."},
  };
  for (const Case& c : cases) {
    c.arrange();
    char err[2048] = "";
    EXPECT_EQ(host_ensure_toolchain_with_progress(1, nullptr, err, sizeof err, nullptr, nullptr), 0) << c.name;
    EXPECT_EQ(std::string(err), c.message) << c.name;
    EXPECT_EQ(listing(xdg_base()), std::vector<std::string>{}) << c.name << ": nothing is installed";
  }
  // A download that is not there gives the downloader's message.
  codegen_env::set("TARNWHEEL_RELEASE_WEB_BASE", "http://127.0.0.1:" + port_);
  fs::remove(serve_ / kAsset);
  char err[2048] = "";
  EXPECT_EQ(host_download_url_to_file(zip_url.c_str(), (dir_ / "dl/x.zip").c_str(), err, sizeof err), 0);
  // Both exit codes stand for an HTTP error answer, and both are in the message because wget is
  // tried after curl fails. The machine running this needs both programs.
  EXPECT_EQ(std::string(err).rfind("Toolchain download failed (curl exit 22, wget exit 8). URL: " + zip_url, 0), 0u)
      << err;
  EXPECT_FALSE(fs::exists(dir_ / "dl/x.zip"));
}

// Everything under a folder, links not followed: name, kind and size or
// target, so that "as it was" compares contents, not only names.
std::vector<std::string> tree(const fs::path& folder) {
  std::vector<std::string> out;
  // With an error code the walk ends quietly, so a missing folder gives an empty list instead of
  // an exception.
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const fs::path rel = fs::relative(it->path(), folder);
    // Links are tested first because is_directory follows them; the latest link would otherwise be
    // listed as a plain folder and its target would go unchecked.
    if (it->is_symlink()) out.push_back(rel.string() + " -> " + fs::read_symlink(it->path()).string());
    else if (it->is_directory()) out.push_back(rel.string() + "/");
    else out.push_back(rel.string() + " " + std::to_string(fs::file_size(it->path())) + " " + read_text(it->path()));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Hostile archives as the release's own asset, with a matching digest, on
// top of an installed pack: each is refused whole with the reader's reason,
// nothing of it is installed or left anywhere, and the cache, its "latest"
// and the project's link stay exactly as they were.
TEST_F(ToolchainRelease, HostileReleaseArchivesAreRefusedWhole) {
  char err[2048] = "";
  ASSERT_EQ(host_ensure_toolchain_with_progress(1, nullptr, err, sizeof err, nullptr, nullptr), 1) << err;
  const std::vector<std::string> before = tree(xdg_base());
  // An empty list would make the later comparisons pass without proving anything.
  ASSERT_FALSE(before.empty());
  const fs::path link = fs::read_symlink(root_ / "toolchain");
  struct Case {
    const char* archive;
    const char* reason;  // after "Refused the toolchain zip: "
  } cases[] = {
      {"pack-unsafe.zip", "Unsafe entry name in "},     // zip-slip: ../outside
      {"slip.zip", "Link leaves the folder in "},       // a folder link out, a file under it
      {"link-out.zip", "Link leaves the folder in "},   // a link that climbs out
      {"junk-encrypted.zip", "Encrypted entry in "},    // behind 4 KiB of junk
      {"junk-huge.zip", "Entry too large in "},         // declares more than the cap
      {"junk-parent.zip", "Unsafe entry name in "},     // junk, then a climbing name
      {"junk-absolute.zip", "Unsafe entry name in "},   // junk, then an absolute name
      {"zip64-parent.zip", "Zip64 archive not supported: "},
      {"zip64-locator.zip", "Zip64 archive not supported: "},
      {"junk-crc.zip", "CRC-32 mismatch for bin/cmake in "},
      {"bomb.zip", "Corrupt deflate stream in share/bomb"},  // 1,000 bytes declared, 200 MiB inside
      {"miscount-parent.zip", "Unsafe entry name in "},  // only unzip reads it
      {"tar-absolute.tar", "Unsafe entry name in "},     // only tar reads it
  };
  const fs::path asset = serve_ / kAsset;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.archive);
    // The previous row's asset is still there, and copy_file reports an error for an existing
    // target unless told to overwrite. Even the tar archive is served under the zip name.
    fs::copy_file(dir_ / "zips" / c.archive, asset, fs::copy_options::overwrite_existing);
    std::string log;
    // With a digest that matches, the refusal has to come from reading the archive and not from
    // the checksum.
    ASSERT_EQ(run_program({"sh", "-c", "cd '" + serve_.string() + "' && sha256sum " + kAsset + " > " + kAsset +
                                           ".sha256"},
                          &log),
              0)
        << log;
    // Clearing the log leaves just this row's two requests to compare.
    fs::remove(log_);
    EXPECT_EQ(host_download_and_install_toolchain(nullptr, nullptr, err, sizeof err), 0);
    const std::string message = err;
    EXPECT_EQ(message.rfind("Refused the toolchain zip: ", 0), 0u) << message;
    EXPECT_NE(message.find(c.reason), std::string::npos) << message;
    // It was the release's own asset that was refused.
    EXPECT_EQ(requests(), (std::vector<std::string>{"/hollick/vurov-izove/releases/latest/download/" +
                                                        std::string(kAsset),
                                                    "/hollick/vurov-izove/releases/latest/download/" +
                                                        std::string(kAsset) + ".sha256"}));
    EXPECT_EQ(tree(xdg_base()), before);
    EXPECT_EQ(fs::read_symlink(root_ / "toolchain"), link);
    // Places where an entry that escapes could land. The ones in /tmp are shared by the whole
    // machine, so a leftover file of that name fails the test as well.
    for (const fs::path& outside : {dir_ / "outside", fs::path("/tmp/abs-outside"), fs::path("/tmp/slip-outside"),
                                    fs::path("/tmp/tar-abs-outside"), xdg_base().parent_path() / "outside"})
      EXPECT_FALSE(fs::exists(outside)) << outside;
  }
  // The pack it had still works.
  codegen_env::reset_from_process();
  // With the remembered paths cleared, the call below has to find the installed pack again.
  g_toolchain_bin[0] = g_cli_toolchain_bin[0] = g_cmake[0] = '\0';
  EXPECT_EQ(host_ensure_toolchain_with_progress(0, nullptr, err, sizeof err, nullptr, nullptr), 1) << err;
}

// ---- The game update ------------------------------------------------------

TEST_F(ToolchainRelease, UpdateCheck) {
  // SetUp has already run init, so the reset and init must be repeated for the repository and the
  // VERSION file to count.
  env_.set("TAVRI_UPDATE_REPO", "tavri/game");
  env_.unset("TAVRI_SKIP_UPDATE");
  codegen_env::reset_from_process();
  write_text(root_ / "VERSION", "1.4.0\n");
  ASSERT_EQ(psx_game_codegen_setup_init(), 1);
  const fs::path stamp = dir_ / "update_check.txt";  // beside the running file (APPIMAGE)
  char local[64], remote[64];
  // A stamp an hour old holds the lookup back.
  write_text(stamp, "v1.4.1\n");
  // One hour is inside the one-day wait. The stamp names v1.4.1, newer than the local 1.4.0, yet
  // the result is 0, so the stamp's tag is not reported as an update.
  fs::last_write_time(stamp, fs::file_time_type::clock::now() - std::chrono::hours(1));
  fs::remove(log_);
  EXPECT_EQ(psx_game_codegen_update_check(local, sizeof local, remote, sizeof remote, 0), 0);
  EXPECT_STREQ(local, "1.4.0");
  EXPECT_TRUE(requests().empty());
  // Forced, it asks (the server's tag is older than what is installed).
  EXPECT_EQ(psx_game_codegen_update_check(local, sizeof local, remote, sizeof remote, 1), 0);
  EXPECT_STREQ(remote, "v1.0.16");
  EXPECT_EQ(requests(), std::vector<std::string>{"/repos/tavri/game/releases/latest"});
  // The answer replaces the stamp's text and renews its time, so the next step has to set the time
  // back again.
  EXPECT_EQ(read_text(stamp), "v1.0.16\n");
  // A day-old stamp lets it ask again.
  fs::last_write_time(stamp, fs::file_time_type::clock::now() - std::chrono::hours(25));
  fs::remove(log_);
  EXPECT_EQ(psx_game_codegen_update_check(local, sizeof local, remote, sizeof remote, 0), 0);
  EXPECT_EQ(requests().size(), 1u);
  // The skip switch: 1 off, 0 not.
  for (const char* v : {"1", "0"}) {
    env_.set("TAVRI_SKIP_UPDATE", v);
    codegen_env::reset_from_process();
    fs::remove(log_);
    // The check is forced so that the fresh stamp cannot hold it back. Its result does not matter
    // here, as the log alone tells whether it asked.
    psx_game_codegen_update_check(local, sizeof local, remote, sizeof remote, 1);
    EXPECT_EQ(requests().empty(), std::string(v) == "1") << v;
  }
}

TEST_F(ToolchainRelease, UpdateCheckNewerRelease) {
  ::kill(server_, SIGTERM);
  ::waitpid(server_, nullptr, 0);
  // Without this the wait in start_server would end on the old file and give the stopped server's
  // port.
  fs::remove(dir_ / "port");
  start_server("v1.4.1");
  env_.set("TAVRI_UPDATE_REPO", "tavri/game");
  // The new server has its own port, so both base addresses are set again. TearDown stops this
  // server, since server_ now holds its process.
  env_.set("TARNWHEEL_RELEASE_API_BASE", "http://127.0.0.1:" + port_);
  env_.set("TARNWHEEL_RELEASE_WEB_BASE", "http://127.0.0.1:" + port_);
  codegen_env::reset_from_process();
  write_text(root_ / "VERSION", "1.4.0");
  ASSERT_EQ(psx_game_codegen_setup_init(), 1);
  char local[64], remote[64];
  // The leading v is ignored in the comparison: v1.4.1 is newer than 1.4.0, which gives 1.
  EXPECT_EQ(psx_game_codegen_update_check(local, sizeof local, remote, sizeof remote, 1), 1);
  EXPECT_STREQ(remote, "v1.4.1");
}

TEST_F(ToolchainRelease, UpdateApplyReachesAQuotedRoot) {
  ::kill(server_, SIGTERM);
  ::waitpid(server_, nullptr, 0);
  fs::remove(dir_ / "port");
  start_server("v2.0.0");
  // A project root whose path holds a single quote.
  const fs::path root = dir_ / "it's here";
  fs::create_directories(root / "tarnwheel");
  fs::create_directories(root / "build-release");
  write_text(root / "game.toml", "[game]\n");
  write_text(root / "tarnwheel/tarnwheel_cli.py", "");
  const fs::path report = dir_ / "product.txt";
  const fs::path product = root / "build-release/Vireloft_Ashen_Pact_Vantleiled";
  // A script takes the place of the built game and records its working folder, which shows later
  // that it was started and from where.
  write_text(product, "#!/bin/sh\npwd > '" + report.string() + "'\n");
  fs::permissions(product, fs::perms::owner_all);
  // The release: one new file, and its digest.
  std::string log;
  // The archive is built with the real python3, so this must come before the recording one is put
  // on the PATH.
  ASSERT_EQ(run_program({"python3", "-c",
                         "import zipfile,sys\nz=zipfile.ZipFile(sys.argv[1],'w')\nz.writestr('NEWS.txt','v2')\n"
                         "z.close()",
                         (serve_ / "tavri-2.0.0-linux-x64.zip").string()},
                        &log),
            0)
      << log;
  ASSERT_EQ(run_program({"sh", "-c",
                         "cd '" + serve_.string() + "' && sha256sum tavri-2.0.0-linux-x64.zip > "
                                                    "tavri-2.0.0-linux-x64.zip.sha256"},
                        &log),
            0);
  // A python3 that records what it was asked.
  const fs::path fake = dir_ / "fakebin";
  fs::create_directories(fake);
  // Adds one line per call with the arguments joined by spaces and ends with success, so the
  // update script carries on without a real build.
  write_text(fake / "python3", "#!/bin/sh\necho \"$@\" >> '" + (dir_ / "python.log").string() + "'\n");
  fs::permissions(fake / "python3", fs::perms::owner_all);
  // The folder goes first so that its python3 is found, and the old PATH stays behind it for the
  // other tools.
  env_.set("PATH", fake.string() + ":" + std::getenv("PATH"));
  env_.set("TAVRI_PROJECT_ROOT", root.string());
  env_.set("TAVRI_UPDATE_REPO", "tavri/game");
  env_.set("TARNWHEEL_RELEASE_API_BASE", "http://127.0.0.1:" + port_);
  env_.set("TARNWHEEL_RELEASE_WEB_BASE", "http://127.0.0.1:" + port_);
  codegen_env::reset_from_process();
  ASSERT_EQ(psx_game_codegen_setup_init(), 1);
  char out[1200], err[1200];
  // Apply downloads and checks the archive and writes a shell script, whose path it returns in
  // out; the release is unpacked when that script runs.
  ASSERT_EQ(psx_game_codegen_update_apply(out, sizeof out, err, sizeof err), 1) << err;
  EXPECT_EQ(fs::path(out), root / "build-release/vantle_update.sh");
  EXPECT_TRUE(fs::exists(root / "build-release/tavri-2.0.0-linux-x64.zip")) << "downloaded into the build folder";
  // The script has to quote the root correctly, or the single quote in "it's here" would break its
  // commands. It unpacks the release, runs generate and rebuild, starts the game from the root and
  // deletes the archive.
  ASSERT_EQ(run_program({"sh", out}, &log), 0) << log;
  EXPECT_EQ(read_text(root / "NEWS.txt"), "v2");
  EXPECT_EQ(read_text(report), root.string() + "\n");
  const std::string calls = read_text(dir_ / "python.log");
  EXPECT_NE(calls.find("generate --config " + (root / "game.toml").string() + " --project-root " + root.string()),
            std::string::npos)
      << calls;
  EXPECT_NE(calls.find("rebuild --project-root " + root.string()), std::string::npos) << calls;
  EXPECT_FALSE(fs::exists(root / "build-release/tavri-2.0.0-linux-x64.zip"));

  // A release whose digest does not match is not kept.
  write_text(serve_ / "tavri-2.0.0-linux-x64.zip.sha256", std::string(64, '0') + "\n");
  EXPECT_EQ(psx_game_codegen_update_apply(out, sizeof out, err, sizeof err), 0);
  // The game update goes through the same download check as the toolchain, hence the wording.
  EXPECT_EQ(std::string(err).rfind("The toolchain download does not match its checksum", 0), 0u) << err;
  EXPECT_FALSE(fs::exists(root / "build-release/tavri-2.0.0-linux-x64.zip"));
}

}  // namespace
