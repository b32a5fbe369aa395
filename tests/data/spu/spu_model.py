#!/usr/bin/env python3
"""Independent model of the sound processor, written straight from its
description, used once to produce the golden checksums in golden.txt for the
scripted programs (*.spu) next to it. It shares nothing with the C++ module
but the Gaussian table, which it reads out of devices/audio/spu.cpp as data.

Usage: python3 tests/data/spu/spu_model.py > tests/data/spu/golden.txt
"""
import os
import re
import sys
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", "..", ".."))


def load_gauss():
    src = open(os.path.join(ROOT, "devices", "audio", "spu.cpp")).read()
    body = src[src.index("spu_gauss_table[512] = {"):]
    body = body[body.index("{") + 1:body.index("};")]
    vals = [int(t) for t in re.findall(r"-?\d+", body)]
    assert len(vals) == 512
    return vals


GAUSS = load_gauss()
POS = [0, 60, 115, 98, 122] + [0] * 11
NEG = [0, 0, -52, -55, -60] + [0] * 11


def s16(v):
    v &= 0xFFFF
    return v - 0x10000 if v & 0x8000 else v


def sat(v):
    return max(-32768, min(32767, v))


def asr(v, n):
    return v >> n  # Python's >> on ints is arithmetic


class Envelope:
    """Level and counter of one ADSR envelope or volume sweep."""

    def __init__(self):
        self.level = 0
        self.counter = 0


