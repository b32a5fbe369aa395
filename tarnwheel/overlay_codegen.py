"""Translation of captured overlay code (MIPS R3000 machine words) into C
for the runtime's native overlay libraries (Python 3 standard library only).

A function is the code reachable from its entry by branches and jumps inside
the captured window; calls (JAL/JALR) go back to the runtime through the
callback table and continue after their delay slot. Translated code works
on the CPU record and the callback table only, charges one cycle per
instruction into a pending count that slot 3 receives (at every call and
return, and from overlay_flush_cycles when the runtime asks), and leaves
pc at the continuation when it returns. A function holding an instruction
this translator does not handle, or a load whose delay slot reads or writes
the loaded register, is left out: the interpreter keeps running it.
"""
import struct
import zlib

MAX_RANGES = 16  # the runtime's manifest holds at most this many per function


class Untranslatable(Exception):
    pass


def _fields(w):
    return (w >> 26, (w >> 21) & 31, (w >> 16) & 31, (w >> 11) & 31, (w >> 6) & 31, w & 63)


def _simm(w):
    v = w & 0xFFFF
    return v - 0x10000 if v & 0x8000 else v


def _kind(w, pc):
    """('plain'|'load'|'store'|'branch'|'jump'|'jr'|'call'|'callr', target or None); raises for the rest."""
    op, rs, rt, rd, sa, fn = _fields(w)
    if op == 0:
        if fn in (0, 2, 3, 4, 6, 7, 16, 17, 18, 19, 24, 25, 26, 27, 33, 35, 36, 37, 38, 39, 42, 43):
            return "plain", None
        if fn == 8:
            return "jr", None
        if fn == 9:
            return "callr", None
        raise Untranslatable("special %d" % fn)
    if op == 1:
        if rt in (0, 1):
            return "branch", (pc + 4 + (_simm(w) << 2)) & 0xFFFFFFFF
        raise Untranslatable("regimm %d" % rt)
    if op == 2:
        return "jump", ((pc + 4) & 0xF0000000) | ((w & 0x3FFFFFF) << 2)
    if op == 3:
        return "call", ((pc + 4) & 0xF0000000) | ((w & 0x3FFFFFF) << 2)
    if op in (4, 5, 6, 7):
        return "branch", (pc + 4 + (_simm(w) << 2)) & 0xFFFFFFFF
    if op in (9, 10, 11, 12, 13, 14, 15):
        return "plain", None
    if op in (32, 33, 35, 36, 37):
        return "load", None
    if op in (40, 41, 43):
        return "store", None
    raise Untranslatable("opcode %d" % op)


def _reads(w):
    op, rs, rt = w >> 26, (w >> 21) & 31, (w >> 16) & 31
    if op in (2, 3, 15):
        return set()
    return {r for r in (rs, rt) if r}


def _writes(w):
    op, rs, rt, rd, sa, fn = _fields(w)
    if op == 0:
        return {rd} - {0} if fn not in (8, 17, 19, 24, 25, 26, 27) else set()
    if op == 3:
        return {31}
    if op in (9, 10, 11, 12, 13, 14, 15, 32, 33, 35, 36, 37):
        return {rt} - {0}
    return set()


class Window:
    def __init__(self, base, data):
        self.base = base & 0xFFFFFFFF
        self.data = data

    def holds(self, pc):
        return self.base <= pc and pc + 4 <= self.base + len(self.data) and pc % 4 == 0

    def word(self, pc):
        if not self.holds(pc):
            raise Untranslatable("outside the window at 0x%08X" % pc)
        return struct.unpack_from("<I", self.data, pc - self.base)[0]


