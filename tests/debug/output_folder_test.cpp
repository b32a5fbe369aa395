// Every debug command that writes a file writes a new file inside the
// output folder: an existing file is never replaced, a link (as the file or
// as a folder on the way) never leads out, and the reply names what was
// written.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "debug/debug_path.h"
#include "debug/debug_server.h"

namespace fs = std::filesystem;

namespace {

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The written file a reply names ("path" or "file"); "" when none.
std::string written_path(const std::string& reply) {
  for (const char* key : {"\"path\":\"", "\"file\":\""}) {
    const size_t p = reply.find(key);
    if (p == std::string::npos) continue;
    const size_t from = p + std::strlen(key);
    return reply.substr(from, reply.find('"', from) - from);
  }
  return "";
}

class DebugOutputFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tw_dbgout_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    folder_ = root_ / "debug";
    outside_ = root_ / "outside";
    fs::create_directories(outside_);
    debug_out_set_folder_for_test(folder_.c_str());
  }
  void TearDown() override {
    debug_out_set_folder_for_test(nullptr);
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  fs::path root_, folder_, outside_;
};

struct Writer {
  const char* cmd;
  const char* key;  // the argument that names the file
  const char* extra;
};
const Writer kWriters[] = {
    {"ram_dump_file", "path", ",\"addr\":\"0x80000000\",\"len\":64"},
    {"event_ring_dump", "path", ""},
    {"dirty_block_dump_file", "path", ""},
    {"dirty_insn_dump_file", "path", ""},
    {"overlay_fp_dump", "path", ""},
    {"ws_census", "out", ",\"start\":0,\"end\":1"},
    {"dump_buffer", "path", ""},
};

std::string request(const Writer& w, const std::string& name) {
  return std::string("{\"cmd\":\"") + w.cmd + "\",\"id\":1,\"" + w.key + "\":\"" + name + "\"" + w.extra + "}";
}

TEST_F(DebugOutputFolder, WritersNeverReplaceAFileNorFollowALink) {
  for (const Writer& w : kWriters) {
    SCOPED_TRACE(w.cmd);
    const std::string name = std::string(w.cmd) + ".out";
    // A first write makes the folder, owner-only, and names the file.
    const std::string first = debug_server_dispatch_for_test(request(w, name).c_str());
    ASSERT_NE(first.find("\"ok\":true"), std::string::npos) << first;
    EXPECT_EQ(written_path(first), (folder_ / name).string()) << first;
    struct stat st {};
    ASSERT_EQ(stat(folder_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // An existing file keeps its bytes; the new one gets a name of its own.
    { std::ofstream(folder_ / name) << "KEEP"; }
    const std::string again = debug_server_dispatch_for_test(request(w, name).c_str());
    ASSERT_NE(again.find("\"ok\":true"), std::string::npos) << again;
    EXPECT_EQ(read_all(folder_ / name), "KEEP");
    const std::string second = written_path(again);
    EXPECT_NE(second, (folder_ / name).string());
    EXPECT_EQ(fs::path(second).parent_path(), folder_) << again;
    EXPECT_TRUE(fs::is_regular_file(second)) << again;

    // A link as the file: the file it points at stays as it was.
    const fs::path victim = outside_ / (name + ".victim");
    { std::ofstream(victim) << "VICTIM"; }
    fs::create_symlink(victim, folder_ / (name + ".lnk"));
    const std::string linked = debug_server_dispatch_for_test(request(w, name + ".lnk").c_str());
    EXPECT_EQ(read_all(victim), "VICTIM") << linked;
    if (linked.find("\"ok\":true") != std::string::npos) {
      EXPECT_FALSE(fs::is_symlink(written_path(linked))) << linked;
    }

    // A link as a folder on the way: nothing is written beyond it.
    if (!fs::exists(folder_ / "out")) fs::create_directory_symlink(outside_, folder_ / "out");
    const std::string through = debug_server_dispatch_for_test(request(w, "out/" + name).c_str());
    EXPECT_NE(through.find("\"ok\":false"), std::string::npos) << through;
    EXPECT_FALSE(fs::exists(outside_ / name)) << through;
  }
}

}  // namespace
