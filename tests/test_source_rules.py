"""Rules of the C++ sources, checked by reading them, as a lint that greps for unbalanced calls.

Each rule is a function from the source folder to its violations ("file:line: what"), so that a
new rule is one more function and one more entry in RULES. `./dev run python3.14
tests/test_source_rules.py FOLDER` prints the violations of a copy of the sources (a planted
violation shows that a rule can fail) and exits 1 when there are any.

- module-releases: no bare Py_DECREF / Py_XDECREF (or Py_DecRef) in a module file: modules hold
  what they own in a `Ref`, which clears before it releases.
- module-includes: a module file includes the frame through frame/frame.hpp only (and standard
  headers), never a machinery header of the frame or CPython's own.
- private-layouts: CPython's internal headers (`internal/...`, Py_BUILD_CORE) and its private
  layouts (`_Py...` names, list items through `ob_item`, an int's `lv_tag` / `ob_digit`, a dict's
  table and inline values) appear only in files that refuse, with `#error`, any CPython but 3.14.
- unchecked-accessors: an accessor that trusts the type of its object (`PyException_Get*/Set*`,
  `PyTuple_GET_ITEM` / `SET_ITEM` / `GET_SIZE`, the same of `PyList_`, `PyDict_GET_SIZE`,
  `PyFloat_AS_DOUBLE`, `PyUnicode_GET_LENGTH` / `DATA` / `KIND` / `IS_ASCII` / `1BYTE_DATA`) is
  applied, in the same function (lambdas included) before the use, to an object whose type was
  tested (`Py..._Check(x)`, `Py..._CheckExact(x)`, `Py_IS_TYPE(x, ...)`, `Py_TYPE(x) ==`,
  `PyObject_TypeCheck(x, ...)`), or that was made there by a call giving that type (`x = ...
  PyTuple_New(` and the like, `PyErr_GetRaisedException()` for an exception), or to a vectorcall's
  `kwnames` (a tuple of str by the protocol). Anything else (a parameter whose rule fixes its exact
  type, an object checked by the caller) is vouched for by a comment: `unchecked: <why>` on the
  site's line or in the comment lines right above it, or `unchecked(<names>): <why>` naming the
  object in the comment lines right above the function's header; <why> is at least three words.
- bodies-by-name: a module's bodies read their arguments through `Args` by name (no `Bound`, no
  index), and a spec names its body through `body_of<...>` or `suspending_of<...>`.
- facility-proofs: every row of ARCHITECTURE.md's fast-path table names a file of frame/ and at least
  one test (`tests/x.py::test_name`) that exists; a frame file that reads a private layout is a row.
- frame-layers: the units of frame/ (a unit is the .hpp and .cpp of one name) include each other
  without a cycle: no unit's header or source includes, directly or through others, a unit whose
  header or source includes it. What two units both need goes into a lower unit under both.
"""

import pathlib
import re
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent / "src" / "halvik_runtime" / "core" / "runtime"
MODULES = ("costbook.cpp", "spawn.cpp", "waiters.cpp", "tokens.cpp", "ruinsort.cpp")

# `./dev installed` runs a copy of the tests against the wheel, without the sources.
pytestmark = pytest.mark.skipif(not ROOT.is_dir(), reason="no C++ sources beside this copy of the tests")


def sources(root):
    return sorted(p for p in root.rglob("*") if p.suffix in (".cpp", ".hpp"))


def code_only(text):
    """`text` with comments and the contents of string and character literals blanked out, line
    numbers kept."""
    out, i, n = [], 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            out.append(c + " " * (j - i - 1) + c)
            i = j + 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


def line_of(text, offset):
    return text.count("\n", 0, offset) + 1


def rel(path, root):
    return path.relative_to(root).as_posix()


# --- module-releases -------------------------------------------------------------------------------

RELEASE = re.compile(r"\bPy_(X?DECREF|X?DecRef)\s*\(")


def module_releases(root):
    found = []
    for name in MODULES:
        path = root / name
        code = code_only(path.read_text())
        found += [f"{name}:{line_of(code, m.start())}: bare {m.group(0).rstrip('( ')} in a module file"
                  for m in RELEASE.finditer(code)]
    return found


# --- module-includes -------------------------------------------------------------------------------

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.M)


def module_includes(root):
    found = []
    for name in MODULES:
        text = (root / name).read_text()
        for m in INCLUDE.finditer(text):
            kind, header = m.groups()
            standard = kind == "<" and "." not in header  # <cmath>, <algorithm>, ...
            if not standard and header != "frame/frame.hpp":
                found.append(f"{name}:{line_of(text, m.start())}: includes {header}; a module includes frame/frame.hpp")
    return found


