"""Translation of captured overlay code (MIPS R3000 machine words) into C
for the runtime's native overlay libraries (Python 3 standard library only).

A function is the code reachable from its entry by branches and jumps inside
the captured window; calls (JAL/JALR) go back to the runtime through the
callback table and continue after their delay slot. Translated code works
on the CPU record and the callback table only and charges the guest the
cycles the interpreter would: each instruction takes the interpreter's
instruction step on the CPU record's load scoreboard, RAM loads their
access cost, other loads go through the runtime's timed loads, and
multiplies and divides through its HI/LO readiness. Each straight-line run
has two forms. The fast one, entered when no load hand-over is due and
lp[0] is clear, has its steps worked out here at translation time: the
run's cycles are one constant less what the entry's overlap countdown
makes free (a table by register), charged with the scoreboard's new state
once, at the run's end. It hands over to the step-by-step form, state
charged so far, at a load outside RAM or a HI/LO read, and that form is
also entered when the condition fails. Cycles gather in a pending count that
slot 3 receives at every call out and return to the runtime (and at every
return where the library uses HI/LO), before every load outside RAM, at
every loop back-edge, and from overlay_flush_cycles when the runtime asks; every loop back-edge also calls the interrupt check (slot 2). Each
straight-line run lies within one line of the instruction cache and begins
with the cache's fetch (slot 21), as a delay slot beginning a line does,
unless the function's own fetches since the last point where other guest
code could run show the cache holds the word (a hit changes nothing): known
here where the function's code alone decides it, else from the library's
record of the lines its fetches filled, which it forgets whenever other
guest code may have run (a call into the library from the runtime, a call
out through it, an interrupt check that took an interrupt, which it tells
by leaving pc non-zero where the loop cleared it). A fast run goes on into
the runs it falls through into, and past a delay slot that begins a line,
while the record shows the next word held; on a miss it hands its state to
the CPU record and the next run makes the fetch. A
function that uses HI/LO hands its cycles on at each RAM load, where the
interpreter's counter catches up too, so the HI/LO ready cycle is set as
interpreted: its fast runs end before any load or store. pc is left at the
continuation on return. A function holding an instruction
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


# The interpreter's timing model, instruction by instruction: each one takes
# the instruction step (one cycle, or one turn of the overlap countdown of
# an outstanding load) naming the registers it uses, which end their
# overlap windows. Which fields an instruction names is fixed here, at
# translation time: rs "S", rt "T", rd "D", r31 "A".
def _step_fields(w):
    op, rs, rt, rd, sa, fn = _fields(w)
    if op == 0:
        if fn in (0, 2, 3):
            return "TD"
        if fn in (8, 9):
            return "SD"
        if fn in (16, 18):
            return "D"
        if fn in (17, 19):
            return "S"
        if fn in (24, 25, 26, 27):
            return "ST"
        return "STD"
    if op == 1:
        return "SA" if rt in (16, 17) else "S"
    if op == 2:
        return ""
    if op == 3:
        return "A"
    if op in (6, 7):
        return "S"
    if op == 15:
        return "T"
    return "ST"  # BEQ/BNE, immediates, stores


def _step(w):
    op, rs, rt, rd, sa, fn = _fields(w)
    named = {"S": rs, "T": rt, "D": rd, "A": 31}
    regs = sorted({named[f] for f in _step_fields(w)} - {0})
    return "tw_step_head(cpu); %stw_step_tail(cpu);" % "".join("cpu->load_pending[%d] = 0; " % n for n in regs)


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
        if fn in (16, 18):
            # HI/LO are read once the multiply or divide has finished. The
            # readiness is kept against the machine's counter as the
            # interpreter keeps it, without the cycles still batched.
            return "s_table->muldiv_stall(cpu); %s" % _set(rd, table[fn])
        if fn in table:
            return _set(rd, table[fn])
        if fn == 17:
            return "cpu->hi = %s;" % a
        if fn == 19:
            return "cpu->lo = %s;" % a
        ready = "s_table->muldiv_set(cpu, %s);"
        if fn == 24:
            return "{ int64_t p = (int64_t)(int32_t)%s * (int32_t)%s; cpu->lo = (uint32_t)p; " \
                   "cpu->hi = (uint32_t)((uint64_t)p >> 32); %s }" % (
                       a, b, ready % ("s_table->mult_latency_s((int32_t)%s)" % a))
        if fn == 25:
            return "{ uint64_t p = (uint64_t)%s * %s; cpu->lo = (uint32_t)p; cpu->hi = (uint32_t)(p >> 32); %s }" % (
                a, b, ready % ("s_table->mult_latency_u(%s)" % a))
        if fn == 26:
            return "{ int32_t n = (int32_t)%s, d = (int32_t)%s; if (d == 0) { cpu->lo = n >= 0 ? 0xFFFFFFFFu : 1u; " \
                   "cpu->hi = (uint32_t)n; } else if (n == INT32_MIN && d == -1) { cpu->lo = 0x80000000u; " \
                   "cpu->hi = 0; } else { cpu->lo = (uint32_t)(n / d); cpu->hi = (uint32_t)(n %% d); } %s }" % (
                       a, b, ready % "37u")
        if fn == 27:
            return "{ uint32_t n = %s, d = %s; if (d == 0) { cpu->lo = 0xFFFFFFFFu; cpu->hi = n; } " \
                   "else { cpu->lo = n / d; cpu->hi = n %% d; } %s }" % (a, b, ready % "37u")
    a = _r(rs)
    table = {
        9: "%s + 0x%08Xu" % (a, imm & 0xFFFFFFFF),
        10: "(uint32_t)((int32_t)%s < %d)" % (a, imm),
        11: "(uint32_t)(%s < 0x%08Xu)" % (a, imm & 0xFFFFFFFF),
        12: "%s & 0x%04Xu" % (a, uimm), 13: "%s | 0x%04Xu" % (a, uimm), 14: "%s ^ 0x%04Xu" % (a, uimm),
        15: "0x%08Xu" % (uimm << 16),
    }
    return _set(rt, table[op])


def _memory(w, fold=False):
    op, rs, rt = w >> 26, (w >> 21) & 31, (w >> 16) & 31
    addr = "%s + 0x%08Xu" % (_r(rs), _simm(w) & 0xFFFFFFFF)
    if op in (32, 33, 35, 36, 37):
        # Timed as the interpreter times it: RAM inline (the load step and
        # the access cost), anything else through the runtime's timed load,
        # which reads the device at the time the guest has reached.
        width = {32: "byte", 36: "byte", 33: "half", 37: "half", 35: "word"}[op]
        slow = {"byte": "cyc_load_byte", "half": "cyc_load_half_slow", "word": "cyc_load_word_slow"}[width]
        mask = {"byte": " & 0xFFu", "half": " & 0xFFFFu", "word": ""}[width]
        ext = {32: "(uint32_t)(int32_t)(int8_t)v", 33: "(uint32_t)(int32_t)(int16_t)v", 35: "v", 36: "v", 37: "v"}[op]
        return ("{ const uint32_t a = %s; uint32_t v; if (TW_RAM(a)) { tw_ram_load(cpu, %du, %du);%s "
                "v = cpu->read_%s(a)%s; } else { tw_flush(); v = s_table->%s(cpu, a, %du, 0x%Xu)%s; } "
                "%s }" % (addr, rt, rs, " tw_flush();" if fold else "", width, mask, slow, rt, 1 << rs,
                          mask, _set(rt, ext) or "(void)v;"))
    store = {40: "cpu->write_byte(%s, %s & 0xFFu);", 41: "cpu->write_half(%s, %s & 0xFFFFu);",
             43: "cpu->write_word(%s, %s);"}[op]
    return _step(w) + " " + store % (addr, _r(rt))


def _simple(w, pc, fold=False):
    """One instruction that does not transfer control, its timing included
    (fold: a RAM load hands the cycles on, see function_c)."""
    kind, _ = _kind(w, pc)
    if kind in ("load", "store"):
        return _memory(w, fold)
    return _step(w) + " " + _plain(w, pc)


def _cond(w):
    op, rs, rt = w >> 26, (w >> 21) & 31, (w >> 16) & 31
    a, b = _r(rs), _r(rt)
    if op == 1:
        return "(int32_t)%s %s 0" % (a, "<" if rt == 0 else ">=")
    return {4: "%s == %s" % (a, b), 5: "%s != %s" % (a, b), 6: "(int32_t)%s <= 0" % a, 7: "(int32_t)%s > 0" % a}[op]


def _goto(target, pc, label=None):
    """A jump inside the function. A backward one closes a loop: the loop's
    cycles reach the machine and the interrupt check runs there (slot 2,
    resuming at the target), so a loop waiting on a timer or on a flag an
    interrupt handler sets ends as it does interpreted. A check that asks
    native code to unwind leaves with pc at the target. A check that left pc
    clear ran no guest code: the CPU record is as the jump left it, so the
    target is entered by label (the fast form's, where the jump's state
    meets its condition)."""
    label = label or "L_%08X" % target
    if target > pc:
        return "goto %s;" % label
    return ("{ tw_flush(); cpu->pc = 0; s_table->irq_check_at(cpu, 0x%08Xu); "
            "if (*s_table->call_bail) { cpu->pc = 0x%08Xu; return; } "
            "if (cpu->pc) { tw_ic_forget(); goto L_%08X; } goto %s; }"
            % (target, target, target, label))


class _Sim:
    """The timing model run at translation time over one straight-line run
    entered with no load outstanding (load_last_reg 32) and lp[0] zero. The
    register the overlap countdown stands on (s) and its count (n) stay the
    entry's until the run's first load; every other value is known here.
    Heads read lp[s] before that load: n of them are free, up to the first
    that names s (table T). The result: a constant cycle count, the frees to
    take off it, and the scoreboard writes to make at the end."""

    def __init__(self):
        self.S = None  # None: the entry's s
        self.L = 32
        self.C = None  # None: the entry's load_last_cost
        self.slot = None  # None: not written
        self.writes = {}  # lp index -> int or None (the entry's cost)
        self.cost = 0
        self.heads = 0  # heads that read the entry's countdown
        self.first = {}  # register -> its first naming head while s is the entry's
        self.zero_s = False  # the first load has cleared lp[s]
        self.charged = None  # the cycles already added to the pending count (C), if any

    def copy(self):
        c = _Sim.__new__(_Sim)
        c.__dict__ = dict(self.__dict__)
        c.writes, c.first = dict(self.writes), dict(self.first)
        return c

    def _lp(self, i):
        if i in self.writes:
            v = self.writes[i]
            if v is None:
                raise Untranslatable("countdown on the entry's cost")
            return v
        if i == 0:
            return 0
        raise Untranslatable("countdown on an unknown register")

    def _head(self, named):
        if self.S is None:
            for x in named:
                self.first.setdefault(x, self.heads)
            self.heads += 1
            self.cost += 1
        else:
            v = self._lp(self.S)
            if v:
                self.writes[self.S] = v - 1
            else:
                self.cost += 1
        for x in named:
            self.writes[x] = 0

    def step(self, w):
        op, rs, rt, rd, sa, fn = _fields(w)
        named = sorted({{"S": rs, "T": rt, "D": rd, "A": 31}[f] for f in _step_fields(w)} - {0})
        self._head(named)
        d = self.L
        self.writes[d] = self.C
        self.L = 32
        if d != 32:
            if self.S is None:
                raise Untranslatable("load hand-over on the entry's countdown")
            self.S |= d & 31
        self.slot = d

    def load(self, w):
        rs, rt = (w >> 21) & 31, (w >> 16) & 31
        self._head([rs] if rs else [])
        o = self.L
        if rt == o:
            self.writes[0] = self.C
            self.slot = 0
            k = self.S
        else:
            self.writes[o] = self.C
            self.slot = o
            k = None if self.S is None else self.S | (o & 31)
        if k is None:
            self.zero_s = True
        else:
            self.writes[k] = 0
        self.S = 0
        self.C = 5
        self.cost += 7 if o == 32 else 5
        self.L = rt

    def table(self):
        """T[s] as 32 numbers: the heads a countdown on s can make free."""
        return [min(self.first.get(x, self.heads) + 1, self.heads) if x else self.heads for x in range(32)]

    def _cycles(self, tables, prefix):
        """C for the frees and for the cycles the run has taken so far."""
        t = self.table()
        if self.heads == 0:
            fr = "0u"
        elif len(set(t)) == 1:
            fr = "(n < %du ? n : %du)" % (t[0], t[0])
        else:
            name = "%s_%d" % (prefix, len(tables))
            tables.append("static const uint8_t %s[32] = {%s};" % (name, ", ".join(map(str, t))))
            fr = "(n < %s[s] ? n : (uint32_t)%s[s])" % (name, name)
        return fr, ("%du - %s" % (self.cost, fr) if fr != "0u" else "%du" % self.cost)

    def _add(self, cycles):
        if self.charged is None:
            return "s_pend += %s;" % cycles
        return "s_pend += (%s) - (%s);" % (cycles, self.charged)

    def charge(self, tables, prefix):
        """C that adds the cycles taken so far to the pending count, as the
        step-by-step code has them when a store hands them on."""
        _, cycles = self._cycles(tables, prefix)
        out = self._add(cycles)
        self.charged = cycles
        return out

    def commit(self, tables, prefix):
        """C that hands this state to the machine: the cycles, then the scoreboard."""
        out = []
        fr, cycles = self._cycles(tables, prefix)
        block = fr != "0u"
        if block:
            # The frees are worked out once (a compiler that does not
            # optimise would work them out at each use).
            out.append("{ const uint32_t f = %s;" % fr)
            fr, cycles = "f", "%du - f" % self.cost
        out.append(self._add(cycles))
        if self.S is None:
            out.append("lp[s] = (uint8_t)(n - %s);" % fr if fr != "0u" else "")
        elif self.zero_s:
            out.append("lp[s] = 0;")
        for i, v in sorted(self.writes.items()):
            out.append("lp[%d] = %s;" % (i, "(uint8_t)c0" if v is None else "%du" % v))
        if self.S is not None:
            out.append("cpu->load_stall_reg = %du;" % self.S)
        out.append("cpu->load_last_reg = %du;" % self.L)
        if self.C is not None:
            out.append("cpu->load_last_cost = %du;" % self.C)
        if self.slot is not None:
            out.append("cpu->load_slot_reg = %du;" % self.slot)
        if block:
            out.append("}")
        return " ".join(x for x in out if x)

    def exit_plain(self):
        """Whether the state it leaves meets the entry condition of a run."""
        return self.L == 32 and self.writes.get(0, 0) == 0


def _line_start(pc):
    """Whether pc begins a line of the instruction cache (four words)."""
    return pc % 16 == 0


def _fetch(pc):
    """The instruction cache's fetch at pc (slot 21): a miss refills the line
    from pc, costs its refill and ends the last load's overlap countdown, as
    the interpreter's fetch does. Made wherever the line may not hold pc:
    where a run begins (a line's first word, a jump's target, the return
    from a call) and at a delay slot that begins a line; inside a line the
    words after a fetched one are always held."""
    return "tw_fetch(cpu, 0x%08Xu);" % pc


def _held_fetches(window, runs, inside, entry, direct, functions):
    """The fetch points (addresses) where the cache is known to hold the
    word already, so the fetch would be a hit and is not made. A fetch at a
    cached address makes the words from it to its line's end held; a hit
    there means the same, since a line is only ever filled from some word
    to its end. Only fetches of another line with the same index evict a
    held line. What is known is forgotten where guest code may run that
    this function does not see: at its entry, at every loop back-edge (the
    interrupt check) and after a call, except a direct call of a function
    of this library that makes no calls and has no loops, which evicts
    only the lines its own code shares an index with. Edges that carry
    knowledge all lead forward, so one pass in address order is enough."""
    def index(line):
        return (line >> 4) & 0xFF

    into = {entry: {}}

    def meet(target, know):
        if target not in inside:
            return
        if target in into:
            old = into[target]
            into[target] = {l: max(a, old[l]) for l, a in know.items() if l in old}
        else:
            into[target] = dict(know)

    for run in runs:
        if len(run) >= 2:
            pc = run[-2]
            kind, target = _kind(window.word(pc), pc)
            if kind in ("branch", "jump") and target in inside and target <= pc:
                into[target] = {}
            if kind in ("call", "callr") and not (kind == "call" and target in direct and
                                                  _clean_callee(window, functions.get(target))):
                into[pc + 8] = {}
    held = set()
    for run in runs:
        know = dict(into.get(run[0], {}))

        def fetch(a):
            if a > 0x9FFFFFFF:
                return
            line = a & ~15
            if line in know and know[line] <= a:
                held.add(a)
                return
            for other in [l for l in know if l != line and index(l) == index(line)]:
                del know[other]
            know[line] = a

        fetch(run[0])
        nxt = run[-1] + 4
        pc = run[-2] if len(run) >= 2 else None
        kind, target = _kind(window.word(pc), pc) if pc is not None else ("plain", None)
        if kind not in ("plain", "load", "store"):
            if _line_start(pc + 4):
                fetch(pc + 4)
            if kind in ("branch", "jump") and target in inside and target > pc:
                meet(target, know)
            if kind == "branch":
                meet(pc + 8, know)
            elif kind == "call" and target in direct and _clean_callee(window, functions.get(target)):
                lines = {a & ~15 for a in functions[target]}
                meet(pc + 8, {l: a for l, a in know.items()
                              if not any(c != l and index(c) == index(l) for c in lines)})
        else:
            meet(nxt, know)
    return held


def _clean_callee(window, addresses):
    """Whether a function (its addresses) makes no call and closes no loop:
    running it runs no other guest code and no interrupt check."""
    if addresses is None:
        return False
    inside = set(addresses)
    for pc in addresses:
        kind, target = _kind(window.word(pc), pc)
        if kind in ("call", "callr"):
            return False
        if kind in ("branch", "jump") and target in inside and target <= pc:
            return False
    return True


def _runs(window, addresses, targets, entry, calls_after):
    """The straight-line runs: [(first pc, [pcs of its instructions])]."""
    inside = set(addresses)
    starts = {entry} | set(targets) | set(calls_after)
    runs, cur = [], None
    skip = set()
    for pc in addresses:
        if pc in skip:
            continue
        if cur is None or pc in starts or pc - 4 not in inside or _line_start(pc):
            cur = []
            runs.append(cur)
        kind, _ = _kind(window.word(pc), pc)
        cur.append(pc)
        if kind not in ("plain", "load", "store"):
            cur.append(pc + 4)
            skip.add(pc + 4)
            cur = None
        elif pc + 4 not in inside:
            cur = None
    return runs


# How many runs one fast form may take in: each run it falls through into
# is also a run of its own (entered by a jump, or on a miss), so its code is
# made again for every run that takes it in.
MAX_CHAIN = 4


def _chain(window, runs, k, inside):
    """Run k and the runs it falls through into, at most MAX_CHAIN of them."""
    chain = [runs[k]]
    while len(chain) < MAX_CHAIN and k + 1 < len(runs):
        run, nxt = runs[k], runs[k + 1]
        if len(run) >= 2 and _kind(window.word(run[-2]), run[-2])[0] not in ("plain", "load", "store"):
            break
        if nxt[0] != run[-1] + 4 or nxt[0] not in inside:
            break
        chain.append(nxt)
        k += 1
    return chain


def _fast_op(w, pc):
    """An instruction's work without its timing (loads: the RAM path)."""
    op, rs, rt = w >> 26, (w >> 21) & 31, (w >> 16) & 31
    kind, _ = _kind(w, pc)
    if kind == "load":
        width = {32: "byte", 36: "byte", 33: "half", 37: "half", 35: "word"}[op]
        mask = {"byte": " & 0xFFu", "half": " & 0xFFFFu", "word": ""}[width]
        ext = {32: "(uint32_t)(int32_t)(int8_t)v", 33: "(uint32_t)(int32_t)(int16_t)v", 35: "v", 36: "v", 37: "v"}[op]
        return "{ const uint32_t v = cpu->read_%s(%s + 0x%08Xu)%s; %s }" % (
            width, _r(rs), _simm(w) & 0xFFFFFFFF, mask, _set(rt, ext) or "(void)v;")
    if kind == "store":
        store = {40: "cpu->write_byte(%s, %s & 0xFFu);", 41: "cpu->write_half(%s, %s & 0xFFFFu);",
                 43: "cpu->write_word(%s, %s);"}[op]
        return store % ("%s + 0x%08Xu" % (_r(rs), _simm(w) & 0xFFFFFFFF), _r(rt))
    return _plain(w, pc)


