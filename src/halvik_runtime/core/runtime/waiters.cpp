// Suspended runs: duration specs, the records of the three kinds of wait, and the registry that
// resolves them.
//
// Every wait of a run (for a signal, a timer, an answer from a user) is recorded here and handed
// back by exactly one resolving call. The registry scans are linear over plain lists, in
// registration order, and a scan builds the list of survivors aside so that an error half-way
// leaves the registry as it was.
#include <cstring>

#include "frame/frame.hpp"
#include "frame/traceback.hpp"

namespace {

using namespace halvik;

#define WAITERS_NAMES(X)                                                                          \
    X(_DURATION_UNITS) X(time) X(dataclass) X(field) X(dict) X(Protocol) X(runtime_checkable)     \
    X(signal_name) X(match) X(items) X(parent_run_id) X(resume_key) X(resume_at_unix) X(matches)  \
    X(_clock) X(_signal_waiters) X(_timers) X(_user_inputs) X(strip) X(lower) X(pop) X(append)
HALVIK_INTERNED(names, WAITERS_NAMES)

// ---------------------------------------------------------------------------------------------
// Shared helpers

// `left != right` as the operator means it (no identity shortcut: NaN differs from itself).
// 1 when they differ, 0 when not, -1 on error.
int differs(PyObject* left, PyObject* right) noexcept {
    if (PyUnicode_CheckExact(left) && PyUnicode_CheckExact(right)) return !PyUnicode_Equal(left, right);
    if (PyLong_CheckExact(left) && PyLong_CheckExact(right) && PyUnstable_Long_IsCompact((PyLongObject*)left) &&
        PyUnstable_Long_IsCompact((PyLongObject*)right))
        return PyUnstable_Long_CompactValue((PyLongObject*)left) !=
               PyUnstable_Long_CompactValue((PyLongObject*)right);
    if (PyFloat_CheckExact(left) && PyFloat_CheckExact(right))
        return PyFloat_AS_DOUBLE(left) != PyFloat_AS_DOUBLE(right);
    Ref result = Ref::steal(PyObject_RichCompare(left, right, Py_NE));
    if (!result) return -1;
    if (result.get() == Py_True) return 1;
    if (result.get() == Py_False) return 0;
    return PyObject_IsTrue(result.get());
}

// `left == right`, the same way.
int equals(PyObject* left, PyObject* right) noexcept {
    if (PyUnicode_CheckExact(left) && PyUnicode_CheckExact(right)) return PyUnicode_Equal(left, right);
    Ref result = Ref::steal(PyObject_RichCompare(left, right, Py_EQ));
    if (!result) return -1;
    if (result.get() == Py_True) return 1;
    if (result.get() == Py_False) return 0;
    return PyObject_IsTrue(result.get());
}

Ref get(PyObject* o, PyObject* name) noexcept { return Ref::steal(PyObject_GetAttr(o, name)); }

// Walks a store the way a for statement walks it: an exact list by position (re-reading its length
// at each step, as the list iterator does), anything else through its iterator. `visit` returns
// 0 to go on, 1 to stop, -1 on error; the walk returns the same.
template <class Visit>
int for_each(PyObject* store, Visit&& visit) noexcept {
    if (PyList_CheckExact(store)) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(store); ++i) {
            Ref item = Ref::steal(PyList_GetItemRef(store, i));
            if (!item) return -1;
            if (int r = visit(i, item.get())) return r;
        }
        return 0;
    }
    Ref it = Ref::steal(PyObject_GetIter(store));
    if (!it) return -1;
    for (Py_ssize_t i = 0;; ++i) {
        Ref item = Ref::steal(PyIter_Next(it.get()));
        if (!item) return PyErr_Occurred() ? -1 : 0;
        if (int r = visit(i, item.get())) return r;
    }
}

// Fields of records of this module's own classes, read fast.
//
// While a record class is as the module made it (plain attribute access, nothing on the class under
// the names the registry reads, `matches` still the module's own function) and unchanged since it
// was checked (its version tag, which the host resets on every change to the class), reading such a
// field of an exact instance is a lookup in the instance's __dict__: what getattr would return, with
// no code of anyone else's run on the way.
struct RecordClass {
    PyTypeObject* type = nullptr;  // owned for the life of the process
    unsigned int checked_tag = 0;
};
RecordClass g_signal_class;
RecordClass g_timer_class;
PyObject* g_matches_function = nullptr;  // SignalWaiter.matches as made; owned

bool class_is_plain(RecordClass& rc, std::initializer_list<PyObject*> fields, PyObject* matches) noexcept {
    PyTypeObject* t = rc.type;
    if (t->tp_version_tag != 0 && t->tp_version_tag == rc.checked_tag) return true;
    if (t->tp_getattro != PyObject_GenericGetAttr || !t->tp_mro || PyTuple_GET_SIZE(t->tp_mro) != 2 ||
        PyTuple_GET_ITEM(t->tp_mro, 1) != reinterpret_cast<PyObject*>(&PyBaseObject_Type))
        return false;
    Ref dict = Ref::steal(PyType_GetDict(t));
    if (!dict) {
        PyErr_Clear();
        return false;
    }
    for (PyObject* field : fields) {
        int present = PyDict_Contains(dict.get(), field);
        if (present != 0) {
            if (present < 0) PyErr_Clear();
            return false;
        }
    }
    if (matches) {
        PyObject* found = nullptr;
        int got = PyDict_GetItemRef(dict.get(), names::matches, &found);
        Py_XDECREF(found);
        if (got < 0) PyErr_Clear();
        if (got <= 0 || found != matches) return false;
    }
    if (!PyUnstable_Type_AssignVersionTag(t)) return false;
    rc.checked_tag = t->tp_version_tag;
    return true;
}

// The instance __dict__ of `o` when `o` is an exact instance of a plain record class; empty (and no
// error) otherwise.
Ref record_dict(PyObject* o, RecordClass& rc) noexcept {
    if (Py_TYPE(o) != rc.type) return {};
    const bool plain =
        &rc == &g_signal_class
            ? class_is_plain(rc, {names::signal_name, names::match, names::parent_run_id, names::resume_key},
                             g_matches_function)
            : class_is_plain(rc, {names::resume_at_unix, names::parent_run_id, names::resume_key}, nullptr);
    if (!plain) return {};
    Ref dict = Ref::steal(PyObject_GenericGetDict(o, nullptr));
    if (!dict || !PyDict_CheckExact(dict.get())) {
        PyErr_Clear();
        return {};
    }
    return dict;
}

