#!/usr/bin/env python3
"""Mutation testing for raw2bmp's C++ sources.

Each mutant is one small change to one source file (a flipped comparison,
a deleted call, a changed constant...).  It is written in place, the
programs and the test binary are rebuilt, and the tests that cover that
file are run: a mutant that the tests let through shows a change no test
tells apart from the real code.  The original file is put back after every
mutant, whatever happens.

    python3 tests/mutation/mutate.py                      # the usual run
    python3 tests/mutation/mutate.py src/programs/raw2bmp-card/main.cpp    # only some files
    python3 tests/mutation/mutate.py --summary            # the table again
    python3 tests/mutation/mutate.py --list src/programs/raw2bmp-card/main.cpp   # no build

Results go to a JSON lines file, one record per mutant; a run that stops
half way resumes where it stopped (mutants already recorded are skipped).
Python 3 standard library only.
"""

import argparse
import hashlib
import json
import math
import os
import random
import re
import signal
import subprocess
import sys
import time
from dataclasses import dataclass, field

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

# What each file is measured against: the tests that run its code, and how
# many mutants it gets at the least.  `lines` narrows a file to a range.
DEFAULT_PLAN = {
    "src/files/file_io_posix.cpp": {
        "tests": "CommandLine|OddFiles|Views|OutputChecks|ChangingInput|FileIo|CardTool|RoundTrip",
        "count": 41,
    },
    "src/files/storage_linux.cpp": {"tests": "Storage|OddFiles|Views|OutputChecks|CommandLine", "count": 32},
    "src/programs/raw2bmp-card/run.cpp": {"tests": "CardTool|LyingViews|card", "count": 8},
    "src/programs/raw2bmp-card/workers.cpp": {"tests": "CardTool|LyingViews|card", "count": 4},
    "src/programs/raw2bmp-card/conversion.cpp": {"tests": "CardTool|LyingViews|card", "count": 8},
    "src/programs/raw2bmp-card/done_check.cpp": {"tests": "CardTool|card", "count": 6},
    "src/programs/raw2bmp-card/onto_card.cpp": {"tests": "CardTool|LyingViews|card", "count": 5},
    "src/programs/raw2bmp-card/walk.cpp": {"tests": "CardTool|card", "count": 4},
    "src/programs/raw2bmp-card/options.cpp": {"tests": "CardTool|card", "count": 4},
    "src/programs/raw2bmp-card/main.cpp": {"tests": "CardTool|card", "count": 5},
}

BUILD_TARGETS = ["raw2bmp", "raw2bmp-card", "raw2bmp_tests", "raw2bmp_engine_tests", "raw2bmp_library_tests"]

# Macros as a Linux build sees them, for telling which #if branches are
# compiled.  A macro named in neither set keeps its branch (with a note).
DEFINED = {"__linux__", "__unix__", "__GNUC__", "O_TMPFILE", "RENAME_NOREPLACE", "EDQUOT", "ENOTSUP",
           "EOPNOTSUPP", "_FILE_OFFSET_BITS", "__x86_64__"}
UNDEFINED = {"_WIN32", "_WIN64", "_MSC_VER", "__APPLE__", "__EMSCRIPTEN__", "EMSCRIPTEN", "__FreeBSD__",
             "_WIN32_WINNT", "__clang__"}

KEYWORDS_NOT_STATEMENTS = ("return", "break", "continue", "goto", "case", "default", "if", "for", "while", "do",
                           "else", "switch", "using", "typedef", "namespace", "template", "static_assert",
                           "struct", "class", "enum", "union", "public", "private", "protected", "extern",
                           "friend", "throw", "co_return", "delete")

INTEGER_TYPES = re.compile(r"\b(int|long|short|unsigned|signed|size_t|ssize_t|off_t|u?int(8|16|32|64)_t|"
                           r"std::size_t|std::ptrdiff_t|ptrdiff_t|char)\b")


# --- reading C++ -----------------------------------------------------------