# --- private-layouts -------------------------------------------------------------------------------

PRIVATE = re.compile(
    r"\b(_Py\w+|Py_BUILD_CORE\w*|ob_item|ob_digit|lv_tag|ma_keys|ma_values|ma_used|dk_\w+|me_key|me_value"
    r"|ht_cached_keys|DK_\w+|DKIX_\w+|MANAGED_DICT_OFFSET|PyDictValues|PyDictKeysObject|PyDictUnicodeEntry"
    r"|PyManagedDictPointer)\b")
INTERNAL_INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]internal/', re.M)
VERSION_GUARD = re.compile(
    r"#\s*if\s+PY_VERSION_HEX\s*<\s*0x030E0000\s*\|\|\s*PY_VERSION_HEX\s*>=\s*0x030F0000\s*\n\s*#\s*error\b")


def private_layouts(root):
    found = []
    for path in sources(root):
        text = path.read_text()
        if VERSION_GUARD.search(text):
            continue
        code = code_only(text)
        uses = [(line_of(code, m.start()), m.group(1)) for m in PRIVATE.finditer(code)]
        uses += [(line_of(text, m.start()), "an internal header") for m in INTERNAL_INCLUDE.finditer(text)]
        found += [f"{rel(path, root)}:{line}: {what} without the 3.14 version #error guard" for line, what in uses]
    return found


# --- unchecked-accessors ---------------------------------------------------------------------------

ACCESSOR = re.compile(
    r"\b(PyException_(?:Get|Set)\w+|PyTuple_(?:GET_ITEM|SET_ITEM|GET_SIZE)|PyList_(?:GET_ITEM|SET_ITEM|GET_SIZE)"
    r"|PyDict_GET_SIZE|PyFloat_AS_DOUBLE|PyUnicode_(?:GET_LENGTH|DATA|KIND|IS_ASCII|1BYTE_DATA))\s*\(")
MAKERS = (r"PyTuple_New|PyTuple_Pack|PyList_New|PyList_AsTuple|PySequence_Tuple|PySequence_List|PyDict_New"
          r"|PyDict_Copy|PyUnicode_New|PyUnicode_Split|PyUnicode_FromString|PyUnicode_FromFormat|PyFloat_FromDouble"
          r"|PyFloat_FromString|PyErr_GetRaisedException")
PROTOCOL = {"kwnames"}
MARKER = re.compile(r"//.*\bunchecked:\s*\S+(\s+\S+){2,}")
NAMED_MARKER = re.compile(r"//.*\bunchecked\(([^)]*)\):\s*\S+(\s+\S+){2,}")


def first_argument(code, start):
    """The first argument of the call whose '(' is at `start`, without blanks."""
    depth, i = 0, start
    while i < len(code):
        c = code[i]
        if c in "([{<" and not (c == "<" and code[i - 1] in " <"):
            depth += 1
        elif c in ")]}>" and not (c == ">" and code[i - 1] in "-> "):
            depth -= 1
            if depth == 0:
                break
        elif c == "," and depth == 1:
            break
        i += 1
    return re.sub(r"\s+", "", code[start + 1:i])


def functions(code):
    """(start, end) of each function body at namespace or class level: the outermost brace block
    that is not a namespace, class, struct, union or enum. Lambdas are part of the function."""
    spans, stack, last = [], [], 0
    for i, c in enumerate(code):
        if c == "{":
            head = code[last:i]
            kind = ("scope" if re.search(r"\b(namespace|class|struct|union|enum)\b[^()=]*$", head)
                    and "(" not in head.split("namespace")[-1] else "body")
            if kind == "body" and not any(k == "body" for k, _ in stack):
                stack.append(("body", i))
            else:
                stack.append(("inner" if kind == "body" else "scope", i))
            last = i + 1
        elif c == "}":
            if stack:
                kind, begin = stack.pop()
                if kind == "body":
                    spans.append((begin, i))
            last = i + 1
        elif c == ";":
            last = i + 1
    return spans


def vouched_for(code, begin, site, target):
    """Whether `target` (an expression) was type-tested or made with a known type in
    code[begin:site]."""
    before = code[begin:site]
    base = re.escape(target[:-len(".get()")] if target.endswith(".get()") else target)
    obj = rf"\s*{base}(\s*\.\s*get\s*\(\s*\))?\s*"
    tested = (rf"\bPy\w*_Check(Exact)?\({obj}[,)]|\bPy_IS_TYPE\({obj},|\bPy_TYPE\({obj}\)\s*[!=]=|"
              rf"\bPyObject_TypeCheck\({obj},")
    made = rf"\b{base}\s*=\s*(Ref::steal\(\s*)?({MAKERS})\s*\(|\bRef\s+{base}\s*=\s*Ref::steal\(\s*({MAKERS})\s*\("
    return re.search(tested, before) is not None or re.search(made, before) is not None