// One field from a record's __dict__; empty (no error) when it is not there.
Ref field_of(PyObject* dict, PyObject* name) noexcept {
    PyObject* value = nullptr;
    if (PyDict_GetItemRef(dict, name, &value) < 0) PyErr_Clear();
    return Ref::steal(value);
}

// ---------------------------------------------------------------------------------------------
// Duration parsing

// Code points of one number being read. Sized for the whole text up front, so that appending
// never fails half-way; short texts (all real ones) stay on the stack.
class NumberBuffer {
public:
    explicit NumberBuffer(Py_ssize_t capacity) noexcept {
        if (capacity > kInline) heap_ = static_cast<Py_UCS4*>(PyMem_Malloc(sizeof(Py_UCS4) * capacity));
        data_ = heap_ ? heap_ : inline_;
    }
    ~NumberBuffer() { PyMem_Free(heap_); }
    NumberBuffer(const NumberBuffer&) = delete;
    NumberBuffer& operator=(const NumberBuffer&) = delete;

    bool ok(Py_ssize_t capacity) const noexcept { return capacity <= kInline || heap_; }
    bool empty() const noexcept { return size_ == 0; }
    void push(Py_UCS4 c) noexcept { data_[size_++] = c; }
    void clear() noexcept { size_ = 0; }

    // float(num_buf): plain ASCII decimals are converted in place (the host's own correctly
    // rounded conversion); anything else goes through the host's float() on a str, which accepts
    // other decimal digits and raises its own error for what it refuses.
    int to_double(double* out) const noexcept {
        if (exact_short(out)) return 0;
        char text[kInline + 1];
        int digits = 0, points = 0;
        bool plain = size_ <= kInline;
        for (Py_ssize_t i = 0; plain && i < size_; ++i) {
            Py_UCS4 c = data_[i];
            if (c >= '0' && c <= '9') ++digits;
            else if (c == '.') ++points;
            else plain = false;
            text[i] = static_cast<char>(c);
        }
        if (plain && digits > 0 && points <= 1) {
            text[size_] = '\0';
            char* end = nullptr;
            double d = PyOS_string_to_double(text, &end, nullptr);
            if (d == -1.0 && PyErr_Occurred()) return -1;
            *out = d;
            return 0;
        }
        Ref str = Ref::steal(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, data_, size_));
        if (!str) return -1;
        Ref number = Ref::steal(PyFloat_FromString(str.get()));
        if (!number) return -1;
        *out = PyFloat_AS_DOUBLE(number.get());
        return 0;
    }

private:
    // Up to 15 ASCII digits with at most one point: the digits as an integer and the power of ten
    // below it are both exact doubles, so their one correctly rounded quotient is exactly what the
    // host's conversion returns.
    bool exact_short(double* out) const noexcept {
        static constexpr double kPowers[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8,
                                             1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
        if (size_ == 0 || size_ > 16) return false;
        long long mantissa = 0;
        int digits = 0, fraction = -1;
        for (Py_ssize_t i = 0; i < size_; ++i) {
            const Py_UCS4 c = data_[i];
            if (c >= '0' && c <= '9') {
                mantissa = mantissa * 10 + (c - '0');
                ++digits;
                if (fraction >= 0) ++fraction;
            } else if (c == '.' && fraction < 0) {
                fraction = 0;
            } else {
                return false;
            }
        }
        if (digits == 0 || digits > 15) return false;
        *out = static_cast<double>(mantissa) / kPowers[fraction > 0 ? fraction : 0];
        return true;
    }

    static constexpr Py_ssize_t kInline = 64;
    Py_UCS4 inline_[kInline];
    Py_UCS4* heap_ = nullptr;
    Py_UCS4* data_;
    Py_ssize_t size_ = 0;
};

// The running sum. Stays a C double while every unit's value is a float (always, unless someone
// rebinds the table); otherwise it continues as a host object with the host's arithmetic.
class Total {
public:
    // total += number * unit
    int add_product(double number, PyObject* unit) noexcept {
        if (PyFloat_CheckExact(unit)) return add(number * PyFloat_AS_DOUBLE(unit));
        Ref left = Ref::steal(PyFloat_FromDouble(number));
        if (!left) return -1;
        Ref product = Ref::steal(PyNumber_Multiply(left.get(), unit));
        if (!product) return -1;
        if (!object_ && PyFloat_CheckExact(product.get())) return add(PyFloat_AS_DOUBLE(product.get()));
        return add_object(product.get());
    }
    // total += number
    int add(double number) noexcept {
        if (!object_) {
            real_ = real_ + number;
            return 0;
        }
        Ref right = Ref::steal(PyFloat_FromDouble(number));
        return right ? add_object(right.get()) : -1;
    }
    // 1 when `total <= 0`, 0 when not, -1 on error.
    int not_positive() const noexcept {
        if (!object_) return real_ <= 0.0;
        Ref zero = Ref::steal(PyLong_FromLong(0));
        if (!zero) return -1;
        return PyObject_RichCompareBool(object_.get(), zero.get(), Py_LE);
    }
    Ref result() noexcept { return object_ ? std::move(object_) : Ref::steal(PyFloat_FromDouble(real_)); }

private:
    int add_object(PyObject* right) noexcept {
        if (!object_ && !(object_ = Ref::steal(PyFloat_FromDouble(real_)))) return -1;
        Ref sum = Ref::steal(PyNumber_InPlaceAdd(object_.get(), right));
        if (!sum) return -1;
        object_ = std::move(sum);
        return 0;
    }
    double real_ = 0.0;
    Ref object_;
};

// The unit table as the parser last read it, for ASCII letters. Reading `_DURATION_UNITS` from
// the module and then the letter from it at every character is what the parser does; while the
// table is an exact dict of str keys (so that no lookup can run code of anyone else's), the answer
// only changes when the module's binding or the dict itself changes, and the host tells a dict
// watcher exactly that.
struct UnitCache {
    bool valid = false;   // agrees with the module's current binding and the table's contents
    bool usable = false;  // an exact dict in the module's own dict, all keys exact str
    PyObject* table = nullptr;  // the dict being watched (owned; a plain pointer, as process-wide
                                // state outlives the interpreter's finalisation)
    bool is_unit[128];
    double seconds[128];
};
UnitCache g_units;
int g_units_watcher = -1;