def tick(env, L, rate, dec, exp, release_rule=False):
    """One envelope tick on magnitude L; returns the new magnitude."""
    if dec:
        step = -8 + (rate & 3)
    else:
        step = 7 - (rate & 3)
    inc = 0x8000
    if rate < 44:
        step = step * (2 ** (11 - rate // 4))
    elif rate >= 48:
        inc = 0x8000 >> (rate // 4 - 11)
    if exp and dec:
        step = asr(step * L, 15)
    if exp and not dec and L >= 0x6000:
        if rate < 40:
            step = asr(step, 2)
        elif rate < 44:
            step = asr(step, 1)
            inc = 0x4000
        else:
            inc >>= 2
    if inc == 0:
        if release_rule:
            if rate // 4 != 31:
                inc = 1
        elif rate != 127:
            inc = 1
    env.counter += inc
    if env.counter & 0x8000:
        env.counter = 0
        L = max(0, min(0x7FFF, L + step))
    return L


class Voice:
    def __init__(self):
        self.active = False
        self.addr = 0
        self.rep = 0
        self.block = [0] * 28
        self.prev = [0, 0, 0]  # samples 25, 26, 27 of the previous block
        self.idx = 0
        self.pc = 0
        self.h1 = 0
        self.h2 = 0
        self.flags = 0
        self.env = Envelope()
        self.phase = "A"
        self.sfx = False

    def sample(self, k):
        if k >= 0:
            return self.block[k]
        return self.prev[3 + k]


class Spu:
    def __init__(self):
        self.ram = bytearray(0x80000)
        self.regs = [0] * 256
        self.v = [Voice() for _ in range(24)]
        self.vsweep = [[Envelope(), Envelope()] for _ in range(24)]
        self.msweep = [Envelope(), Envelope()]
        self.kon_now = 0
        self.endx = 0
        self.noise = 0
        self.ntimer = 0
        self.irq = 0
        self.xfer = 0
        self.gain_master = 256
        self.gain_music = 256
        self.gain_sfx = 256
        self.sfx_mask = 0
        self.rev_cur = 0
        self.rev_phase = 0
        self.hold = [0, 0]
        self.rout = [0, 0]
        self.ring = []
        self.pushed = 0
        self.cap = 0

    # -- registers ---------------------------------------------------------
    def reg(self, a):
        return self.regs[(a - 0x1F801C00) // 2]

    def vreg(self, v, off):
        return self.regs[v * 8 + off // 2]

    def cnt(self):
        return self.reg(0x1F801DAA)

    def irq_check(self, a, n):
        if not (self.cnt() & 0x40):
            return
        a &= 0x7FFFF
        target = self.reg(0x1F801DA4)
        if a // 8 <= target <= (a + n - 1) // 8 and not self.irq:
            self.irq = 1

    def rd16(self, a):
        return s16(self.ram[a] | self.ram[a + 1] << 8)

    def wr16(self, a, v):
        v &= 0xFFFF
        self.ram[a] = v & 0xFF
        self.ram[a + 1] = v >> 8

    def write(self, a, val):
        if not (0x1F801C00 <= a < 0x1F801E00):
            return
        val &= 0xFFFF
        self.regs[(a - 0x1F801C00) // 2] = val
        off = a - 0x1F801C00
        if off < 0x180:
            v, r = off // 16, off % 16
            if r == 0xE:
                self.v[v].rep = (val * 8) & 0x7FFF0
            elif r in (0, 2):
                sw = self.vsweep[v][r // 2]
                sw.counter = 0
                if not val & 0x8000:
                    sw.level = s16(val * 2)
            return
        if a in (0x1F801D80, 0x1F801D82):
            sw = self.msweep[(a - 0x1F801D80) // 2]
            sw.counter = 0
            if not val & 0x8000:
                sw.level = s16(val * 2)
        elif a == 0x1F801D88:
            self.key_on(val)
        elif a == 0x1F801D8A:
            self.key_on((val & 0xFF) << 16)
        elif a == 0x1F801D8C:
            self.key_off(val)
        elif a == 0x1F801D8E:
            self.key_off((val & 0xFF) << 16)
        elif a == 0x1F801DA2:
            self.rev_cur = val * 8
        elif a == 0x1F801DA6:
            self.xfer = val * 8
            self.irq_check(self.xfer, 2)
        elif a == 0x1F801DA8:
            self.irq_check(self.xfer, 2)
            if self.xfer <= 0x7FFFE:
                self.wr16(self.xfer, val)
            self.xfer = (self.xfer + 2) % 0x80000
        elif a == 0x1F801DAA:
            if val & 0x40:
                self.irq_check(self.xfer, 2)
            else:
                self.irq = 0
        elif a == 0x1F801DA4:
            self.irq_check(self.xfer, 2)

    def cur_vol(self, reg, sw):
        return sw.level if reg & 0x8000 else s16(reg * 2)

    def read(self, a):
        if 0x1F801E00 <= a < 0x1F801E60:
            v, side = (a - 0x1F801E00) // 4, ((a - 0x1F801E00) // 2) % 2
            return self.cur_vol(self.vreg(v, side * 2), self.vsweep[v][side]) & 0xFFFF
        if not (0x1F801C00 <= a < 0x1F801E00):
            return 0
        off = a - 0x1F801C00
        if off < 0x180:
            v, r = off // 16, off % 16
            if r in (0, 2):
                raw = self.vreg(v, r)
                return (self.vsweep[v][r // 2].level & 0xFFFF) if raw & 0x8000 else raw
            if r == 0xC:
                return self.v[v].env.level
            return self.reg(a)
        if a == 0x1F801DAE:
            c = self.cnt()
            return (c & 0x3F) | (self.irq << 6) | (((c >> 5) & 1) << 7) | (((self.cap >> 9) & 1) << 11)
        if a in (0x1F801DB8, 0x1F801DBA):
            side = (a - 0x1F801DB8) // 2
            return self.cur_vol(self.reg(0x1F801D80 + 2 * side), self.msweep[side]) & 0xFFFF
        if a == 0x1F801D9C:
            return self.endx & 0xFFFF
        if a == 0x1F801D9E:
            return self.endx >> 16
        if a in (0x1F801D80, 0x1F801D82):
            raw = self.reg(a)
            return (self.msweep[(a - 0x1F801D80) // 2].level & 0xFFFF) if raw & 0x8000 else raw
        return self.reg(a)

    def key_on(self, mask):
        for v in range(24):
            if mask >> v & 1:
                self.kon_now |= 1 << v
                vc = Voice()
                vc.active = True
                vc.idx = 28
                vc.addr = (self.vreg(v, 6) * 8) & 0x7FFF0
                vc.rep = (self.vreg(v, 0xE) * 8) & 0x7FFF0
                vc.sfx = bool(self.sfx_mask >> v & 1) or (self.vreg(v, 8) == 0 and self.vreg(v, 0xA) == 0)
                self.v[v] = vc
                self.endx &= ~(1 << v)

    def key_off(self, mask):
        for v in range(24):
            if mask >> v & 1 and self.v[v].active and not (self.kon_now >> v & 1):
                self.v[v].phase = "R"
                self.v[v].env.counter = 0

    def dma_write(self, w):
        self.irq_check(self.xfer, 4)
        if self.xfer <= 0x7FFFC:
            for i in range(4):
                self.ram[self.xfer + i] = (w >> (8 * i)) & 0xFF
        self.xfer = (self.xfer + 4) % 0x80000

    def dma_read(self):
        self.irq_check(self.xfer, 4)
        w = 0
        if self.xfer <= 0x7FFFC:
            w = int.from_bytes(self.ram[self.xfer:self.xfer + 4], "little")
        self.xfer = (self.xfer + 4) % 0x80000
        return w

    # -- voices --------------------------------------------------------------
    def fetch(self, v):
        vc = self.v[v]
        if vc.flags & 1:
            vc.addr = vc.rep
            if not vc.flags & 2:
                vc.phase = "R"
                vc.env.level = 0
                vc.env.counter = 0
        p = vc.addr & 0x7FFFF
        if p > 0x7FFF0:
            p = 0
        self.irq_check(p, 16)
        hdr, flags = self.ram[p], self.ram[p + 1]
        shift = min(hdr & 15, 12)
        filt = hdr >> 4
        vc.prev = vc.block[25:28]
        out = []
        for i in range(28):
            byte = self.ram[p + 2 + i // 2]
            nib = (byte >> (4 * (i % 2))) & 15
            if nib >= 8:
                nib -= 16
            smp = asr(nib * 4096, shift) + asr(POS[filt] * vc.h1 + NEG[filt] * vc.h2 + 32, 6)
            smp = sat(smp)
            out.append(smp)
            vc.h2, vc.h1 = vc.h1, smp
        vc.block = out
        if flags & 4:
            vc.rep = p
            self.regs[v * 8 + 7] = p // 8
        vc.flags = flags
        vc.idx = 0
        vc.addr = (p + 16) & 0x7FFFF
        if flags & 1:
            self.endx |= 1 << v

    def gauss(self, vc):
        i = (vc.pc >> 4) & 0xFF
        k = vc.idx
        acc = (GAUSS[255 - i] * vc.sample(k - 3) + GAUSS[511 - i] * vc.sample(k - 2)
               + GAUSS[256 + i] * vc.sample(k - 1) + GAUSS[i] * vc.sample(k))
        return s16(asr(acc, 15))

    def adsr(self, v):
        vc = self.v[v]
        adsr = self.vreg(v, 0xA) << 16 | self.vreg(v, 8)
        if vc.phase == "A" and vc.env.level >= 0x7FFF:
            vc.phase = "D"
        if vc.phase == "A":
            vc.env.level = tick(vc.env, vc.env.level, (adsr >> 8) & 0x7F, False, bool(adsr & 0x8000))
        elif vc.phase == "D":
            vc.env.level = tick(vc.env, vc.env.level, ((adsr >> 4) & 15) * 4, True, True)
            if vc.env.level < ((adsr & 15) + 1) * 0x800:
                vc.phase = "S"
        elif vc.phase == "S":
            vc.env.level = tick(vc.env, vc.env.level, (adsr >> 22) & 0x7F, bool(adsr >> 30 & 1), bool(adsr >> 31 & 1))
        else:
            vc.env.level = tick(vc.env, vc.env.level, ((adsr >> 16) & 31) * 4, True, bool(adsr >> 21 & 1),
                                release_rule=True)
            if vc.env.level == 0:
                vc.active = False

    def sweep(self, reg, sw):
        rate = reg & 0x7F
        neg_phase = bool(reg & 0x1000)
        if neg_phase:
            if sw.level > 0:
                mag = 0
            elif sw.level == -32768:
                mag = 32767
            else:
                mag = -sw.level
        else:
            mag = max(0, sw.level)
        mag = tick(sw, mag, rate, bool(reg & 0x2000), bool(reg & 0x4000))
        sw.level = -mag if neg_phase else mag

    # -- reverb -------------------------------------------------------------
    def raddr(self, r, k):
        b = self.reg(0x1F801DA2) * 8
        size = 0x80000 - b
        a = b + ((self.reg(r) * 8 + self.rev_cur + k - b) % size)
        return a & ~1

    def rr(self, r, k=0):
        a = self.raddr(r, k)
        self.irq_check(a, 2)
        return self.rd16(a)

    def rw(self, r, val):
        a = self.raddr(r, 0)
        self.irq_check(a, 2)
        self.wr16(a, sat(val))

    def reverb(self, l, r, w):
        def m(a, b):
            return asr(a * b, 15)

        g = lambda a: s16(self.reg(a))
        vI, vW = g(0x1F801DC4), g(0x1F801DCE)
        vC = [g(0x1F801DC6), g(0x1F801DC8), g(0x1F801DCA), g(0x1F801DCC)]
        vA1, vA2 = g(0x1F801DD0), g(0x1F801DD2)
        d1 = self.reg(0x1F801DC0) * 8
        d2 = self.reg(0x1F801DC2) * 8
        SL, SR, ESL, ESR = 0x1F801DD4, 0x1F801DD6, 0x1F801DE0, 0x1F801DE2
        DL, DR, EDL, EDR = 0x1F801DE4, 0x1F801DE6, 0x1F801DF0, 0x1F801DF2
        CL = [0x1F801DD8, 0x1F801DDC, 0x1F801DE8, 0x1F801DEC]
        CR = [a + 2 for a in CL]
        A1L, A1R, A2L, A2R = 0x1F801DF4, 0x1F801DF6, 0x1F801DF8, 0x1F801DFA
        p = self.rr(SL, -2)
        e = self.rr(ESL)
        if w:
            Lin = m(l, g(0x1F801DFC))
            self.rw(SL, p + m(vI, m(e, vW) + Lin - p))
            q = self.rr(SR, -2)
            f = self.rr(ESR)
            Rin = m(g(0x1F801DFE), r)
            self.rw(SR, q + m(vI, Rin + m(vW, f) - q))
            t = self.rr(DL, -2)
            u = self.rr(EDR)
            self.rw(DL, t + m(vI, Lin + m(vW, u) - t))
            s = self.rr(DR, -2)
            gg = self.rr(EDL)
            self.rw(DR, s + m(vI, Rin + m(vW, gg) - s))
        else:
            for reg_, k in ((SR, -2), (ESR, 0), (DL, -2), (EDR, 0), (DR, -2), (EDL, 0)):
                self.rr(reg_, k)
        J = sum(m(vC[i], self.rr(CL[i])) for i in range(4)) - m(vA1, self.rr(A1L, -d1))
        K = sum(m(vC[i], self.rr(CR[i])) for i in range(4))
        M = m(vA1, sat(J))
        if w:
            self.rw(A1L, J)
        M += self.rr(A1L, -d1)
        K -= m(vA1, self.rr(A1R, -d1))
        if w:
            self.rw(A1R, K)
        N = self.rr(A1R, -d1)
        M -= m(vA2, self.rr(A2L, -d2))
        P = N + m(vA1, sat(K))
        Q = m(vA2, sat(M))
        if w:
            self.rw(A2L, M)
        Q += self.rr(A2L, -d2)
        P -= m(vA2, self.rr(A2R, -d2))
        if w:
            self.rw(A2R, P)
        self.rout[0] = m(sat(Q), g(0x1F801D84))
        V = self.rr(A2R, -d2) + m(vA2, sat(P))
        self.rout[1] = m(sat(V), g(0x1F801D86))
        self.rev_cur = max(self.reg(0x1F801DA2) * 8, (self.rev_cur + 2) & 0x7FFFE)

    # -- render -------------------------------------------------------------
    def render(self, n):
        self.kon_now = 0
        cnt = self.cnt()
        cdvl, cdvr = s16(self.reg(0x1F801DB0)), s16(self.reg(0x1F801DB2))
        rmask = self.reg(0x1F801D98) | (self.reg(0x1F801D9A) & 0xFF) << 16
        nmask = self.reg(0x1F801D94) | (self.reg(0x1F801D96) & 0xFF) << 16
        any_on = any(vc.active for vc in self.v)
        out = []
        for _ in range(n):
            if not cnt & 0x8000:
                out += [0, 0]
                continue
            mv = []
            for side in range(2):
                reg = self.reg(0x1F801D80 + 2 * side)
                mv.append(self.cur_vol(reg, self.msweep[side]))
                if reg & 0x8000:
                    self.sweep(reg, self.msweep[side])
            dry = [0, 0]
            rin = [0, 0]
            cap1 = cap3 = 0
            if any_on:
                for v in range(24):
                    for side in range(2):
                        reg = self.vreg(v, 2 * side)
                        if reg & 0x8000:
                            self.sweep(reg, self.vsweep[v][side])
                for v in range(24):
                    vc = self.v[v]
                    if not vc.active:
                        continue
                    if vc.idx >= 28:
                        self.fetch(v)
                    raw = s16(self.noise) if nmask >> v & 1 else self.gauss(vc)
                    es = sat(asr(raw * vc.env.level, 15))
                    self.adsr(v)
                    vc.pc += self.vreg(v, 4) & 0x3FFF
                    while vc.pc > 4095 and vc.idx < 28:
                        vc.pc -= 4096
                        vc.idx += 1
                    if not vc.active:
                        continue
                    if v == 1:
                        cap1 = es
                    if v == 3:
                        cap3 = es
                    if es == 0:
                        continue
                    gain = self.gain_sfx if vc.sfx else self.gain_music
                    for side in range(2):
                        vol = self.cur_vol(self.vreg(v, 2 * side), self.vsweep[v][side])
                        c = asr(es * vol, 15)
                        if gain != 256:
                            c = asr(c * gain, 8)
                        dry[side] += c
                        if rmask >> v & 1:
                            rin[side] += c
            if self.ring:
                cd = self.ring.pop(0)
            else:
                cd = (0, 0)
            if cnt & 1:
                for side, vol in ((0, cdvl), (1, cdvr)):
                    c = asr(cd[side] * vol, 15)
                    if self.gain_music != 256:
                        c = asr(c * self.gain_music, 8)
                    dry[side] += c
                    if cnt & 4:
                        rin[side] += c
            for area, val in ((0, cd[0]), (0x400, cd[1]), (0x800, cap1), (0xC00, cap3)):
                self.irq_check(area + self.cap, 2)
                self.wr16(area + self.cap, val)
            self.cap = (self.cap + 2) & 0x3FF
            # noise
            self.ntimer -= ((cnt >> 8) & 3) + 4
            if self.ntimer < 0:
                x = self.noise
                bit = 1 ^ ((x >> 15) ^ (x >> 12) ^ (x >> 11) ^ (x >> 10)) & 1
                self.noise = ((x << 1) | bit) & 0xFFFF
                self.ntimer += 0x20000 >> ((cnt >> 10) & 15)
                if self.ntimer < 0:
                    self.ntimer += 0x20000 >> ((cnt >> 10) & 15)
            # reverb at half rate
            if not self.rev_phase:
                self.hold = rin[:]
                rv = self.rout[:]
                self.rev_phase = 1
            else:
                ins = []
                for side in range(2):
                    t = self.hold[side] + rin[side]
                    x = -32768 if t < -65536 else asr(t, 1)
                    ins.append(min(x, 32767))
                old = self.rout[:]
                self.reverb(ins[0], ins[1], bool(cnt & 0x80))
                rv = [asr(old[0] + self.rout[0], 1), asr(old[1] + self.rout[1], 1)]
                self.rev_phase = 0
            for side in range(2):
                x = sat(dry[side] + rv[side]) * mv[side]
                if self.gain_master == 256:
                    out.append(sat(asr(x, 15)))
                else:
                    out.append(sat(asr(asr(x, 15) * self.gain_master, 8)))
        return out


class Lcg:
    def __init__(self, seed):
        self.x = seed & 0xFFFFFFFF

    def byte(self):
        self.x = (self.x * 1103515245 + 12345) & 0xFFFFFFFF
        return (self.x >> 16) & 0xFF


def run_script(path):
    spu = Spu()
    stream = bytearray()
    for line in open(path):
        line = line.split("#", 1)[0].split()
        if not line:
            continue
        op, args = line[0], line[1:]
        if op == "w":
            spu.write(int(args[0], 16), int(args[1], 16))
        elif op == "read":
            stream += (spu.read(int(args[0], 16)) & 0xFFFF).to_bytes(2, "little")
        elif op == "block":
            addr, hdr, flags, rng = int(args[0], 16), int(args[1], 16), int(args[2], 16), Lcg(int(args[3]))
            spu.ram[addr:addr + 16] = bytes([hdr, flags] + [rng.byte() for _ in range(14)])
        elif op == "blocks":
            addr, count, rng, last = int(args[0], 16), int(args[1]), Lcg(int(args[2])), int(args[3], 16)
            for b in range(count):
                r = rng.byte()
                hdr = (r % 5) << 4 | (6 + r % 7)
                flags = last if b == count - 1 else 0
                spu.ram[addr + 16 * b:addr + 16 * b + 16] = bytes([hdr, flags] + [rng.byte() for _ in range(14)])
        elif op == "cd":
            n, rng = int(args[0]), Lcg(int(args[1]))
            frames = []
            for _ in range(n):
                lo = rng.byte() | rng.byte() << 8
                hi = rng.byte() | rng.byte() << 8
                frames.append((s16(lo) >> 1, s16(hi) >> 1))
            frames = frames[-352800:]
            spu.ring = (spu.ring + frames)[-352800:]
            spu.pushed += len(frames)
        elif op == "render":
            for smp in spu.render(int(args[0])):
                stream += (smp & 0xFFFF).to_bytes(2, "little")
        elif op == "gains":
            def g(p):
                return max(0, min(100, int(p))) * 256 // 100
            spu.gain_master, spu.gain_music, spu.gain_sfx = g(args[0]), g(args[1]), g(args[2])
        elif op == "dmaw":
            n, rng = int(args[0]), Lcg(int(args[1]))
            for _ in range(n):
                spu.dma_write(rng.byte() | rng.byte() << 8 | rng.byte() << 16 | rng.byte() << 24)
        elif op == "dmar":
            for _ in range(int(args[0])):
                stream += spu.dma_read().to_bytes(4, "little")
        elif op == "ram":
            addr, n = int(args[0], 16), int(args[1])
            stream += bytes(spu.ram[addr:addr + n])
        else:
            raise SystemExit("%s: unknown command %s" % (path, op))
    return zlib.crc32(bytes(stream)) & 0xFFFFFFFF, len(stream)


def main():
    names = sorted(f for f in os.listdir(HERE) if f.endswith(".spu"))
    for name in names:
        crc, size = run_script(os.path.join(HERE, name))
        print("%s %08x %d" % (name, crc, size))


if __name__ == "__main__":
    sys.exit(main())
