// The module-level functions intersect and union.
#pragma once

#include "python/py.hpp"

namespace quarn::py {

// The module's function table (ends with the null entry); every name in it
// is also listed in __all__.
PyMethodDef* module_functions() noexcept;

}  // namespace quarn::py
