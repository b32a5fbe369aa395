// Run-control commands through the dispatch seam, and the server's entry
// points before it was ever started.
#include <gtest/gtest.h>

#include <string>

#include "core/diag_hooks.h"
#include "debug/debug_server.h"

namespace {

TEST(DebugCommands, RunControlReplies) {
  struct Case {
    const char* request;
    const char* reply;
  } cases[] = {
      {"{\"cmd\":\"pause\",\"id\":1}",
       "{\"id\":1,\"ok\":false,\"error\":\"pause is removed; query a ring buffer (fn_entry_tail, wtrace_dump, "
       "gpu_frame_dump, etc.) instead of synthesizing a snapshot\"}\n"},
      {"{\"cmd\":\"continue\",\"id\":2}",
       "{\"id\":2,\"ok\":false,\"error\":\"continue is removed (pause is removed; nothing to resume)\"}\n"},
      {"{\"cmd\":\"step\",\"id\":3}",
       "{\"id\":3,\"ok\":false,\"error\":\"step is removed; query a ring buffer over the window of interest "
       "instead of advancing N frames synchronously\"}\n"},
      {"{\"cmd\":\"run_to_frame\",\"id\":4}",
       "{\"id\":4,\"ok\":false,\"error\":\"run_to_frame is removed; use frame_range / read_frame_ram against the "
       "live frame ring buffer instead\"}\n"},
      {"{\"cmd\":\"turbo\",\"id\":5,\"enabled\":1}", "{\"id\":5,\"ok\":true,\"enabled\":1}\n"},
      {"{\"cmd\":\"turbo_state\",\"id\":6}", "{\"id\":6,\"ok\":true,\"enabled\":1}\n"},
      {"{\"cmd\":\"turbo\",\"id\":7,\"on\":0}", "{\"id\":7,\"ok\":true,\"enabled\":0}\n"},
      {"{\"cmd\":\"turbo\",\"id\":8}", "{\"id\":8,\"ok\":false,\"error\":\"missing enabled\"}\n"},
      {"{\"cmd\":\"no\\\"such\",\"id\":9}", "{\"id\":9,\"ok\":false,\"error\":\"unknown command\"}\n"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_server_dispatch_for_test(c.request), c.reply) << c.request;
  EXPECT_EQ(debug_server_turbo_enabled(), 0);
}

TEST(DebugCommands, NothingListensBeforeAStart) {
  debug_server_poll();
  debug_server_shutdown();
  debug_server_shutdown();
  int listening = 1, port = 0, err = 1;
  debug_server_get_status(&listening, &port, &err);
  EXPECT_EQ(listening, 0);
  EXPECT_EQ(port, 4370);
  EXPECT_EQ(err, 0);
  // Reply output outside a command goes nowhere.
  send_ok(1);
  EXPECT_EQ(debug_server_dispatch_for_test(""), "");
}

}  // namespace
