#include "text.hpp"

#include "ref.hpp"

namespace halvik::detail {

int call_starts_with(PyObject* value, PyObject* prefix) noexcept {
    if (text_names::init() < 0) return -1;
    Ref answer = Ref::steal(PyObject_CallMethodOneArg(value, text_names::startswith, prefix));
    if (!answer) return -1;
    return PyObject_IsTrue(answer.get());
}

}  // namespace halvik::detail
