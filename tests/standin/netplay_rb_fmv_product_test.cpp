// Two demo products on 127.0.0.1 in a rollback match over a slow link, with
// scripted presses and episodes on, through the demo's MDEC picture: both
// peers see the picture start ("rewind-defer ON"), its settle and lockstep
// windows and their release; no input is guessed from the picture until
// the lockstep has ended, no episode without a keyframe replays through the
// picture's ticks, and every tick's recorded digest through the picture and
// its windows is equal on both peers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/standin/rb_product_pair.h"
#include "tests/support/net_fixtures.h"
#include "tests/support/testsupport.h"

namespace {

using namespace tw_test;

#ifdef TW_PRODUCT_DIR

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

// The number after `key` in `line`, or -1.
long number_after(const std::string& line, const std::string& key) {
  const size_t at = line.find(key);
  return at == std::string::npos ? -1 : std::strtol(line.c_str() + at + key.size(), nullptr, 10);
}

class RollbackFmvProduct : public rb_product::Pair {
 protected:
  bool start(int i, int frames) {
    return Pair::start(i, frames, {{"VNET_SIM_LATENCY_MS", "150"}, {"TW_PROBE_NET_PADS", "1"}});
  }
};

TEST_F(RollbackFmvProduct, ThePictureIsPlayedInLockstepAndBothMachinesStayEqual) {
  ASSERT_TRUE(start(0, 700));
  ASSERT_TRUE(start(1, 700));
  for (int i = 0; i < 2; i++) ASSERT_EQ(peer_[i].wait(600000), 0) << peer_[i].err();
  long windows_end = 0;  // the later lockstep end of the two peers
  for (int i = 0; i < 2; i++) {
    SCOPED_TRACE(i);
    const std::vector<std::string> log = split_lines(peer_[i].err());
    long on = -1, settle = -1, release = -1, lockstep_end = -1, media_lo = -1, media_end = -1;
    for (size_t k = 0; k < log.size(); k++) {
      const std::string& l = log[k];
      if (on < 0 && l == "tarnwheel: rb FMV rewind-defer ON (depth24/mdec; no invent)") on = long(k);
      if (media_lo < 0 && l.rfind("tarnwheel: rb FMV media sim=", 0) == 0) media_lo = number_after(l, "sim=");
      if (settle < 0 && l.rfind("tarnwheel: rb FMV settle until sim=", 0) == 0) {
        settle = long(k);
        media_end = number_after(l, "sim=") - 24;
      }
      if (release < 0 && l.rfind("tarnwheel: rb FMV lockstep RELEASE sim=", 0) == 0) {
        release = long(k);
        lockstep_end = number_after(l, "dense_until=");
      }
    }
    ASSERT_GE(on, 0) << peer_[i].err();
    ASSERT_GT(settle, on);
    ASSERT_GT(release, settle) << peer_[i].err();
    windows_end = std::max(windows_end, lockstep_end);
    // No guessed row from the picture to the lockstep's end. (The demo plays
    // its picture at boot, before any row could be guessed.)
    for (size_t k = long(on) + 1; k < log.size(); k++) {
      const long sim = log[k].rfind("rbe: invent sim=", 0) == 0 ? number_after(log[k], "sim=") : -1;
      if (sim >= 0) {
        EXPECT_GE(sim, lockstep_end) << log[k];
      }
    }
    // No episode without a keyframe loads or replays inside the picture.
    const long media_hi = media_end + 24;
    for (const std::string& l : log) {
      if (l.rfind("tarnwheel: rb begin epoch=", 0) != 0 && l.rfind("tarnwheel: rb follow epoch=", 0) != 0) continue;
      if (l.find(" media_kf=0") == std::string::npos) continue;
      const long load = number_after(l, " load="), target = number_after(l, " target=");
      EXPECT_TRUE(target < media_lo || load > media_hi) << l;
    }
  }
  // Both machines are equal through the picture and its windows. (Past
  // them, guesses and the episodes that undo them make the probe's frame
  // records of the two peers drift apart by the replayed frames; that part
  // belongs to the episode runs.) A frame recorded again counts by its
  // last record.
  const std::map<long, std::string> last[2] = {last_core(0), last_core(1)};
  size_t n = 0;
  for (const auto& [tick, line] : last[0]) {
    if (tick > windows_end) break;
    const auto other = last[1].find(tick);
    if (other == last[1].end()) continue;
    n++;
    EXPECT_EQ(line, other->second);
  }
  EXPECT_GE(long(n), windows_end - 8);
}

#endif  // TW_PRODUCT_DIR

}  // namespace
