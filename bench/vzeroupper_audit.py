#!/usr/bin/env python3
"""Lists the functions of object files that can return, or call code outside
their object file, with the upper halves of the YMM/ZMM registers dirty.

Legacy-SSE code that runs while the upper halves are dirty pays for it on
every instruction (a state transition or a merge with the upper halves):
glibc's scalar tanhf and expm1f ran seven times slower after such a return.
Compilers put a vzeroupper before the returns and external calls of a
function that used the wide registers; this audit checks from the
disassembly that every object file got them, so that a compiler quirk or a
flag cannot take them away unseen (GCC 12 left LinearMap without one: it
takes the state as clean after any call, also after a call to a local scalar
function before which it saw no need to clean it).

Each function's control-flow graph (direct jumps; an indirect jump may go
anywhere in the function) is walked with one bit of state, "the upper halves
may be dirty": set by an instruction that names a %ymm or %zmm register,
cleared by vzeroupper / vzeroall. A call to a function of the same object
leaves the state that the callee may return with (to a fixed point: a local
function with a wide argument or result returns dirty on purpose); a call
outside the object returns clean, as the ABI requires. Reported: a global
function's return, and a call or tail jump out of the object, where the
state may be dirty, unless the function receives wide vectors in registers
(GCC leaves the state to the caller then) or the callee does. A jump into a
cold part (.text.unlikely: throw and abort paths) ends the walk unreported.

Usage: vzeroupper_audit.py [--quiet] OBJECT_OR_DIR...  (directories are
searched for *.o). Exit status 1 when a function is reported. Needs objdump.
"""
import argparse
import os
import re
import subprocess
import sys

WIDE = re.compile(r"%[yz]mm\d+")
# Wide vectors passed by value: GCC vector extensions and intrinsic types,
# not followed by a pointer or reference.
VECTOR_ARG = re.compile(r"(__vector\((8|16|32|64)\)|__m256[di]?|__m512[di]?)(?!\s*(const\s*)?[*&])")
SECTION = re.compile(r"^Disassembly of section (\S+):$")
HEADER = re.compile(r"^([0-9a-f]+) <(.*)>:$")
INSN = re.compile(r"^\s*([0-9a-f]+):\t(.*)$")
RELOC = re.compile(r"^\s*([0-9a-f]+): (R_X86_64_\w+)\s+(.*)$")
TARGET = re.compile(r"^([0-9a-f]+) <(.*)>$")
SECTION_RELATIVE = re.compile(r"^(\.text[\w.]*)(?:([-+])0x([0-9a-f]+))?$")
PREFIXES = {"notrack", "bnd", "rep", "repz", "repnz", "lock", "ds", "cs"}
STOPS = {"ret", "retq", "ud2", "hlt", "jmp", "jmpq"}


def args_of(name):
    """The argument list of a demangled function name: its last top-level
    parenthesised group, clone suffixes and qualifiers taken off."""
    name = re.sub(r"( \[clone [^\]]*\])+$", "", name)
    depth, start, last = 0, None, ""
    for i, c in enumerate(name):
        if c == "(":
            if depth == 0:
                start = i
            depth += 1
        elif c == ")":
            depth -= 1
            if depth == 0 and start is not None:
                last = name[start + 1:i]
    return last


def takes_vectors(name):
    return VECTOR_ARG.search(args_of(name)) is not None


class Function:
    def __init__(self, section, start, name):
        self.section, self.start, self.name = section, start, name
        self.raw = []     # (address, mnemonic, operands)
        self.relocs = []  # (address, type, target text)
        self.insns = []   # (address, mnemonic, operands, target)
        self.local = True


def disassemble(path):
    out = subprocess.run(["objdump", "-d", "-r", "-C", "--no-show-raw-insn", path],
                         check=True, capture_output=True, text=True).stdout
    functions, current, section = [], None, None
    for line in out.splitlines():
        m = SECTION.match(line)
        if m:
            section, current = m.group(1), None
            continue
        m = HEADER.match(line)
        if m:
            current = Function(section, int(m.group(1), 16), m.group(2))
            functions.append(current)
            continue
        if current is None:
            continue
        m = RELOC.match(line)
        if m:
            current.relocs.append((int(m.group(1), 16), m.group(2), m.group(3).strip()))
            continue
        m = INSN.match(line)
        if m:
            text = re.split(r"\s+#\s", m.group(2))[0].strip()
            words = text.split(None, 1)
            if not words:
                continue
            mnem, ops = words[0], (words[1] if len(words) > 1 else "")
            while mnem in PREFIXES and ops:
                words = ops.split(None, 1)
                mnem, ops = words[0], (words[1] if len(words) > 1 else "")
            current.raw.append((int(m.group(1), 16), mnem, ops))
    functions = [f for f in functions if f.raw]
    tables = data_relocations(path)
    for f in functions:
        f.tables = tables
    globals_ = global_symbols(path)
    for f in functions:
        f.local = f.name not in globals_
    return functions


