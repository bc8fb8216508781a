// The client groups shared between requests. After new client rows alone (a registration, an order
// taken for a new customer) they are brought up to date from the rows added, instead of grouping
// every row again: only the entries those rows join are built anew, every other entry is shared
// with the groups before.
#include "app/clients/directory.h"
#include "app/clients/grouping.h"
#include "app/core/clock.h"
#include "app/store/data_version.h"
#include "app/store/db.h"
#include "app/store/table_changes.h"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace zv::clients {
namespace {

const std::vector<std::string> CLIENTS_TABLE = {"clients"};

constexpr const char* ROWS_AFTER_SQL =
    "SELECT id, name, phone, cpf, email, address, notes FROM clients WHERE id > CAST(?1 AS INTEGER) ORDER BY id";
constexpr const char* ROWS_BY_ID_SQL =
    "SELECT id, name, phone, cpf, email, address, notes FROM clients WHERE id IN (SELECT value FROM json_each(?1)) "
    "ORDER BY id";

// The groups with what bringing them up to date needs, all read in one read transaction.
struct GroupsState {
  std::shared_ptr<const ClientDirectory> directory;
  store::TableChanges read_at;  // the clients' change counters
  int64_t last_row_id = 0;      // the highest row id
  grouping::KeyRegistry documents{MIN_DOCUMENT_DIGITS, 0};
  grouping::KeyRegistry phones{MIN_PHONE_DIGITS, 0};
  std::vector<std::pair<int64_t, const ClientEntry*>> entry_of_row;  // every row id, ascending

