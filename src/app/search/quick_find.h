// The quick-find: what one typed text finds among orders, clients and products, through the same
// searches their lists use, a few hits of each kind. Reads only.
#pragma once
#include "app/clients/directory.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>

namespace zv::search {

using json = nlohmann::json;

inline constexpr size_t HITS_PER_KIND = 6;

// The areas the person may open; the others are not searched at all.
struct QuickFindAreas {
  bool orders = false;
  bool clients = false;
  bool products = false;
};

// Hits as [{"kind": "order"|"client"|"product", "id", "label", "detail"}], orders first, at most
// HITS_PER_KIND of each kind. Texts shorter than two characters find nothing.
json quick_find(SQLite::Database& db, const clients::ClientDirectory& directory, const std::string& text,
                const QuickFindAreas& areas);

}  // namespace zv::search