def discover(window, entry):
    """The function at entry: its instruction addresses, branch targets and the calls it makes."""
    seen, targets, calls = set(), set(), set()
    work = [entry]
    while work:
        pc = work.pop()
        while pc not in seen:
            w = window.word(pc)
            kind, target = _kind(w, pc)
            seen.add(pc)
            if kind in ("branch", "jump", "jr", "call", "callr"):
                slot = window.word(pc + 4)
                if _kind(slot, pc + 4)[0] not in ("plain", "load", "store"):
                    raise Untranslatable("branch in a delay slot at 0x%08X" % (pc + 4))
                seen.add(pc + 4)
                if kind == "branch":
                    if window.holds(target):
                        targets.add(target)
                        work.append(target)
                    pc += 8
                    continue
                if kind == "jump":
                    if window.holds(target):
                        targets.add(target)
                        work.append(target)
                    break
                if kind == "jr":
                    break
                if kind == "call" and window.holds(target):
                    calls.add(target)
                pc += 8
                continue
            pc += 4
    for t in targets:
        # Entering an instruction that is some branch's delay slot is not translated.
        if t - 4 in seen and _kind(window.word(t - 4), t - 4)[0] in ("branch", "jump", "jr", "call", "callr"):
            raise Untranslatable("branch into a delay slot at 0x%08X" % t)
    _check_load_delays(window, seen, targets)
    return sorted(seen), targets, calls


def _successors(window, pc):
    """Addresses executed right after pc (for the load-delay test)."""
    prev = pc - 4
    if window.holds(prev):
        kind, target = _kind(window.word(prev), prev)
        if kind == "branch":
            return [pc + 4] + ([target] if window.holds(target) else [])
        if kind == "jump":
            return [target] if window.holds(target) else []
        if kind in ("jr", "call", "callr"):
            return []
    return [pc + 4]


def _check_load_delays(window, seen, targets):
    for pc in seen:
        w = window.word(pc)
        if w >> 26 not in (32, 33, 35, 36, 37):
            continue
        rt = (w >> 16) & 31
        if rt == 0:
            continue
        for nxt in _successors(window, pc):
            if nxt not in seen:
                continue
            n = window.word(nxt)
            if rt in _reads(n) or rt in _writes(n):
                raise Untranslatable("load delay slot used at 0x%08X" % nxt)


def ranges_of(addresses):
    out = []
    for pc in addresses:
        if out and out[-1][0] + out[-1][1] == pc:
            out[-1][1] += 4
        else:
            out.append([pc, 4])
    if len(out) > MAX_RANGES:
        raise Untranslatable("more than %d ranges" % MAX_RANGES)
    return [(s, n) for s, n in out]


def crc_of(window, ranges):
    c = 0
    for s, n in ranges:
        c = zlib.crc32(window.data[s - window.base:s - window.base + n], c)
    return c & 0xFFFFFFFF


def _r(n):
    return "0u" if n == 0 else "r[%d]" % n


def _set(n, expr):
    return "" if n == 0 else "r[%d] = %s;" % (n, expr)


def _plain(w, pc):
    op, rs, rt, rd, sa, fn = _fields(w)
    imm, uimm = _simm(w), w & 0xFFFF
    if op == 0:
        a, b = _r(rs), _r(rt)
        table = {
            0: "%s << %d" % (b, sa), 2: "%s >> %d" % (b, sa), 3: "(uint32_t)((int32_t)%s >> %d)" % (b, sa),
            4: "%s << (%s & 31)" % (b, a), 6: "%s >> (%s & 31)" % (b, a),
            7: "(uint32_t)((int32_t)%s >> (%s & 31))" % (b, a),
            16: "cpu->hi", 18: "cpu->lo",
            33: "%s + %s" % (a, b), 35: "%s - %s" % (a, b), 36: "%s & %s" % (a, b), 37: "%s | %s" % (a, b),
            38: "%s ^ %s" % (a, b), 39: "~(%s | %s)" % (a, b),
            42: "(uint32_t)((int32_t)%s < (int32_t)%s)" % (a, b), 43: "(uint32_t)(%s < %s)" % (a, b),
        }
        if fn in table:
            return _set(rd, table[fn])
        if fn == 17:
            return "cpu->hi = %s;" % a
        if fn == 19:
            return "cpu->lo = %s;" % a
        if fn == 24:
            return "{ int64_t p = (int64_t)(int32_t)%s * (int32_t)%s; cpu->lo = (uint32_t)p; " \
                   "cpu->hi = (uint32_t)((uint64_t)p >> 32); }" % (a, b)
        if fn == 25:
            return "{ uint64_t p = (uint64_t)%s * %s; cpu->lo = (uint32_t)p; cpu->hi = (uint32_t)(p >> 32); }" % (a, b)
        if fn == 26:
            return "{ int32_t n = (int32_t)%s, d = (int32_t)%s; if (d == 0) { cpu->lo = n >= 0 ? 0xFFFFFFFFu : 1u; " \
                   "cpu->hi = (uint32_t)n; } else if (n == INT32_MIN && d == -1) { cpu->lo = 0x80000000u; " \
                   "cpu->hi = 0; } else { cpu->lo = (uint32_t)(n / d); cpu->hi = (uint32_t)(n %% d); } }" % (a, b)
        if fn == 27:
            return "{ uint32_t n = %s, d = %s; if (d == 0) { cpu->lo = 0xFFFFFFFFu; cpu->hi = n; } " \
                   "else { cpu->lo = n / d; cpu->hi = n %% d; } }" % (a, b)
    a = _r(rs)
    table = {
        9: "%s + 0x%08Xu" % (a, imm & 0xFFFFFFFF),
        10: "(uint32_t)((int32_t)%s < %d)" % (a, imm),
        11: "(uint32_t)(%s < 0x%08Xu)" % (a, imm & 0xFFFFFFFF),
        12: "%s & 0x%04Xu" % (a, uimm), 13: "%s | 0x%04Xu" % (a, uimm), 14: "%s ^ 0x%04Xu" % (a, uimm),
        15: "0x%08Xu" % (uimm << 16),
    }
    return _set(rt, table[op])