int units_changed(PyDict_WatchEvent, PyObject* dict, PyObject* key, PyObject*) noexcept {
    if (dict == module_dict() && dict != g_units.table && key && key != names::_DURATION_UNITS &&
        !(PyUnicode_Check(key) && PyUnicode_Equal(key, names::_DURATION_UNITS) == 1))
        return 0;
    g_units.valid = false;
    return 0;
}

// Brings the cache up to date with the module; -1 (error set) when that fails.
int refresh_units() noexcept {
    if (g_units.table) {
        if (PyDict_Unwatch(g_units_watcher, g_units.table) < 0) return -1;
        Py_CLEAR(g_units.table);
    }
    g_units.usable = false;
    PyObject* found = nullptr;
    if (PyDict_GetItemRef(module_dict(), names::_DURATION_UNITS, &found) < 0) return -1;
    Ref table = Ref::steal(found);
    if (table && PyDict_CheckExact(table.get())) {
        if (PyDict_Watch(g_units_watcher, table.get()) < 0) return -1;
        bool usable = true;
        std::memset(g_units.is_unit, 0, sizeof g_units.is_unit);
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (usable && PyDict_Next(table.get(), &pos, &key, &value)) {
            if (!PyUnicode_CheckExact(key)) {
                usable = false;
            } else if (PyUnicode_GET_LENGTH(key) == 1 && PyUnicode_READ_CHAR(key, 0) < 128) {
                const Py_UCS4 ch = PyUnicode_READ_CHAR(key, 0);
                if (!PyFloat_CheckExact(value)) {
                    usable = false;  // the host's arithmetic will multiply by it
                } else {
                    g_units.is_unit[ch] = true;
                    g_units.seconds[ch] = PyFloat_AS_DOUBLE(value);
                }
            }
        }
        g_units.usable = usable;
        g_units.table = table.release();
    }
    g_units.valid = true;
    return 0;
}

// Applies the parsing rules to the normalised text `s`, read through `at(i)` (a code point).
template <class At>
Ref parse_text(PyObject* value, Py_ssize_t n, At&& at) noexcept {
    NumberBuffer num_buf(n);
    if (!num_buf.ok(n)) return Ref::steal(PyErr_NoMemory());
    Total total;
    for (Py_ssize_t i = 0; i < n; ++i) {
        const Py_UCS4 ch = at(i);
        // The host's isdigit: ASCII digits first, then every other digit it knows.
        if ((ch >= '0' && ch <= '9') || ch == '.' || (ch > 127 && Py_UNICODE_ISDIGIT(ch))) {
            num_buf.push(ch);
            continue;
        }
        if (ch < 128) {
            if (!g_units.valid && refresh_units() < 0) return {};
            if (g_units.usable) {
                if (g_units.is_unit[ch]) {
                    if (num_buf.empty()) {
                        Ref letter = Ref::steal(PyUnicode_FromOrdinal(static_cast<int>(ch)));
                        if (!letter) return {};
                        PyErr_Format(PyExc_ValueError, "duration unit %R with no preceding number in %R",
                                     letter.get(), value);
                        return {};
                    }
                    double number;
                    if (num_buf.to_double(&number) < 0) return {};
                    if (total.add(number * g_units.seconds[ch]) < 0) return {};
                    num_buf.clear();
                    continue;
                }
                if (Py_UNICODE_ISSPACE(ch)) continue;
            }
        }
        Ref table = lookup_global(names::_DURATION_UNITS);
        if (!table) return {};
        Ref letter = Ref::steal(PyUnicode_FromOrdinal(static_cast<int>(ch)));
        if (!letter) return {};
        Ref unit;
        int is_unit;
        if (PyDict_CheckExact(table.get())) {
            PyObject* found = nullptr;
            is_unit = PyDict_GetItemRef(table.get(), letter.get(), &found);
            unit = Ref::steal(found);
        } else {
            is_unit = PySequence_Contains(table.get(), letter.get());
        }
        if (is_unit < 0) return {};
        if (is_unit) {
            if (num_buf.empty()) {
                PyErr_Format(PyExc_ValueError, "duration unit %R with no preceding number in %R", letter.get(),
                             value);
                return {};
            }
            double number;
            if (num_buf.to_double(&number) < 0) return {};
            if (!unit && !(unit = Ref::steal(PyObject_GetItem(table.get(), letter.get())))) return {};
            if (total.add_product(number, unit.get()) < 0) return {};
            num_buf.clear();
            continue;
        }
        if (Py_UNICODE_ISSPACE(ch)) continue;
        PyErr_Format(PyExc_ValueError, "unrecognized character %R in duration %R", letter.get(), value);
        return {};
    }
    if (!num_buf.empty()) {
        double number;
        if (num_buf.to_double(&number) < 0 || total.add(number) < 0) return {};
    }
    int not_positive = total.not_positive();
    if (not_positive < 0) return {};
    if (not_positive) {
        PyErr_Format(PyExc_ValueError, "duration must be positive: %R", value);
        return {};
    }
    return total.result();
}

