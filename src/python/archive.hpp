// The module-level functions save and load.
#pragma once

#include "python/py.hpp"

namespace quarn::py {

// The table of save and load, ended by a null entry.
PyMethodDef* archive_functions() noexcept;

}  // namespace quarn::py
