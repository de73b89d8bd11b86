"""What the frame refuses when a module compiles: a body paired with another function's table, a
parameter or record entry read under a name its table does not have or read the wrong way, and a
table no def could have.

Each case is a few lines of a module file, compiled against the frame's headers with the compiler
the build uses (syntax and templates only, nothing linked); a case must fail with the frame's own
message, and the same lines written correctly must compile, so that a failure is the check's and
not a typo's.
"""

import pathlib
import shutil
import subprocess
import sysconfig

import pytest

RUNTIME = pathlib.Path(__file__).resolve().parent.parent / "src" / "halvik_runtime" / "core" / "runtime"
COMPILER = shutil.which("c++") or shutil.which("g++")

pytestmark = [
    pytest.mark.skipif(not RUNTIME.is_dir(), reason="no C++ sources beside this copy of the tests"),
    pytest.mark.skipif(COMPILER is None, reason="no C++ compiler"),
]

PRELUDE = """
#include "frame/frame.hpp"
namespace {
using namespace halvik;
constexpr Param kPairParams[] = {self_param, {.name = "count", .rule = Rule::Int, .annotation = "int"}};
constexpr Param kCostParams[] = {self_param, {.name = "cost_usd", .rule = Rule::Float, .annotation = "float"}};
constexpr Signature kPair = {.name = "pair", .params = kPairParams};
constexpr Signature kCost = {.name = "cost", .params = kCostParams};
constexpr RecordEntry kEntries[] = {{"spent"}, {"pair", true}};
Record<kEntries> g_record;
"""

# name: (the lines that must not compile, the frame's message, the same lines written correctly)
CASES = {
    "body of another table": (
        """Ref cost_body(Args<kCost> a) noexcept { return Ref::new_ref(a.get<"self">()); }
        constexpr FunctionSpec kSpec = {.signature = kPair, .body = body_of<cost_body>};
        Ref made() noexcept { return make_function<kSpec>(); }""",
        "a body reads the arguments of its own function's signature",
        """Ref cost_body(Args<kCost> a) noexcept { return Ref::new_ref(a.get<"self">()); }
        constexpr FunctionSpec kSpec = {.signature = kCost, .body = body_of<cost_body>};
        Ref made() noexcept { return make_function<kSpec>(); }""",
    ),
    "misspelt parameter": (
        """Ref body(Args<kPair> a) noexcept { return Ref::new_ref(a.get<"cuont">()); }""",
        "the signature has no parameter of this name",
        """Ref body(Args<kPair> a) noexcept { return Ref::new_ref(a.get<"count">()); }""",
    ),
    "float parameter read as an object": (
        """Ref body(Args<kCost> a) noexcept { return Ref::new_ref(a.get<"cost_usd">()); }""",
        "a float parameter reaches the body as real<name>()",
        """Ref body(Args<kCost> a) noexcept { return Ref::steal(PyFloat_FromDouble(a.real<"cost_usd">())); }""",
    ),
    "object parameter read as a double": (
        """double body(Args<kPair> a) noexcept { return a.real<"count">(); }""",
        "only a float parameter is read as a double",
        """PyObject* body(Args<kPair> a) noexcept { return a.get<"count">(); }""",
    ),
    "check order naming a parameter without a rule": (
        """constexpr Signature kBad = {.name = "bad", .params = kPairParams, .check_order = "self count"};
        constexpr FunctionSpec kSpec = {.signature = kBad, .body = does_nothing};
        Ref made() noexcept { return make_function<kSpec>(); }""",
        "a check order naming each parameter with a rule once",
        """constexpr Signature kGood = {.name = "good", .params = kPairParams, .check_order = "count"};
        constexpr FunctionSpec kSpec = {.signature = kGood, .body = does_nothing};
        Ref made() noexcept { return make_function<kSpec>(); }""",
    ),
    "required parameter after a default": (
        """constexpr Param kLate[] = {{.name = "a", .def = Default::none()}, {.name = "b"}};
        constexpr Signature kBad = {.name = "bad", .params = kLate};
        constexpr FunctionSpec kSpec = {.signature = kBad, .body = does_nothing};
        Ref made() noexcept { return make_function<kSpec>(); }""",
        "parameters laid out as a def's",
        """constexpr Param kLate[] = {{.name = "b"}, {.name = "a", .def = Default::none()}};
        constexpr Signature kGood = {.name = "good", .params = kLate};
        constexpr FunctionSpec kSpec = {.signature = kGood, .body = does_nothing};
        Ref made() noexcept { return make_function<kSpec>(); }""",
    ),
    "record field not in the list": (
        """Ref read(PyObject* o) noexcept { return g_record.read<"spnet">(o); }""",
        "the record's list has no entry of this name",
        """Ref read(PyObject* o) noexcept { return g_record.read<"spent">(o); }""",
    ),
    "record method read as a field": (
        """Ref read(PyObject* o) noexcept { return g_record.read<"pair">(o); }""",
        "a method of the record, not a field",
        """Ref read(PyObject* o) noexcept { return g_record.read<"spent">(o); }""",
    ),
    "record list naming an entry twice": (
        """constexpr RecordEntry kTwice[] = {{"spent"}, {"spent"}};
        Record<kTwice> g_twice;""",
        "a record's list names each entry once",
        """constexpr RecordEntry kOnce[] = {{"spent"}, {"left"}};
        Record<kOnce> g_once;""",
    ),
}


def compile_lines(tmp_path, lines):
    source = tmp_path / "module.cpp"
    source.write_text(PRELUDE + lines + "\n}  // namespace\n")
    command = [COMPILER, "-std=c++20", "-fsyntax-only", "-fno-exceptions", "-fno-rtti",
               "-I", str(RUNTIME), "-isystem", sysconfig.get_paths()["include"], str(source)]
    return subprocess.run(command, capture_output=True, text=True)


@pytest.mark.parametrize("case", list(CASES))
def test_the_frame_refuses_what_a_module_gets_wrong_when_it_compiles(tmp_path, case):
    wrong, message, right = CASES[case]
    refused = compile_lines(tmp_path, wrong)
    assert refused.returncode != 0
    assert message in refused.stderr, refused.stderr[-2000:]
    accepted = compile_lines(tmp_path, right)
    assert accepted.returncode == 0, accepted.stderr[-2000:]