def code_mask(text):
    """The text with comments, string and character literals blanked out
    (newlines kept), so that offsets still line up with the original."""
    out = list(text)
    i, n = 0, len(text)

    def blank(a, b):
        for k in range(a, b):
            if out[k] != "\n":
                out[k] = " "

    while i < n:
        c = text[i]
        if c == "/" and i + 1 < n and text[i + 1] == "/":
            j = text.find("\n", i)
            j = n if j < 0 else j
            blank(i, j)
            i = j
        elif c == "/" and i + 1 < n and text[i + 1] == "*":
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            blank(i, j)
            i = j
        elif c == "R" and text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            m = re.match(r'R"([^()\\\s]{0,16})\(', text[i:])
            if not m:
                i += 1
                continue
            end = text.find(")" + m.group(1) + '"', i)
            j = n if end < 0 else end + len(m.group(1)) + 2
            blank(i, j)
            i = j
        elif c in "\"'":
            # A digit separator (1'000) is no character literal.
            if c == "'" and i > 0 and text[i - 1].isalnum() and re.match(r"[0-9A-Fa-f]", text[i + 1:i + 2] or "x"):
                prev = re.search(r"[\w']*$", text[:i]).group(0)
                if prev[:1].isdigit():
                    i += 1
                    continue
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            j = min(j + 1, n)
            blank(i, j)
            i = j
        else:
            i += 1
    return "".join(out)


class Condition:
    """Evaluates an #if line against DEFINED / UNDEFINED and the file's own
    #defines; None when it names a macro neither knows."""

    def __init__(self, defined, undefined):
        self.defined = set(defined)
        self.undefined = set(undefined)

    def evaluate(self, expression):
        unknown = []

        def macro(name):
            if name in self.defined:
                return "1"
            if name in self.undefined:
                return "0"
            unknown.append(name)
            return "1"

        e = re.sub(r"__has_include\s*\(\s*[<\"]([^>\"]+)[>\"]\s*\)",
                   lambda m: "1" if os.path.exists(os.path.join("/usr/include", m.group(1))) else "0", expression)
        e = re.sub(r"\bdefined\s*\(\s*(\w+)\s*\)|\bdefined\s+(\w+)", lambda m: macro(m.group(1) or m.group(2)), e)
        e = re.sub(r"\b([A-Za-z_]\w*)\b", lambda m: macro(m.group(1)), e)
        e = e.replace("&&", " and ").replace("||", " or ")
        e = re.sub(r"!(?!=)", " not ", e)
        e = re.sub(r"\b(\d+)[uUlL]+\b", r"\1", e)
        try:
            value = bool(eval(e, {"__builtins__": {}}, {}))  # noqa: S307 - digits and operators only
        except Exception:
            return None, unknown or [expression]
        return value, unknown


def active_lines(lines, masked_lines, condition):
    """Per line: True where the line is compiled code (not a preprocessor
    line, not in a branch this build leaves out)."""
    result = []
    stack = []  # (this branch taken, some branch of the group taken, parent active)
    notes = []
    continued = False
    for number, (line, masked) in enumerate(zip(lines, masked_lines), start=1):
        active = all(frame[0] for frame in stack)
        stripped = masked.strip()
        directive = continued or stripped.startswith("#")
        if directive and not continued:
            m = re.match(r"#\s*(\w+)\s*(.*)", stripped)
            word, rest = (m.group(1), m.group(2)) if m else ("", "")
            if word in ("if", "ifdef", "ifndef"):
                if word == "ifdef":
                    rest = "defined(%s)" % rest.split()[0]
                elif word == "ifndef":
                    rest = "!defined(%s)" % rest.split()[0]
                value, unknown = condition.evaluate(rest)
                if unknown:
                    notes.append("line %d: #%s %s: %s unknown, branch kept" % (number, word, rest, unknown))
                value = True if value is None else value
                stack.append([value, value, active])
            elif word == "elif" and stack:
                value, unknown = condition.evaluate(rest)
                value = True if value is None else value
                frame = stack[-1]
                frame[0] = value and not frame[1]
                frame[1] = frame[1] or value
            elif word == "else" and stack:
                frame = stack[-1]
                frame[0] = not frame[1]
                frame[1] = True
            elif word == "endif" and stack:
                stack.pop()
            elif word == "define" and active:
                name = re.match(r"(\w+)", rest)
                if name:
                    condition.defined.add(name.group(1))
                    condition.undefined.discard(name.group(1))
        continued = directive and masked.rstrip().endswith("\\")
        result.append(active and not directive)
    return result, notes