def _is_mf(w):
    return w >> 26 == 0 and (w & 63) in (16, 18)


def _is_muldiv(w):
    """MFHI, MFLO, MULT, MULTU, DIV, DIVU: the instructions that read or set the HI/LO ready cycle."""
    return w >> 26 == 0 and (w & 63) in (16, 18, 24, 25, 26, 27)


def _ram_check(w, sim, tables, prefix, back):
    """The test a fast load makes: outside RAM, hand the state as it is
    before the load to the machine and go on in the step-by-step code."""
    rs = (w >> 21) & 31
    return "if (!TW_RAM(%s + 0x%08Xu)) { %s goto %s; }" % (_r(rs), _simm(w) & 0xFFFFFFFF, sim.commit(tables, prefix), back)


# What a fast run reads of the scoreboard as it is entered: the register
# the overlap countdown stands on, its count and the last load's cost.
_RUN_HEAD = "const uint32_t s = cpu->load_stall_reg, n = lp[s], c0 = cpu->load_last_cost; (void)s; (void)n; (void)c0;"


def _fast_run(window, chain, tables, prefix, fold=False, held=frozenset()):
    """The code of a run and of the runs it falls through into (chain), its
    timing charged once: None when the model cannot be worked out at
    translation time (the step-by-step code runs). Where the next run's
    first word may not be held, the code tests the library's record: a hit
    changes nothing, so the model goes on; otherwise the state so far
    reaches the CPU record and the next run is entered as a jump enters it,
    which makes the fetch. A chain's stores hand on the cycles the
    step-by-step code would.
    fold: the counter the HI/LO ready cycle is kept against must move as
    step by step (see function_c); it moves at loads and at stores (the bus
    hands the cycles on before each), so the run hands over to the
    step-by-step code before its first load or store, as at a HI/LO read,
    and has no fast form when that is its first instruction."""
    sim = _Sim()
    body = []
    i = 0
    made = len(tables)
    run = [pc for part in chain for pc in part]
    joins = {part[0] for part in chain[1:]}
    # A run whose delay slot begins a line had no fast form before: its
    # stores hand on the cycles the step-by-step code would.
    last = run[-2] if len(run) >= 2 else run[-1]
    exact = len(chain) > 1 or _kind(window.word(last), last)[0] not in ("plain", "load", "store") and \
        _line_start(last + 4) and last + 4 not in held
    try:
        while i < len(run):
            pc = run[i]
            w = window.word(pc)
            if pc in joins and pc not in held:
                body.append("if (!tw_held(0x%08Xu)) { %s goto L_%08X; }" % (pc, sim.commit(tables, prefix), pc))
            kind, target = _kind(w, pc)
            if kind in ("plain", "load", "store"):
                if _is_mf(w) or (fold and kind in ("load", "store")):
                    # The HI/LO wait reads the countdown, a folded access
                    # hands the cycles on: from here step by step.
                    if i == 0:
                        raise Untranslatable("nothing before the hand-over")
                    body.append("%s goto G_%08X;" % (sim.commit(tables, prefix), pc))
                    return body, None
                if kind == "load":
                    body.append(_ram_check(w, sim, tables, prefix, "G_%08X" % pc))
                    sim.load(w)
                else:
                    sim.step(w)
                    if exact and kind == "store":
                        body.append(sim.charge(tables, prefix))
                body.append(_fast_op(w, pc))
                i += 1
                continue
            spc = pc + 4
            sw = window.word(spc)
            skind, _ = _kind(sw, spc)
            if _is_mf(sw):
                raise Untranslatable("HI/LO read in a delay slot")
            if fold and skind in ("load", "store"):
                raise Untranslatable("folded access in a delay slot")
            before = sim.copy()
            sim.step(w)
            if skind == "load":
                if kind in ("call", "callr") and (sw >> 21) & 31 in (31, (w >> 11) & 31):
                    raise Untranslatable("delay slot load based on the link register")
                pre = _ram_check(sw, before, tables, prefix, "G_%08X" % pc)
            else:
                pre = ""

            def slot_code(sim, head=""):
                if skind == "load":
                    sim.load(sw)
                else:
                    sim.step(sw)
                    if exact and skind == "store":
                        head += sim.charge(tables, prefix) + " "
                return head + _fast_op(sw, spc) + " " + sim.commit(tables, prefix)

            if _line_start(spc) and spc not in held:
                # Its fetch comes between the two steps. On a hit in the
                # record the model goes on; otherwise the state after the
                # first reaches the CPU record, the fetch is made, and the
                # slot is timed as a run of its own.
                if not sim.exit_plain():
                    raise Untranslatable("delay slot beginning a cache line after a load")
                hit = sim.copy()
                held_slot = slot_code(hit)
                miss_head = "%s %s { %s " % (sim.commit(tables, prefix), _fetch(spc), _RUN_HEAD)
                sim = _Sim()
                miss_slot = slot_code(sim, miss_head) + " }"
                slot = "if (tw_held(0x%08Xu)) { %s } else { %s }" % (spc, held_slot, miss_slot)
                if not hit.exit_plain():
                    sim = hit
            else:
                slot = slot_code(sim)
            commit = ""
            after = pc + 8
            return body, (kind, target, pre, slot, commit, sim, after)
    except Untranslatable:
        del tables[made:]
        return None
    return body, ("end", None, "", "", sim.commit(tables, prefix), sim, None)


