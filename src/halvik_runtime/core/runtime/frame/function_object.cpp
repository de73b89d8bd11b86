/*
 * Finishes a call that leaves complete_call's fast path: converts the result by the function's
 * return rule, then adds the traceback entry when the body or the conversion failed.
 */
#include "function_object.hpp"

#include "convert.hpp"
#include "traceback.hpp"

namespace halvik {

Ref complete_call_rule_or_error(const FunctionObject* f, Ref result) noexcept {
    switch (f->return_rule) {
        case ReturnRule::None: break;
        case ReturnRule::Int: result = return_as_int(std::move(result)); break;
        case ReturnRule::Dict: result = return_as_dict(std::move(result)); break;
    }
    if (!result) add_traceback(f->traceback_code);
    return result;
}

}  // namespace halvik
