// The order vocabulary shared by every page: statuses in their order and the intake checklist.
#pragma once
#include "app/core/statuses.h"

#include <string>
#include <utility>
#include <vector>

namespace zv::orders {

extern const std::vector<std::string> STATUS_LABELS;
extern const std::vector<std::pair<std::string, std::string>> CHECKLIST_ITEMS;  // (key, label)
extern const std::vector<std::string> CHECKLIST_SKIP_REASONS;

using core::STATUS_CANCELLED;
using core::STATUS_DELIVERED;
using core::STATUS_READY;

}  // namespace zv::orders