def static_assert_lines(masked_text):
    """Line numbers that lie inside a static_assert( ... )."""
    inside = set()
    for m in re.finditer(r"\bstatic_assert\s*\(", masked_text):
        depth, j = 1, m.end()
        while j < len(masked_text) and depth:
            depth += {"(": 1, ")": -1}.get(masked_text[j], 0)
            j += 1
        first = masked_text.count("\n", 0, m.start()) + 1
        last = masked_text.count("\n", 0, j) + 1
        inside.update(range(first, last + 1))
    return inside


def function_return_types(masked_lines):
    """Per line, the declared return type of the function the line is in
    (the text before its name), or None outside any function.  Namespace
    braces do not count; a lambda's return goes with its function."""
    types = [None] * len(masked_lines)
    stack = []  # per open brace: "ns" or "code"
    pending = ""  # what was read since the last ; { or } outside functions
    current = None
    for index, masked in enumerate(masked_lines):
        if masked.strip().startswith("#"):
            types[index] = current
            continue
        for ch in masked + "\n":
            in_code = any(kind == "code" for kind in stack)
            if ch == "{":
                if in_code:
                    stack.append("code")
                elif re.search(r"\bnamespace\b[\w:\s]*$|\bextern\s*$", pending):
                    stack.append("ns")
                else:
                    pending = re.sub(r"__attribute__\s*\(\(.*?\)\)|\[\[.*?\]\]", " ", pending)
                    m = re.search(r"^\s*((?:[\w:<>,\*&]+\s+|[\w:<>,]+[\*&]+\s*)+?)\s*([\w:~]+)\s*\(", pending)
                    current = m.group(1).strip() if m else None
                    if current is not None and re.search(r"\b(struct|class|enum|union)\b", pending.split("(")[0]):
                        current = None
                    stack.append("code")
                pending = ""
            elif ch == "}":
                if stack:
                    stack.pop()
                if not any(kind == "code" for kind in stack):
                    current = None
                pending = ""
            elif ch == ";" and not in_code:
                pending = ""
            elif not in_code:
                pending += ch
        types[index] = current
    return types


# --- mutants ---------------------------------------------------------------

@dataclass
class Mutant:
    file: str
    line: int   # 1-based
    start: int  # column of the change, in the line
    end: int
    replacement: str
    kind: str
    original_line: str = ""
    mutated_line: str = ""
    id: str = field(default="")

    def finish(self, text_line):
        self.original_line = text_line
        if self.kind == "statement-deletion":
            self.mutated_line = ""
        else:
            self.mutated_line = text_line[:self.start] + self.replacement + text_line[self.end:]
        digest = hashlib.sha1(("%s|%d|%d|%d|%s|%s" % (self.file, self.line, self.start, self.end, self.replacement,
                                                      self.kind)).encode()).hexdigest()[:10]
        self.id = "%s:%d:%s" % (self.file, self.line, digest)
        return self


def template_angle(masked, at):
    """True when the '<' at `at` opens a template argument list (a cast, a
    std:: type): its '>' closes on the same line over type-like text."""
    before = masked[:at].rstrip()
    if not re.search(r"[A-Za-z_]\w*$", before):
        return False
    depth, j = 0, at
    while j < len(masked):
        ch = masked[j]
        if ch == "<":
            depth += 1
        elif ch == ">":
            depth -= 1
            if depth == 0:
                inner = masked[at + 1:j]
                return re.fullmatch(r"[\w:\s,\*&<>\[\]]*", inner) is not None
        elif ch in "();{}=|!?":
            return False
        j += 1
    return False


def closing_templates(masked):
    """Columns of '>' that close a template argument list on this line."""
    closers = set()
    for m in re.finditer(r"<", masked):
        at = m.start()
        if masked[at:at + 2] in ("<<", "<=") or (at and masked[at - 1] == "<"):
            continue
        if template_angle(masked, at):
            depth, j = 0, at
            while j < len(masked):
                if masked[j] == "<":
                    depth += 1
                elif masked[j] == ">":
                    depth -= 1
                    closers.add(j)
                    if depth == 0:
                        break
                j += 1
    return closers


def binary_context(masked, at):
    """True when the operator at `at` has an operand on its left (so is
    binary, not a sign)."""
    before = masked[:at].rstrip()
    if not before:
        return False
    last = before[-1]
    if last in ")]":
        return True
    word = re.search(r"(\w+)$", before)
    if word:
        return word.group(1) not in ("return", "case", "sizeof", "co_return", "throw")
    return False