def comments_above(raw_lines, line):
    """The comment lines right above line `line` (1-based)."""
    k, found = line - 2, []
    while k >= 0 and raw_lines[k].lstrip().startswith("//"):
        found.append(raw_lines[k])
        k -= 1
    return found


def marked(raw_lines, line, header_line, target):
    """Whether the site's line or the comment lines right above it say `unchecked: <why>`, or the
    comment lines right above the function's header say `unchecked(..., target, ...): <why>`."""
    if any(MARKER.search(text) for text in [raw_lines[line - 1], *comments_above(raw_lines, line)]):
        return True
    name = target.removesuffix(".get()")
    for text in comments_above(raw_lines, header_line) if header_line else []:
        m = NAMED_MARKER.search(text)
        if m and name in [n.strip() for n in m.group(1).split(",")]:
            return True
    return False


def header_line(code, raw_lines, begin):
    """The first line of the header of the function whose body opens at `begin`: the lines above
    the brace back to a blank line, a comment or the end of the previous declaration."""
    line = line_of(code, begin)
    while line > 1:
        above = raw_lines[line - 2].strip()
        if not above or above.startswith("//") or above.endswith((";", "}", "{")):
            break
        line -= 1
    return line


def unchecked_accessors(root):
    found = []
    for path in sources(root):
        text = path.read_text()
        code = code_only(text)
        raw_lines = text.splitlines()
        spans = functions(code)
        for m in ACCESSOR.finditer(code):
            target = first_argument(code, m.end() - 1)
            line = line_of(code, m.start())
            begin = next((b for b, e in spans if b <= m.start() <= e), None)
            header = header_line(code, raw_lines, begin) if begin is not None else None
            if target.removesuffix(".get()") in PROTOCOL or marked(raw_lines, line, header, target):
                continue
            if begin is not None and vouched_for(code, begin, m.start(), target):
                continue
            found.append(f"{rel(path, root)}:{line}: {m.group(1)}({target}) on an object whose type this "
                         "function neither tested nor made (or mark it `// unchecked: <why>`)")
    return found


# --- frame-layers ----------------------------------------------------------------------------------


def frame_includes(root):
    """{unit: {included unit: "file:line" of the first include}} over the files of frame/."""
    frame = root / "frame"
    units = {p.stem for p in frame.iterdir() if p.suffix in (".cpp", ".hpp")}
    graph = {unit: {} for unit in units}
    for path in sorted(p for p in frame.iterdir() if p.suffix in (".cpp", ".hpp")):
        text = path.read_text()
        for m in INCLUDE.finditer(text):
            kind, header = m.groups()
            target = pathlib.PurePosixPath(header)
            if kind != '"' or target.suffix != ".hpp" or target.stem not in units or target.stem == path.stem:
                continue
            graph[path.stem].setdefault(target.stem, f"{rel(path, root)}:{line_of(text, m.start(2))}")
    return graph


def path_between(graph, start, goal):
    """The units from `start` to `goal` along includes (both ends included), or None."""
    seen, todo = {start: None}, [start]
    while todo:
        unit = todo.pop()
        if unit == goal:
            path = []
            while unit is not None:
                path.append(unit)
                unit = seen[unit]
            return path[::-1]
        for nxt in sorted(graph[unit]):
            if nxt not in seen:
                seen[nxt] = unit
                todo.append(nxt)
    return None


def frame_layers(root):
    graph = frame_includes(root)
    found = []
    for unit in sorted(graph):
        for target, where in sorted(graph[unit].items()):
            back = path_between(graph, target, unit)
            if back:
                found.append(f"{where}: {unit} includes {target}, which leads back: {' -> '.join(back)}")
    return found


# --- bodies-by-name --------------------------------------------------------------------------------

# What a body could read its arguments through without naming them: the bound arguments as the
# frame holds them, or an index.
UNNAMED_READ = re.compile(r"\bBound\b|\.object\(|\.real\(\s*\d|\ba\[\s*\d")
FUNCTION_SPEC = re.compile(r"\bFunctionSpec\s+\w+\s*=\s*\{.*?\};", re.S)
SPEC_BODY = re.compile(r"\.(body|suspending)\s*=\s*([A-Za-z_][\w:]*)")


