// Input contract (see vnet_input_contract.h). Stick values are int8 offsets
// from centre; magnitudes are taken in int so -128 counts as 128.
#include "net/rollback/vnet_input_contract.h"

namespace {

// Judges how a received input differs from the one held, using stick geometry first and the
// caller's hooks second. Small predicates for boxes, tilt, release and intent feed two larger
// judgements, the significance test and the replace verdict, and the exported functions wrap them.
// A null parameter block is replaced by the defaults, so the two never mix field by field. In the
// verdict the order of tests is the rule: the first one that matches decides, and 0 means that
// none allowed a replacement.
int mag(int v) { return v < 0 ? -v : v; }
int max2(int a, int b) { return a > b ? a : b; }

VNetInputContractParams defaults() {
  VNetInputContractParams p;
  vnet_input_contract_params_init_defaults(&p);
  return p;
}

bool in_box(int x, int y, int t) { return mag(x) <= t && mag(y) <= t; }

bool centred(int x, int y, const VNetInputContractParams& k) { return in_box(x, y, k.dead_zone); }

// The match is exact: with 85, both 85 and -85 are tilts and 84 is not. A `digital_tilt` of 0
// switches the notion off, otherwise a centred axis would count as tilted.
bool is_tilt(int v, const VNetInputContractParams& k) {
  return k.digital_tilt != 0 && (v == int(k.digital_tilt) || v == -int(k.digital_tilt));
}

bool digital(int x, int y, const VNetInputContractParams& k) { return is_tilt(x, k) || is_tilt(y, k); }

// Zero is opposite to nothing, so moving to or from centre is not a reversal.
bool opposite(int a, int b) { return (a > 0 && b < 0) || (a < 0 && b > 0); }

int sign(int v) { return v > 0 ? 1 : v < 0 ? -1 : 0; }

// A stick already inside the box cannot be released. Outside it, release means entering the box or
// losing more than `t` on the dominant axis: with 12, 80 to 60 is a release (80 > 72), 80 to 70 is
// not.
bool release(const VNetContractFrame& h, const VNetContractFrame& r, int t) {
  if (in_box(h.stick_x, h.stick_y, t)) return false;
  if (in_box(r.stick_x, r.stick_y, t)) return true;
  return max2(mag(h.stick_x), mag(h.stick_y)) > max2(mag(r.stick_x), mag(r.stick_y)) + t;
}

// Signs are compared only where both sides reach `sign_min`, so jitter around an axis is ignored:
// with the defaults (50, 5) and (48, -5) still share an intent.
bool same_intent(int hx, int hy, int rx, int ry, const VNetInputContractParams& k) {
  if (centred(hx, hy, k) || centred(rx, ry, k)) return false;
  if (is_tilt(hx, k) || is_tilt(hy, k) || is_tilt(rx, k) || is_tilt(ry, k)) return false;
  if (mag(hx) >= k.sign_min && mag(rx) >= k.sign_min && sign(hx) != sign(rx)) return false;
  if (mag(hy) >= k.sign_min && mag(ry) >= k.sign_min && sign(hy) != sign(ry)) return false;
  return true;
}

// With a gate of 56, 60 against 50 disagrees because only one side crosses it, and 60 against -60
// because the directions differ; 60 against 58 agrees.
bool dash_disagree(int hx, int rx, const VNetInputContractParams& k) {
  if (k.dash_gate <= 0) return false;
  bool a = mag(hx) >= k.dash_gate, b = mag(rx) >= k.dash_gate;
  if (a != b) return true;
  return a && b && opposite(hx, rx);
}

bool significant(const VNetContractFrame& h, const VNetContractFrame& r, bool dig, const VNetInputContractParams& k) {
  if (h.buttons != r.buttons) return true;
  const int hx = h.stick_x, hy = h.stick_y, rx = r.stick_x, ry = r.stick_y;
  if (dig && k.digital_tilt != 0) {
    // A held tilt falling back to 25 or less, with the other axis near centre on both sides, does
    // not count: held (0, 85), received (0, 20).
    if (is_tilt(hy, k) && !is_tilt(ry, k) && mag(hx) <= 14 && mag(rx) <= 14 && mag(ry) <= 25) return false;
    if (is_tilt(hx, k) && !is_tilt(rx, k) && mag(hy) <= 14 && mag(ry) <= 14 && mag(rx) <= 25) return false;
  }
  const int t = dig ? k.press_box : k.release_box;
  // From inside the box the only harmless result is to stay inside it; the extra 25 limit matters
  // when a caller sets a larger box.
  if (in_box(hx, hy, t)) return !(in_box(rx, ry, t) && mag(rx) <= 25 && mag(ry) <= 25);
  if (mag(hx) > k.sign_gate && mag(rx) > k.sign_gate && opposite(hx, rx)) return true;
  const int dx = mag(rx - hx), dy = mag(ry - hy);
  if (dx > k.max_axis_delta || dy > k.max_axis_delta) return true;
  if (t == 0) return dx != 0 || dy != 0;
  // Exactly `t` is still insignificant: with 12, 30 to 18 passes and 30 to 17 does not.
  return max2(dx, dy) > t;
}

// An unset hook answers false. `o` itself must not be null, so callers test it first.
bool hook(bool (*fn)(void*), const VNetInputContractOps* o) { return fn && fn(o->user); }

}  // namespace

void vnet_input_contract_params_init_defaults(VNetInputContractParams* p) {
  if (!p) return;
  p->release_box = 12;
  p->press_box = 14;
  p->tiny_delta = 3;
  p->small_delta = 12;
  p->dead_zone = 12;
  p->sign_min = 8;
  p->sign_gate = 4;
  p->max_axis_delta = 40;
  p->dash_gate = 56;
  p->digital_tilt = 85;
}