def is_declaration(statement):
    """A statement that opens with a type and a name (int x = 0;, const auto
    y = ...;, struct stat s;) rather than a call or an assignment."""
    s = statement.strip()
    head = re.split(r"=|\(|\{", s, maxsplit=1)[0]
    head = re.sub(r"<[^<>]*(<[^<>]*>[^<>]*)*>", "<>", head)  # template arguments, one level nested
    tokens = re.findall(r"[A-Za-z_][\w:]*(?:<>)?", head)
    if len(tokens) >= 2 and not re.search(r"(\.|->|\[)", head.split(tokens[1])[0]):
        return True
    if re.match(r"(static|thread_local|constexpr|const|auto|struct)\b", s):
        return True
    return False


def mutants_of_line(path, number, line, masked, return_type):
    found = []

    def add(start, end, replacement, kind):
        found.append(Mutant(path, number, start, end, replacement, kind).finish(line))

    closers = closing_templates(masked)
    # Relational.
    for m in re.finditer(r"<=>|<<=?|>>=?|->|<=|>=|==|!=|<|>", masked):
        op, at = m.group(0), m.start()
        if op in ("<=>", "<<", ">>", "<<=", ">>=", "->"):
            continue
        if op == "<" and template_angle(masked, at):
            continue
        if op == ">" and at in closers:
            continue
        if op in (">", ">=") and masked[:at].rstrip().endswith("operator"):
            continue
        swap = {"<": "<=", "<=": "<", ">": ">=", ">=": ">", "==": "!=", "!=": "=="}[op]
        add(at, m.end(), swap, "relational")
    # Arithmetic: binary + and -, += and -=.
    for m in re.finditer(r"\+\+|--|->|\+=|-=|\+|-", masked):
        op, at = m.group(0), m.start()
        if op in ("++", "--", "->"):
            continue
        if op in ("+", "-"):
            if not binary_context(masked, at):
                continue
            # an exponent (1e-5) is part of its number
            if re.search(r"\d[eEpP]$", masked[:at]):
                continue
            if masked[at + 1:at + 2] == "=":
                continue
        swap = {"+": "-", "-": "+", "+=": "-=", "-=": "+="}[op]
        add(at, m.end(), swap, "arithmetic")
    # + 1 becomes + 2.
    for m in re.finditer(r"(?<![+\w])\+\s*1(?![\w.'])", masked):
        if binary_context(masked, m.start()):
            add(m.end() - 1, m.end(), "2", "plus-one")
    # Small integer constants N -> N+1 (decimal, not part of a name or a
    # floating literal).
    for m in re.finditer(r"(?<![\w.'])(\d+)([uUlLzZ]*)(?![\w.'])", masked):
        digits = m.group(1)
        if len(digits) > 1 and digits.startswith("0"):
            continue  # octal
        value = int(digits)
        if value > 64:
            continue
        before = masked[:m.start()].rstrip()
        if before.endswith("+") and value == 1 and binary_context(masked, len(before) - 1):
            continue  # done as plus-one
        if before.endswith("[") and masked[m.end():].lstrip().startswith("]") and re.search(r"\w\s+\w+\s*\[$", before):
            continue  # an array's declared size
        add(m.start(1), m.end(1), str(value + 1), "constant")
    # Logical.
    for m in re.finditer(r"&&|\|\|", masked):
        add(m.start(), m.end(), "||" if m.group(0) == "&&" else "&&", "logical")
    for m in re.finditer(r"!(?!=)", masked):
        if masked[:m.start()].rstrip().endswith("operator"):
            continue
        add(m.start(), m.end(), "", "negation-removal")
    # Boolean literals.
    for m in re.finditer(r"\b(true|false)\b", masked):
        add(m.start(), m.end(), "false" if m.group(1) == "true" else "true", "boolean")
    # Return values.
    m = re.match(r"^(\s*(?:.*\)\s*)?\breturn\s+)(.+?)\s*;\s*$", masked)
    if m and "return" in masked and not re.search(r"\breturn\b.*\breturn\b", masked):
        value = m.group(2)
        if value.strip() == "" or value != line[m.start(2):m.end(2)]:
            value = ""  # a string or a character literal
        end = m.end(2)
        plain = value.strip()
        start = m.start(2)
        kinds = []
        if not plain:
            return found
        rt = return_type or ""
        if plain not in ("true", "false", "nullptr"):
            if re.search(r"\bbool\b", rt):
                kinds.append("!(%s)" % plain if re.search(r"[^\w.>\-\[\]()]", plain) else "!" + plain)
            if INTEGER_TYPES.search(rt) and "*" not in rt and not re.search(r"\bbool\b", rt) and \
                    not re.fullmatch(r"-?\d+", plain):
                kinds.append("!(%s)" % plain if re.search(r"[^\w.>\-\[\]()]", plain) else "!" + plain)
        if (INTEGER_TYPES.search(rt) or "*" in rt) and plain not in ("0", "nullptr", "NULL"):
            kinds.append("0")
        if INTEGER_TYPES.search(rt) and "*" not in rt and plain != "-1" and not re.search(r"\bunsigned\b|size_t|\bbool\b", rt):
            kinds.append("-1")
        for k in kinds:
            add(start, end, k, "return-value")
    return found


