#!/usr/bin/env python3
"""Unity batches for a program or a library: which sources may share a unit.

A unity batch compiles several sources as one unit, so a name one source
declares at namespace scope (in the global, an unnamed or a named namespace:
a function, a constant, a type, an alias, an enumerator) or a macro it defines
becomes visible to the sources after it, and every unnamed namespace of the
batch is one namespace. Most such meetings fail to compile, but some compile
and change what a name means (a constant read from the wrong file, a better
overload found), so no clash may meet at all. This script reads each source
and puts two sources into one batch only when neither declares a name the
other declares or mentions:

  - a namespace-scope name of one source that appears as any identifier in the
    other (identical harmless redeclarations excepted: the same namespace
    alias, the same using-declaration, the same extern declaration);
  - a macro one source defines that appears in the other; a source defining a
    macro before one of its includes changes what the headers say, and
    compiles alone;
  - a source that includes a system header known to define common words as
    macros (X11's None, Bool, Status, through SDL_syswm.h too) compiles
    alone: the words would change meaning in every header after it;
  - using-directives at namespace scope: sources of one batch carry the same
    set, or a source without any comes before them (a directive reaches only
    the code after it).

A source that defines a function some link replaces (-Wl,--wrap=NAME, the
names given with --wrapped) compiles alone: the linker redirects only calls
between objects, and a call reaching it from a source of the same unit
(through a header's inline function or macro too) would keep reaching the
real function. So does a source whose path matches an --alone pattern.

Names from the test tree's own headers a source includes, and from the
headers beside the source, count as the source's, outside named namespaces
(inside one they reach another source only through a using-directive): two
sources that include the same header share them. The libraries' and the system's headers are left out: their names are
the same entities for every source, and a source that needs one includes it.

  unity_batches.py [--batch N] [--alone REGEX]... [--wrapped NAME...] -- SOURCE...
prints one line per source, in the order the target should list them:
"<batch>\\t<path>", where <batch> is empty for a source compiled alone.
"""
import argparse
import os
import re
import sys

TOKEN = re.compile(
    r'(?P<ws>\s+)'
    r'|(?P<comment>//[^\n]*|/\*.*?\*/)'
    r'|(?P<string>(?:u8|u|U|L)?R"(?P<delim>[^()\\\s]{0,16})\(.*?\)(?P=delim)"'
    r'|(?:u8|u|U|L)?"(?:\\.|[^"\\\n])*"'
    r"|(?:u8|u|U|L)?'(?:\\.|[^'\\\n])*')"
    r'|(?P<ident>[A-Za-z_][A-Za-z_0-9]*)'
    r'|(?P<number>\.?[0-9](?:[eEpP][+-]|[A-Za-z_0-9.\'])*)'
    r'|(?P<punct>::|->|<<=|>>=|<=|>=|==|!=|&&|\|\||\+\+|--|[-+*/%&|^!~=<>?:;,.(){}\[\]#])',
    re.S)

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TEST_TREE = os.path.join(ROOT, 'tests') + os.sep
HEADERS = {}  # path -> Source of a header of the test tree, read once

KEYWORDS = set("""
alignas alignof and asm auto bool break case catch char char8_t char16_t char32_t class concept const
consteval constexpr constinit const_cast continue co_await co_return co_yield decltype default delete do
double dynamic_cast else enum explicit export extern false final float for friend goto if inline int long
mutable namespace new noexcept not nullptr operator override private protected public register
reinterpret_cast requires return short signed sizeof static static_assert static_cast struct switch
template this thread_local throw true try typedef typeid typename union unsigned using virtual void
volatile wchar_t while
""".split())


# GoogleTest's macros whose arguments name a suite and a test.
TEST_MACROS = {'TEST', 'TEST_F', 'TEST_P', 'TYPED_TEST', 'TYPED_TEST_P', 'TYPED_TEST_SUITE',
               'TYPED_TEST_SUITE_P', 'REGISTER_TYPED_TEST_SUITE_P', 'INSTANTIATE_TEST_SUITE_P',
               'INSTANTIATE_TYPED_TEST_SUITE_P', 'GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST'}


# System headers that define common words as macros.
MACRO_HEADERS = re.compile(r'#\s*include\s*<(X11/|GL/glx|SDL2?/SDL_syswm\.h|SDL_syswm\.h|vulkan/vulkan_xlib)')