def function_c(window, entry, addresses, targets, direct=frozenset(), callees=None):
    inside = set(addresses)
    calls_after = set()
    for pc in addresses:
        kind, _ = _kind(window.word(pc), pc)
        if kind in ("call", "callr"):
            calls_after.add(pc + 8)
    runs = _runs(window, addresses, targets, entry, calls_after)
    tables = []
    prefix = "tw_t%08X" % (entry | 0x80000000)
    # The HI/LO ready cycle is kept against the machine's counter, which the
    # interpreter's RAM loads bring up to date: a function using HI/LO runs
    # step by step and hands its cycles on at each RAM load too.
    fold = any(_is_muldiv(window.word(pc)) for pc in addresses)
    held = _held_fetches(window, runs, inside, entry, direct, callees or {})
    chains, fasts = [], []
    for k in range(len(runs)):
        chain = _chain(window, runs, k, inside)
        fast = None
        while chain:
            fast = _fast_run(window, chain, tables, prefix, fold, held)
            if fast is not None:
                break
            chain = chain[:-1]
        chains.append(chain)
        fasts.append(fast)
    has_fast = {run[0] for run, f in zip(runs, fasts) if f is not None}
    lines = ["void func_%08X(CPUState* cpu) { tw_ic_forget(); tw_f_%08X(cpu); tw_flush(); }" % (entry | 0x80000000, entry | 0x80000000),
             "static void tw_f_%08X(CPUState* cpu) {" % (entry | 0x80000000), "  uint32_t* const r = cpu->gpr;",
             "  uint8_t* const lp = cpu->load_pending;", "  (void)lp;", "  goto L_%08X;" % entry]

    def enter(target, sim):
        # A run entered from a fast run whose state meets its condition skips the test.
        if sim is not None and sim.exit_plain() and target in has_fast:
            return "B_%08X" % target
        return "L_%08X" % target

    for run, chain, fast in zip(runs, chains, fasts):
        first = run[0]
        end = chain[-1] if chain else run
        if fast is not None:
            body, tail = fast
            lines.append("L_%08X: if (cpu->load_last_reg != 32u || lp[0]) goto G_%08X;" % (first, first))
            lines.append("B_%08X: {" % first)
            if first not in held:
                lines.append("  " + _fetch(first))
            lines.append("  " + _RUN_HEAD)
            lines.extend("  " + b for b in body)
            if tail is not None:
                kind, target, pre, slot, commit, sim, after = tail
                w = window.word(end[-2]) if kind != "end" else None
                if kind == "end":
                    nxt = end[-1] + 4
                    if nxt in inside:
                        lines.append("  %s goto %s;" % (commit, enter(nxt, sim)))
                    else:
                        lines.append("  %s cpu->pc = 0x%08Xu; tw_leave(); return;" % (commit, nxt))
                elif kind == "branch":
                    go = _goto_fast(target, end[-2], enter(target, sim)) if target in inside else \
                        "{ cpu->pc = 0x%08Xu; tw_leave(); return; }" % target
                    lines.append("  { %s const int c = %s; %s %s if (c) %s }" % (pre, _cond(w), slot, commit, go))
                elif kind == "jump":
                    go = _goto_fast(target, end[-2], enter(target, sim)) if target in inside else \
                        "{ cpu->pc = 0x%08Xu; tw_leave(); return; }" % target
                    lines.append("  { %s %s %s %s }" % (pre, slot, commit, go))
                elif kind == "jr":
                    rs = (w >> 21) & 31
                    lines.append("  { %s const uint32_t t = %s; %s %s cpu->pc = t; tw_leave(); return; }"
                                 % (pre, _r(rs), slot, commit))
                elif kind == "call" and target in direct:
                    lines.append("  { %s r[31] = 0x%08Xu; %s %s tw_f_%08X(cpu); if (cpu->pc != 0x%08Xu) return; }"
                                 % (pre, after, slot, commit, target | 0x80000000, after))
                elif kind == "call":
                    lines.append("  { %s r[31] = 0x%08Xu; %s %s tw_flush(); "
                                 "s_table->dispatch_call(cpu, 0x%08Xu, 0x%08Xu); tw_ic_forget(); }"
                                 % (pre, after, slot, commit, target, after))
                else:  # callr
                    rs, rd = (w >> 21) & 31, (w >> 11) & 31
                    link = ("r[%d] = 0x%08Xu; " % (rd, after)) if rd else ""
                    lines.append("  { %s const uint32_t t = %s; %s%s %s tw_flush(); "
                                 "s_table->dispatch_call(cpu, t, 0x%08Xu); tw_ic_forget(); }"
                                 % (pre, _r(rs), link, slot, commit, after))
                if kind in ("branch", "call", "callr"):
                    if after in inside:
                        # After a call other code ran; past a branch the state is the model's.
                        lines.append("  goto %s;" % (enter(after, sim) if kind == "branch" else "L_%08X" % after))
                    else:
                        lines.append("  cpu->pc = 0x%08Xu; tw_leave(); return;" % after)
            lines.append("}")
        else:
            lines.append("L_%08X: ;" % first)
        lines.extend(_generic_run(window, run, inside, direct, fold, held))
    lines.append("}")
    return "\n".join(tables + lines) + "\n"