def _memory(w):
    op, rs, rt = w >> 26, (w >> 21) & 31, (w >> 16) & 31
    addr = "%s + 0x%08Xu" % (_r(rs), _simm(w) & 0xFFFFFFFF)
    loads = {32: "(uint32_t)(int32_t)(int8_t)cpu->read_byte(%s)", 33: "(uint32_t)(int32_t)(int16_t)cpu->read_half(%s)",
             35: "cpu->read_word(%s)", 36: "(cpu->read_byte(%s) & 0xFFu)", 37: "(cpu->read_half(%s) & 0xFFFFu)"}
    if op in loads:
        e = loads[op] % addr
        return ("(void)%s;" % e) if rt == 0 else "r[%d] = %s;" % (rt, e)
    store = {40: "cpu->write_byte(%s, %s & 0xFFu);", 41: "cpu->write_half(%s, %s & 0xFFFFu);",
             43: "cpu->write_word(%s, %s);"}[op]
    return store % (addr, _r(rt))


def _simple(w, pc):
    kind, _ = _kind(w, pc)
    return _memory(w) if kind in ("load", "store") else _plain(w, pc)


def _cond(w):
    op, rs, rt = w >> 26, (w >> 21) & 31, (w >> 16) & 31
    a, b = _r(rs), _r(rt)
    if op == 1:
        return "(int32_t)%s %s 0" % (a, "<" if rt == 0 else ">=")
    return {4: "%s == %s" % (a, b), 5: "%s != %s" % (a, b), 6: "(int32_t)%s <= 0" % a, 7: "(int32_t)%s > 0" % a}[op]


def function_c(window, entry, addresses, targets, direct=frozenset()):
    inside = set(addresses)
    lines = ["void func_%08X(CPUState* cpu) {" % (entry | 0x80000000), "  uint32_t* const r = cpu->gpr;",
             "  goto L_%08X;" % entry]
    skip = set()
    for pc in addresses:
        if pc in skip:
            continue
        w = window.word(pc)
        kind, target = _kind(w, pc)
        label = "L_%08X: " % pc
        if kind in ("plain", "load", "store"):
            lines.append("%s++s_pend; %s" % (label, _simple(w, pc)))
            if pc + 4 not in inside:
                lines.append("  cpu->pc = 0x%08Xu; overlay_flush_cycles(); return;" % (pc + 4))
            continue
        slot = _simple(window.word(pc + 4), pc + 4)
        skip.add(pc + 4)
        after = pc + 8
        if kind == "branch":
            go = ("goto L_%08X;" % target) if target in inside else \
                 "{ cpu->pc = 0x%08Xu; overlay_flush_cycles(); return; }" % target
            lines.append("%s{ s_pend += 2; const int c = %s; %s if (c) %s }" % (label, _cond(w), slot, go))
        elif kind == "jump":
            go = ("goto L_%08X;" % target) if target in inside else \
                 "cpu->pc = 0x%08Xu; overlay_flush_cycles(); return;" % target
            lines.append("%s{ s_pend += 2; %s %s }" % (label, slot, go))
            continue
        elif kind == "jr":
            rs = (w >> 21) & 31
            lines.append("%s{ s_pend += 2; const uint32_t t = %s; %s cpu->pc = t; overlay_flush_cycles(); return; }"
                         % (label, _r(rs), slot))
            continue
        elif kind == "call" and target in direct:
            # A function of this library whose bytes the caller's ranges
            # cover: called directly; one that left elsewhere ends this too.
            lines.append("%s{ s_pend += 2; r[31] = 0x%08Xu; %s func_%08X(cpu); if (cpu->pc != 0x%08Xu) return; }"
                         % (label, after, slot, target | 0x80000000, after))
        elif kind == "call":
            lines.append("%s{ s_pend += 2; r[31] = 0x%08Xu; %s overlay_flush_cycles(); "
                         "s_table->dispatch_call(cpu, 0x%08Xu, 0x%08Xu); }" % (label, after, slot, target, after))
        else:  # callr
            rs, rd = (w >> 21) & 31, (w >> 11) & 31
            link = ("r[%d] = 0x%08Xu; " % (rd, after)) if rd else ""
            lines.append("%s{ s_pend += 2; const uint32_t t = %s; %s%s overlay_flush_cycles(); "
                         "s_table->dispatch_call(cpu, t, 0x%08Xu); }" % (label, _r(rs), link, slot, after))
        if after not in inside:
            lines.append("  cpu->pc = 0x%08Xu; overlay_flush_cycles(); return;" % after)
    lines.append("}")
    # Labels nobody jumps to are harmless, but keep compilers quiet about them.
    return "\n".join(lines) + "\n"