def global_symbols(path):
    out = subprocess.run(["objdump", "-t", "-C", path], check=True, capture_output=True, text=True).stdout
    names = set()
    for line in out.splitlines():
        # "0000000000000000 g     F .text	0000000000000123 name"
        m = re.match(r"^[0-9a-f]+ (.{7}) (\S+)\t[0-9a-f]+\s+(.*)$", line)
        if m and "F" in m.group(1) and m.group(1)[0] in "gwu":
            names.add(m.group(3).strip())
    return names


def data_relocations(path):
    """{data section: {offset: (text section, addend)}}: the entries of jump tables."""
    out = subprocess.run(["objdump", "-r", path], check=True, capture_output=True, text=True).stdout
    tables, section = {}, None
    for line in out.splitlines():
        m = re.match(r"^RELOCATION RECORDS FOR \[(.*)\]:$", line)
        if m:
            section = m.group(1) if not m.group(1).startswith(".text") else None
            continue
        m = re.match(r"^([0-9a-f]+) R_X86_64_PC32\s+(\.text[\w.]*)(?:\+0x([0-9a-f]+))?$", line)
        if section and m:
            tables.setdefault(section, {})[int(m.group(1), 16)] = (m.group(2), int(m.group(3) or "0", 16))
    return tables


def jump_table(f, k, index):
    """Instruction indices that the indirect jump f.insns[k] can reach: GCC's
    table of 32-bit offsets, found through the lea of its base (entry i at
    base + 4i holds target + 4i as its relocation addend); None if not found."""
    for j in range(k - 1, max(k - 8, -1), -1):
        addr, mnem, _ = f.raw[j]
        if mnem != "lea":
            continue
        end = f.raw[j + 1][0]
        reloc = next((r for r in f.relocs if addr < r[0] < end), None)
        m = reloc and re.match(r"^(\.[\w.]+?)(?:([-+])0x([0-9a-f]+))?$", reloc[2])
        if not m or m.group(1) not in f.tables:
            continue
        base = int(m.group(3) or "0", 16) * (-1 if m.group(2) == "-" else 1) + 4
        entries, table, i = [], f.tables[m.group(1)], 0
        while base + 4 * i in table:
            section, addend = table[base + 4 * i]
            target = addend - 4 * i
            if section != f.section or target not in index:
                break
            entries.append(index[target])
            i += 1
        return entries or None
    return None


def resolve(functions):
    """Fills each instruction's target: ("in", index) for a jump inside the
    function, ("fn", Function) for code of this object, ("cold",) for a cold
    part, ("out", name) for anything else."""
    by_place = {(f.section, f.start): f for f in functions}
    by_name = {}
    for f in functions:
        by_name.setdefault(f.name, f)
    for f in functions:
        index = {a: k for k, (a, _, _) in enumerate(f.raw)}
        for k, (addr, mnem, ops) in enumerate(f.raw):
            target = None
            if (mnem.startswith("call") or mnem.startswith("j")) and not ops.startswith("*"):
                end = f.raw[k + 1][0] if k + 1 < len(f.raw) else addr + 16
                reloc = next((r for r in f.relocs if addr < r[0] < end), None)
                if reloc is not None:
                    text = re.sub(r"-0x4$", "", reloc[2])
                    rel = SECTION_RELATIVE.match(text)
                    if rel:
                        off = int(rel.group(3) or "0", 16) * (-1 if rel.group(2) == "-" else 1) + 4
                        if "unlikely" in rel.group(1) or ".cold" in rel.group(1):
                            target = ("cold",)
                        else:
                            g = by_place.get((rel.group(1), off))
                            target = ("fn", g) if g else ("out", text)
                    elif text in by_name:
                        g = by_name[text]
                        target = ("cold",) if g.name.endswith(".cold") else ("fn", g)
                    else:
                        target = ("out", text)
                else:
                    m = TARGET.match(ops)
                    if m:
                        a = int(m.group(1), 16)
                        if a in index and by_place.get((f.section, a)) in (None, f):
                            target = ("in", index[a])
                        elif (f.section, a) in by_place:
                            target = ("fn", by_place[(f.section, a)])
                        else:
                            target = ("out", m.group(2))
            elif mnem.startswith("j") and ops.startswith("*"):
                entries = jump_table(f, k, index)
                target = ("table", entries) if entries else None
            f.insns.append((addr, mnem, ops, target))


