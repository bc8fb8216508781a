#include "app/search/quick_find.h"

#include "app/core/text.h"
#include "app/orders/items.h"
#include "app/orders/listing.h"
#include "app/stock/catalogue.h"
#include "app/store/db.h"

namespace zv::search {
namespace {

std::string text_of(const json& row, const char* key) {
  const auto it = row.find(key);
  return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// "a · b", leaving out the empty parts.
std::string joined(std::initializer_list<std::string> parts) {
  std::string out;
  for (const std::string& part : parts) {
    const std::string piece = core::trim(part);
    if (piece.empty()) continue;
    if (!out.empty()) out += " · ";
    out += piece;
  }
  return out;
}

void add_orders(SQLite::Database& db, const std::string& text, json& hits) {
  SQLite::Statement rows = orders::order_list_query(db, {.status = "", .query = text});
  auto next = store::row_stream(rows);
  json row;
  for (size_t found = 0; found < HITS_PER_KIND && next(row); ++found) {
    const int64_t number = row["os_number"].is_number() ? row["os_number"].get<int64_t>() : 0;
    hits.push_back({{"kind", "order"},
                    {"id", row["id"]},
                    {"label", joined({"OS " + orders::order_number_text(number), text_of(row, "client_name")})},
                    {"detail", joined({text_of(row, "brand") + " " + text_of(row, "model"), text_of(row, "status"),
                                       text_of(row, "phone")})}});
  }
}

void add_clients(const clients::ClientDirectory& directory, const std::string& text, json& hits) {
  const std::string lowered = clients::unicode_lower(text);
  for (const clients::ClientEntry* entry : clients::search_client_directory(directory, lowered, HITS_PER_KIND)) {
    hits.push_back({{"kind", "client"},
                    {"id", entry->id},
                    {"label", entry->name},
                    {"detail", joined({entry->phone, entry->cpf})}});
  }
}

void add_products(SQLite::Database& db, const std::string& text, json& hits) {
  stock::StockFilters filters;
  filters.query = text;
  SQLite::Statement rows = stock::product_list_query(db, filters);
  auto next = store::row_stream(rows);
  json row;
  for (size_t found = 0; found < HITS_PER_KIND && next(row); ++found) {
    const std::string imei = text_of(row, "imei");
    const std::string sku = text_of(row, "sku");
    hits.push_back({{"kind", "product"},
                    {"id", row["id"]},
                    {"label", text_of(row, "name").empty() ? std::string("(sem nome)") : text_of(row, "name")},
                    {"detail", joined({text_of(row, "category"), sku.empty() ? "" : "Cód. " + sku,
                                       imei.empty() ? "" : "IMEI " + imei,
                                       std::to_string(row["quantity"].is_number() ? row["quantity"].get<int64_t>() : 0) +
                                           " em estoque"})}});
  }
}

}  // namespace

json quick_find(SQLite::Database& db, const clients::ClientDirectory& directory, const std::string& text,
                const QuickFindAreas& areas) {
  json hits = json::array();
  const std::string wanted = core::trim(text);
  if (core::character_count(wanted) < 2) return hits;
  if (areas.orders) add_orders(db, wanted, hits);
  if (areas.clients) add_clients(directory, wanted, hits);
  if (areas.products) add_products(db, wanted, hits);
  return hits;
}

}  // namespace zv::search