Ref parse_duration(const Bound& a) noexcept {
    PyObject* value = a[0];
    if (PyFloat_CheckExact(value)) return Ref::new_ref(value);
    if (PyLong_Check(value) || PyFloat_Check(value)) return Ref::steal(PyNumber_Float(value));
    if (!PyUnicode_Check(value)) {
        Ref type_name = Ref::steal(PyType_GetName(Py_TYPE(value)));
        if (!type_name) return {};
        PyErr_Format(PyExc_ValueError, "unsupported duration type: %U", type_name.get());
        return {};
    }
    if (PyUnicode_CheckExact(value) && PyUnicode_IS_ASCII(value)) {
        // Strip and lower-case on the fly: for ASCII text both are what the host's methods do.
        const Py_UCS1* text = PyUnicode_1BYTE_DATA(value);
        Py_ssize_t begin = 0, end = PyUnicode_GET_LENGTH(value);
        while (begin < end && Py_UNICODE_ISSPACE(text[begin])) ++begin;
        while (end > begin && Py_UNICODE_ISSPACE(text[end - 1])) --end;
        if (begin == end) {
            PyErr_SetString(PyExc_ValueError, "empty duration string");
            return {};
        }
        const Py_UCS1* s = text + begin;
        return parse_text(value, end - begin, [s](Py_ssize_t i) -> Py_UCS4 {
            Py_UCS1 c = s[i];
            return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c;
        });
    }
    Ref stripped = Ref::steal(PyObject_CallMethodNoArgs(value, names::strip));
    if (!stripped) return {};
    Ref s = Ref::steal(PyObject_CallMethodNoArgs(stripped.get(), names::lower));
    if (!s) return {};
    if (!PyUnicode_Check(s.get())) {
        PyErr_Format(PyExc_TypeError, "lower() returned %.200s, not str", Py_TYPE(s.get())->tp_name);
        return {};
    }
    const Py_ssize_t n = PyUnicode_GET_LENGTH(s.get());
    if (n == 0) {
        PyErr_SetString(PyExc_ValueError, "empty duration string");
        return {};
    }
    const int kind = PyUnicode_KIND(s.get());
    const void* data = PyUnicode_DATA(s.get());
    return parse_text(value, n, [kind, data](Py_ssize_t i) { return PyUnicode_READ(kind, data, i); });
}

constexpr Param kParseDurationParams[] = {{.name = "value"}};

constexpr FunctionSpec kParseDuration = {
    .name = "parse_duration",
    .params = kParseDurationParams,
    .returns = "float",
    .doc = "Parse a duration spec into seconds.\n"
           "\n"
           "Accepts:\n"
           "    - int / float: already seconds\n"
           "    - str: a number followed by a unit letter, e.g. \"30s\", \"5m\", \"1h\", \"2h30m\", \"1d\"\n"
           "      (s = seconds, m = minutes, h = hours, d = days; a bare number is seconds)\n"
           "\n"
           "Multi-unit strings are summed left to right.\n"
           "\n"
           "Raises ValueError on anything unparseable.\n",
    .body = parse_duration,
    .locals = "s total num_buf ch",
    .line = __LINE__,
};

// ---------------------------------------------------------------------------------------------
// Waiter records

// Reads one (key, value) pair the way `for k, v in ...` unpacks it, with the host's messages.
int unpack_pair(PyObject* pair, Ref* key, Ref* value) noexcept {
    if (PyTuple_CheckExact(pair) && PyTuple_GET_SIZE(pair) == 2) {
        *key = Ref::new_ref(PyTuple_GET_ITEM(pair, 0));
        *value = Ref::new_ref(PyTuple_GET_ITEM(pair, 1));
        return 0;
    }
    Ref it = Ref::steal(PyObject_GetIter(pair));
    if (!it) {
        if (PyErr_ExceptionMatches(PyExc_TypeError) && !Py_TYPE(pair)->tp_iter && !PySequence_Check(pair)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(pair)->tp_name);
        }
        return -1;
    }
    Ref* slots[] = {key, value};
    for (int got = 0; got < 2; ++got) {
        *slots[got] = Ref::steal(PyIter_Next(it.get()));
        if (!*slots[got]) {
            if (!PyErr_Occurred())
                PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", got);
            return -1;
        }
    }
    Ref extra = Ref::steal(PyIter_Next(it.get()));
    if (!extra) return PyErr_Occurred() ? -1 : 0;
    if (PyList_CheckExact(pair) || PyTuple_CheckExact(pair) || PyDict_CheckExact(pair)) {
        Py_ssize_t size = PyDict_CheckExact(pair) ? PyDict_GET_SIZE(pair) : Py_SIZE(pair);
        if (size > 2) {
            PyErr_Format(PyExc_ValueError, "too many values to unpack (expected 2, got %zd)", size);
            return -1;
        }
    }
    PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
    return -1;
}

// One predicate entry against the payload: payload.get(k) != v. 1 = differs, 0 = same, -1 error.
int entry_differs(PyObject* payload, PyObject* key, PyObject* expected) noexcept {
    PyObject* raw = nullptr;
    if (PyDict_GetItemRef(payload, key, &raw) < 0) return -1;
    Ref seen = raw ? Ref::steal(raw) : none();
    return differs(seen.get(), expected);
}

// The predicate scan over `match`, in its items() order. 1 = every entry holds, 0 = one differs.
int predicate_holds(PyObject* match, PyObject* payload) noexcept {
    if (PyDict_CheckExact(match)) {
        // An exact dict's items() is its own table order; walk it directly, holding each entry,
        // and refuse a resize by the comparisons as the items iterator does.
        const Py_ssize_t size = PyDict_GET_SIZE(match);
        Py_ssize_t pos = 0;
        PyObject *k, *v;
        while (true) {
            if (PyDict_GET_SIZE(match) != size) {
                PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
                return -1;
            }
            if (!PyDict_Next(match, &pos, &k, &v)) return 1;
            Ref key = Ref::new_ref(k), expected = Ref::new_ref(v);
            int r = entry_differs(payload, key.get(), expected.get());
            if (r) return r < 0 ? -1 : 0;
        }
    }
    Ref items = Ref::steal(PyObject_CallMethodNoArgs(match, names::items));
    if (!items) return -1;
    int holds = 1;
    int walked = for_each(items.get(), [&](Py_ssize_t, PyObject* pair) -> int {
        Ref key, expected;
        if (unpack_pair(pair, &key, &expected) < 0) return -1;
        int r = entry_differs(payload, key.get(), expected.get());
        if (r > 0) holds = 0;
        return r;
    });
    return walked < 0 ? -1 : holds;
}

// matches() once the record's own fields are at hand: 1, 0 or -1.
int fields_match(PyObject* signal_name, PyObject* payload, PyObject* own_name, PyObject* match) noexcept {
    int other = differs(signal_name, own_name);
    if (other) return other < 0 ? -1 : 0;
    return predicate_holds(match, payload);
}

