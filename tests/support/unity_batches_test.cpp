// The unity build's guard (tools/unity_batches.py): two test sources whose
// names would meet in one unit are never batched together, and sources that
// share nothing still are.
#include "tests/support/testsupport.h"

#include <map>
#include <sstream>
#include <string>
#include <gtest/gtest.h>

using namespace tw_test;

namespace {

// One row of the table: two source bodies and whether the guard may put them in one batch. The
// header is optional, and null means that no shared.h is written.
struct PairCase {
  const char* what;
  const char* first;
  const char* second;
  bool together;
  const char* header = nullptr;  // shared.h beside them
};

// Put in front of both bodies by batch_of_pair, so the rows hold only the code that differs.
const char* const kInclude = "#include <string>\n#include <gtest/gtest.h>\n";

// The batch the guard gives each of the two sources ("" for alone).
std::map<std::string, std::string> batch_of_pair(const PairCase& c) {
  // The sources live in a folder of their own until this function returns. By then the script has
  // finished, because run_program waits for it.
  TempDir dir;
  write_text(dir / "a_test.cpp", std::string(kInclude) + c.first);
  write_text(dir / "b_test.cpp", std::string(kInclude) + c.second);
  if (c.header) write_text(dir / "shared.h", c.header);
  std::string out;
  // An EXPECT rather than an ASSERT, since a fatal assertion can only be used in a function that
  // returns void. The script's output is added to the failure message.
  EXPECT_EQ(run_program({"python3", (source_dir() / "tools/unity_batches.py").string(),
                         (dir / "a_test.cpp").string(), (dir / "b_test.cpp").string()},
                        &out),
            0)
      << out;
  std::map<std::string, std::string> batch;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    const size_t tab = line.find('\t');
    // run_program mixes stderr into the output, so a line without a tab is taken as a message and
    // passed over.
    if (tab == std::string::npos) continue;
    // Each result line is a batch id, a tab and a path: "1", tab, "/x/a_test.cpp" is stored as "1"
    // under "a_test.cpp". A line that starts with the tab gives an empty id.
    batch[fs::path(line.substr(tab + 1)).filename().string()] = line.substr(0, tab);
  }
  return batch;
}

// The rows marked false would clash or change meaning in a shared unit. In the scale row, if the
// second source came first, scale(3) in the first would pick the int overload and return 9 instead
// of 6. The rows marked true guard the other direction, so that a guard which separates everything
// fails as well. The suites are named A and B throughout so that the tests themselves do not
// collide.
const PairCase kPairs[] = {
    {"the same constant in both unnamed namespaces",
     "namespace { constexpr int kFrames = 5; }\nTEST(A, X) { EXPECT_EQ(kFrames, 5); }\n",
     "namespace { constexpr int kFrames = 60; }\nTEST(B, X) { EXPECT_EQ(kFrames, 60); }\n", false},
    {"a static helper whose name the other source calls as its own overload",
     "static int scale(long v) { return int(v * 2); }\nTEST(A, X) { EXPECT_EQ(scale(3), 6); }\n",
     "static int scale(int v) { return v * 3; }\nTEST(B, X) { EXPECT_EQ(scale(3), 9); }\n", false},
    {"a function in a named namespace",
     "namespace helpers { int twice(int v) { return 2 * v; } }\nTEST(A, X) { EXPECT_EQ(helpers::twice(2), 4); }\n",
     "int twice(int v) { return v + v; }\nTEST(B, X) { EXPECT_EQ(twice(2), 4); }\n", false},
    {"a fixture type of the same name",
     "namespace { class Board : public ::testing::Test {}; }\nTEST_F(Board, X) {}\n",
     "namespace { struct Board { int n = 0; }; }\nTEST(B, X) { EXPECT_EQ(Board{}.n, 0); }\n", false},
    {"an enumerator of an unscoped enum",
     "enum Speed { kSlow, kFast };\nTEST(A, X) { EXPECT_EQ(kFast, 1); }\n",
     "TEST(B, X) { const int kSlow = 3; EXPECT_EQ(kSlow, 3); }\n", false},
    {"an alias of the same name for another type",
     "using Row = std::string;\nTEST(A, X) { EXPECT_TRUE(Row().empty()); }\n",
     "using Row = int;\nTEST(B, X) { EXPECT_EQ(Row(), 0); }\n", false},
    {"a macro one source defines and the other mentions",
     "#define STEP 4\nTEST(A, X) { EXPECT_EQ(STEP, 4); }\n",
     "TEST(B, X) { int STEP = 2; EXPECT_EQ(STEP, 2); }\n", false},
    {"a using-directive only one of them has",
     "namespace one { int value() { return 1; } }\nusing namespace one;\nTEST(A, X) { EXPECT_EQ(value(), 1); }\n",
     "TEST(B, X) { EXPECT_EQ(1, 1); }\n", true},
    {"different using-directives",
     "namespace one {}\nusing namespace one;\nTEST(A, X) {}\n",
     "namespace two {}\nusing namespace two;\nTEST(B, X) {}\n", false},
    {"nothing shared",
     "namespace { int alpha() { return 1; } }\nTEST(A, X) { EXPECT_EQ(alpha(), 1); }\n",
     "namespace { int beta() { return 2; } }\nTEST(B, X) { EXPECT_EQ(beta(), 2); }\n", true},
    {"the same namespace alias and using-directive in both",
     "namespace fs = std::filesystem;\nusing namespace tw_test;\nTEST(A, X) {}\n",
     "namespace fs = std::filesystem;\nusing namespace tw_test;\nTEST(B, X) {}\n", true},
    {"a name in the other's comments and strings only",
     "const char* const kTitle = \"a\";\nTEST(A, X) { EXPECT_STREQ(kTitle, \"a\"); }\n",
     "// kTitle is the other source's\nTEST(B, X) { EXPECT_STREQ(\"kTitle\", \"kTitle\"); }\n", true},
    {"a constant of a header only one of them includes",
     "#include \"shared.h\"\nTEST(A, X) { EXPECT_EQ(kLimit, 4); }\n",
     "static const int kLimit = 9;\nTEST(B, X) { EXPECT_EQ(kLimit, 9); }\n", false,
     "#pragma once\nstatic const int kLimit = 4;\n"},
    {"a header both include",
     "#include \"shared.h\"\nTEST(A, X) { EXPECT_EQ(answer(), 42); }\n",
     "#include \"shared.h\"\nTEST(B, X) { EXPECT_EQ(answer(), 42); }\n", true,
     "#pragma once\ninline int answer() { return 42; }\n"},
};