  const ClientEntry* entry_of(int64_t row_id) const {
    const auto it = std::lower_bound(entry_of_row.begin(), entry_of_row.end(), std::make_pair(row_id, nullptr),
                                     [](const auto& a, const auto& b) { return a.first < b.first; });
    return it != entry_of_row.end() && it->first == row_id ? it->second : nullptr;
  }
  void point_rows_at(const ClientEntry& entry) {
    for (const int64_t id : entry.ids) {
      const auto it = std::lower_bound(entry_of_row.begin(), entry_of_row.end(), std::make_pair(id, nullptr),
                                       [](const auto& a, const auto& b) { return a.first < b.first; });
      if (it != entry_of_row.end() && it->first == id) it->second = &entry;
    }
  }
};

GroupsState build_groups(SQLite::Database& db) {
  SQLite::Transaction snapshot(db, SQLite::TransactionBehavior::DEFERRED);
  GroupsState state;
  state.read_at = store::read_table_changes(db, CLIENTS_TABLE);
  grouping::ClientRows rows = grouping::read_client_rows(db, CLIENT_ROWS_SQL);
  state.last_row_id = rows.rows.empty() ? 0 : rows.rows.back().id;
  grouping::Grouped grouped = grouping::group_rows(rows);
  state.directory = std::make_shared<const ClientDirectory>(grouping::share_entries(std::move(grouped.entries)));
  state.documents = std::move(grouped.documents);
  state.phones = std::move(grouped.phones);
  state.entry_of_row.reserve(rows.rows.size());
  for (const ClientEntry& entry : *state.directory)
    for (const int64_t id : entry.ids) state.entry_of_row.emplace_back(id, &entry);
  std::sort(state.entry_of_row.begin(), state.entry_of_row.end());
  return state;
}

// Places each entry in directory order: by sort key, then by id.
void insert_in_order(ClientDirectory::Entries& list, std::shared_ptr<const ClientEntry> entry) {
  const std::string key = grouping::sort_key(*entry);
  const auto at = std::upper_bound(list.begin(), list.end(), key, [&](const std::string& k, const auto& other) {
    const int by_key = k.compare(grouping::sort_key(*other));
    return by_key != 0 ? by_key < 0 : entry->id < other->id;
  });
  list.insert(at, std::move(entry));
}

// The entries of `before` that the new rows join (holding a row with the same document or phone),
// registering the new rows' keys in `after`; nothing if a registered row has no entry.
std::optional<std::vector<const ClientEntry*>> joined_entries(const GroupsState& before, GroupsState& after,
                                                              const grouping::ClientRows& added) {
  std::vector<const ClientEntry*> joined;
  for (const auto& row : added.rows) {
    for (auto [registry, field] : {std::pair(&after.documents, grouping::Cpf), std::pair(&after.phones, grouping::Phone)}) {
      const std::optional<int64_t> first = registry->first_or_add(added.field(row, field), row.id);
      if (!first || *first > before.last_row_id) continue;  // a new key, or one of another new row
      const ClientEntry* entry = before.entry_of(*first);
      if (!entry) return std::nullopt;
      joined.push_back(entry);
    }
  }
  std::sort(joined.begin(), joined.end());
  joined.erase(std::unique(joined.begin(), joined.end()), joined.end());
  return joined;
}

// The joined entries grouped again with the new rows: their rows with the new ones hold every row
// of the entries that change (the new ids are the higher ones).
std::vector<ClientEntry> regrouped(SQLite::Database& db, const std::vector<const ClientEntry*>& joined,
                                   grouping::ClientRows& added) {
  std::vector<int64_t> ids;
  for (const ClientEntry* entry : joined) ids.insert(ids.end(), entry->ids.begin(), entry->ids.end());
  grouping::ClientRows rows = grouping::read_client_rows(db, ROWS_BY_ID_SQL, nlohmann::json(ids).dump());
  for (auto& row : added.rows) rows.rows.push_back(std::move(row));
  return grouping::group_rows(rows).entries;
}

// The groups after the rows added since `before` was read, or nothing when rows were changed or
// deleted since (or added under an id below the highest one read): those need grouping afresh.
std::optional<GroupsState> with_added_rows(SQLite::Database& db, const GroupsState& before) {
  SQLite::Transaction snapshot(db, SQLite::TransactionBehavior::DEFERRED);
  const store::TableChanges now = store::read_table_changes(db, CLIENTS_TABLE);
  if (!now.only_inserts_since(before.read_at)) return std::nullopt;
  grouping::ClientRows added = grouping::read_client_rows(db, ROWS_AFTER_SQL, std::to_string(before.last_row_id));
  if (static_cast<int64_t>(added.rows.size()) != now.inserted_since(before.read_at, 0)) return std::nullopt;

  GroupsState after = before;
  after.read_at = now;
  if (added.rows.empty()) return after;
  after.last_row_id = added.rows.back().id;
  for (const auto& row : added.rows) after.entry_of_row.emplace_back(row.id, nullptr);
  const std::optional<std::vector<const ClientEntry*>> joined = joined_entries(before, after, added);
  if (!joined) return std::nullopt;

  ClientDirectory::Entries list;
  list.reserve(before.directory->size() + added.rows.size());
  for (const auto& entry : before.directory->entries())
    if (!std::binary_search(joined->begin(), joined->end(), entry.get())) list.push_back(entry);
  for (ClientEntry& entry : regrouped(db, *joined, added)) {
    auto shared = std::make_shared<const ClientEntry>(std::move(entry));
    after.point_rows_at(*shared);
    insert_in_order(list, std::move(shared));
  }
  after.directory = std::make_shared<const ClientDirectory>(std::move(list));
  return after;
}

}  // namespace

std::shared_ptr<const ClientDirectory> shared_client_groups() {
  using Figure = store::SharedFigure<GroupsState>;
  static Figure shared(CLIENTS_TABLE);
  const std::shared_ptr<const GroupsState> state =
      shared.get_or_update("", core::now_timestamp(), [](const std::shared_ptr<const GroupsState>& before) {
        store::Connection db = store::get_db();
        if (before)
          if (std::optional<GroupsState> after = with_added_rows(db, *before)) return Figure::Computed{std::move(*after), ""};
        return Figure::Computed{build_groups(db), ""};
      });
  return state->directory;
}

}  // namespace zv::clients