def translate(windows_and_entries, abi):
    """windows_and_entries: [(Window, [entries])]. Returns (C source, pair id,
    [(entry, crc, ranges)] in the order written, [(entry, reason)] left out)."""
    functions, left_out, done = [], [], set()
    for window, roots in windows_and_entries:
        work = sorted(set(roots))
        while work:
            entry = work.pop(0)
            if entry in done:
                continue
            done.add(entry)
            try:
                addresses, targets, calls = discover(window, entry)
                rng = ranges_of(addresses)
            except Untranslatable as e:
                left_out.append((entry, str(e)))
                continue
            functions.append((window, entry, addresses, targets, rng, calls))
            work.extend(sorted(c for c in calls if c not in done))
    # Calls between this library's functions go direct when the caller's
    # ranges can also hold every function it reaches, so validating the
    # caller validates them.
    by_entry = {f[1]: f for f in functions}
    final = []
    for window, entry, addresses, targets, rng, calls in functions:
        reach, todo = set(), [c for c in calls if c in by_entry]
        while todo:
            c = todo.pop()
            if c in reach or c == entry:
                continue
            reach.add(c)
            todo.extend(x for x in by_entry[c][5] if x in by_entry)
        direct = frozenset()
        if reach:
            try:
                merged = ranges_of(sorted(set(addresses).union(*(by_entry[c][2] for c in reach))))
                rng, direct = merged, frozenset(reach)
            except Untranslatable:
                pass
        final.append((window, entry, addresses, targets, rng, direct))
    functions = final
    body = ["void func_%08X(CPUState* cpu);\n" % (f[1] | 0x80000000) for f in functions]
    body += [function_c(w, e, a, t, d) for w, e, a, t, _, d in functions]
    text = "".join(body)
    pair = zlib.crc32(text.encode()) << 32 | zlib.adler32(text.encode())
    head = [
        "/* Generated from captured overlay code. */",
        "#include <stdint.h>",
        "#include \"runcode/overlay_abi.h\"",
        "#pragma GCC diagnostic ignored \"-Wunused-label\"",
        "static PsxOverlayCallbacks* s_table;",
        "static uint32_t s_pend;",
        "uint32_t overlay_abi(void) { return %du; }" % abi,
        "uint64_t overlay_pair_id(void) { return 0x%016XULL; }" % pair,
        "void overlay_init(PsxOverlayCallbacks* callbacks) { s_table = callbacks; }",
        "void overlay_flush_cycles(void) {",
        "  if (s_pend) { const uint32_t c = s_pend; s_pend = 0; s_table->advance_cycles(c); }",
        "}",
        "",
    ]
    made = [(e | 0x80000000, crc_of(w, rng), rng) for w, e, a, t, rng, d in functions]
    return "\n".join(head) + text, pair, made, left_out
