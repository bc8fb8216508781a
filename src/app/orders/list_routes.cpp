/*
 * Answers the order list, the order page with its receipt layout, the deletion of an order and the
 * warranty page. Reading handlers open a connection, gather JSON values and render a template; the
 * two list pages also hand over open queries whose rows are read during rendering. Deletion runs
 * inside web::write_action instead, and the order's files are only queued there for removal after
 * the commit. What the user may not see, unlock data and costs, is taken out of the values before
 * the template gets them.
 */
#include "app/orders/list_routes.h"

#include "app/access/route_table.h"
#include "app/core/clock.h"
#include "app/core/errors.h"
#include "app/core/statuses.h"
#include "app/orders/attachments.h"
#include "app/orders/checklist.h"
#include "app/orders/constants.h"
#include "app/orders/items.h"
#include "app/orders/listing.h"
#include "app/orders/save.h"
#include "app/orders/storage.h"
#include "app/orders/warranty.h"
#include "app/messages/render.h"
#include "app/messages/whatsapp.h"
#include "app/store/db.h"
#include "app/store/paths.h"
#include "app/store/settings.h"
#include "app/store/staged_files.h"
#include "app/web/form.h"
#include "app/web/write_action.h"

#include <filesystem>
#include <system_error>

namespace zv::orders {
namespace fs = std::filesystem;
namespace {

constexpr const char* VIEW_DEVICE_ACCESS = "orders.view_device_access";
constexpr const char* VIEW_COST = "stock.view_cost";

// The stored checklist as an object: empty, missing or unreadable text counts as an empty one.
json parsed_checklist(const json& order) {
  const auto it = order.find("checklist_json");
  if (it == order.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return json::object();
  json parsed = json::parse(it->get<std::string>(), nullptr, /*allow_exceptions=*/false);
  return parsed.is_object() ? parsed : json::object();
}

// A missing key, a null or a value that is not text reads as empty, so callers can compare or pass
// it on without checking first.
std::string text_value(const json& row, const char* key) {
  const auto it = row.find(key);
  return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The folder's files, then its folders deepest first, then the folder itself: what removing the
// whole folder after the commit takes, one path at a time.
void remove_folder_after_commit(const fs::path& folder, store::StagedFiles& files) {
  std::error_code error;
  // symlink_status does not follow links, so a folder path that is itself a link is left alone, as
  // is a missing folder.
  if (!fs::is_directory(fs::symlink_status(folder, error))) return;
  std::vector<fs::path> folders;
  for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    // is_directory follows links, hence the second test: a link to a directory is queued as a
    // single entry and not treated as a folder of the order.
    if (it->is_directory(error) && !it->is_symlink(error))
      folders.push_back(it->path());
    else
      files.remove_after_commit(it->path());
  }
  // The walk meets a parent before its children, so reading the list backwards puts children
  // first: "a", "a/b" is queued as "a/b", "a". A folder can only be removed once it is empty.
  for (auto it = folders.rbegin(); it != folders.rend(); ++it) files.remove_after_commit(*it);
  files.remove_after_commit(folder);
}

// Values of the order's page that the printout and the receipt share.
// Files missing from the order's folder are left out of its page and printout.
void leave_out_missing_files(json& order, json& photos) {
  const fs::path folder = order_folder(store::paths().upload_dir, order["id"].get<int64_t>());
  for (const char* field : {"client_signature", "technician_signature"})
    if (order.contains(field) && !file_in_folder(folder, order[field])) order[field] = nullptr;
  // Must run before the loop below, which reads the "missing" flag of each photo as a boolean.
  mark_missing_photo_files(folder, photos);
  json kept = json::array();
  for (json& photo : photos)
    if (!photo["missing"].get<bool>()) kept.push_back(std::move(photo));
  photos = std::move(kept);
}

json order_page_values(SQLite::Database& db, int64_t order_id, const web::Request& request) {
  std::optional<json> order = load_order(db, order_id);
  if (!order) throw NotFound();
  const store::Settings settings = store::get_settings(db);
  // Used twice below: a message already sent stops the ready notice, and its time goes into the
  // storage fee.
  const std::optional<std::string> ready_sent_at = latest_ready_message_at(db, order_id);

  std::string ready_text;
  std::string ready_url;
  // The notice needs all three: the page was asked for it, the order is still ready, and no ready
  // message is recorded. Reloading the same address after the message was recorded therefore
  // offers nothing.
  if (request.query.get("notify_ready") == "1" && text_value(*order, "status") == core::STATUS_READY &&
      !ready_sent_at) {
    ready_text = messages::render_customer_message(store::setting_or(settings, "ready_message_template"), *order,
                                                   settings);
    ready_url = messages::whatsapp_url(text_value(*order, "phone"), ready_text);
  }

  const json checklist = parsed_checklist(*order);
  const ChecklistState state = checklist_state(checklist);
  const bool may_see_access = web::app().has_permission(VIEW_DEVICE_ACCESS);
  // Stays at its default for a user without the permission, so the page gets no sequence or points
  // from the stored pattern.
  PatternDisplay pattern;
  if (may_see_access) {
    pattern = pattern_display(text_value(*order, "device_pattern"));
  } else {
    // Unlock data stays out of the page altogether for those who may not see it.
    (*order)["device_password"] = nullptr;
    (*order)["device_pattern"] = nullptr;
  }
  json items = order_item_rows(db, order_id);
  // The cost is erased from the rows themselves, so no template can print it by mistake.
  if (!web::app().has_permission(VIEW_COST))
    for (json& item : items) item.erase("cost_price");

  // The fee and the missing-file pass both need the order, so they come before it is moved into
  // the result.
  const std::optional<StorageFee> fee = calculate_storage_fee(*order, settings, ready_sent_at);
  json photos = order_photo_rows(db, order_id);
  leave_out_missing_files(*order, photos);
  // The order, photos and items are moved from here on; a new value derived from them has to be
  // computed above this line. The notice shows only when there is a link to open, not merely a
  // text.
  return {{"active", "orders"},
          {"order", std::move(*order)},
          {"photos", std::move(photos)},
          {"order_items", std::move(items)},
          {"checklist", checklist},
          {"checklist_items", CHECKLIST_ITEMS},
          {"checklist_performed", state.performed},
          {"checklist_reason", state.reason},
          {"checklist_reason_details", state.details},
          {"pattern_sequence", pattern.sequence},
          {"pattern_points", pattern.points},
          {"can_view_device_access", may_see_access},
          {"storage_fee", storage_fee_json(fee)},
          {"ready_message_sent_at", ready_sent_at ? json(*ready_sent_at) : json(nullptr)},
          {"ready_message_text", ready_text},
          {"ready_whatsapp_url", ready_url},
          {"show_ready_notification", !ready_url.empty()},
          {"print_mode", request.query.get("print") == "1"}};
}

// A warranty list's rows with their classification beside the query's cells, as
// add_warranty_classification() adds it to a row's JSON; classified once per row, when first read.
class ClassifiedWarrantyRows final : public tmpl::ColumnRows {
 public:
  // The added columns are numbered after the query's own: with 9 columns in the query they are 9,
  // 10 and 11.
  explicit ClassifiedWarrantyRows(SQLite::Statement& stmt) : rows_(stmt), first_added_(stmt.getColumnCount()) {}
  bool step() override {
    // Drops the previous row's classification; without this the next row would show it. The
    // position of days_remaining is kept, since it is the same for every row of a query.
    classified_ = false;
    return rows_.step();
  }
  int column(std::string_view key) const override {
    // The added names are tried first, so they win over a query column of the same name.
    for (int i = 0; i < 3; ++i)
      if (key == kAdded[i]) return first_added_ + i;
    return rows_.column(key);
  }
  tmpl::Cell cell(int index) const override {
    if (index < first_added_) return rows_.cell(index);
    if (!classified_) classify();
    // Same order as kAdded: column() gives out positions by that array and this one is read by the
    // same offset.
    const std::string* added[] = {&class_.status, &class_.status_class, &class_.detail};
    return tmpl::Cell{.type = tmpl::Cell::Type::text, .text = *added[index - first_added_]};
  }
  // Whole rows are classified through their JSON and neither use nor fill the cached class_, so
  // both ways have to keep giving the same three values.
  void read_into(json& row) const override {
    rows_.read_into(row);
    add_warranty_classification(row);
  }

 private:
  static constexpr std::string_view kAdded[] = {"warranty_status", "warranty_status_class", "warranty_detail"};
  void classify() const {
    // Looked up once per query. A negative position counts as no such column, and -2 is set apart
    // to mean not looked up yet.
    if (days_column_ == kUnresolved) days_column_ = rows_.column("days_remaining");
    std::optional<int64_t> days;
    if (days_column_ >= 0) {
      const tmpl::Cell days_cell = rows_.cell(days_column_);
      // A null or otherwise non-integer cell leaves days empty, and classify_warranty decides what
      // that means.
      if (days_cell.type == tmpl::Cell::Type::integer) days = days_cell.integer;
    }
    class_ = classify_warranty(days);
    classified_ = true;
  }

  static constexpr int kUnresolved = -2;
  store::StatementRows rows_;
  const int first_added_;
  // Mutable because cell() is const yet fills this cache on first use.
  mutable int days_column_ = kUnresolved;
  mutable bool classified_ = false;
  mutable WarrantyClass class_;
};

}  // namespace

web::Response orders(web::Request& request) {
  OrderListFilters filters;
  filters.status = request.query.get("status");
  filters.query = web::read_text(request.query, "q");
  store::Connection db = store::get_db(store::Reads::whole_tables);
  // The counts follow the search text but not the chosen status, so they stay the same while the
  // user switches between statuses.
  json values = {{"active", "orders"},
                 {"status_filter", filters.status},
                 {"query", filters.query},
                 {"status_labels", STATUS_LABELS},
                 {"status_counts", order_status_counts(db, filters.query)}};
  // A shop may hold tens of thousands of orders and the list has no limit: the page reads them one
  // at a time while it is written, rather than holding them all.
  SQLite::Statement rows = order_list_query(db, filters);
  tmpl::RowStreams streams;
  // The rows are read from the open statement, so it and the connection must outlive the
  // rendering; both are declared before the streams and destroyed after them.
  streams["orders"] = store::row_stream(rows);
  return web::render(request, "orders.html", std::move(values), streams);
}

web::Response order_detail(web::Request& request) {
  const int64_t order_id = request.path_int("order_id");
  store::Connection db = store::get_db();
  json values = order_page_values(db, order_id, request);
  // Both layouts get the same values; only the template differs.
  const bool receipt = request.query.get("formato") == "cupom";
  return web::render(request, receipt ? "order_receipt.html" : "order_detail.html", std::move(values));
}

web::Response delete_order(web::Request& request) {
  const int64_t order_id = request.path_int("order_id");
  const auto user_id = web::signed_in_user_id(request);
  // Lives outside the action because the answers hold its address while the action fills it.
  store::StagedFiles files;
  const web::WriteAnswers answers = {.refused = [] { return web::redirect_to("orders"); },
                                     .lead_in = "Não foi possível excluir a OS: ",
                                     .conflict_notice = "",
                                     .unexpected = web::Unexpected::Notice,
                                     .files = &files};
  return web::write_action(request, answers, [&](SQLite::Database& db) {
    // Deleting the rows comes first: if it throws, no file has been queued yet. The order number
    // for the notice comes from its result, as the row is gone by then.
    const DeletedOrder deleted = delete_order_rows(db, order_id, core::now_timestamp(), user_id);
    remove_folder_after_commit(order_folder(store::paths().upload_dir, order_id), files);
    web::flash(request,
               "OS " + order_number_text(deleted.os_number) + " excluída. Esse número nunca será reutilizado.",
               "success");
    return web::redirect_to("orders");
  });
}

web::Response warranty(web::Request& request) {
  const std::string query = web::read_text(request.query, "q");
  // Read once, so the counts and both lists agree on the day even when the request runs across
  // midnight.
  const std::string today = core::today();
  store::Connection db = store::get_db(store::Reads::whole_tables);
  const WarrantyCounts counts = warranty_counts(db, query, today);
  json values = {{"active", "warranty"},
                 {"search_term", query},
                 {"active_count", counts.running},
                 {"expired_count", counts.expired}};
  // Both lists are read row by row as the page is written; each row gets its classification.
  SQLite::Statement running = warranty_list_query(db, WarrantyList::Running, query, today);
  SQLite::Statement expired = warranty_list_query(db, WarrantyList::Expired, query, today);
  tmpl::RowStreams streams;
  // Each list has its own wrapper, since the cached classification belongs to the row its own
  // query stands on.
  streams["active_warranties"] = tmpl::ColumnRowStream(std::make_shared<ClassifiedWarrantyRows>(running));
  streams["expired_warranties"] = tmpl::ColumnRowStream(std::make_shared<ClassifiedWarrantyRows>(expired));
  return web::render(request, "warranty.html", std::move(values), streams);
}

void register_order_page_routes(web::App& app) {
  // "orders" is also the name the deletion redirects to; change them together.
  access::handle(app, "orders", orders);
  access::handle(app, "order_detail", order_detail);
  access::handle(app, "delete_order", delete_order);
  access::handle(app, "warranty", warranty);
}

}  // namespace zv::orders