def statement_deletions(path, lines, masked_lines, usable):
    """Whole one-line statements that are a call or an assignment."""
    found = []
    previous = ""
    for index, masked in enumerate(masked_lines):
        stripped = masked.strip()
        number = index + 1
        if usable[index] and stripped.endswith(";") and stripped.count("(") == stripped.count(")"):
            starts_statement = previous == "" or previous[-1] in ";{}" or re.search(r"\b(case\s.*|default)\s*:$|\w:$",
                                                                                     previous) is not None
            first_word = re.match(r"[A-Za-z_]\w*", stripped)
            keyword = first_word is not None and first_word.group(0) in KEYWORDS_NOT_STATEMENTS
            body = stripped[:-1]
            call = re.fullmatch(r"(\(void\)\s*)?[\w:\.\->\[\]\*&]+(<[^;]*>)?\s*\(.*\)", body) is not None
            assignment = re.search(r"(?<![=!<>+\-*/%&|^])(=|\+=|-=|\*=|/=|\|=|&=|\^=|<<=|>>=)(?!=)", body) is not None
            step = re.fullmatch(r"(\+\+|--)[\w\.\->\[\]]+|[\w\.\->\[\]]+(\+\+|--)", body) is not None
            if starts_statement and not keyword and (call or assignment or step) and not is_declaration(body) \
                    and not body.startswith(("{", "}", "[", ")")) and "[&" not in body and "[=" not in body:
                found.append(Mutant(path, number, 0, len(lines[index]), "", "statement-deletion").finish(lines[index]))
        if stripped:
            previous = stripped
    return found


def all_mutants(path, line_range=None):
    with open(os.path.join(ROOT, path), encoding="utf-8") as f:
        text = f.read()
    lines = text.split("\n")
    masked_lines = code_mask(text).split("\n")
    active, notes = active_lines(lines, masked_lines, Condition(DEFINED, UNDEFINED))
    asserts = static_assert_lines("\n".join(masked_lines))
    first, last = 1, len(lines)
    if line_range:
        first, last = (int(x) for x in line_range.split("-"))
    usable = [active[i] and first <= i + 1 <= last and (i + 1) not in asserts and masked_lines[i].strip() != ""
              for i in range(len(lines))]
    types = function_return_types(masked_lines)
    found = []
    for index, masked in enumerate(masked_lines):
        if not usable[index]:
            continue
        found += mutants_of_line(path, index + 1, lines[index], masked, types[index])
    found += statement_deletions(path, lines, masked_lines, usable)
    found.sort(key=lambda m: (m.line, m.start, m.kind))
    return found, notes, (first, last)


def sampling_order(mutants, seed):
    """Every mutant, in the order they are tried: spread over the kinds of
    operator (a rare kind comes up early) and, within a kind, evenly over
    the file (a golden-ratio walk from a seeded start)."""
    rng = random.Random(seed)
    by_kind = {}
    for m in mutants:
        by_kind.setdefault(m.kind, []).append(m)
    keyed = []
    phi = (math.sqrt(5) - 1) / 2
    for kind in sorted(by_kind):
        group = by_kind[kind]  # in line order
        n = len(group)
        offset = rng.random()
        positions = sorted(range(n), key=lambda i: ((offset + i * phi) % 1.0))
        order = [group[int(((offset + r * phi) % 1.0) * n)] for r in range(n)]
        seen, walk = set(), []
        for m in order + [group[i] for i in positions]:
            if m.id not in seen:
                seen.add(m.id)
                walk.append(m)
        shift = rng.random()
        for rank, m in enumerate(walk):
            keyed.append(((rank + shift) / math.sqrt(n), rng.random(), m))
    keyed.sort(key=lambda t: (t[0], t[1]))
    return [m for _, _, m in keyed]