int vnet_input_contract_stick_replace_decide(const VNetContractFrame* held, const VNetContractFrame* received,
                                             bool past, const VNetInputContractParams* params,
                                             const VNetInputContractOps* o) {
  if (!held || !received) return 0;
  const VNetInputContractParams k = params ? *params : defaults();
  const VNetContractFrame& h = *held;
  const VNetContractFrame& r = *received;
  // The tick is part of the comparison, so equal inputs of different ticks go on to the tests
  // below. Without hooks an identical frame gives 2.
  if (h.tick == r.tick && h.buttons == r.buttons && h.stick_x == r.stick_x && h.stick_y == r.stick_y)
    return o && h.invented && hook(o->same_input, o) ? 1 : 2;
  if (o && h.buttons == r.buttons && hook(o->same_buttons, o)) return 3;
  // For a tick not yet simulated, a release gives 0 before the `significance` hook can yield 8; 9
  // means the built-in test found the change insignificant.
  if (!past) {
    if (release(h, r, k.release_box)) return 0;
    if (o && hook(o->significance, o)) return 8;
    return significant(h, r, false, k) ? 0 : 9;
  }
  if (h.buttons != r.buttons) return 0;
  const int hx = h.stick_x, hy = h.stick_y, rx = r.stick_x, ry = r.stick_y;
  if (release(h, r, k.release_box)) return 0;
  if (centred(hx, hy, k)) return 0;
  if (k.digital_tilt != 0) {
    if (digital(hx, hy, k) || centred(rx, ry, k) || digital(rx, ry, k)) return 0;
  } else if (centred(rx, ry, k)) {
    return 0;
  }
  if (!same_intent(hx, hy, rx, ry, k)) return 0;
  if (dash_disagree(hx, rx, k)) return 0;
  const int dx = mag(rx - hx), dy = mag(ry - hy);
  if (o) {
    // `delta_accept` runs before `veto`, so an accepted delta cannot be vetoed.
    if (o->delta_accept && o->delta_accept(o->user, dx, dy, k.tiny_delta, h.invented)) return 4;
    if (hook(o->veto, o)) return 0;
    // An invented value never reaches verdicts 5 and 6: it needs both a small delta and the hash
    // gate, and without hooks it gets 0.
    if (h.invented) {
      if (max2(dx, dy) > k.small_delta) return 0;
      return hook(o->hash_confirm_gate, o) ? 7 : 0;
    }
  } else if (h.invented) {
    return 0;
  }
  if (k.tiny_delta != 0 && dx <= k.tiny_delta && dy <= k.tiny_delta) return 5;
  // Band 6 exists only if it is wider than the tiny one. Held (50, 30) against received (45, 33)
  // differs by 5 and 3, which gives 6 with the defaults.
  if (k.tiny_delta < k.small_delta && dx <= k.small_delta && dy <= k.small_delta) return 6;
  return 0;
}

bool vnet_input_contract_stick_replace_is_release(const VNetContractFrame* held, const VNetContractFrame* received,
                                                  const int32_t* threshold) {
  if (!held || !received) return false;
  return release(*held, *received, threshold ? *threshold : defaults().release_box);
}

bool vnet_input_contract_correction_is_significant(const VNetContractFrame* held, const VNetContractFrame* received,
                                                   bool digital_flag, const VNetInputContractParams* params) {
  // With a frame absent the answer is true, so the caller treats the correction as one that
  // matters.
  if (!held || !received) return true;
  return significant(*held, *received, digital_flag, params ? *params : defaults());
}

int vnet_input_contract_classify_correction(const VNetContractFrame* held, const VNetContractFrame* received,
                                            const VNetInputContractParams* params) {
  if (!held || !received) return 0;
  const VNetInputContractParams k = params ? *params : defaults();
  const VNetContractFrame& h = *held;
  const VNetContractFrame& r = *received;
  if (h.buttons != r.buttons) return 0;
  const int hx = h.stick_x, hy = h.stick_y, rx = r.stick_x, ry = r.stick_y;
  if (!in_box(hx, hy, k.release_box) && release(h, r, k.release_box)) return 1;
  // The press box is wider than the release box by default, so a stick held at 13 can be released
  // to 0 (class 1) or pressed to 20 (class 2).
  if (in_box(hx, hy, k.press_box) && !in_box(rx, ry, k.press_box)) return 2;
  if (centred(hx, hy, k) || digital(hx, hy, k) || digital(rx, ry, k) || centred(rx, ry, k) ||
      !same_intent(hx, hy, rx, ry, k))
    return 5;
  // The dash gate plays no part here: 60 to 55 is class 4, though the replace verdict refuses it
  // for a past tick.
  const int dx = mag(rx - hx), dy = mag(ry - hy);
  if (k.tiny_delta != 0 && dx <= k.tiny_delta && dy <= k.tiny_delta) return 3;
  if (k.tiny_delta < k.small_delta && dx <= k.small_delta && dy <= k.small_delta) return 4;
  return 5;
}

bool vnet_input_contract_stick_looks_analog(int x, int y, const VNetInputContractParams* params) {
  const VNetInputContractParams k = params ? *params : defaults();
  if (centred(x, y, k)) return false;
  if (k.digital_tilt == 0) return true;
  return !digital(x, y, k);
}

bool vnet_input_contract_stick_same_analog_intent(int hx, int hy, int rx, int ry,
                                                  const VNetInputContractParams* params) {
  return same_intent(hx, hy, rx, ry, params ? *params : defaults());
}

bool vnet_input_contract_stick_dash_gate_disagree_x(int hx, int rx, const VNetInputContractParams* params) {
  return dash_disagree(hx, rx, params ? *params : defaults());
}
