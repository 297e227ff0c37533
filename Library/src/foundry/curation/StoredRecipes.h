#pragma once
// The stored edit recipe of a candidate, as the recipe operations and the
// renders read it.

#include <optional>
#include <sqlite3.h>
#include <string>

#include "tarq/EditRecipe.h"

namespace tarq::foundry {

// The candidate's stored recipe with sourceId set to its asset and
// candidateId to the argument; no value when it has none. The stored text
// and digest are not read: callers recompute them from the recipe.
std::optional<EditRecipe> storedRecipe(sqlite3* db, const std::string& candidateId);

} // namespace tarq::foundry