def bodies_by_name(root):
    """A module's bodies read their arguments by name (`Args<kSignature>`), and a spec names its body
    through `body_of<...>` / `suspending_of<...>` (or `does_nothing`), so that a body is paired with
    its own signature when the module compiles."""
    found = []
    for name in MODULES:
        code = code_only((root / name).read_text())
        for m in UNNAMED_READ.finditer(code):
            found.append(f"{name}:{line_of(code, m.start())}: reads arguments without their names ({m.group(0)})")
        for spec in FUNCTION_SPEC.finditer(code):
            for m in SPEC_BODY.finditer(code, spec.start(), spec.end()):
                if m.group(2) not in ("body_of", "suspending_of", "does_nothing"):
                    found.append(f"{name}:{line_of(code, m.start())}: .{m.group(1)} = {m.group(2)}; a spec names "
                                 f"its body through body_of<...> or suspending_of<...>")
    return found


# --- facility-proofs -------------------------------------------------------------------------------

PROOF = re.compile(r"`(tests/[\w/]+\.py)::(test_\w+)`")
FRAME_FILE = re.compile(r"`?\b(\w+\.(?:hpp|cpp))\b")


def facility_rows(architecture):
    """The rows of the fast-path table in ARCHITECTURE.md: (line, first cell, last cell)."""
    text = architecture.read_text()
    start = text.index("### Fast paths")
    end = text.index("\n## ", start)
    rows = []
    for offset, line in enumerate(text[start:end].splitlines()):
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if line.startswith("|") and len(cells) >= 4 and not set(cells[0]) <= set("-") and cells[0] != "facility":
            rows.append((line_of(text, start) + offset, cells[0], cells[-1]))
    return rows


def facility_proofs(root):
    """Every fast path of the frame is a row of ARCHITECTURE.md's table that names its frame file and
    the tests proving it equal to the general path, and each test it names exists; every frame unit
    that reads a private layout is one of them."""
    checkout = root.parents[3]
    architecture = checkout / "ARCHITECTURE.md"
    found, files_named = [], set()
    rows = facility_rows(architecture)
    if not rows:
        return ["ARCHITECTURE.md: no fast-path table"]
    for line, facility, proof in rows:
        where = f"ARCHITECTURE.md:{line}"
        named = [f for f in FRAME_FILE.findall(facility) if (root / "frame" / f).exists()]
        if not named:
            found.append(f"{where}: the facility names no file of frame/")
        files_named.update(pathlib.Path(f).stem for f in named)
        proofs = PROOF.findall(proof)
        if not proofs:
            found.append(f"{where}: no test named as its proof")
        for path, test in proofs:
            test_file = checkout / path
            if not test_file.exists() or not re.search(rf"^(async )?def {test}\(", test_file.read_text(), re.M):
                found.append(f"{where}: {path}::{test} does not exist")
    for path in sources(root / "frame"):
        code = code_only(path.read_text())
        if (PRIVATE.search(code) or INTERNAL_INCLUDE.search(path.read_text())) and path.stem not in files_named:
            found.append(f"{rel(path, root)}: reads a private layout but is no facility of the fast-path table")
    return found


RULES = {
    "module-releases": module_releases,
    "module-includes": module_includes,
    "private-layouts": private_layouts,
    "unchecked-accessors": unchecked_accessors,
    "frame-layers": frame_layers,
    "bodies-by-name": bodies_by_name,
    "facility-proofs": facility_proofs,
}


def test_source_rules_hold():
    violations = {name: rule(ROOT) for name, rule in RULES.items()}
    assert violations == {name: [] for name in RULES}


def test_the_rules_read_the_sources_they_are_about():
    # A rule that finds nothing to read proves nothing: each reads the files it speaks of.
    assert {p.name for p in sources(ROOT)} >= set(MODULES) | {"binding.cpp", "record_fields.cpp", "host_ops.hpp"}
    assert any(VERSION_GUARD.search(p.read_text()) for p in sources(ROOT))
    assert sum(len(list(ACCESSOR.finditer(code_only(p.read_text())))) for p in sources(ROOT)) > 20
    assert sum(len(targets) for targets in frame_includes(ROOT).values()) > 20


if __name__ == "__main__":
    folder = pathlib.Path(sys.argv[1]).resolve() if len(sys.argv) > 1 else ROOT
    report = [f"{name}: {v}" for name, rule in RULES.items() for v in rule(folder)]
    print("\n".join(report) or "no violations")
    sys.exit(1 if report else 0)
