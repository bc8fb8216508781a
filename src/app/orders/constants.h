// The order vocabulary shared by every page: statuses in their order and the intake checklist.
#pragma once
#include <string>
#include <utility>
#include <vector>

namespace zv::orders {

extern const std::vector<std::string> STATUS_LABELS;
extern const std::vector<std::pair<std::string, std::string>> CHECKLIST_ITEMS;  // (key, label)
extern const std::vector<std::string> CHECKLIST_SKIP_REASONS;

inline constexpr const char* STATUS_READY = "Pronto p/ Retirada";
inline constexpr const char* STATUS_DELIVERED = "Entregue";
inline constexpr const char* STATUS_CANCELLED = "Cancelado";

}  // namespace zv::orders
