// The input contract's replacement verdicts, classifier and stick
// predicates on the cases that decide between a rollback and a quiet
// replacement.
#include <gtest/gtest.h>

#include "net/rollback/vnet_input_contract.h"

namespace {

// Two frames built here differ only in what the caller names, because tick and buttons have fixed
// defaults. The coordinates are narrowed to int8_t, so they must lie in -128..127.
VNetContractFrame cf(int x, int y, bool invented = false, uint16_t buttons = 0xFFFF, uint32_t tick = 50) {
  VNetContractFrame f{};
  f.tick = tick;
  f.buttons = buttons;
  f.stick_x = int8_t(x);
  f.stick_y = int8_t(y);
  f.invented = invented;
  return f;
}

// One object plays both parts: it tells ops_for which hooks to install, and it is the user pointer
// from which those hooks read their answers.
struct Hooks {
  // 0 installs a gate that refuses and 1 installs a gate that passes, so a refusing gate can be
  // told apart from having none.
  int gate = -1;  // -1: no gate hook
  bool same_input = false;
  bool significance = false;
};

bool gate_hook(void* u) { return static_cast<Hooks*>(u)->gate == 1; }
bool same_input_hook(void* u) { return static_cast<Hooks*>(u)->same_input; }
bool significance_hook(void* u) { return static_cast<Hooks*>(u)->significance; }

// The ops struct keeps the pointer h, so the Hooks object must outlive it. Hooks that are not
// asked for stay null through the value initialisation; a false same_input or significance
// therefore means no hook, not a hook that answers no.
VNetInputContractOps ops_for(Hooks* h) {
  VNetInputContractOps o{};
  o.user = h;
  if (h->gate >= 0) o.hash_confirm_gate = gate_hook;
  if (h->same_input) o.same_input = same_input_hook;
  if (h->significance) o.significance = significance_hook;
  return o;
}

// Verdict 0 refuses the quiet replacement, and the other numbers tell which rule allowed it.
TEST(VNetInputContract, ReplacementVerdicts) {
  struct Case {
    const char* name;
    VNetContractFrame held, received;
    bool past;
    bool with_ops;
    Hooks hooks;
    int verdict;
  };
  // From 40, a move to 42 is tiny (5) and a move to 50 is small (6). A move to 60 is refused
  // because the default dash gate lies between 50 and 60, and crossing it back from 60 to 50 is
  // refused too. A predicted frame takes the gate hook's answer instead: 7 when it passes, 0 when
  // it refuses or is absent.
  const Case cases[] = {
      {"tiny stick change", cf(40, 0), cf(42, 1), true, false, {}, 5},
      {"small stick change", cf(40, 0), cf(50, 0), true, false, {}, 6},
      {"one side past the dash gate", cf(40, 0), cf(60, 0), true, false, {}, 0},
      {"dash gate the other way", cf(60, 0), cf(50, 0), true, false, {}, 0},
      {"prediction, gate passed", cf(40, 0, true), cf(42, 0), true, true, {1, false, false}, 7},
      {"prediction, gate not passed", cf(40, 0, true), cf(42, 0), true, true, {0, false, false}, 0},
      {"prediction without hooks", cf(40, 0, true), cf(42, 0), true, false, {}, 0},
      {"digital held stick", cf(85, 0), cf(84, 0), true, false, {}, 0},
      {"digital received stick", cf(80, 0), cf(85, 0), true, false, {}, 0},
      {"release, past", cf(100, 0), cf(5, 0), true, false, {}, 0},
      {"release, not past", cf(100, 0), cf(5, 0), false, false, {}, 0},
      {"not past, not significant", cf(20, 0), cf(25, 0), false, false, {}, 9},
      {"not past, significance hook", cf(20, 0), cf(25, 0), false, true, {-1, false, true}, 8},
      {"not past, sign flip", cf(20, 0), cf(-20, 0), false, false, {}, 0},
      {"identical, prediction claimed", cf(30, 30, true), cf(30, 30), true, true, {-1, true, false}, 1},
      {"identical", cf(30, 30), cf(30, 30), true, false, {}, 2},
      {"other buttons, past", cf(40, 0, false, 0xFFFE), cf(40, 0), true, false, {}, 0},
      {"-128 against -126", cf(-128, 0), cf(-126, 0), true, false, {}, 5},
      {"-128 held, released to centre", cf(-128, 0), cf(0, 0), true, false, {}, 0},
  };
  for (const Case& k : cases) {
    // The table is const but ops_for needs a mutable pointer, so each row works on a copy that
    // stays alive through the call.
    Hooks h = k.hooks;
    VNetInputContractOps o = ops_for(&h);
    VNetInputContractParams p;
    vnet_input_contract_params_init_defaults(&p);
    // Rows without ops pass null, so the function must also decide with no hook table at all.
    EXPECT_EQ(vnet_input_contract_stick_replace_decide(&k.held, &k.received, k.past, &p, k.with_ops ? &o : nullptr),
              k.verdict)
        << k.name;
  }
}

// The magnitude of -128 is 128, which does not fit in int8_t. It has to be computed in a wider
// type, or the lowest stick value would keep its negative sign and look smaller than any
// threshold.
TEST(VNetInputContract, MagnitudeOfMinus128Is128) {
  VNetInputContractParams p;
  vnet_input_contract_params_init_defaults(&p);
  // -128 lies outside every box and beyond the dash gate, like +127 does.
  EXPECT_TRUE(vnet_input_contract_stick_dash_gate_disagree_x(-128, -20, &p));
  // Both values are past the gate on the same side, so they agree. In the next check both are past
  // it too, but on opposite sides, and that counts as a disagreement.
  EXPECT_FALSE(vnet_input_contract_stick_dash_gate_disagree_x(-128, -100, &p));
  EXPECT_TRUE(vnet_input_contract_stick_dash_gate_disagree_x(-128, 100, &p));
  EXPECT_TRUE(vnet_input_contract_stick_looks_analog(-128, 0, &p));
  const VNetContractFrame h = cf(-128, -128), r = cf(0, 0);
  const int32_t t = 12;
  EXPECT_TRUE(vnet_input_contract_stick_replace_is_release(&h, &r, &t));
  EXPECT_EQ(vnet_input_contract_classify_correction(&h, &r, &p), 1);
}

// Class 0 is a button difference, 1 a release to the centre, 2 a push away from it, 3 a tiny
// change and 4 a small one. Class 5 takes larger moves, sign flips and sticks at a digital tilt.
TEST(VNetInputContract, ClassifierAndPredicates) {
  VNetInputContractParams p;
  vnet_input_contract_params_init_defaults(&p);
  struct Case {
    VNetContractFrame held, received;
    int cls;
  };
  const Case cases[] = {
      {cf(0, 0, false, 0xFFFE), cf(0, 0), 0}, {cf(100, 0), cf(5, 0), 1}, {cf(3, 3), cf(60, 0), 2},
      {cf(40, 0), cf(42, 2), 3},              {cf(40, 0), cf(50, 0), 4}, {cf(40, 0), cf(90, 0), 5},
      {cf(85, 0), cf(80, 0), 5},              {cf(40, 40), cf(-40, 40), 5},
  };
  // The coordinates are cast to int for the message because int8_t would be streamed as a
  // character.
  for (const Case& k : cases)
    EXPECT_EQ(vnet_input_contract_classify_correction(&k.held, &k.received, &p), k.cls)
        << int(k.held.stick_x) << "," << int(k.held.stick_y) << " -> " << int(k.received.stick_x);
  // A stick near the centre does not look analog, and neither does one at the digital tilt in
  // either direction. Setting digital_tilt to 0 switches that second test off, so -85 then looks
  // analog.
  EXPECT_FALSE(vnet_input_contract_stick_looks_analog(5, 5, &p));
  EXPECT_FALSE(vnet_input_contract_stick_looks_analog(-85, 0, &p));
  p.digital_tilt = 0;
  EXPECT_TRUE(vnet_input_contract_stick_looks_analog(-85, 0, &p));
  vnet_input_contract_params_init_defaults(&p);
  EXPECT_FALSE(vnet_input_contract_stick_same_analog_intent(40, 20, 40, -20, &p));
  EXPECT_TRUE(vnet_input_contract_stick_same_analog_intent(40, 5, 40, -5, &p)) << "below sign_min the sign is free";
  // A gate of 0 turns the rule off. With the default gate, 100 against 0 would disagree.
  p.dash_gate = 0;
  EXPECT_FALSE(vnet_input_contract_stick_dash_gate_disagree_x(100, 0, &p));
  // Digital significance: a tilt on one axis relaxed to a small value.
  vnet_input_contract_params_init_defaults(&p);
  // Only y changes, from 85 to 20. The verdict on this same pair turns on the third argument: true
  // makes it insignificant, false significant. A null held frame counts as significant.
  const VNetContractFrame h = cf(10, 85), r = cf(10, 20);
  EXPECT_FALSE(vnet_input_contract_correction_is_significant(&h, &r, true, &p));
  EXPECT_TRUE(vnet_input_contract_correction_is_significant(&h, &r, false, &p));
  EXPECT_TRUE(vnet_input_contract_correction_is_significant(nullptr, &r, false, &p));
}

}  // namespace
