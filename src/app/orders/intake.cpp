/*
 * Turns a filled-in order form into database rows and staged files, either as a new order or over
 * a stored one. Both saves write the client, device and order rows first, then rebuild the item
 * lines, derive totals and payment from the product subtotal those lines return, and finally
 * handle photos and signatures. That order matters: later steps need the order id, and the totals
 * need the rebuilt lines. Neither save opens a transaction or commits the staged files itself, so
 * the caller decides when both take effect.
 */
#include "app/orders/intake.h"

#include "app/clients/directory.h"
#include "app/core/errors.h"
#include "app/core/limits.h"
#include "app/core/text.h"
#include "app/orders/checklist.h"
#include "app/orders/save.h"
#include "app/store/audit.h"
#include "app/store/db.h"
#include "app/store/sequences.h"

#include <algorithm>
#include <system_error>

namespace zv::orders {
namespace fs = std::filesystem;
namespace {

// Both signatures are saved into the same order folder, so each is passed its own prefix to tell
// them apart.
constexpr const char* CLIENT_SIGNATURE_PREFIX = "assinatura_cliente";
constexpr const char* TECHNICIAN_SIGNATURE_PREFIX = "assinatura_tecnico";

// Used by both saves, so clearing the name while editing an order puts the editing user's display
// name on it.
std::string technician_of(const OrderForm& form, const SaveContext& context) {
  return form.technician_name.empty() ? context.user_display_name : form.technician_name;
}

// An absent value binds SQL NULL rather than an empty string, which keeps "never happened"
// distinct when optional_text_column reads the time back.
void bind_optional_text(SQLite::Statement& statement, int index, const std::optional<std::string>& value) {
  if (value) {
    statement.bind(index, *value);
  } else {
    statement.bind(index);
  }
}

// The order's own columns that both saves write, in this order, from `first` on: reported_issue,
// accessories, accessories_notes, checklist_json, service_requested, parts_needed, quote_value,
// expected_date, status, seal_number.
void bind_order_fields(SQLite::Statement& statement, int first, const OrderForm& form) {
  // Ten parameters are taken, first to first + 9: the insert starts at 4 and goes on at 14, the
  // update starts at 1 and goes on at 11. Adding a column here shifts every later bind in both
  // statements.
  int index = first;
  statement.bind(index++, form.reported_issue);
  statement.bind(index++, accessories_text(form.accessories));
  statement.bind(index++, form.accessories_notes);
  statement.bind(index++, checklist_text(form.checklist));
  statement.bind(index++, form.service_requested);
  statement.bind(index++, form.parts_needed);
  // Negative amounts are raised to zero, so a parsed -50 is stored as 0. The value is provisional:
  // write_totals_and_payment overwrites quote_value with the computed total later in the same
  // save.
  statement.bind(index++, std::max(0.0, core::read_amount_or_zero(form.totals.quote_value)));
  statement.bind(index++, form.expected_date);
  statement.bind(index++, form.status);
  statement.bind(index, form.seal_number);
}

// The client of a new order: the one chosen on the form, or the directory entry the posted document
// or phone (with the name) points to, overwritten with the posted values; otherwise a new row.
int64_t file_client(SQLite::Database& db, const OrderForm& form, const std::string& timestamp) {
  std::optional<int64_t> client_id;
  // An id of 0 means no client was picked on the form; only then is the directory searched.
  if (form.existing_client_id != 0) {
    client_id = form.existing_client_id;
  } else {
    client_id = clients::find_existing_client_id(db, form.cpf, form.phone, form.client_name);
  }
  if (client_id) {
    const int changed = store::execute(db, "UPDATE clients SET name = ?, phone = ?, cpf = ?, email = ? WHERE id = ?",
                                       form.client_name, form.phone, form.cpf, form.email, *client_id);
    // SQLite counts a matched row even if its values stay the same, so zero changes means that no
    // client has this id, for example when it was deleted while the form was open.
    if (changed == 0) throw UserError("O cliente selecionado não foi encontrado.");
    return *client_id;
  }
  store::execute(db, "INSERT INTO clients (name, phone, cpf, email, is_demo, created_at) VALUES (?, ?, ?, ?, 0, ?)",
                 form.client_name, form.phone, form.cpf, form.email, timestamp);
  return db.getLastInsertRowid();
}

// Totals and payment, the same for both saves once the lines are rebuilt.
void write_totals_and_payment(SQLite::Database& db, int64_t order_id, int64_t os_number, const OrderForm& form,
                              double product_subtotal, const SaveContext& context) {
  // The subtotal comes from the rebuilt lines, not from the form, and the user's right to give
  // discounts is passed along so that the computation can take it into account.
  const OrderTotals totals = compute_order_totals(form.totals, product_subtotal, context.may_discount);
  store::execute(db,
                 "UPDATE service_orders SET service_value = ?, product_subtotal = ?, order_discount_percent = ?,"
                 " order_discount = ?, quote_value = ?, payment_method = ?, amount_paid = ? WHERE id = ?",
                 totals.service_value, totals.product_subtotal, totals.order_discount_percent, totals.order_discount,
                 totals.total, totals.payment_method, totals.amount_paid, order_id);
  // The cash movement is synchronised from the computed payment, not the posted text, so it and
  // the order row get the same amount and method.
  sync_order_cash_movement(db, order_id, os_number, totals.amount_paid, totals.payment_method, form.status,
                           context.timestamp, context.user_id);
}

// An empty optional means that this save stored no new signature: a new order then writes an empty
// string, while an edit leaves the stored name untouched.
struct StoredSignatures {
  std::optional<std::string> client;
  std::optional<std::string> technician;
};

StoredSignatures stage_signatures(const OrderForm& form, const fs::path& folder, store::StagedFiles& files) {
  return {save_signature(form.client_signature, folder, CLIENT_SIGNATURE_PREFIX, files),
          save_signature(form.technician_signature, folder, TECHNICIAN_SIGNATURE_PREFIX, files)};
}

// A stored file name as the order's folder holds it; anything with folder parts is left alone.
bool plain_file_name(const std::string& name) {
  // For example, "a.jpg" passes, while "../a.jpg", "x\a.jpg" and ".." do not, so a joined path
  // stays directly inside the order's folder.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\\') == std::string::npos;
}

// Deletes the rows at once but only queues the files for removal after the commit, so a
// rolled-back save still has the pictures its rows name. An id listed twice is harmless: the
// second lookup finds no row.
void remove_photos(SQLite::Database& db, int64_t order_id, const std::vector<int64_t>& photo_ids,
                   const fs::path& folder, store::StagedFiles& files) {
  for (const int64_t photo_id : photo_ids) {
    // The ids come from the form, so the lookup also demands the order id; the delete below can
    // then go by photo id alone.
    const auto photo = store::query_row(
        db, "SELECT filename, thumbnail_filename FROM order_photos WHERE id = ? AND order_id = ?", photo_id, order_id);
    if (!photo) continue;  // another order's photo or one already gone
    store::execute(db, "DELETE FROM order_photos WHERE id = ?", photo_id);
    for (const char* column : {"filename", "thumbnail_filename"}) {
      const json& name = (*photo)[column];
      // A NULL column, such as a photo without a thumbnail, is not a string and is skipped.
      if (name.is_string() && plain_file_name(name.get<std::string>())) {
        files.remove_after_commit(folder / name.get<std::string>());
      }
    }
  }
}

// NULL reads as an empty string, for columns where the two mean the same to the caller.
std::string text_column(const json& row, const char* column) {
  const json& value = row[column];
  return value.is_string() ? value.get<std::string>() : std::string();
}

// Unlike text_column, keeps NULL apart from an empty string, so a time that was never set reaches
// the status rules as absent.
std::optional<std::string> optional_text_column(const json& row, const char* column) {
  const json& value = row[column];
  if (value.is_string()) return value.get<std::string>();
  return std::nullopt;
}

}  // namespace

// Fills in attempt as it goes, so that the caller still knows the reserved number and any created
// folder when a later step throws.
SavedOrder save_new_order(SQLite::Database& db, const OrderForm& form, const store::Settings& settings,
                          const std::vector<PreparedPhoto>& photos, const SaveContext& context,
                          store::StagedFiles& files, NewOrderAttempt& attempt) {
  const std::string& now = context.timestamp;
  const int64_t os_number = store::reserve_next_number(db, ORDER_SEQUENCE, ORDER_NUMBER_FLOOR);
  attempt.os_number = os_number;

  const int64_t client_id = file_client(db, form, now);
  // The device row gets the values returned by the validation, not the raw form fields.
  const OrderAccess access = validate_order_access(form.unlock_type, form.device_password, form.device_pattern);
  store::execute(db,
                 "INSERT INTO devices (client_id, device_type, brand, model, imei, color, unlock_type, device_password,"
                 " device_pattern, is_demo, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, 0, ?)",
                 client_id, form.device_type, form.brand, form.model, form.imei, form.color, access.unlock_type,
                 access.password, access.pattern, now);
  const int64_t device_id = db.getLastInsertRowid();

  // A new order has no earlier ready or delivered time, hence the two empty optionals.
  const StatusTimes times = status_timestamps(form.status, std::nullopt, std::nullopt, now);
  const int64_t warranty_days = new_order_warranty_days(form.warranty_days);
  // Warranty texts left blank are filled from the settings and stored with the order, so later
  // changes to the settings do not alter it.
  const std::string covered = form.warranty_covered_text.empty() ? store::setting_or(settings, "warranty_covered_text")
                                                                 : form.warranty_covered_text;
  const std::string not_covered = form.warranty_not_covered_text.empty()
                                      ? store::setting_or(settings, "warranty_not_covered_text")
                                      : form.warranty_not_covered_text;
  // Both signatures start as empty strings because their folder depends on the order id, which
  // exists only after this insert; they are filled in by a separate update below.
  SQLite::Statement insert(
      db,
      "INSERT INTO service_orders (os_number, client_id, device_id, reported_issue, accessories, accessories_notes,"
      " checklist_json, service_requested, parts_needed, quote_value, expected_date, status, seal_number,"
      " warranty_days, warranty_notes, warranty_covered_text, warranty_not_covered_text, client_signature,"
      " technician_signature, technician_name, is_demo, created_at, updated_at, ready_at, delivered_at)"
      " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, '', '', ?, 0, ?, ?, ?, ?)");
  insert.bind(1, os_number);
  insert.bind(2, client_id);
  insert.bind(3, device_id);
  bind_order_fields(insert, 4, form);
  insert.bind(14, warranty_days);
  insert.bind(15, form.warranty_notes);
  insert.bind(16, covered);
  insert.bind(17, not_covered);
  insert.bind(18, technician_of(form, context));
  insert.bind(19, now);
  insert.bind(20, now);
  bind_optional_text(insert, 21, times.ready_at);
  bind_optional_text(insert, 22, times.delivered_at);
  insert.exec();
  const int64_t order_id = db.getLastInsertRowid();

  const double product_subtotal =
      sync_order_items(db, order_id, form.order_items_json, form.status, now, context.user_id);
  write_totals_and_payment(db, order_id, os_number, form, product_subtotal, context);

  const fs::path folder = order_folder(context.upload_dir, order_id);
  std::error_code error;
  const bool existed = fs::exists(folder, error);
  fs::create_directories(folder, error);
  if (error) throw StorageError("não foi possível criar a pasta " + folder.string() + ": " + error.message());
  // Recorded before any file is saved, and only if the folder was not there already, so that
  // cleanup never touches a folder this attempt did not create.
  if (!existed) attempt.created_folder = folder;
  save_order_uploads(db, order_id, photos, folder, now, files);
  const StoredSignatures signatures = stage_signatures(form, folder, files);
  store::execute(db, "UPDATE service_orders SET client_signature = ?, technician_signature = ? WHERE id = ?",
                 signatures.client.value_or(""), signatures.technician.value_or(""), order_id);

  store::log_action(db, "order_create", "service_order", order_id, "OS " + order_number_text(os_number) + " criada",
                    context.user_id);
  // The last field carries the status before the save; a new order has none, whereas an edit
  // returns the stored one.
  return {order_id, os_number, form.status, ""};
}

SavedOrder save_edited_order(SQLite::Database& db, int64_t order_id, const OrderForm& form,
                             const std::vector<PreparedPhoto>& photos, const SaveContext& context,
                             store::StagedFiles& files) {
  const std::string& now = context.timestamp;
  // Loaded before any write, because the old status, times and device access values are needed
  // after the form's values replace them.
  const std::optional<json> stored = load_order(db, order_id);
  if (!stored) throw NotFound();
  const int64_t os_number = (*stored)["os_number"].get<int64_t>();
  const std::string stored_status = text_column(*stored, "status");

  std::string password = form.device_password;
  std::string pattern = form.device_pattern;
  // The fallback applies only while the unlock type is unchanged. With a different type the old
  // secret would not belong to it, so blank fields go to the validation as they are. A user who
  // may see the values also submits blanks as blanks.
  if (!context.may_view_device_access && form.unlock_type == text_column(*stored, "unlock_type")) {
    // The form showed this user neither value, so an empty field means "unchanged".
    if (core::trim(password).empty()) password = text_column(*stored, "device_password");
    if (core::trim(pattern).empty()) pattern = text_column(*stored, "device_pattern");
  }
  const OrderAccess access = validate_order_access(form.unlock_type, password, pattern);

  // The order keeps its stored client and device; their rows are overwritten in place. A client
  // row can be shared by several orders, so a corrected phone number shows on all of them.
  store::execute(db, "UPDATE clients SET name = ?, phone = ?, cpf = ?, email = ? WHERE id = ?", form.client_name,
                 form.phone, form.cpf, form.email, (*stored)["client_id"].get<int64_t>());
  store::execute(db,
                 "UPDATE devices SET device_type = ?, brand = ?, model = ?, imei = ?, color = ?, unlock_type = ?,"
                 " device_password = ?, device_pattern = ? WHERE id = ?",
                 form.device_type, form.brand, form.model, form.imei, form.color, access.unlock_type, access.password,
                 access.pattern, (*stored)["device_id"].get<int64_t>());

  // Takes the previous status and both stored times along with the new status, since the result
  // depends on the change and not just on where the order ends up.
  const StatusTimes times = edited_status_timestamps(form.status, stored_status, optional_text_column(*stored, "ready_at"),
                                                     optional_text_column(*stored, "delivered_at"), now);
  SQLite::Statement update(
      db,
      "UPDATE service_orders SET reported_issue = ?, accessories = ?, accessories_notes = ?, checklist_json = ?,"
      " service_requested = ?, parts_needed = ?, quote_value = ?, expected_date = ?, status = ?, seal_number = ?,"
      " warranty_days = ?, warranty_notes = ?, technician_name = ?, updated_at = ?, warranty_covered_text = ?,"
      " warranty_not_covered_text = ?, ready_at = ?, delivered_at = ? WHERE id = ?");
  bind_order_fields(update, 1, form);
  update.bind(11, edited_warranty_days(form.warranty_days));
  update.bind(12, form.warranty_notes);
  update.bind(13, technician_of(form, context));
  update.bind(14, now);
  // Blank warranty texts are stored blank here, with no fallback to the settings as in a new
  // order, so a text can be cleared on purpose.
  update.bind(15, form.warranty_covered_text);
  update.bind(16, form.warranty_not_covered_text);
  bind_optional_text(update, 17, times.ready_at);
  bind_optional_text(update, 18, times.delivered_at);
  update.bind(19, order_id);
  update.exec();

  const double product_subtotal =
      sync_order_items(db, order_id, form.order_items_json, form.status, now, context.user_id);
  write_totals_and_payment(db, order_id, os_number, form, product_subtotal, context);

  const fs::path folder = order_folder(context.upload_dir, order_id);
  remove_photos(db, order_id, form.delete_photos, folder, files);
  save_order_uploads(db, order_id, photos, folder, now, files);
  const StoredSignatures signatures = stage_signatures(form, folder, files);
  // Each signature is updated on its own and only when a new one was saved, so signing again as
  // the client keeps the technician's stored signature.
  if (signatures.client) {
    store::execute(db, "UPDATE service_orders SET client_signature = ? WHERE id = ?", *signatures.client, order_id);
  }
  if (signatures.technician) {
    store::execute(db, "UPDATE service_orders SET technician_signature = ? WHERE id = ?", *signatures.technician,
                   order_id);
  }
  return {order_id, os_number, form.status, stored_status};
}

// Meant for after a failed new order, once its staged files are discarded: fs::remove deletes a
// directory only when it is empty. Errors are ignored, so cleanup cannot hide the failure that led
// here.
void remove_abandoned_folder(const NewOrderAttempt& attempt) noexcept {
  if (!attempt.created_folder) return;
  std::error_code ignored;
  // Only an empty folder goes: the staged files of the attempt are already discarded.
  fs::remove(*attempt.created_folder, ignored);
}

}  // namespace zv::orders