def walk(f, summaries, entry_dirty):
    """One function entered with the given state: (reports, may return dirty)."""
    vector_args = takes_vectors(f.name)
    state = [None] * len(f.insns)  # None: not reached; else "may be dirty"
    state[0] = entry_dirty or vector_args
    work, found, dirty_exit = [0], [], False

    def after_local(g, dirty):
        summary = summaries.get(id(g), (False, False, False))
        if dirty and summary[2]:
            found.append((addr, f"{what} {g.name}, which calls out dirty when called dirty"))
        return summary[1 if dirty else 0]

    while work:
        k = work.pop()
        addr, mnem, ops, target = f.insns[k]
        dirty = state[k]
        if mnem in ("vzeroupper", "vzeroall"):
            dirty = False
        elif WIDE.search(ops):
            dirty = True
        succ = []
        if mnem.startswith("call") or (mnem.startswith("j") and not (target and target[0] in ("in", "table"))
                                       and not ops.startswith("*")):
            tail = not mnem.startswith("call")
            what = "tail jump" if tail else "call"
            if target is not None and target[0] == "in":
                pass  # a call inside the function itself
            elif target is not None and target[0] == "fn":
                dirty = after_local(target[1], dirty)
                if tail and dirty:
                    dirty_exit = True
            elif target is not None and target[0] == "cold":
                dirty = False
            else:
                name = target[1] if target is not None else "through " + ops
                if dirty and not takes_vectors(name):
                    found.append((addr, f"{what} {name}"))
                dirty = False
            if not tail or mnem not in ("jmp", "jmpq"):
                succ.append(k + 1)
        elif mnem in ("ret", "retq"):
            if dirty:
                dirty_exit = True
                if not vector_args and not f.local:
                    found.append((addr, "ret"))
        elif mnem.startswith("j"):
            if target is not None and target[0] == "table":
                succ.extend(target[1])
            elif ops.startswith("*"):
                succ.extend(range(len(f.insns)))  # an unknown table: anywhere in the function
            else:
                succ.append(target[1])
            if mnem not in ("jmp", "jmpq"):
                succ.append(k + 1)
        elif mnem not in STOPS:
            succ.append(k + 1)
        for s in succ:
            if s < len(f.insns) and state[s] is not True and (state[s] is None or dirty):
                state[s] = dirty
                work.append(s)
    return found, dirty_exit


def analyse(functions):
    """Reports per function name. Each local function is summarised by the
    state it may return with when entered clean and when entered dirty (a
    scalar helper passes a dirty state through), and whether, entered dirty,
    it reaches the outside dirty; to a fixed point."""
    resolve(functions)
    summaries = {}
    while True:
        changed = False
        for f in functions:
            dirty_run = walk(f, summaries, True)
            new = (walk(f, summaries, False)[1], dirty_run[1], bool(dirty_run[0]))
            if new != summaries.get(id(f), (False, False, False)):
                summaries[id(f)] = new
                changed = True
        if not changed:
            break
    reports = {}
    for f in functions:
        found = walk(f, summaries, False)[0]
        if found:
            reports[f.name] = sorted(set(found))
    return reports


def objects(paths):
    for p in paths:
        if os.path.isdir(p):
            for root, _, files in sorted(os.walk(p)):
                for name in sorted(files):
                    if name.endswith(".o"):
                        yield os.path.join(root, name)
        else:
            yield p


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("paths", nargs="+")
    parser.add_argument("--quiet", action="store_true", help="print only the reported functions")
    opts = parser.parse_args()
    bad = wide_objects = wide_functions = 0
    for path in objects(opts.paths):
        functions = disassemble(path)
        wide = [f for f in functions if any(WIDE.search(ops) for _, _, ops in f.raw)]
        if not wide:
            continue
        wide_objects += 1
        wide_functions += len(wide)
        reports = analyse(functions)
        if not opts.quiet or reports:
            print(f"{path}: {len(wide)} functions use wide registers, {len(reports)} reported")
        for name, found in sorted(reports.items()):
            bad += 1
            where = ", ".join(f"{what} at 0x{addr:x}" for addr, what in found[:3])
            more = f" (+{len(found) - 3} more)" if len(found) > 3 else ""
            print(f"  {name}: {where}{more}")
    print(f"{wide_objects} object files, {wide_functions} functions with wide registers; {bad} reported")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