def replayed(records, files):
    """The survivors of an earlier run, placed again: each on the one line
    of the file that still reads as its original did (the nearest one to
    its old line when there are several); those whose line is gone are
    reported and left out."""
    found = {path: [] for path in files}
    for record in records.values():
        if record["status"] != "survived" or record["file"] not in found:
            continue
        path = record["file"]
        with open(os.path.join(ROOT, path), encoding="utf-8") as f:
            lines = f.read().split("\n")
        places = [i + 1 for i, line in enumerate(lines) if line == record["original"]]
        if not places:
            print("%s:%d: its line is gone: %s" % (path, record["line"], record["original"].strip()))
            continue
        line = min(places, key=lambda n: abs(n - record["line"]))
        m = Mutant(path, line, 0, 0, "", record["kind"])
        m.original_line = record["original"]
        m.mutated_line = record["mutated"]
        m.id = "replay:" + record["id"]
        found[path].append(m)
    return found


# --- running ---------------------------------------------------------------

class Stop(Exception):
    pass


def on_signal(number, frame):
    raise Stop("signal %d" % number)


def run(command, timeout=None, env=None):
    """Runs a command in its own process group; past `timeout` seconds the
    whole group is killed (tests start shells, FIFO readers, FUSE daemons)."""
    started = time.monotonic()
    p = subprocess.Popen(command, cwd=ROOT, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                         errors="replace", start_new_session=True, env=env)
    try:
        out, _ = p.communicate(timeout=timeout)
        return p.returncode, out, time.monotonic() - started
    except subprocess.TimeoutExpired:
        kill_group(p)
        out, _ = p.communicate()
        return -999, (out or "") + "\n[timed out after %d s: process group killed]" % timeout, \
            time.monotonic() - started
    except BaseException:
        kill_group(p)
        p.communicate()
        raise


