// The one place where the database's and the file system's exceptions become the program's error
// family, so that every handler and the web frame answer them alike.
#pragma once
#include "app/core/errors.h"

namespace zv::store {

// The exception being handled, as a member of the family: a zv::Error stays as it is; SQLite's
// constraint refusals become Conflict and a full, read-only, locked or damaged database Storage,
// both keeping the database's own text; a file-system failure is Storage; anything else Internal.
// Call only inside a catch block.
Error classify_current_exception();

}  // namespace zv::store