Ref signal_waiter_matches(const Bound& a) noexcept {
    PyObject* self = a[0];
    PyObject* signal_name = a[1];
    PyObject* payload = a[2];
    Ref own_name = get(self, names::signal_name);
    if (!own_name) return {};
    int other = differs(signal_name, own_name.get());
    if (other < 0) return {};
    if (other) return boolean(false);
    Ref match = get(self, names::match);
    if (!match) return {};
    int holds = predicate_holds(match.get(), payload);
    if (holds < 0) return {};
    return boolean(holds);
}

constexpr Param kMatchesParams[] = {
    self_param,
    {.name = "signal_name", .rule = Rule::Str, .annotation = "str"},
    {.name = "payload", .rule = Rule::Dict, .annotation = "dict"},
};

constexpr FunctionSpec kMatches = {
    .name = "matches",
    .owner = "SignalWaiter",
    .params = kMatchesParams,
    .returns = "bool",
    .doc = "Whether a signal satisfies this waiter.\n"
           "\n"
           "The name must be the awaited one, and the predicate is a shallow equality: every key in\n"
           "`match` must equal the same key in `payload` (a missing key counts as None). The payload\n"
           "may carry additional keys.\n",
    .body = signal_waiter_matches,
    .locals = "k v",
    .line = __LINE__,
};

// `@dataclass` over a class statement with the given body.
Ref finish_record(ClassBuilder& c) noexcept {
    Ref cls = c.finish();
    if (!cls) return {};
    return apply(lookup_global(names::dataclass), std::move(cls));
}

Ref remember_record_class(RecordClass& rc, Ref cls) noexcept {
    if (!PyType_Check(cls.get())) return cls;  // the decorator returned something else: no fast reads
    Py_XSETREF(rc.type, reinterpret_cast<PyTypeObject*>(Py_NewRef(cls.get())));
    rc.checked_tag = 0;
    if (&rc == &g_signal_class) {
        Ref dict = Ref::steal(PyType_GetDict(rc.type));
        if (!dict) return {};
        PyObject* found = nullptr;
        if (PyDict_GetItemRef(dict.get(), names::matches, &found) < 0) return {};
        if (found && Py_TYPE(found) != function_type()) Py_CLEAR(found);
        Py_XSETREF(g_matches_function, found);
    }
    return cls;
}

Ref make_signal_waiter() noexcept {
    ClassBuilder c("SignalWaiter", "One parent run awaiting one named signal + match predicate.");
    Ref dict_type = lookup_global(names::dict);
    Ref match_default = default_factory_field(lookup_global(names::field), dict_type.get());
    if (!match_default) return {};
    c.field("parent_run_id", "str");
    c.field("resume_key", "str");
    c.field("signal_name", "str");
    c.field("match", "dict[str, Any]", std::move(match_default));
    c.field("timeout_at_unix", "float", Ref::steal(PyFloat_FromDouble(0.0)));
    c.method(kMatches);
    Ref cls = finish_record(c);
    if (!cls) return {};
    return remember_record_class(g_signal_class, std::move(cls));
}

Ref make_timer_waiter() noexcept {
    ClassBuilder c("TimerWaiter", "One parent run awaiting a deliberate timer.");
    c.field("parent_run_id", "str");
    c.field("resume_key", "str");
    c.field("resume_at_unix", "float");
    Ref cls = finish_record(c);
    if (!cls) return {};
    return remember_record_class(g_timer_class, std::move(cls));
}

Ref make_user_input_waiter() noexcept {
    ClassBuilder c("UserInputWaiter", "One parent run awaiting typed user input.");
    c.field("parent_run_id", "str");
    c.field("resume_key", "str");
    c.field("question", "str");
    c.field("choices", "Optional[list[str]]", none());
    c.field("timeout_at_unix", "float", Ref::steal(PyFloat_FromDouble(0.0)));
    return finish_record(c);
}

// ---------------------------------------------------------------------------------------------
// The registry contract and its in-memory default

// The six contract signatures, shared by the protocol and the in-memory registry.
constexpr Param kRegisterSignalParams[] = {self_param, {.name = "waiter", .annotation = "SignalWaiter"}};
constexpr Param kRegisterTimerParams[] = {self_param, {.name = "waiter", .annotation = "TimerWaiter"}};
constexpr Param kRegisterUserInputParams[] = {self_param, {.name = "waiter", .annotation = "UserInputWaiter"}};
constexpr Param kResolveSignalParams[] = {
    self_param,
    {.name = "signal_name", .kind = Kind::KeywordOnly, .rule = Rule::Str, .annotation = "str"},
    {.name = "payload", .kind = Kind::KeywordOnly, .rule = Rule::Dict, .annotation = "dict"},
};
constexpr Param kResolveUserInputParams[] = {
    self_param,
    {.name = "parent_run_id", .kind = Kind::KeywordOnly, .rule = Rule::Str, .annotation = "str"},
    {.name = "resume_key", .kind = Kind::KeywordOnly, .rule = Rule::Str, .annotation = "str"},
    {.name = "response", .kind = Kind::KeywordOnly, .annotation = "Any"},
};
constexpr Param kSelfOnlyParams[] = {self_param};

constexpr const char kResolveSignalReturns[] = "list[tuple[str, str, dict]]";
constexpr const char kSweepReturns[] = "list[tuple[str, str]]";

constexpr FunctionSpec kProtocolRegisterSignal = {
    .name = "register_signal_waiter", .owner = "WaiterRegistry", .params = kRegisterSignalParams,
    .returns = "None", .body = does_nothing, .coroutine = true, .line = __LINE__,
};
constexpr FunctionSpec kProtocolRegisterTimer = {
    .name = "register_timer", .owner = "WaiterRegistry", .params = kRegisterTimerParams,
    .returns = "None", .body = does_nothing, .coroutine = true, .line = __LINE__,
};
constexpr FunctionSpec kProtocolRegisterUserInput = {
    .name = "register_user_input_waiter", .owner = "WaiterRegistry", .params = kRegisterUserInputParams,
    .returns = "None", .body = does_nothing, .coroutine = true, .line = __LINE__,
};
constexpr FunctionSpec kProtocolResolveSignal = {
    .name = "resolve_signal",
    .owner = "WaiterRegistry",
    .params = kResolveSignalParams,
    .returns = kResolveSignalReturns,
    .doc = "Check every registered signal waiter for a match.\n"
           "\n"
           "Returns a list of (parent_run_id, resume_key, payload) tuples, one for every waiter that\n"
           "matched. The caller is responsible for triggering the parent resume for each.\n",
    .body = does_nothing,
    .coroutine = true,
    .line = __LINE__,
};
constexpr FunctionSpec kProtocolResolveUserInput = {
    .name = "resolve_user_input",
    .owner = "WaiterRegistry",
    .params = kResolveUserInputParams,
    .returns = "bool",
    .doc = "Mark a user-input waiter as resolved.\n"
           "\n"
           "Returns True if a matching waiter existed. The caller arranges the parent resume with the\n"
           "response value.\n",
    .body = does_nothing,
    .coroutine = true,
    .line = __LINE__,
};
constexpr FunctionSpec kProtocolSweep = {
    .name = "sweep_expired_timers",
    .owner = "WaiterRegistry",
    .params = kSelfOnlyParams,
    .returns = kSweepReturns,
    .doc = "Return (parent_run_id, resume_key) for every timer whose resume_at_unix is in the past.\n",
    .body = does_nothing,
    .coroutine = true,
    .line = __LINE__,
};

