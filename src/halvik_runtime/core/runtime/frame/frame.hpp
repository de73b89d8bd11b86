// Everything a module file needs from the frame.
#pragma once

#include "classes.hpp"
#include "containers.hpp"
#include "convert.hpp"
#include "coroutine.hpp"
#include "decimal_text.hpp"
#include "function.hpp"
#include "host_ops.hpp"
#include "interned.hpp"
#include "keyword_call.hpp"
#include "list_scan.hpp"
#include "module.hpp"
#include "names.hpp"
#include "record_fields.hpp"
#include "ref.hpp"
#include "signature.hpp"
#include "text.hpp"