TEST(UnityBatches, SourcesThatShareANameNeverMeet) {
  for (const PairCase& c : kPairs) {
    auto batch = batch_of_pair(c);
    // Has to come before the lookups below: operator[] inserts an empty id for a missing source,
    // which would read as a source that compiles alone.
    ASSERT_EQ(batch.size(), 2u) << c.what;
    // Two empty ids are equal, yet they mean that each source is alone, so an id has to be present
    // before the two are compared.
    const bool together = !batch["a_test.cpp"].empty() && batch["a_test.cpp"] == batch["b_test.cpp"];
    EXPECT_EQ(together, c.together) << c.what;
  }
}

// batch_of_pair puts its two includes in front, so in the first case the macro comes after those
// but still before <vector>.
TEST(UnityBatches, ASourceWhoseMacrosWouldReachTheOthersHeadersCompilesAlone) {
  // Its own macro before an include, or X11's None and Bool: either would
  // reach the headers the other source includes after it.
  for (const char* first : {"#define TW_EXTRA 1\n#include <vector>\nTEST(A, X) {}\n",
                            "#include <X11/Xlib.h>\nTEST(A, X) {}\n",
                            "#include <SDL2/SDL_syswm.h>\nTEST(A, X) {}\n"}) {
    // Only the two bodies matter in this row: batch_of_pair reads neither the description nor the
    // expected result, and with no header given it writes no shared.h.
    auto batch = batch_of_pair({"", first, "TEST(B, X) {}\n", false});
    EXPECT_EQ(batch["a_test.cpp"], "") << first;
  }
}

// Runs the script directly, because the map that batch_of_pair returns would lose the order of the
// lines, which is what is tested here.
TEST(UnityBatches, ASourceWithAUsingDirectiveComesAfterOneWithout) {
  // The directive reaches only the code after it in the unit.
  TempDir dir;
  // The source with the directive is named and passed first, so finding it second in the output
  // shows that the script moved it.
  write_text(dir / "a_test.cpp", "namespace one {}\nusing namespace one;\nTEST(A, X) {}\n");
  write_text(dir / "b_test.cpp", "TEST(B, X) {}\n");
  std::string out;
  ASSERT_EQ(run_program({"python3", (source_dir() / "tools/unity_batches.py").string(),
                         (dir / "a_test.cpp").string(), (dir / "b_test.cpp").string()},
                        &out),
            0);
  // Compares the whole output: both sources are in batch 1 with b_test.cpp ahead, and any extra
  // line, even one on stderr, would fail the test.
  EXPECT_EQ(out, "1\t" + (dir / "b_test.cpp").string() + "\n1\t" + (dir / "a_test.cpp").string() + "\n");
}

}  // namespace