Ref make_waiter_registry() noexcept {
    Ref protocol = lookup_global(names::Protocol);
    if (!protocol) return {};
    Ref bases = Ref::steal(PyTuple_Pack(1, protocol.get()));
    if (!bases) return {};
    ClassBuilder c("WaiterRegistry",
                   "Where suspended parent runs wait, and how they are resolved.\n"
                   "\n"
                   "Signal waiters, timers and user-input waiters are registered here while their parent\n"
                   "run is suspended. The resolving operations return what they resolved; the caller\n"
                   "resumes each parent. The in-memory default serves local development and tests; a\n"
                   "durable implementation shares the state across workers.\n",
                   std::move(bases));
    c.method(kProtocolRegisterSignal);
    c.method(kProtocolRegisterTimer);
    c.method(kProtocolRegisterUserInput);
    c.method(kProtocolResolveSignal);
    c.method(kProtocolResolveUserInput);
    c.method(kProtocolSweep);
    Ref cls = c.finish();
    if (!cls) return {};
    return apply(lookup_global(names::runtime_checkable), std::move(cls));
}

Ref registry_init(const Bound& a) noexcept {
    PyObject* self = a[0];
    PyObject* clock = a[1];
    int given = PyObject_IsTrue(clock);
    if (given < 0) return {};
    Ref chosen;
    if (given) {
        chosen = Ref::new_ref(clock);
    } else {
        Ref time_module = lookup_global(names::time);
        if (!time_module || !(chosen = get(time_module.get(), names::time))) return {};
    }
    if (PyObject_SetAttr(self, names::_clock, chosen.get()) < 0) return {};
    PyObject* stores[] = {names::_signal_waiters, names::_timers, names::_user_inputs};
    for (PyObject* store : stores) {
        Ref list = Ref::steal(PyList_New(0));
        if (!list || PyObject_SetAttr(self, store, list.get()) < 0) return {};
    }
    return none();
}

