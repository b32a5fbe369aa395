/* The launcher's side of the mod provider, in C as the launcher's pages see
 * it: every slot read for every package, version, option, choice, feature,
 * resource and diagnostic the table reports, each record between guard
 * bytes that must stay untouched. */
#include <string.h>

#include "launcher/model/launcher_ng_capi.h"

#define GUARD 32
#define GUARD_BYTE 0xA5

/* Every use makes a new unnamed struct type. That is why the helpers below take the two guard
   arrays and the field check is a macro. */
#define GUARDED(T) \
  struct {                           \
    unsigned char before[GUARD];     \
    T r;                             \
    unsigned char after[GUARD];      \
  }

/* Refills the guards but leaves the record alone, so after a refused call it may still hold the
   previous contents. */
static void arm(unsigned char* before, unsigned char* after) {
  memset(before, GUARD_BYTE, GUARD);
  memset(after, GUARD_BYTE, GUARD);
}

static int intact(const unsigned char* before, const unsigned char* after) {
  for (int i = 0; i < GUARD; ++i)
    if (before[i] != GUARD_BYTE || after[i] != GUARD_BYTE) return 0;
  return 1;
}

/* The search stops at the field's size, so a missing terminator is detected without reading past
   the field. */
static int terminated(const char* text, size_t size) { return memchr(text, 0, size) != NULL; }

/* A null slot counts as 0, which reads as an empty list or a refusal. Both macros expect a
   variable named p in scope. */
#define CALL(slot, ...) (p->slot ? p->slot(p->ctx, __VA_ARGS__) : 0)
#define CALL0(slot) (p->slot ? p->slot(p->ctx) : 0)
/* Returns -1 from the calling function, so it belongs only where -1 means failure. The field must
   be an array, because sizeof supplies its capacity. */
#define CHECK(g, field) \
  do {                                                                \
    if (!intact((g).before, (g).after)) return -1;                   \
    if (!terminated((g).r.field, sizeof (g).r.field)) return -1;     \
  } while (0)

/* A null feature selects the package-wide slots. No option count is passed in, so the loop runs
   until the first refusal. Returns options plus choices, or -1. */
static int walk_options(const VantleLauncherCModProvider* p, const char* package, const char* feature) {
  int n = 0;
  GUARDED(VantleLauncherCModOption) o;
  GUARDED(VantleLauncherCModChoice) c;
  for (int i = 0;; ++i) {
    arm(o.before, o.after);
    const int got = feature ? CALL(feature_option_get, package, feature, i, &o.r) : CALL(option_get, package, i, &o.r);
    /* Checked before the result, since a refused call must not write outside its record either. */
    if (!intact(o.before, o.after)) return -1;
    if (!got) break;
    CHECK(o, value);
    ++n;
    /* Goes one past the count: with two choices, k = 0 and 1 must succeed and k = 2 must be
       refused. With none, k = 0 is already the refusal. */
    for (int k = 0; k < o.r.choice_count + 1; ++k) {
      arm(c.before, c.after);
      const int cg = feature ? CALL(feature_choice_get, package, feature, o.r.id, k, &c.r)
                             : CALL(choice_get, package, o.r.id, k, &c.r);
      if (!intact(c.before, c.after)) return -1;
      if (cg != (k < o.r.choice_count)) return -1;
      if (cg) CHECK(c, label);
      n += cg;
    }
  }
  return n;
}

/* Walks packages first, then features, and adds up what it reads. Feature options are counted in
   both passes: alpha's palette with its two choices adds 3 each time. */
int mod_provider_walk(const VantleLauncherCModProvider* p) {
  if (!p) return -1;
  int n = 0;
  const char* error = p->error ? p->error(p->ctx) : "";
  if (!error) return -1;
  const int packages = CALL0(package_count);
  GUARDED(VantleLauncherCModPackage) pk;
  GUARDED(VantleLauncherCModVersion) v;
  for (int i = 0; i <= packages; ++i) {
    arm(pk.before, pk.after);
    const int got = CALL(package_get, i, &pk.r);
    if (!intact(pk.before, pk.after)) return -1;
    if (!got) continue;
    CHECK(pk, source_url);
    ++n;
    const int options = walk_options(p, pk.r.id, NULL);
    if (options < 0) return -1;
    n += options;
    const int versions = CALL(version_count, pk.r.id);
    for (int k = 0; k <= versions; ++k) {
      arm(v.before, v.after);
      const int vg = CALL(version_get, pk.r.id, k, &v.r);
      /* The comparison yields exactly 0 or 1, so the slot must return 1 for success, and adding vg
         counts one record. */
      if (!intact(v.before, v.after) || vg != (k < versions)) return -1;
      if (vg) CHECK(v, version);
      n += vg;
    }
  }
  const int features = CALL0(feature_count);
  GUARDED(VantleLauncherCModFeature) f;
  GUARDED(VantleLauncherCModResource) r;
  GUARDED(VantleLauncherCModDiagnostic) d;
  for (int i = 0; i <= features; ++i) {
    arm(f.before, f.after);
    const int got = CALL(feature_get, i, &f.r);
    if (!intact(f.before, f.after) || got != (i < features)) return -1;
    if (!got) continue;
    CHECK(f, diagnostic);
    ++n;
    /* Both ids come from the record just read, which proves that the names the table reports are
       accepted back by its other slots. */
    const int options = walk_options(p, f.r.package_id, f.r.id);
    if (options < 0) return -1;
    n += options;
    const int resources = CALL(feature_resource_count, f.r.package_id, f.r.id);
    for (int k = 0; k <= resources; ++k) {
      arm(r.before, r.after);
      const int rg = CALL(feature_resource_get, f.r.package_id, f.r.id, k, &r.r);
      if (!intact(r.before, r.after) || rg != (k < resources)) return -1;
      if (rg) CHECK(r, status);
      n += rg;
    }
    /* A feature without diagnostics still gets one call, at index 0, which must be refused. */
    const int diagnostics = CALL(diagnostic_count, f.r.package_id, f.r.id);
    for (int k = 0; k <= diagnostics; ++k) {
      arm(d.before, d.after);
      const int dg = CALL(diagnostic_get, f.r.package_id, f.r.id, k, &d.r);
      if (!intact(d.before, d.after) || dg != (k < diagnostics)) return -1;
      if (dg) CHECK(d, message);
      n += dg;
    }
  }
  return n;
}