def strip_lines(text):
    """Joins continued lines and splits off preprocessor directives."""
    text = text.replace('\\\n', ' ')
    code, directives = [], []
    for line in text.split('\n'):
        if line.lstrip().startswith('#'):
            directives.append((len(code), line.strip()))
            code.append('')
        else:
            code.append(line)
    return '\n'.join(code), directives


def tokens(code):
    out = []
    pos = 0
    while pos < len(code):
        m = TOKEN.match(code, pos)
        if not m:
            out.append(code[pos])  # a stray character: kept as punctuation
            pos += 1
            continue
        pos = m.end()
        if m.group('ws') is not None or m.group('comment') is not None:
            continue
        # A literal's text never names anything.
        out.append('""' if m.group('string') is not None else m.group(0))
    return out


def is_ident(t):
    return bool(t) and (t[0].isalpha() or t[0] == '_')


class Source:
    def __init__(self, path, text):
        self.path = path
        self.decls = {}          # name -> set of declaration signatures
        self.defined = set()     # functions this source defines at namespace scope
        self.directives = set()  # using-directives at namespace scope, with their scope
        self.unnamed = set()     # names declared outside named namespaces
        self.macros = set()
        self.macro_before_include = False  # or includes a header of MACRO_HEADERS: compiles alone
        code, directives = strip_lines(text)
        self._read_directives(directives)
        self.headers = set()
        for _, d in directives:
            m = re.match(r'#\s*include\s+"([^"]+)"', d)
            if m:
                self._read_header(m.group(1))
        toks = tokens(code)
        self.idents = {t for t in toks if is_ident(t) and t not in KEYWORDS}
        for _, line in directives:
            self.idents.update(t for t in tokens(line[1:]) if is_ident(t))
        self._read_scope(toks)

    def _read_directives(self, directives):
        last_include = max((i for i, d in directives if re.match(r'#\s*include\b', d)), default=-1)
        for i, d in directives:
            m = re.match(r'#\s*define\s+([A-Za-z_][A-Za-z_0-9]*)', d)
            if m:
                self.macros.add(m.group(1))
                if i < last_include:
                    self.macro_before_include = True
            if MACRO_HEADERS.match(d):
                self.macro_before_include = True

    def _read_header(self, name):
        """Names a header of the test tree declares count as this source's, signed with
        the header: two sources that include the same header share them."""
        for base in (os.path.dirname(self.path), ROOT):
            path = os.path.normpath(os.path.join(base, name))
            if os.path.isfile(path):
                break
        else:
            return
        here = os.path.dirname(os.path.abspath(self.path)) + os.sep
        if not (path.startswith(TEST_TREE) or os.path.abspath(path).startswith(here)) or path in self.headers:
            return
        self.headers.add(path)
        if path not in HEADERS:
            HEADERS[path] = None  # while it is read: an include cycle stops here
            with open(path, encoding='utf-8', errors='replace') as f:
                HEADERS[path] = Source(path, f.read())
        header = HEADERS[path]
        if header is None:
            return
        # A header's names inside a named namespace reach a source only
        # through a using-directive, which the batch's order already keeps
        # to sources with the same directives.
        for n, sigs in header.decls.items():
            if n not in header.unnamed:
                continue
            for sig in sigs:
                self.declare(n, sig if sig is not None else 'header:' + path, harmless=True)
        for n in header.macros:
            self.declare(n, 'header:' + path, harmless=True)
        self.directives |= header.directives
        self.headers |= header.headers

    def declare(self, name, sig='', harmless=False):
        if not is_ident(name) or name in KEYWORDS:
            return
        if not getattr(self, '_named', False):
            self.unnamed.add(name)
        # A harmless redeclaration keeps its text as its signature; anything
        # else is unique to its source.
        self.decls.setdefault(name, set()).add(sig if harmless else None)

    def _read_scope(self, toks):
        """Walks the namespace-scope statements; class and function bodies are skipped."""
        i, n = 0, len(toks)
        scope = []  # names of the enclosing namespaces ('' for unnamed)
        while i < n:
            t = toks[i]
            if t == '}':
                if scope:
                    scope.pop()
                i += 1
                continue
            if t == ';':
                i += 1
                continue
            # namespace a::b { / namespace { / inline namespace x {
            j = i + 1 if t == 'inline' and i + 1 < n and toks[i + 1] == 'namespace' else i
            if toks[j] == 'namespace':
                k = j + 1
                name = []
                while k < n and toks[k] not in ('{', '=', ';'):
                    name.append(toks[k])
                    k += 1
                if k < n and toks[k] == '=':
                    end = self._find(toks, k, ';')
                    target = ''.join(toks[k + 1:end])
                    if name:
                        self.declare(name[0], 'namespace=' + target, harmless=True)
                    i = end + 1
                    continue
                scope.append(''.join(name))
                i = k + 1
                continue
            # extern "C" { ... } is not a scope of its own for names.
            if t == 'extern' and i + 2 < n and toks[i + 1] == '""' and toks[i + 2] == '{':
                scope.append('extern')
                i += 3
                continue
            self._named = any(x not in ('', 'extern') for x in scope)
            i = self._statement(toks, i, scope)

    @staticmethod
    def _find(toks, i, what):
        depth = 0
        while i < len(toks):
            t = toks[i]
            if t in '([{':
                depth += 1
            elif t in ')]}':
                depth -= 1
                if depth < 0:
                    return i
            elif t == what and depth == 0:
                return i
            i += 1
        return i

    @staticmethod
    def _skip_group(toks, i):
        """From an opening bracket, the index after its match."""
        depth = 0
        while i < len(toks):
            if toks[i] in '([{':
                depth += 1
            elif toks[i] in ')]}':
                depth -= 1
                if depth == 0:
                    return i + 1
            i += 1
        return i

    def _statement(self, toks, i, scope):
        """Reads one namespace-scope declaration from i; returns the index after it."""
        n = len(toks)
        start = i
        stmt = []        # the statement's tokens at bracket depth 0 (groups kept as their first token)
        groups = []      # (index in stmt, token index) of each bracket group
        while i < n:
            t = toks[i]
            if t == ';':
                i += 1
                break
            if t == '}':
                break    # the enclosing scope ends (a stray statement without ';')
            if t in '([':
                groups.append((len(stmt), i))
                end = self._skip_group(toks, i)
                inner = [x for x in toks[i + 1:end - 1] if is_ident(x) and x not in KEYWORDS]
                if t == '(' and self._macro_call(stmt):
                    # A macro's arguments may be the names it defines
                    # (SETTER(set_sites, s_sites)); GoogleTest's test macros
                    # name a suite and a test, not something declared.
                    for x in inner:
                        self.declare(x)
                if t == '(' and toks[i + 1:i + 2] in (['*'], ['&']) and inner:
                    # a declarator in parentheses: void (*hook)(int)
                    stmt += ['*', inner[-1]]
                else:
                    stmt.append(t)
                i = end
                continue
            if t == '{':
                head = self._drop_attributes(self._drop_template(stmt))
                # A body: of a type, a function, or an initialiser
                # (T x = {...}; T x{...};).
                if '=' in head or (head and (is_ident(head[-1]) or head[-1] == '[') and head[-1] not in KEYWORDS
                                   and not self._top_level_paren(head)
                                   and not [x for x in head if x in ('class', 'struct', 'union', 'enum')]):
                    stmt.append('{')
                    i = self._skip_group(toks, i)
                    continue
                kw = [x for x in head if x in ('class', 'struct', 'union', 'enum')]
                if kw and '(' not in head[:head.index(kw[0])]:
                    self._type_head(head, toks, i)
                    i = self._skip_group(toks, i)
                    # struct X {...} x, y;  declares the names after the body too
                    rest_start = len(stmt)
                    stmt.append('{')
                    while i < n and toks[i] != ';' and toks[i] != '}':
                        if toks[i] in '([{':
                            stmt.append(toks[i])
                            i = self._skip_group(toks, i)
                        else:
                            stmt.append(toks[i])
                            i += 1
                    self._declarators(stmt[rest_start + 1:], scope)
                    if i < n and toks[i] == ';':
                        i += 1
                    return i
                # a function body (or a macro invocation with a block)
                self._function_head(head, groups, toks, scope)
                return self._skip_group(toks, i)
            stmt.append(t)
            i += 1
        self._declaration(stmt, groups, toks, scope, start, i)
        return i

    @staticmethod
    def _top_level_paren(stmt):
        """Whether a parenthesis stands outside template arguments."""
        angle = 0
        for x in stmt:
            if x == '<':
                angle += 1
            elif x in ('>', '>>') and angle:
                angle = max(0, angle - len(x))
            elif x == '(' and angle == 0:
                return True
        return False

    @staticmethod
    def _macro_call(stmt):
        """Whether stmt so far is a run of macro invocations ending in a name about to be called."""
        if not stmt or not is_ident(stmt[-1]) or stmt[-1] in KEYWORDS or stmt[-1] in TEST_MACROS:
            return False
        k = 0
        while k + 1 < len(stmt) - 1 and is_ident(stmt[k]) and stmt[k + 1] == '(':
            k += 2
        return k == len(stmt) - 1 and stmt[-1].isupper()

    def _type_head(self, head, toks, body):
        k = max(idx for idx, x in enumerate(head) if x in ('class', 'struct', 'union', 'enum'))
        kind = head[k]
        rest = head[k + 1:]
        if rest and rest[0] in ('class', 'struct'):
            rest = rest[1:]
        name = None
        for x in rest:
            if x in (':', '{'):
                break
            if is_ident(x) and x not in ('final', 'alignas') and x not in KEYWORDS:
                name = x
                if kind != 'enum':
                    break
        if name:
            self.declare(name)
        scoped = len(head) > k + 1 and head[k + 1] in ('class', 'struct')
        if kind == 'enum' and not scoped:
            # Unscoped enumerators are names of the enclosing scope.
            end = self._skip_group(toks, body)
            expect = True
            depth = 0
            for t in toks[body + 1:end - 1]:
                if t in '([{':
                    depth += 1
                elif t in ')]}':
                    depth -= 1
                elif depth == 0 and t == ',':
                    expect = True
                elif expect and depth == 0 and is_ident(t):
                    self.declare(t)
                    expect = False

    def _function_head(self, head, groups, toks, scope):
        # The function's name is the identifier before its parameter list; a
        # parenthesis at the start is a macro invocation (TEST(...) {), and
        # one without a semicolon may come before the declaration itself.
        head = self._drop_attributes(self._drop_template(head))
        while len(head) >= 2 and is_ident(head[0]) and head[1] == '(':
            head = head[2:]
        for p, x in enumerate(head):
            if x == '(' and p >= 1 and is_ident(head[p - 1]) and head[p - 1] not in KEYWORDS:
                if head[p - 2] != '::':  # a qualified name defines a member of something declared elsewhere
                    self.declare(head[p - 1])
                    self.defined.add(head[p - 1])
                return

    @staticmethod
    def _drop_attributes(stmt):
        """Without __attribute__((...)), alignas(...) and leading [[...]]."""
        out = []
        k = 0
        while k < len(stmt):
            if stmt[k] in ('__attribute__', '__attribute', 'alignas', '__declspec') and stmt[k + 1:k + 2] == ['(']:
                k += 2
                continue
            if stmt[k] == '[' and not out:
                k += 1
                continue
            out.append(stmt[k])
            k += 1
        return out

    @staticmethod
    def _drop_template(stmt):
        while stmt and stmt[0] == 'template':
            depth = 0
            k = 1
            while k < len(stmt):
                if stmt[k] == '<':
                    depth += 1
                elif stmt[k] == '>':
                    depth -= 1
                    if depth == 0:
                        k += 1
                        break
                elif stmt[k] == '>>':
                    depth -= 2
                    if depth <= 0:
                        k += 1
                        break
                k += 1
            stmt = stmt[k:]
        return stmt

    def _declaration(self, stmt, groups, toks, scope, start, end):
        stmt = self._drop_attributes(self._drop_template(stmt))
        if not stmt:
            return
        text = ' '.join(toks[start:end])
        if stmt[0] == 'using':
            if len(stmt) > 1 and stmt[1] == 'namespace':
                self.directives.add('::'.join(scope) + '|' + ''.join(stmt[2:]))
                return
            if len(stmt) > 2 and stmt[2] == '=':
                self.declare(stmt[1], text, harmless=True)
                return
            # using a::b;  declares b
            names = [x for x in stmt[1:] if is_ident(x) and x != 'typename']
            if names:
                self.declare(names[-1], text, harmless=True)
            return
        if stmt[0] == 'typedef':
            # typedef T Name;  typedef R (*Name)(...);
            for _, tok in groups:
                inner = toks[tok + 1:self._skip_group(toks, tok) - 1]
                names = [x for x in inner if is_ident(x) and x not in KEYWORDS]
                if inner[:1] == ['*'] and names:
                    self.declare(names[-1])
                    return
            names = [x for x in stmt if is_ident(x) and x not in KEYWORDS]
            if names:
                self.declare(names[-1])
            return
        if stmt[0] in ('static_assert', 'friend'):
            return
        kw = [x for x in stmt if x in ('class', 'struct', 'union', 'enum')]
        if kw and len(stmt) <= 4 and '(' not in stmt:
            # a forward declaration: struct X;
            names = [x for x in stmt if is_ident(x) and x not in KEYWORDS]
            if names:
                self.declare(names[-1], text, harmless=True)
            return
        harmless = stmt[0] == 'extern' and '=' not in stmt
        self._declarators(stmt, scope, text if harmless else None)

    def _declarators(self, stmt, scope, harmless_text=None):
        """Names declared by `T a = 1, b[2], c(3);` or a function's prototype."""
        if not stmt:
            return
        # Macro invocations before the declaration (or alone) declare nothing.
        while len(stmt) >= 2 and is_ident(stmt[0]) and stmt[1] == '(':
            stmt = stmt[2:]
        parts, cur, angle = [], [], 0
        for x in stmt:
            if x == '<':
                angle += 1
            elif x == '>' and angle:
                angle -= 1
            elif x == '>>' and angle:
                angle = max(0, angle - 2)
            if x == ',' and angle == 0:
                parts.append(cur)
                cur = []
            else:
                cur.append(x)
        parts.append(cur)
        for idx, part in enumerate(parts):
            stop = len(part)
            angle = 0
            for k, x in enumerate(part):
                if x == '<':
                    angle += 1
                elif x in ('>', '>>') and angle:
                    angle = max(0, angle - len(x))
                elif angle == 0 and x in ('=', '[', '(', '{', ':'):
                    stop = k
                    break
            names = [x for x in part[:stop] if is_ident(x) and x not in KEYWORDS]
            if not names:
                continue
            if idx == 0 and stop < 2 and part[stop:stop + 1] == ['(']:
                # `f(...)` with nothing before the name: not a declaration
                continue
            last = part[:stop]
            if len(last) >= 2 and last[-2] == '::':
                continue  # a qualified name defines a member of something declared elsewhere
            name = names[-1]
            if harmless_text is not None:
                self.declare(name, harmless_text, harmless=True)
            else:
                self.declare(name)