// Appends to one store in place.
Ref append_to(PyObject* self, PyObject* store_name, PyObject* waiter) noexcept {
    Ref store = get(self, store_name);
    if (!store) return {};
    if (PyList_CheckExact(store.get())) {
        if (PyList_Append(store.get(), waiter) < 0) return {};
        return none();
    }
    PyObject* args[] = {store.get(), waiter};
    Ref done = Ref::steal(PyObject_VectorcallMethod(names::append, args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    if (!done) return {};
    return none();
}

Ref registry_register_signal(const Bound& a) noexcept { return append_to(a[0], names::_signal_waiters, a[1]); }
Ref registry_register_timer(const Bound& a) noexcept { return append_to(a[0], names::_timers, a[1]); }
Ref registry_register_user_input(const Bound& a) noexcept { return append_to(a[0], names::_user_inputs, a[1]); }

// (w.parent_run_id, w.resume_key[, third])
Ref identify(PyObject* waiter, Ref third = {}) noexcept {
    Ref run = get(waiter, names::parent_run_id);
    if (!run) return {};
    Ref key = get(waiter, names::resume_key);
    if (!key) return {};
    if (!third) return Ref::steal(PyTuple_Pack(2, run.get(), key.get()));
    return Ref::steal(PyTuple_Pack(3, run.get(), key.get(), third.get()));
}

Ref registry_resolve_signal(const Bound& a) noexcept {
    PyObject* self = a[0];
    Ref remaining = Ref::steal(PyList_New(0));
    Ref matched = Ref::steal(PyList_New(0));
    if (!remaining || !matched) return {};
    Ref store = get(self, names::_signal_waiters);
    if (!store) return {};
    // w.matches(signal_name, payload), called as a method so that nothing is bound per waiter.
    PyObject* call[] = {nullptr, nullptr, a[1], a[2]};
    auto ask = [&](PyObject* waiter) -> int {
        // A record of our own whose `matches` is ours and not shadowed: its test, without the call.
        if (Ref dict = record_dict(waiter, g_signal_class)) {
            int shadowed = PyDict_Contains(dict.get(), names::matches);
            if (shadowed < 0) return -1;
            Ref own_name = shadowed ? Ref() : field_of(dict.get(), names::signal_name);
            Ref match = own_name ? field_of(dict.get(), names::match) : Ref();
            if (match) {
                int r = fields_match(a[1], a[2], own_name.get(), match.get());
                if (r < 0) add_traceback(reinterpret_cast<FunctionObject*>(g_matches_function)->traceback_code);
                return r;
            }
        }
        call[1] = waiter;
        Ref verdict = Ref::steal(PyObject_VectorcallMethod(names::matches, call + 1,
                                                           3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
        if (!verdict) return -1;
        return verdict.get() == Py_True ? 1 : verdict.get() == Py_False ? 0 : PyObject_IsTrue(verdict.get());
    };
    int walked = for_each(store.get(), [&](Py_ssize_t, PyObject* waiter) -> int {
        int hit = ask(waiter);
        if (hit < 0) return -1;
        if (!hit) return PyList_Append(remaining.get(), waiter);
        Ref copy = Ref::steal(PyDict_Copy(a[2]));
        if (!copy) return -1;
        Ref record = identify(waiter, std::move(copy));
        if (!record) return -1;
        return PyList_Append(matched.get(), record.get());
    });
    if (walked < 0) return {};
    if (PyObject_SetAttr(self, names::_signal_waiters, remaining.get()) < 0) return {};
    return matched;
}

Ref registry_resolve_user_input(const Bound& a) noexcept {
    PyObject* self = a[0];
    PyObject* parent_run_id = a[1];
    PyObject* resume_key = a[2];
    Ref store = get(self, names::_user_inputs);
    if (!store) return {};
    Py_ssize_t found = -1;
    int walked = for_each(store.get(), [&](Py_ssize_t i, PyObject* waiter) -> int {
        Ref run = get(waiter, names::parent_run_id);
        if (!run) return -1;
        int same = equals(run.get(), parent_run_id);
        if (same <= 0) return same;
        Ref key = get(waiter, names::resume_key);
        if (!key) return -1;
        same = equals(key.get(), resume_key);
        if (same <= 0) return same;
        found = i;
        return 1;
    });
    if (walked < 0) return {};
    if (found < 0) return boolean(false);
    // self._user_inputs.pop(i)
    Ref current = get(self, names::_user_inputs);
    if (!current) return {};
    Ref index = Ref::steal(PyLong_FromSsize_t(found));
    if (!index) return {};
    PyObject* args[] = {current.get(), index.get()};
    Ref removed = Ref::steal(PyObject_VectorcallMethod(names::pop, args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    if (!removed) return {};
    return boolean(true);
}

// `due <= now`: 1 when due, 0 when not, -1 on error.
int is_due(PyObject* due, PyObject* now) noexcept {
    if (PyFloat_CheckExact(due) && PyFloat_CheckExact(now)) return PyFloat_AS_DOUBLE(due) <= PyFloat_AS_DOUBLE(now);
    Ref result = Ref::steal(PyObject_RichCompare(due, now, Py_LE));
    if (!result) return -1;
    if (result.get() == Py_True) return 1;
    if (result.get() == Py_False) return 0;
    return PyObject_IsTrue(result.get());
}

Ref registry_sweep_expired_timers(const Bound& a) noexcept {
    PyObject* self = a[0];
    Ref clock = get(self, names::_clock);
    if (!clock) return {};
    Ref now = Ref::steal(PyObject_CallNoArgs(clock.get()));
    if (!now) return {};
    Ref expired = Ref::steal(PyList_New(0));
    Ref remaining = Ref::steal(PyList_New(0));
    if (!expired || !remaining) return {};
    Ref store = get(self, names::_timers);
    if (!store) return {};
    auto visit = [&](PyObject* timer) -> int {
        Ref due = get(timer, names::resume_at_unix);
        if (!due) return -1;
        int r = is_due(due.get(), now.get());
        if (r < 0) return -1;
        if (!r) return PyList_Append(remaining.get(), timer);
        Ref record = identify(timer);
        if (!record) return -1;
        return PyList_Append(expired.get(), record.get());
    };
    if (!PyList_CheckExact(store.get()) || !PyFloat_CheckExact(now.get())) {
        if (for_each(store.get(), [&](Py_ssize_t, PyObject* timer) { return visit(timer); }) < 0) return {};
    } else {
        // Timers of our own plain class with float due times are read and compared without running
        // anyone else's code, so the list cannot change under a run of them: the survivors of such a
        // run are copied over as one slice instead of one by one.
        PyObject* list = store.get();
        const double t_now = PyFloat_AS_DOUBLE(now.get());
        Py_ssize_t kept_from = 0;
        auto timer_class_plain = [] {
            return g_timer_class.type &&
                   class_is_plain(g_timer_class, {names::resume_at_unix, names::parent_run_id, names::resume_key},
                                  nullptr);
        };
        bool plain = timer_class_plain();  // only code of someone else's can change that
        auto keep_run = [&](Py_ssize_t upto) -> int {
            if (upto > kept_from) {
                Ref run = Ref::steal(PyList_GetSlice(list, kept_from, upto));
                if (!run) return -1;
                const Py_ssize_t end = PyList_GET_SIZE(remaining.get());
                if (PyList_SetSlice(remaining.get(), end, end, run.get()) < 0) return -1;
            }
            kept_from = upto;
            return 0;
        };
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
            Ref timer = Ref::new_ref(PyList_GET_ITEM(list, i));
            if (plain && Py_TYPE(timer.get()) == g_timer_class.type) {
                Ref due = get(timer.get(), names::resume_at_unix);
                if (!due) return {};
                if (PyFloat_CheckExact(due.get())) {
                    if (!(PyFloat_AS_DOUBLE(due.get()) <= t_now)) continue;  // stays, in the pending run
                    if (keep_run(i) < 0) return {};
                    kept_from = i + 1;
                    Ref record = identify(timer.get());
                    if (!record || PyList_Append(expired.get(), record.get()) < 0) return {};
                    continue;
                }
            }
            if (keep_run(i) < 0) return {};
            kept_from = i + 1;
            if (visit(timer.get()) < 0) return {};
            plain = timer_class_plain();
        }
        if (keep_run(PyList_GET_SIZE(list)) < 0) return {};
    }
    if (PyObject_SetAttr(self, names::_timers, remaining.get()) < 0) return {};
    return expired;
}

// len(self.<store>)
Ref count_of(PyObject* self, PyObject* store_name) noexcept {
    Ref store = get(self, store_name);
    if (!store) return {};
    Py_ssize_t n = PyObject_Size(store.get());
    if (n < 0) return {};
    return Ref::steal(PyLong_FromSsize_t(n));
}

Ref registry_signal_waiter_count(const Bound& a) noexcept { return count_of(a[0], names::_signal_waiters); }
Ref registry_timer_count(const Bound& a) noexcept { return count_of(a[0], names::_timers); }
Ref registry_user_input_waiter_count(const Bound& a) noexcept { return count_of(a[0], names::_user_inputs); }

constexpr Param kRegistryInitParams[] = {
    self_param,
    {.name = "clock", .kind = Kind::KeywordOnly, .def = Default::none()},
};

constexpr FunctionSpec kRegistryInit = {
    .name = "__init__", .owner = "InMemoryWaiterRegistry", .params = kRegistryInitParams,
    .body = registry_init, .line = __LINE__,
};
constexpr FunctionSpec kRegisterSignal = {
    .name = "register_signal_waiter", .owner = "InMemoryWaiterRegistry", .params = kRegisterSignalParams,
    .returns = "None", .body = registry_register_signal, .coroutine = true, .line = __LINE__,
};
constexpr FunctionSpec kRegisterTimer = {
    .name = "register_timer", .owner = "InMemoryWaiterRegistry", .params = kRegisterTimerParams,
    .returns = "None", .body = registry_register_timer, .coroutine = true, .line = __LINE__,
};
constexpr FunctionSpec kRegisterUserInput = {
    .name = "register_user_input_waiter", .owner = "InMemoryWaiterRegistry", .params = kRegisterUserInputParams,
    .returns = "None", .body = registry_register_user_input, .coroutine = true, .line = __LINE__,
};
constexpr FunctionSpec kResolveSignal = {
    .name = "resolve_signal",
    .owner = "InMemoryWaiterRegistry",
    .params = kResolveSignalParams,
    .returns = kResolveSignalReturns,
    .doc = "Match every registered signal waiter, remove the matched ones and return the match\n"
           "records (parent_run_id, resume_key, payload) so that the caller can resume each parent.\n",
    .body = registry_resolve_signal,
    .coroutine = true,
    .locals = "remaining matched w",
    .line = __LINE__,
};
constexpr FunctionSpec kResolveUserInput = {
    .name = "resolve_user_input", .owner = "InMemoryWaiterRegistry", .params = kResolveUserInputParams,
    .returns = "bool", .body = registry_resolve_user_input, .coroutine = true, .locals = "i w",
    .line = __LINE__,
};
constexpr FunctionSpec kSweep = {
    .name = "sweep_expired_timers", .owner = "InMemoryWaiterRegistry", .params = kSelfOnlyParams,
    .returns = kSweepReturns, .body = registry_sweep_expired_timers, .coroutine = true,
    .locals = "now expired remaining w", .line = __LINE__,
};
constexpr FunctionSpec kSignalWaiterCount = {
    .name = "signal_waiter_count", .owner = "InMemoryWaiterRegistry", .params = kSelfOnlyParams,
    .returns = "int", .return_rule = ReturnRule::Int, .body = registry_signal_waiter_count, .line = __LINE__,
};
constexpr FunctionSpec kTimerCount = {
    .name = "timer_count", .owner = "InMemoryWaiterRegistry", .params = kSelfOnlyParams,
    .returns = "int", .return_rule = ReturnRule::Int, .body = registry_timer_count, .line = __LINE__,
};
constexpr FunctionSpec kUserInputWaiterCount = {
    .name = "user_input_waiter_count", .owner = "InMemoryWaiterRegistry", .params = kSelfOnlyParams,
    .returns = "int", .return_rule = ReturnRule::Int, .body = registry_user_input_waiter_count,
    .line = __LINE__,
};

Ref make_in_memory_registry() noexcept {
    ClassBuilder c("InMemoryWaiterRegistry",
                   "Process-local waiter registry for local development and tests.\n"
                   "\n"
                   "Keeps the three kinds of waiter in plain lists, in registration order; every\n"
                   "resolving operation is a linear scan. Nothing survives the process, and it is not\n"
                   "safe for use from several threads at once.\n");
    c.method(kRegistryInit);
    c.method(kRegisterSignal);
    c.method(kRegisterTimer);
    c.method(kRegisterUserInput);
    c.method(kResolveSignal);
    c.method(kResolveUserInput);
    c.method(kSweep);
    c.method(kSignalWaiterCount);
    c.method(kTimerCount);
    c.method(kUserInputWaiterCount);
    return c.finish();
}

// ---------------------------------------------------------------------------------------------
// Module

Ref make_duration_units() noexcept {
    Ref units = Ref::steal(PyDict_New());
    if (!units) return {};
    const struct { const char* letter; double seconds; } table[] = {
        {"s", 1.0}, {"m", 60.0}, {"h", 3600.0}, {"d", 86400.0},
    };
    for (const auto& u : table) {
        Ref seconds = Ref::steal(PyFloat_FromDouble(u.seconds));
        if (!seconds || PyDict_SetItemString(units.get(), u.letter, seconds.get()) < 0) return {};
    }
    return units;
}

int module_body(PyObject* module) noexcept {
    if (names::init() < 0) return -1;
    if (import_module_as_attribute(module, "time") < 0 ||
        import_from(module, "dataclasses", {"dataclass", "field"}) < 0 ||
        import_from(module, "typing", {"Any", "Optional", "Protocol", "runtime_checkable"}) < 0)
        return -1;
    if (g_units_watcher < 0 && (g_units_watcher = PyDict_AddWatcher(units_changed)) < 0) return -1;
    if (PyDict_Watch(g_units_watcher, module_dict()) < 0) return -1;
    if (set_attribute(module, "_DURATION_UNITS", make_duration_units()) < 0 ||
        set_attribute(module, "parse_duration", make_function(kParseDuration)) < 0)
        return -1;
    if (set_attribute(module, "SignalWaiter", make_signal_waiter()) < 0 ||
        set_attribute(module, "TimerWaiter", make_timer_waiter()) < 0 ||
        set_attribute(module, "UserInputWaiter", make_user_input_waiter()) < 0)
        return -1;
    if (set_attribute(module, "WaiterRegistry", make_waiter_registry()) < 0 ||
        set_attribute(module, "InMemoryWaiterRegistry", make_in_memory_registry()) < 0)
        return -1;
    return 0;
}

constexpr ModuleSpec kModule = {
    .short_name = "waiters",
    .doc = "Waiters: where suspended runs wait for signals, timers and user input.\n"
           "\n"
           "A run that waits for a signal, sleeps or asks the user a question is recorded as a\n"
           "SignalWaiter, TimerWaiter or UserInputWaiter in a WaiterRegistry. The infrastructure\n"
           "resolves signals and answers and sweeps expired timers, and resumes every parent that\n"
           "these return. parse_duration turns the duration specs of such waits into seconds.\n"
           "\n"
           "InMemoryWaiterRegistry is the process-local default for local development and tests.\n",
    .body = module_body,
};

}  // namespace

PyMODINIT_FUNC PyInit_waiters(void) { return halvik::define_module(kModule); }