def _goto_fast(target, pc, label):
    return _goto(target, pc, label)


def _generic_run(window, run, inside, direct, fold=False, held=frozenset()):
    """The run instruction by instruction, each taking its step on the CPU
    record's scoreboard: entered when the fast code's condition fails or it
    meets a load outside RAM or a HI/LO read."""
    lines = []
    skip = set()
    for pc in run:
        if pc in skip:
            continue
        w = window.word(pc)
        kind, target = _kind(w, pc)
        label = "G_%08X: " % pc
        if (pc == run[0] or _line_start(pc)) and pc not in held:
            label += _fetch(pc) + " "
        if kind in ("plain", "load", "store"):
            lines.append("%s%s" % (label, _simple(w, pc, fold)))
            if pc + 4 not in inside:
                lines.append("  cpu->pc = 0x%08Xu; tw_leave(); return;" % (pc + 4))
            elif pc == run[-1]:
                lines.append("  goto L_%08X;" % (pc + 4))
            continue
        slot = _simple(window.word(pc + 4), pc + 4, fold)
        if _line_start(pc + 4) and pc + 4 not in held:
            slot = _fetch(pc + 4) + " " + slot
        skip.add(pc + 4)
        after = pc + 8
        if kind == "branch":
            go = _goto(target, pc) if target in inside else \
                 "{ cpu->pc = 0x%08Xu; tw_leave(); return; }" % target
            lines.append("%s{ %s const int c = %s; %s if (c) %s }" % (label, _step(w), _cond(w), slot, go))
        elif kind == "jump":
            go = _goto(target, pc) if target in inside else \
                 "cpu->pc = 0x%08Xu; tw_leave(); return;" % target
            lines.append("%s{ %s %s %s }" % (label, _step(w), slot, go))
            continue
        elif kind == "jr":
            rs = (w >> 21) & 31
            lines.append("%s{ %s const uint32_t t = %s; %s cpu->pc = t; tw_leave(); return; }"
                         % (label, _step(w), _r(rs), slot))
            continue
        elif kind == "call" and target in direct:
            # A function of this library whose bytes the caller's ranges
            # cover: called directly; one that left elsewhere ends this too.
            lines.append("%s{ %s r[31] = 0x%08Xu; %s tw_f_%08X(cpu); if (cpu->pc != 0x%08Xu) return; }"
                         % (label, _step(w), after, slot, target | 0x80000000, after))
        elif kind == "call":
            lines.append("%s{ %s r[31] = 0x%08Xu; %s tw_flush(); "
                         "s_table->dispatch_call(cpu, 0x%08Xu, 0x%08Xu); tw_ic_forget(); }"
                         % (label, _step(w), after, slot, target, after))
        else:  # callr
            rs, rd = (w >> 21) & 31, (w >> 11) & 31
            link = ("r[%d] = 0x%08Xu; " % (rd, after)) if rd else ""
            lines.append("%s{ %s const uint32_t t = %s; %s%s tw_flush(); "
                         "s_table->dispatch_call(cpu, t, 0x%08Xu); tw_ic_forget(); }"
                         % (label, _step(w), _r(rs), link, slot, after))
        if after not in inside:
            lines.append("  cpu->pc = 0x%08Xu; tw_leave(); return;" % after)
        else:
            lines.append("  goto L_%08X;" % after)
    return lines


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
    body = ["void func_%08X(CPUState* cpu);\nstatic void tw_f_%08X(CPUState* cpu);\n" % (f[1] | 0x80000000, f[1] | 0x80000000)
            for f in functions]
    hilo = any(_is_muldiv(f[0].word(pc)) for f in functions for pc in f[2])
    callees = {f[1]: f[2] for f in functions}
    body += [function_c(w, e, a, t, d, callees) for w, e, a, t, _, d in functions]
    text = "".join(body)
    pair = zlib.crc32(text.encode()) << 32 | zlib.adler32(text.encode())
    head = [
        "/* Generated from captured overlay code. */",
        "#include <stdint.h>",
        "#include \"runcode/overlay_abi.h\"",
        "#pragma GCC diagnostic ignored \"-Wunused-label\"",
        "static PsxOverlayCallbacks* s_table;",
        "/* The addresses the bus maps to RAM; every other load is timed by the runtime. */",
        "#define TW_RAM(a) (((a) & (((a) << 1) | 0x1F800000u) & 0x9F800000u) == 0)",
        "static uint32_t s_pend;",
        "/* The interpreter's instruction step: one cycle, or one turn of the last",
        "   load's overlap countdown; then the last load's countdown starts. Code",
        "   built by tcc calls them: its code for them written out at each use is slower. */",
        "static inline void tw_step_head(CPUState* cpu) {",
        "  uint8_t* const p = &cpu->load_pending[cpu->load_stall_reg];",
        "  if (*p) --*p; else ++s_pend;",
        "}",
        "static inline void tw_step_tail(CPUState* cpu) {",
        "  uint8_t* const lp = cpu->load_pending;",
        "  const uint32_t d = cpu->load_last_reg;",
        "  if (d == 32u) { lp[32] = (uint8_t)cpu->load_last_cost; cpu->load_slot_reg = 32u; return; }",
        "  lp[d] = (uint8_t)cpu->load_last_cost;",
        "  cpu->load_last_reg = 32u;",
        "  cpu->load_stall_reg = (uint8_t)(cpu->load_stall_reg | (d & 31u));",
        "  cpu->load_slot_reg = (uint8_t)d;",
        "}",
        "/* A load from RAM: its step, then the access cost (more after a non-load). */",
        "static inline void tw_ram_load(CPUState* cpu, uint32_t rt, uint32_t rs) {",
        "  uint8_t* const lp = cpu->load_pending;",
        "  uint8_t* const p = &lp[cpu->load_stall_reg];",
        "  if (*p) --*p; else ++s_pend;",
        "  if (rs) lp[rs] = 0;",
        "  const uint32_t o = cpu->load_last_reg;",
        "  uint32_t k;",
        "  if (rt == o) { lp[0] = (uint8_t)cpu->load_last_cost; cpu->load_slot_reg = 0; k = cpu->load_stall_reg; }",
        "  else { lp[o] = (uint8_t)cpu->load_last_cost; cpu->load_slot_reg = (uint8_t)o; k = cpu->load_stall_reg | (o & 31u); }",
        "  lp[k] = 0;",
        "  cpu->load_stall_reg = 0;",
        "  cpu->load_last_cost = 5;",
        "  s_pend += o == 32u ? 7u : 5u;",
        "  cpu->load_last_reg = (uint8_t)rt;",
        "}",
        "/* The lines of the instruction cache this library's own fetches filled",
        "   (the first word held, by cache index) since other guest code last ran:",
        "   a fetch there is a hit, which changes nothing, so it is not made. The",
        "   address is a constant at every fetch, so the test is two compares. */",
        "static uint32_t tw_ic_first[256], tw_ic_gen[256], tw_gen = 1;",
        "static void tw_ic_forget(void) {",
        "  if (++tw_gen == 0) { uint32_t i; for (i = 0; i < 256u; ++i) tw_ic_gen[i] = 0; tw_gen = 1; }",
        "}",
        "static void tw_fetch_miss(CPUState* cpu, uint32_t a, uint32_t i) {",
        "  s_table->icache_fetch(cpu, a);",
        "  if (a > 0x9FFFFFFFu) return; /* uncached: nothing filled */",
        "  tw_ic_first[i] = a;",
        "  tw_ic_gen[i] = tw_gen;",
        "}",
        "/* Held: the line's first word filled lies between the line's start and a. */",
        "#define tw_held(a) (tw_ic_gen[((a) >> 4) & 0xFFu] == tw_gen && \\",
        "  tw_ic_first[((a) >> 4) & 0xFFu] - ((a) & ~15u) <= ((a) & 15u))",
        "#define tw_fetch(cpu, a) do { if (!tw_held(a)) tw_fetch_miss(cpu, a, ((a) >> 4) & 0xFFu); } while (0)",
        "uint32_t overlay_abi(void) { return %du; }" % abi,
        "uint64_t overlay_pair_id(void) { return 0x%016XULL; }" % pair,
        "void overlay_init(PsxOverlayCallbacks* callbacks) { s_table = callbacks; }",
        "/* The pending cycles to the machine: inline in the library's own code,",
        "   the exported name for the runtime's store hook. */",
        "#define tw_flush() do { const uint32_t tw_n = s_pend; if (tw_n) { s_pend = 0; s_table->advance_cycles(tw_n); } } while (0)",
        "void overlay_flush_cycles(void) { tw_flush(); }",
        "/* Leaving a function. The pending cycles reach the machine on the way back",
        "   to the runtime (the exported function's own code), and before anything",
        "   that reads the machine's counter: a store, a load outside RAM, a call",
        "   out, a loop's interrupt check. A function that returns to a caller in",
        "   this library keeps them pending, unless the library sets the HI/LO",
        "   ready cycle, which is kept against the counter as the batch stands. */",
        "#define tw_leave() %s" % ("tw_flush()" if hilo else "((void)0)"),
        "",
    ]
    made = [(e | 0x80000000, crc_of(w, rng), rng) for w, e, a, t, rng, d in functions]
    return "\n".join(head) + text, pair, made, left_out