def clash(a, b):
    """Why two sources may not meet in one unit, or None."""
    for x, y in ((a, b), (b, a)):
        for name, sigs in x.decls.items():
            if name in y.idents or name in y.decls or name in y.macros:
                other = y.decls.get(name)
                if other is not None and None not in sigs and sigs == other:
                    continue  # the same harmless redeclaration in both
                return name
        for name in x.macros:
            if name in y.idents or name in y.decls:
                return name
    return None


def directives_fit(batch, s):
    """Directive sets of a batch must form a chain (each within the next)."""
    sets = [m.directives for m in batch] + [s.directives]
    for p in sets:
        for q in sets:
            if not (p <= q or q <= p):
                return False
    return True


def wrapped_names(symbols):
    """The functions that --wrap symbols name (a mangled name stands for the
    function it names)."""
    names = set()
    for sym in symbols:
        m = re.match(r'_Z(\d+)', sym)
        names.add(sym[m.end():m.end() + int(m.group(1))] if m else sym)
    return names


def batches(sources, size, keep_alone=lambda s: False):
    """Greedy: each source joins the first batch it meets no clash in."""
    alone, groups = [], []
    for s in sources:
        if s.macro_before_include or keep_alone(s):
            alone.append(s)
            continue
        for g in groups:
            if len(g) < size and directives_fit(g, s) and all(clash(m, s) is None for m in g):
                g.append(s)
                break
        else:
            groups.append([s])
    out = []
    for g in groups:
        if len(g) == 1:
            alone.append(g[0])
        else:
            out.append(sorted(g, key=lambda m: len(m.directives)))
    return out, alone


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--batch', type=int, default=8)
    ap.add_argument('--why', action='store_true', help='explain each pair kept apart')
    ap.add_argument('--alone', action='append', default=[], help='a source whose path matches compiles alone')
    ap.add_argument('--wrapped', nargs='*', default=[], help='symbols some link wraps (--wrap=NAME)')
    ap.add_argument('sources', nargs='*')
    args = ap.parse_args()
    srcs = []
    for path in args.sources:
        with open(path, encoding='utf-8', errors='replace') as f:
            srcs.append(Source(path, f.read()))
    if args.why:
        for k, a in enumerate(srcs):
            for b in srcs[k + 1:]:
                why = clash(a, b)
                if why:
                    print(f'{a.path} {b.path}: {why}')
        return 0
    wrapped = wrapped_names(args.wrapped)
    groups, alone = batches(srcs, args.batch,
                            lambda s: s.defined & wrapped or any(re.search(r, s.path) for r in args.alone))
    for k, g in enumerate(groups):
        for s in g:
            print(f'{k + 1}\t{s.path}')
    for s in alone:
        print(f'\t{s.path}')
    return 0


if __name__ == '__main__':
    sys.exit(main())