def kill_group(p):
    try:
        os.killpg(p.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


def build(build_dir, jobs):
    return run(["cmake", "--build", build_dir, "-j", str(jobs), "--target"] + BUILD_TARGETS, timeout=900)


def test(build_dir, regex, exclude, jobs, timeout):
    command = ["ctest", "--test-dir", build_dir, "-R", regex, "-j", str(jobs), "--timeout", str(timeout),
               "--no-tests=error", "--output-on-failure"]
    if exclude:
        command += ["-E", exclude]
    # gtest_discover_tests gives each test a TIMEOUT property, which outranks
    # --timeout: the whole ctest run is bounded here too.  A home of its own:
    # a mutant that loses the card tool's TARGET writes into the Pictures
    # folder of whoever runs this.
    with tempfile.TemporaryDirectory(prefix="raw2bmp-mutant-home-") as home:
        rc, out, seconds = run(command, timeout=timeout + 60, env=dict(os.environ, HOME=home))
    # Only the list after "The following tests FAILED:" (ctest also lists
    # the skipped ones, after "did not run").
    listing = out.split("The following tests FAILED:", 1)[1] if "The following tests FAILED:" in out else ""
    failed = re.findall(r"^\s*\d+ - (\S+) \((?!Skipped|Disabled)[^)]*\)\s*$", listing, re.M)
    return rc, out, seconds, failed


def mounts():
    try:
        with open("/proc/mounts") as f:
            return sorted(f.read().splitlines())
    except OSError:
        return []


def write(path, text):
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def load_results(results):
    done = {}
    if os.path.exists(results):
        with open(results, encoding="utf-8") as f:
            for line in f:
                line = line.strip()
                if line:
                    record = json.loads(line)
                    done[record["id"]] = record
    return done


def summarize(results, plan_files, judgments_path=None):
    records = list(load_results(results).values())
    judgments = {}
    if judgments_path and os.path.exists(judgments_path):
        with open(judgments_path, encoding="utf-8") as f:
            judgments = json.load(f)
    header = "%-26s %8s %10s %7s %9s %11s %10s %16s" % ("file", "mutants", "stillborn", "killed", "survived",
                                                          "equivalent", "kill rate", "rate (non-eq.)")
    print(header)
    print("-" * len(header))
    files = plan_files or sorted({r["file"] for r in records})
    for path in files:
        mine = [r for r in records if r["file"] == path]
        stillborn = sum(1 for r in mine if r["status"] == "stillborn")
        killed = sum(1 for r in mine if r["status"] == "killed")
        survived = [r for r in mine if r["status"] == "survived"]
        equivalent = sum(1 for r in survived if judgments.get(r["id"], {}).get("verdict") == "equivalent")
        tested = killed + len(survived)
        rate = "%.1f%%" % (100.0 * killed / tested) if tested else "-"
        real = tested - equivalent
        rate_real = "%.1f%%" % (100.0 * killed / real) if real and judgments else "-"
        print("%-26s %8d %10d %7d %9d %11s %10s %16s" % (path, tested, stillborn, killed, len(survived),
                                                          equivalent if judgments else "-", rate, rate_real))
    survivors = [r for r in records if r["status"] == "survived" and r["file"] in files]
    if survivors:
        print("\nsurvivors:")
        for r in sorted(survivors, key=lambda r: (r["file"], r["line"])):
            verdict = judgments.get(r["id"], {}).get("verdict", "?")
            print("  %s:%d [%s] %s" % (r["file"], r["line"], r["kind"], verdict))
            print("      - %s" % r["original"].strip())
            print("      + %s" % (r["mutated"].strip() or "(line deleted)"))
            if r.get("flaky_runs"):
                print("      flaky test on this mutant: %s" % r["flaky_runs"])


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("files", nargs="*", help="sources to mutate (default: the plan's four files)")
    parser.add_argument("--build-dir", default="build-mut")
    parser.add_argument("--results", default="build-mut/mutation-results.jsonl")
    parser.add_argument("--seed", type=int, default=20240601)
    parser.add_argument("--jobs", type=int, default=8)
    parser.add_argument("--timeout", type=int, default=120, help="seconds for each test")
    parser.add_argument("--scale", type=float, default=1.0, help="times each file's least count of mutants")
    parser.add_argument("--count", action="append", default=[], metavar="FILE=N")
    parser.add_argument("--tests", action="append", default=[], metavar="FILE=REGEX")
    parser.add_argument("--lines", action="append", default=[], metavar="FILE=FIRST-LAST")
    parser.add_argument("--flaky", default="",
                        help="ctest regex of tests known to fail now and then: left out of the run that decides, "
                             "and run --flaky-runs times on each survivor for information")
    parser.add_argument("--flaky-runs", type=int, default=3)
    parser.add_argument("--summary", action="store_true", help="print the table from the results and stop")
    parser.add_argument("--judgments", help="JSON {id: {verdict, reason}} for the survivors")
    parser.add_argument("--list", action="store_true", help="print each file's candidates in order and stop")
    parser.add_argument("--force", action="store_true", help="mutate files that have local changes")
    parser.add_argument("--replay", metavar="RESULTS",
                        help="instead of new mutants, the survivors recorded in RESULTS, found again by their "
                             "line's text (after the sources or the tests changed)")
    args = parser.parse_args()

    plan = {path: dict(entry) for path, entry in DEFAULT_PLAN.items()}
    for option, key, convert in ((args.count, "count", int), (args.tests, "tests", str), (args.lines, "lines", str)):
        for item in option:
            path, _, value = item.partition("=")
            plan.setdefault(path, {"count": 5, "tests": "."})[key] = convert(value)
    files = [os.path.relpath(os.path.abspath(f), ROOT) for f in args.files] or list(DEFAULT_PLAN)
    for path in files:
        plan.setdefault(path, {"count": 5, "tests": "."})
    results = os.path.join(ROOT, args.results)

    if args.summary:
        summarize(results, files, args.judgments)
        return 0

    candidates = {}
    for path in files:
        found, notes, (first, last) = all_mutants(path, plan[path].get("lines"))
        for note in notes:
            print("%s: %s" % (path, note))
        candidates[path] = sampling_order(found, "%s/%s" % (args.seed, path))
        kinds = {}
        for m in found:
            kinds[m.kind] = kinds.get(m.kind, 0) + 1
        print("%s: lines %d-%d, %d candidates %s" % (path, first, last, len(found), kinds))
    if args.replay:
        candidates = replayed(load_results(os.path.join(ROOT, args.replay)), files)
        for path in files:
            plan[path]["count"] = len(candidates[path])
            args.scale = 1.0
    if args.list:
        for path in files:
            for m in candidates[path]:
                print("%s:%d %-18s %s  =>  %s" % (path, m.line, m.kind, m.original_line.strip(),
                                                  m.mutated_line.strip() or "(deleted)"))
        return 0

    dirty = subprocess.run(["git", "status", "--porcelain", "--"] + files, cwd=ROOT, stdout=subprocess.PIPE,
                           text=True).stdout.strip()
    if dirty and not args.force:
        print("local changes in the files to mutate (a run stopped hard?):\n%s" % dirty, file=sys.stderr)
        return 2

    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGHUP, on_signal)
    os.makedirs(os.path.dirname(results), exist_ok=True)
    done = load_results(results)
    started = time.monotonic()
    rc, out, _ = build(args.build_dir, args.jobs)
    if rc != 0:
        print(out[-4000:])
        print("the unmutated sources do not build", file=sys.stderr)
        return 2
    try:
        for path in files:
            want = int(math.ceil(plan[path]["count"] * args.scale))
            regex = plan[path]["tests"]
            full = os.path.join(ROOT, path)
            with open(full, encoding="utf-8") as f:
                original = f.read()
            original_lines = original.split("\n")
            tested = sum(1 for r in done.values() if r["file"] == path and r["status"] != "stillborn")
            for mutant in candidates[path]:
                if tested >= want:
                    break
                if mutant.id in done:
                    continue
                mutated_lines = list(original_lines)
                mutated_lines[mutant.line - 1] = mutant.mutated_line
                record = {"id": mutant.id, "file": path, "line": mutant.line, "kind": mutant.kind,
                          "original": mutant.original_line, "mutated": mutant.mutated_line}
                before = mounts()
                try:
                    write(full, "\n".join(mutated_lines))
                    rc, out, build_seconds = build(args.build_dir, args.jobs)
                    record["build_seconds"] = round(build_seconds, 1)
                    if rc != 0:
                        record["status"] = "stillborn"
                        errors = [l for l in out.splitlines() if "error" in l][:3]
                        record["build_errors"] = errors
                    else:
                        trc, tout, test_seconds, failed = test(args.build_dir, regex, args.flaky, args.jobs,
                                                               args.timeout)
                        record["test_seconds"] = round(test_seconds, 1)
                        record["status"] = "killed" if trc != 0 else "survived"
                        record["failed_tests"] = failed
                        if trc == -999:
                            record["timed_out"] = True
                        if trc != 0 and not failed:
                            record["test_output_tail"] = tout[-1500:]
                        if trc == 0 and args.flaky:
                            runs = []
                            for _ in range(args.flaky_runs):
                                frc, _, _, _ = test(args.build_dir, args.flaky, "", args.jobs, args.timeout)
                                runs.append("fail" if frc != 0 else "pass")
                            record["flaky_runs"] = runs
                finally:
                    write(full, original)
                after = mounts()
                if after != before:
                    record["mounts_changed"] = sorted(set(after) ^ set(before))
                record["elapsed"] = round(time.monotonic() - started, 1)
                with open(results, "a", encoding="utf-8") as f:
                    f.write(json.dumps(record) + "\n")
                done[mutant.id] = record
                if record["status"] != "stillborn":
                    tested += 1
                print("[%5.0fs] %-9s %s:%d %s: %s" % (record["elapsed"], record["status"], path, mutant.line,
                                                      mutant.kind, mutant.mutated_line.strip() or "(deleted)"),
                      flush=True)
            if tested < want:
                print("%s: only %d mutants could be made (wanted %d)" % (path, tested, want))
    except (KeyboardInterrupt, Stop) as e:
        print("stopped (%s); sources restored" % e, file=sys.stderr)
        return 130
    finally:
        # The objects hold the last mutant until the restored sources are built.
        build(args.build_dir, args.jobs)
        print("took %.0f s" % (time.monotonic() - started))
    summarize(results, files, args.judgments)
    return 0


if __name__ == "__main__":
    sys.exit(main())
