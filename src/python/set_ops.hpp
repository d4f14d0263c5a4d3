// The module-level functions intersect and union.
#pragma once

#include "python/py.hpp"

namespace quarn::py {

// The table of intersect, union and their counts, ended by a null entry.
PyMethodDef* set_operation_functions() noexcept;

}  // namespace quarn::py
