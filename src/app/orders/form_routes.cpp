/*
 * Shows and saves the order form, for a new order and for an existing one. A GET gathers the
 * values and renders "new_order.html"; a POST reads the fields, converts the photos and only then
 * hands the save to web::write_action. When the save is refused, the same rendering code shows the
 * posted values again with status 400, unless the order was already saved, which leads to its page
 * instead. Three functions supply the form's "fields" object, for fresh, stored and posted values,
 * so their shared keys must stay in step with the template.
 */
#include "app/orders/form_routes.h"

#include "app/access/route_table.h"
#include "app/clients/directory.h"
#include "app/core/clock.h"
#include "app/core/errors.h"
#include "app/core/money.h"
#include "app/core/statuses.h"
#include "app/core/text.h"
#include "app/orders/attachments.h"
#include "app/orders/checklist.h"
#include "app/orders/intake.h"
#include "app/orders/listing.h"
#include "app/orders/save.h"
#include "app/store/db.h"
#include "app/store/paths.h"
#include "app/store/sequences.h"
#include "app/web/form.h"
#include "app/web/write_action.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <system_error>

namespace zv::orders {
namespace {

constexpr const char* MAY_DISCOUNT = "sales.discount";
// Used twice: the save learns of it through SaveContext, and the edit form blanks the unlock data
// without it.
constexpr const char* VIEW_DEVICE_ACCESS = "orders.view_device_access";
constexpr const char* VIEW_COST = "stock.view_cost";

const std::vector<std::string> PAYMENT_METHODS = {"Pix", "Dinheiro", "Cartão de débito", "Cartão de crédito",
                                                  "Transferência"};
const std::vector<std::string> ACCESSORY_CHOICES = {"Carregador", "Cabo",   "Capinha",
                                                    "Chip",       "Cartão de memória", "Caixa"};

// No cleaning function is applied, so passwords, patterns and signatures reach the save as they
// were typed or drawn.
constexpr web::TextRule AS_POSTED = {.clean = nullptr};
constexpr web::TextRule AS_POSTED_OR_DEFAULT = {.if_absent = web::Keep::Default, .clean = nullptr};

// The texts of the order form; the struct's initialisers are the defaults of absent fields.
const auto ORDER_TEXTS = web::FormBinding<OrderForm>()
                             .text("client_name", &OrderForm::client_name)
                             .text("phone", &OrderForm::phone)
                             .text("cpf", &OrderForm::cpf)
                             .text("email", &OrderForm::email)
                             .text("device_type", &OrderForm::device_type, AS_POSTED_OR_DEFAULT)
                             .text("brand", &OrderForm::brand)
                             .text("model", &OrderForm::model)
                             .text("imei", &OrderForm::imei)
                             .text("color", &OrderForm::color)
                             .text("unlock_type", &OrderForm::unlock_type, AS_POSTED_OR_DEFAULT)
                             .text("device_password", &OrderForm::device_password, AS_POSTED)
                             .text("device_pattern", &OrderForm::device_pattern, AS_POSTED)
                             .all("accessories", &OrderForm::accessories)
                             .text("accessories_notes", &OrderForm::accessories_notes)
                             .text("reported_issue", &OrderForm::reported_issue)
                             .text("service_requested", &OrderForm::service_requested)
                             .text("parts_needed", &OrderForm::parts_needed)
                             .text("seal_number", &OrderForm::seal_number)
                             .text("warranty_notes", &OrderForm::warranty_notes)
                             .text("expected_date", &OrderForm::expected_date, AS_POSTED)
                             .text("status", &OrderForm::status, AS_POSTED_OR_DEFAULT)
                             .text("warranty_covered_text", &OrderForm::warranty_covered_text)
                             .text("warranty_not_covered_text", &OrderForm::warranty_not_covered_text)
                             .text("technician_name", &OrderForm::technician_name)
                             .text("order_items_json", &OrderForm::order_items_json, AS_POSTED_OR_DEFAULT)
                             .text("client_signature", &OrderForm::client_signature, AS_POSTED)
                             .text("technician_signature", &OrderForm::technician_signature, AS_POSTED);

// The bound texts come first, then the fields that need their own treatment. warranty_days and the
// totals stay optional texts: a field that was not posted remains distinct from one left empty,
// and turning them into numbers is left to the save.
OrderForm read_order_form(const web::Request& request) {
  OrderForm form = ORDER_TEXTS.read(request);
  form.existing_client_id = web::read_whole(request.form, "existing_client_id", {.fallback = 0});
  form.warranty_days = request.form.find("warranty_days");
  form.totals.quote_value = request.form.find("quote_value");
  form.totals.order_discount_percent = request.form.find("order_discount_percent");
  form.totals.amount_paid = request.form.find("amount_paid");
  form.totals.payment_method = request.form.find("payment_method");
  form.checklist = build_checklist_payload([&request](const std::string& name) { return request.form.find(name); });
  // An id that cannot be read becomes 0 instead of failing the whole form.
  for (const std::string& id : request.form.get_all("delete_photos")) form.delete_photos.push_back(core::parse_int(id, 0));
  return form;
}

// Copies names and contents, because prepare_order_photos empties the list it is given while the
// request must stay whole.
std::vector<PhotoUpload> uploads_of(const web::Request& request) {
  std::vector<PhotoUpload> uploads;
  for (const web::UploadedFile* file : request.files_of("photos")) uploads.push_back({file->filename, file->content});
  return uploads;
}

// Collects what the save needs from the request, the permissions and the clock, so that the save
// gets one fixed timestamp and needs no request. Without a signed-in user, the user fields keep
// the initial values of SaveContext.
SaveContext save_context(web::Request& request) {
  SaveContext context;
  context.timestamp = core::now_timestamp();
  const std::optional<json> user = web::current_user(request);
  if (user) {
    context.user_id = (*user)["id"].get<int64_t>();
    const json& name = (*user)["display_name"];
    // The display name can be null in the user's row; then the context keeps its initial name.
    if (name.is_string()) context.user_display_name = name.get<std::string>();
  }
  context.may_discount = web::app().has_permission(MAY_DISCOUNT);
  context.may_view_device_access = web::app().has_permission(VIEW_DEVICE_ACCESS);
  context.upload_dir = store::paths().upload_dir;
  return context;
}

// A percentage as its field takes it: "10", "2,5", at most four decimals.
std::string percent_field(double percent) {
  // 2.5 is printed as "2.5000", cut to "2.5" and returned as "2,5".
  char text[32];
  std::snprintf(text, sizeof text, "%.4f", percent);
  std::string out(text);
  while (!out.empty() && out.back() == '0') out.pop_back();
  // 10 is printed as "10.0000" and cut to "10."; the point stops the cutting of zeros, so the zero
  // of the 10 itself survives, and the point goes last.
  if (!out.empty() && out.back() == '.') out.pop_back();
  for (char& c : out)
    if (c == '.') c = ',';
  return out;
}

// A missing column, a null and a value that is not text all give empty text, so the form fields
// filled from it are never null.
std::string text_of(const json& row, const char* column) {
  const auto it = row.find(column);
  return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A missing or null column gives 0, so a caller cannot tell it from a stored zero.
double number_of(const json& row, const char* column) {
  const auto it = row.find(column);
  return it != row.end() && it->is_number() ? it->get<double>() : 0.0;
}

// "2026-01-05" plus whole days.
std::string date_after(const std::string& date, int64_t days) {
  int y = 0;
  unsigned m = 0, d = 0;
  // Text that does not begin with three numbers joined by dashes is given back unchanged.
  if (std::sscanf(date.c_str(), "%d-%u-%u", &y, &m, &d) != 3) return date;
  // Counting in days since the epoch carries over months and years: "2026-01-30" plus 2 gives
  // "2026-02-01".
  const std::chrono::sys_days start{std::chrono::year{y} / std::chrono::month{m} / std::chrono::day{d}};
  const std::chrono::year_month_day later{start + std::chrono::days{days}};
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(later.year()),
                static_cast<unsigned>(later.month()), static_cast<unsigned>(later.day()));
  return text;
}

// What a new form needs before anything is typed; a POST reads it too, before its save.
struct NewFormStart {
  // Meant for display. The save reports its own number in NewOrderAttempt, which takes precedence
  // when a refused form is shown again.
  int64_t next_number = 0;
  // Kept whole, because fresh_fields takes the warranty texts from it and save_new_order receives
  // it too.
  store::Settings settings;
  json catalog;  // null until the form is shown
  std::string expected_date;
  int64_t default_warranty_days = 90;
};

// A save reads the catalogue only when it must show the form again: on a big shop reading every
// product costs as much as the save's own writes, and a successful save never shows it.
NewFormStart start_new_form(bool with_catalog) {
  NewFormStart start;
  store::Connection db = store::get_db();
  start.next_number = store::peek_next_number(db, ORDER_SEQUENCE, ORDER_NUMBER_FLOOR);
  start.settings = store::get_settings(db);
  if (with_catalog) start.catalog = order_stock_catalog(db);
  // A setting that cannot be read as a number counts as 2 days, and a negative one as 0, so the
  // expected date is never before today.
  const int64_t delivery_days =
      std::max<int64_t>(0, core::parse_int(store::setting_or(start.settings, "default_delivery_days"), 2));
  start.default_warranty_days =
      std::max<int64_t>(0, core::parse_int(store::setting_or(start.settings, "default_warranty_days"), 90));
  start.expected_date = date_after(core::today(), delivery_days);
  return start;
}

// The cart as the form's cart widget shows it: each entry with the product's name, code and the
// most the order may take. Products no longer in the catalogue keep their entry, so that the
// attendant sees them and can take them out.
json cart_rows(SQLite::Database& db, const std::vector<CartEntry>& cart, const json& catalog) {
  // The map points into the catalogue instead of copying products, so the catalogue must stay
  // alive and unchanged while the rows are built.
  std::map<int64_t, const json*> by_id;
  for (const json& product : catalog) by_id[product["id"].get<int64_t>()] = &product;
  json rows = json::array();
  for (const CartEntry& entry : cart) {
    // Quantity and price come from the cart entry, not from the product, so the form keeps what
    // was agreed or typed even if the product's price has changed.
    json row = {{"id", entry.id}, {"quantity", entry.quantity}, {"price", entry.price}};
    // Three cases: a product in the catalogue, one outside it whose row still exists, and one
    // whose row is gone. Only the last two set "missing", so the page has to read an absent key as
    // not missing.
    if (const auto it = by_id.find(entry.id); it != by_id.end()) {
      row["name"] = (*it->second)["name"];
      row["sku"] = (*it->second)["sku"];
      row["available_quantity"] = (*it->second)["available_quantity"];
    } else if (const auto product = store::query_row(db, "SELECT name, sku, quantity, active FROM stock_items WHERE id = ?",
                                                     entry.id)) {
      row["name"] = (*product)["name"];
      row["sku"] = (*product)["sku"];
      const bool active = (*product)["active"] == 1;
      // An inactive product offers nothing more to take, whatever its stock; an active one offers
      // its stock, with a negative quantity shown as 0.
      row["available_quantity"] = active ? std::max<int64_t>(0, (*product)["quantity"].get<int64_t>()) : 0;
      row["missing"] = !active;
    } else {
      // With no row left there is no name to show, so the id stands in: entry 57 reads "Produto
      // #57".
      row["name"] = "Produto #" + std::to_string(entry.id);
      row["available_quantity"] = 0;
      row["missing"] = true;
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// The values of the form's fields as they were posted, for showing the form again after a failure.
json posted_fields(const web::Request& request, const OrderForm& form) {
  // Reads the request again for fields that the OrderForm holds in another shape. A blank reason,
  // for instance, has become "Motivo não informado" in form.checklist, but the field must come
  // back blank.
  const auto raw = [&request](const char* name, const char* fallback = "") {
    return request.form.get(name, fallback);
  };
  const bool performed = form.checklist.value("_performed", true);
  // For a checklist that was not performed, the object stays empty: its reason and details go back
  // through their own two fields, not as item answers.
  json checklist = json::object();
  if (performed) checklist = form.checklist;
  // Signatures and the photos marked for removal are returned as well, so they need not be given
  // again. Newly chosen photos are not included, since a page cannot refill a file field.
  return {{"client_name", form.client_name},
          {"phone", form.phone},
          {"cpf", form.cpf},
          {"email", form.email},
          {"existing_client_id", form.existing_client_id},
          {"device_type", form.device_type},
          {"brand", form.brand},
          {"model", form.model},
          {"imei", form.imei},
          {"color", form.color},
          {"unlock_type", form.unlock_type},
          {"device_password", form.device_password},
          {"device_pattern", form.device_pattern},
          {"checklist_mode", performed ? "performed" : "not_performed"},
          {"checklist", std::move(checklist)},
          {"checklist_reason", core::trim(raw("checklist_reason"))},
          {"checklist_reason_details", core::trim(raw("checklist_reason_details"))},
          {"accessories", form.accessories},
          {"accessories_notes", form.accessories_notes},
          {"reported_issue", form.reported_issue},
          {"service_requested", form.service_requested},
          {"parts_needed", form.parts_needed},
          {"seal_number", form.seal_number},
          {"warranty_notes", form.warranty_notes},
          {"quote_value", raw("quote_value")},
          {"expected_date", form.expected_date},
          {"status", form.status},
          {"warranty_days", raw("warranty_days", "90")},
          {"warranty_covered_text", form.warranty_covered_text},
          {"warranty_not_covered_text", form.warranty_not_covered_text},
          {"technician_name", form.technician_name},
          {"order_discount_percent", raw("order_discount_percent")},
          {"amount_paid", raw("amount_paid")},
          {"payment_method", form.totals.payment_method.value_or("Pix")},
          {"client_signature", form.client_signature},
          {"technician_signature", form.technician_signature},
          {"delete_photos", form.delete_photos}};
}

// The fields of a new, empty form, with a client from the directory when one was asked for.
json fresh_fields(const NewFormStart& start, const std::optional<json>& client) {
  // Fields not listed here, such as "brand" and "model", are simply absent, so the template must
  // cope with missing keys.
  json fields = {{"client_name", ""},         {"phone", ""},
                 {"cpf", ""},                 {"email", ""},
                 {"existing_client_id", 0},   {"device_type", "Celular"},
                 {"unlock_type", UNLOCK_PASSWORD},
                 {"checklist_mode", "performed"},
                 {"checklist", json::object()},
                 {"accessories", json::array()},
                 {"quote_value", ""},         {"expected_date", start.expected_date},
                 {"status", core::STATUS_RECEIVED},
                 {"warranty_days", std::to_string(start.default_warranty_days)},
                 {"warranty_covered_text", store::setting_or(start.settings, "warranty_covered_text")},
                 {"warranty_not_covered_text", store::setting_or(start.settings, "warranty_not_covered_text")},
                 {"order_discount_percent", ""},
                 {"amount_paid", ""},         {"payment_method", "Pix"}};
  // existing_client_id goes along with the four visible values, so the later save knows which
  // client in the directory was picked.
  if (client) {
    fields["client_name"] = (*client)["name"];
    fields["phone"] = (*client)["phone"];
    fields["cpf"] = (*client)["cpf"];
    fields["email"] = (*client)["email"];
    fields["existing_client_id"] = (*client)["id"];
  }
  return fields;
}

// The fields of a stored order, as the edit form shows them.
json stored_fields(const json& order, const json& checklist, const ChecklistState& state) {
  json fields = json::object();
  for (const char* column : {"client_name", "phone", "cpf", "email", "device_type", "brand", "model", "imei", "color",
                             "unlock_type", "device_password", "device_pattern", "accessories_notes", "reported_issue",
                             "service_requested", "parts_needed", "seal_number", "warranty_notes", "expected_date",
                             "status", "warranty_covered_text", "warranty_not_covered_text", "technician_name",
                             "payment_method"}) {
    fields[column] = text_of(order, column);
  }
  fields["checklist_mode"] = state.performed ? "performed" : "not_performed";
  // The stored JSON may be valid without being an object, for example null; the form gets an empty
  // object then.
  fields["checklist"] = checklist.is_object() ? checklist : json::object();
  fields["checklist_reason"] = state.reason;
  fields["checklist_reason_details"] = state.details;
  fields["accessories"] = accessory_values(text_of(order, "accessories"));
  // Numbers: the page writes them as money ("1.234,56"); an empty field for nothing given.
  fields["quote_value"] = number_of(order, "service_value");
  // Goes through an integer so that a number stored as 90.0 shows as "90".
  fields["warranty_days"] = std::to_string(static_cast<int64_t>(number_of(order, "warranty_days")));
  // Zero means no discount was given and shows as an empty field, not as "0".
  const double percent = number_of(order, "order_discount_percent");
  fields["order_discount_percent"] = percent > 0 ? percent_field(percent) : std::string();
  // A number here, while posted_fields returns the text as typed, so the template must accept both
  // forms. Zero shows as an empty field.
  const double paid = number_of(order, "amount_paid");
  fields["amount_paid"] = paid > 0 ? json(paid) : json("");
  fields["delete_photos"] = json::array();
  return fields;
}

// The catalogue with each product's IMEI, so that the cart finds a phone by it.
json with_imei(SQLite::Database& db, json catalog) {
  // One query fills a map that each product is then looked up in, which avoids a query per
  // product. The catalogue is taken by value because the callers go on using theirs without the
  // IMEI.
  std::map<int64_t, std::string> imeis;
  SQLite::Statement rows(db, "SELECT id, imei FROM stock_items WHERE active = 1 AND imei IS NOT NULL AND imei <> ''");
  while (rows.executeStep()) imeis[rows.getColumn(0).getInt64()] = rows.getColumn(1).getString();
  for (json& product : catalog) {
    const auto it = imeis.find(product["id"].get<int64_t>());
    // Each product gets the key, empty when it has no IMEI, so the page can read it without a
    // test.
    product["imei"] = it == imeis.end() ? std::string() : it->second;
  }
  return catalog;
}

// What every rendering of the form gets beside its own values.
json form_page(json values, bool masked) {
  // The values must already hold "next_number" as an integer; a null or a text there would throw
  // when the number is formatted below.
  values["active"] = "orders";
  values["number_text"] = order_number_text(values["next_number"].get<int64_t>());
  values["may_discount"] = web::app().has_permission(MAY_DISCOUNT);
  // Only the edit form can pass true. A new form holds nothing but what its user has typed.
  values["mask_device_access"] = masked;
  values["payment_methods"] = PAYMENT_METHODS;
  values["accessory_choices"] = ACCESSORY_CHOICES;
  return values;
}

json parsed_checklist(const json& order) {
  const std::string text = text_of(order, "checklist_json");
  if (core::trim(text).empty()) return json::object();
  // Parses without exceptions, so that a damaged checklist opens as an empty one and does not stop
  // the order from being edited. Valid JSON of another kind passes through, which is why
  // stored_fields checks for an object.
  json parsed = json::parse(text, nullptr, false);
  return parsed.is_discarded() ? json::object() : parsed;
}

// The edit form for an order: its stored values, or those just posted when `posted` is given.
web::Response render_edit_form(web::Request& request, int64_t order_id, const std::optional<json>& posted,
                               const std::vector<CartEntry>* posted_cart) {
  store::Connection db = store::get_db();
  std::optional<json> order = load_order(db, order_id);
  // Thrown before anything else is read, so an unknown id ends as not found.
  if (!order) throw NotFound();
  const bool masked = !web::app().has_permission(VIEW_DEVICE_ACCESS);
  const json checklist = parsed_checklist(*order);
  const ChecklistState state = checklist_state(checklist);
  json lines = store::query_rows(db,
                                 "SELECT oi.*, si.sku, si.category FROM order_items oi"
                                 " LEFT JOIN stock_items si ON si.id = oi.stock_item_id"
                                 " WHERE oi.order_id = ? ORDER BY oi.id",
                                 order_id);
  // The cost is removed from the data itself, so it is not merely hidden by the template.
  if (!web::app().has_permission(VIEW_COST)) {
    for (json& line : lines) line.erase("cost_price");
  }
  const json catalog = order_stock_catalog(db, order_id);
  // Tests the pointer, not whether the cart is empty: if all items were taken out before a refused
  // save, the form must show none rather than bring the stored ones back.
  const std::vector<CartEntry> cart = posted_cart ? *posted_cart : current_order_cart(db, order_id);
  json fields = posted ? *posted : stored_fields(*order, checklist, state);
  // Has to come before the values are put together below, since they copy the order and the
  // fields. It covers posted fields as well as stored ones.
  if (masked) {
    // The stored unlock data never reaches a page this user sees.
    order->erase("device_password");
    order->erase("device_pattern");
    fields["device_password"] = "";
    fields["device_pattern"] = "";
  }
  // A photo whose file is missing keeps its row on the form, so it can still be removed.
  json photos = order_photo_rows(db, order_id);
  mark_missing_photo_files(order_folder(store::paths().upload_dir, order_id), photos);
  // The entries are evaluated from top to bottom: "accessory_values" reads from fields and must
  // stay above the entry that moves fields away. In the same way, cart and catalog are passed on
  // without being moved because several entries use them.
  json values = {{"next_number", (*order)["os_number"]},
                 {"expected_date", (*order)["expected_date"]},
                 {"order", *order},
                 {"order_items", std::move(lines)},
                 {"checklist", checklist},
                 {"checklist_performed", state.performed},
                 {"checklist_reason", state.reason},
                 {"checklist_reason_details", state.details},
                 {"prefill_client", nullptr},
                 {"accessory_values", fields["accessories"]},
                 {"existing_photos", std::move(photos)},
                 {"stock_products", with_imei(db, catalog)},
                 {"order_cart", cart_json(cart)},
                 {"cart_rows", cart_rows(db, cart, catalog)},
                 {"fields", std::move(fields)},
                 {"editing", true}};
  return web::render(request, "new_order.html", form_page(std::move(values), masked));
}

// Serves both the first showing and the return after a refused save. The number is a parameter of
// its own because the refused save may already have drawn one that differs from start.next_number.
web::Response render_new_form(web::Request& request, const NewFormStart& start, json fields,
                              const std::vector<CartEntry>& cart, const std::optional<json>& prefill,
                              int64_t shown_number) {
  store::Connection db = store::get_db();
  // A refused save arrives with a null catalogue, since save_new_form starts without one, so it is
  // read only now.
  const json catalog = start.catalog.is_null() ? order_stock_catalog(db) : start.catalog;
  json values = {{"next_number", shown_number},
                 {"expected_date", start.expected_date},
                 {"default_warranty_days", start.default_warranty_days},
                 {"order", nullptr},
                 {"checklist", json::object()},
                 {"checklist_performed", true},
                 {"checklist_reason", ""},
                 {"checklist_reason_details", ""},
                 {"prefill_client", prefill ? *prefill : json()},
                 {"accessory_values", fields["accessories"]},
                 {"existing_photos", json::array()},
                 {"stock_products", with_imei(db, catalog)},
                 {"order_cart", cart_json(cart)},
                 {"cart_rows", cart_rows(db, cart, catalog)},
                 {"fields", std::move(fields)},
                 {"editing", false}};
  return web::render(request, "new_order.html", form_page(std::move(values), false));
}

// The flags travel as the texts "1" and "0". Printing is asked for only when save_action is
// exactly "print"; any other value, or none, gives "0".
json detail_params(int64_t order_id, const std::string& save_action, bool notify_ready) {
  return {{"order_id", order_id}, {"print", save_action == "print" ? "1" : "0"}, {"notify_ready", notify_ready ? "1" : "0"}};
}

// save_new_form fills its `saved` inside the transaction, so that alone does not prove a commit.
// This asks the database whether the row is really there.
bool order_exists(int64_t order_id) {
  store::Connection db = store::get_db();
  return store::query_row(db, "SELECT id FROM service_orders WHERE id = ?", order_id).has_value();
}

web::Response show_new_form(web::Request& request) {
  const NewFormStart start = start_new_form(true);
  std::optional<json> prefill;
  const int64_t client_id = web::read_whole(request.query, "cliente", {.fallback = 0});
  // With no id, or one that cannot be read, the value is 0 and the form opens empty. An id that
  // matches no client does the same and raises no error.
  if (client_id != 0) {
    // A read: the shared groups serve, rather than grouping every client row again.
    const auto groups = clients::shared_client_groups();
    // The entry points into the shared groups, so it is turned into its own JSON while groups
    // still holds them.
    if (const clients::ClientEntry* entry = clients::find_client_group(*groups, client_id))
      prefill = clients::entry_to_json(*entry);
  }
  return render_new_form(request, start, fresh_fields(start, prefill), {}, prefill, start.next_number);
}

web::Response save_new_form(web::Request& request) {
  // Read before the save because both outcomes need it: the save takes the settings, and a refused
  // form takes the defaults and the number.
  const NewFormStart start = start_new_form(false);
  const OrderForm form = read_order_form(request);
  const std::string save_action = request.form.get("save_action");
  const SaveContext context = save_context(request);
  // Converting photos takes seconds: done before the write lock is taken.
  const std::vector<PreparedPhoto> photos = prepare_order_photos(uploads_of(request));
  // Shared between the work, which stages files in it, and the answers, through which write_action
  // can publish them after the commit. Declared ahead of both because the callbacks hold
  // references to these locals.
  store::StagedFiles files;
  // Filled in by save_new_order as it goes, so that after a failure the number it drew and the
  // folder it made are still known here.
  NewOrderAttempt attempt;
  std::optional<SavedOrder> saved;
  const web::WriteAnswers answers = {
      .refused =
          [&] {
            // Saved, but a file could not take its place after the commit: the order exists.
            if (saved && order_exists(saved->id)) return web::redirect_to("order_detail", detail_params(saved->id, save_action, false));
            // Comes after the check above for a reason: once the order exists, its folder holds
            // files in use and must stay.
            remove_abandoned_folder(attempt);
            // The form again as typed, answered 400 like every refused form.
            web::Response shown = render_new_form(request, start, posted_fields(request, form),
                                                  parse_order_items_payload(form.order_items_json), std::nullopt,
                                                  attempt.os_number.value_or(start.next_number));
            shown.status = 400;
            return shown;
          },
      .lead_in = "Não foi possível salvar a OS: ",
      .unexpected = web::Unexpected::Notice,
      .files = &files,
      .publish_failed_notice = "A OS foi salva, mas um arquivo não pôde ser gravado: confira as fotos e assinaturas."};
  return web::write_action(request, answers, [&](SQLite::Database& db) {
    saved = save_new_order(db, form, start.settings, photos, context, files, attempt);
    // A new order has no earlier status, so being saved as ready is enough to ask for the ready
    // notice; save_edit_form has to compare with the previous one.
    return web::redirect_to("order_detail",
                            detail_params(saved->id, save_action, saved->status == core::STATUS_READY));
  });
}

web::Response save_edit_form(web::Request& request, int64_t order_id) {
  {
    // The inner block gives up this connection before the photos are converted. Checking here also
    // spares an unknown order the reading of the form and the conversion.
    store::Connection db = store::get_db();
    if (!load_order(db, order_id)) throw NotFound();
  }
  const OrderForm form = read_order_form(request);
  const std::string save_action = request.form.get("save_action");
  const SaveContext context = save_context(request);
  std::error_code ignored;
  // An existing folder is no error, and another failure at this step does not by itself stop the
  // edit. The folder can be made this early because the order's id is known, unlike in
  // save_new_form.
  std::filesystem::create_directories(order_folder(context.upload_dir, order_id), ignored);
  // Converted before write_action for the same reason as in save_new_form: the write lock must not
  // wait for an encoder.
  const std::vector<PreparedPhoto> photos = prepare_order_photos(uploads_of(request));
  store::StagedFiles files;
  // Becomes true once save_edited_order has returned and the notice is set. From then on a refusal
  // leads to the order's page, because showing the form again would invite a second save.
  bool work_done = false;
  const web::WriteAnswers answers = {
      .refused =
          [&] {
            if (work_done) return web::redirect_to("order_detail", detail_params(order_id, save_action, false));
            // Parsed again from the posted text, so the form shows the cart as the user left it
            // and not as the database has it.
            const std::vector<CartEntry> cart = parse_order_items_payload(form.order_items_json);
            web::Response shown = render_edit_form(request, order_id, posted_fields(request, form), &cart);
            shown.status = 400;
            return shown;
          },
      .lead_in = "Não foi possível atualizar a OS: ",
      .files = &files,
      .publish_failed_notice = "A OS foi atualizada, mas um arquivo não pôde ser gravado: confira as fotos e assinaturas."};
  return web::write_action(request, answers, [&](SQLite::Database& db) {
    // The previous status has to come from the save itself, because the row already holds the new
    // one when it returns.
    const SavedOrder saved = save_edited_order(db, order_id, form, photos, context, files);
    web::flash(request, "OS " + order_number_text(saved.os_number) + " atualizada com sucesso.", "success");
    work_done = true;
    // Only the change into ready counts: saving an order that was ready before does not ask for
    // the notice a second time.
    const bool became_ready = saved.status == core::STATUS_READY && saved.previous_status != core::STATUS_READY;
    return web::redirect_to("order_detail", detail_params(order_id, save_action, became_ready));
  });
}

}  // namespace

// Any method other than POST shows the form and saves nothing.
web::Response new_order(web::Request& request) {
  if (request.method == "POST") return save_new_form(request);
  return show_new_form(request);
}

web::Response edit_order(web::Request& request) {
  const int64_t order_id = request.path_int("order_id");
  if (request.method == "POST") return save_edit_form(request, order_id);
  // No posted fields and no posted cart: both then come from the stored order.
  return render_edit_form(request, order_id, std::nullopt, nullptr);
}

// Binds the handlers by name only. No method is given here, so each handler tells GET from POST
// itself.
void register_order_form_routes(web::App& app) {
  access::handle(app, "new_order", new_order);
  access::handle(app, "edit_order", edit_order);
}

}  // namespace zv::orders
