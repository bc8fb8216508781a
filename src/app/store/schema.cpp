/*
 * Holds the database's tables as a list of CREATE statements and runs that list on an open
 * connection. Tables that already exist are left as they are, so running it again is harmless to
 * their rows but also brings them no new columns; init_db() does that in a separate upgrade step
 * right afterwards. The uniqueness of IMEIs is not part of the table definitions: one function
 * here looks for duplicates, and another passes the index work to the preflight code.
 */
#include "app/store/schema.h"

#include "database_preflight/preflight.h"

namespace zv::store {

// Pairs of table name and statement, in creation order. A column added here reaches new database
// files only; a file that already has the table needs the same column from the upgrade step. The
// statements in query_indexes() name many of these columns, so renaming one here means changing it
// there too, or the index creation at start-up raises an error on a new file.
const std::vector<std::pair<std::string, std::string>>& table_definitions() {
  // Built once, on the first call. The order need not follow the foreign keys: order_items comes
  // before the stock_items it refers to, which SQLite accepts because it looks for the parent
  // table when rows change, not when the child table is created. The REFERENCES and ON DELETE
  // CASCADE clauses take effect only on connections with foreign key enforcement switched on.
  // AUTOINCREMENT keeps the id of a deleted row from being given out again, which matters for
  // columns such as audit_log.entity_id that hold an id without a foreign key.
  static const std::vector<std::pair<std::string, std::string>> tables = {
      {"users", R"(CREATE TABLE IF NOT EXISTS users (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    username TEXT NOT NULL UNIQUE,
    display_name TEXT NOT NULL,
    role TEXT NOT NULL DEFAULT 'Administrador',
    password_hash TEXT NOT NULL,
    active INTEGER NOT NULL DEFAULT 1,
    is_owner INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL,
    updated_at TEXT
))"},
      {"user_permissions", R"(CREATE TABLE IF NOT EXISTS user_permissions (
    user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    permission_key TEXT NOT NULL,
    allowed INTEGER NOT NULL DEFAULT 1,
    PRIMARY KEY (user_id, permission_key)
))"},
      {"audit_log", R"(CREATE TABLE IF NOT EXISTS audit_log (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    user_id INTEGER REFERENCES users(id),
    action TEXT NOT NULL,
    entity_type TEXT,
    entity_id INTEGER,
    details TEXT,
    created_at TEXT NOT NULL
))"},
      {"clients", R"(CREATE TABLE IF NOT EXISTS clients (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL,
    phone TEXT,
    cpf TEXT,
    email TEXT,
    address TEXT,
    notes TEXT,
    is_demo INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL
))"},
      {"devices", R"(CREATE TABLE IF NOT EXISTS devices (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    client_id INTEGER NOT NULL REFERENCES clients(id) ON DELETE CASCADE,
    device_type TEXT,
    brand TEXT,
    model TEXT,
    imei TEXT,
    color TEXT,
    unlock_type TEXT NOT NULL DEFAULT 'Senha/PIN',
    device_password TEXT,
    device_pattern TEXT,
    is_demo INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL
))"},
      {"service_orders", R"(CREATE TABLE IF NOT EXISTS service_orders (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    os_number INTEGER NOT NULL UNIQUE,
    client_id INTEGER NOT NULL REFERENCES clients(id),
    device_id INTEGER NOT NULL REFERENCES devices(id),
    reported_issue TEXT,
    accessories TEXT,
    accessories_notes TEXT,
    checklist_json TEXT,
    service_requested TEXT,
    parts_needed TEXT,
    quote_value REAL NOT NULL DEFAULT 0,
    service_value REAL NOT NULL DEFAULT 0,
    product_subtotal REAL NOT NULL DEFAULT 0,
    order_discount_percent REAL NOT NULL DEFAULT 0,
    order_discount REAL NOT NULL DEFAULT 0,
    payment_method TEXT,
    amount_paid REAL NOT NULL DEFAULT 0,
    expected_date TEXT,
    status TEXT NOT NULL DEFAULT 'Recebido',
    seal_number TEXT,
    warranty_days INTEGER NOT NULL DEFAULT 90,
    warranty_notes TEXT,
    warranty_covered_text TEXT,
    warranty_not_covered_text TEXT,
    client_signature TEXT,
    technician_signature TEXT,
    technician_name TEXT,
    is_demo INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    ready_at TEXT,
    delivered_at TEXT
))"},
      {"order_photos", R"(CREATE TABLE IF NOT EXISTS order_photos (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    order_id INTEGER NOT NULL REFERENCES service_orders(id) ON DELETE CASCADE,
    filename TEXT NOT NULL,
    thumbnail_filename TEXT,
    original_name TEXT,
    created_at TEXT NOT NULL
))"},
      {"order_items", R"(CREATE TABLE IF NOT EXISTS order_items (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    order_id INTEGER NOT NULL REFERENCES service_orders(id) ON DELETE CASCADE,
    stock_item_id INTEGER NOT NULL REFERENCES stock_items(id),
    description TEXT NOT NULL,
    quantity INTEGER NOT NULL,
    unit_price REAL NOT NULL,
    cost_price REAL NOT NULL DEFAULT 0,
    total_price REAL NOT NULL,
    status TEXT NOT NULL DEFAULT 'reservado',
    created_at TEXT NOT NULL
))"},
      {"stock_items", R"(CREATE TABLE IF NOT EXISTS stock_items (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL,
    sku TEXT,
    category TEXT NOT NULL DEFAULT 'Peça',
    brand TEXT,
    model TEXT,
    imei TEXT,
    color TEXT,
    storage TEXT,
    item_condition TEXT NOT NULL DEFAULT 'Novo',
    supplier TEXT,
    location TEXT,
    quantity INTEGER NOT NULL DEFAULT 0,
    minimum_quantity INTEGER NOT NULL DEFAULT 2,
    cost_price REAL NOT NULL DEFAULT 0,
    sale_price REAL NOT NULL DEFAULT 0,
    active INTEGER NOT NULL DEFAULT 1,
    is_demo INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL,
    updated_at TEXT
))"},
      {"number_sequences", R"(CREATE TABLE IF NOT EXISTS number_sequences (
    sequence_key TEXT PRIMARY KEY,
    last_number INTEGER NOT NULL DEFAULT 0
))"},
      {"stock_movements", R"(CREATE TABLE IF NOT EXISTS stock_movements (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    stock_item_id INTEGER NOT NULL REFERENCES stock_items(id),
    movement_type TEXT NOT NULL,
    quantity INTEGER NOT NULL,
    previous_quantity INTEGER NOT NULL,
    new_quantity INTEGER NOT NULL,
    reason TEXT,
    reference_type TEXT,
    reference_id INTEGER,
    user_id INTEGER REFERENCES users(id),
    created_at TEXT NOT NULL
))"},
      {"sales", R"(CREATE TABLE IF NOT EXISTS sales (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    sale_number INTEGER NOT NULL UNIQUE,
    client_name TEXT,
    client_phone TEXT,
    payment_method TEXT NOT NULL,
    subtotal REAL NOT NULL DEFAULT 0,
    discount_percent REAL NOT NULL DEFAULT 0,
    discount REAL NOT NULL DEFAULT 0,
    total REAL NOT NULL DEFAULT 0,
    notes TEXT,
    status TEXT NOT NULL DEFAULT 'Concluída',
    created_at TEXT NOT NULL,
    cancelled_at TEXT,
    cancellation_reason TEXT,
    cancelled_by INTEGER REFERENCES users(id)
))"},
      {"sale_items", R"(CREATE TABLE IF NOT EXISTS sale_items (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    sale_id INTEGER NOT NULL REFERENCES sales(id) ON DELETE CASCADE,
    stock_item_id INTEGER NOT NULL REFERENCES stock_items(id),
    description TEXT NOT NULL,
    quantity INTEGER NOT NULL,
    unit_price REAL NOT NULL,
    cost_price REAL NOT NULL DEFAULT 0,
    total_price REAL NOT NULL
))"},
      {"app_settings", R"(CREATE TABLE IF NOT EXISTS app_settings (
    setting_key TEXT PRIMARY KEY,
    setting_value TEXT NOT NULL DEFAULT ''
))"},
      {"message_log", R"(CREATE TABLE IF NOT EXISTS message_log (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    order_id INTEGER NOT NULL REFERENCES service_orders(id) ON DELETE CASCADE,
    message_type TEXT NOT NULL,
    message_text TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'Enviada',
    sent_at TEXT NOT NULL,
    user_id INTEGER REFERENCES users(id)
))"},
      {"cash_movements", R"(CREATE TABLE IF NOT EXISTS cash_movements (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    kind TEXT NOT NULL,
    description TEXT NOT NULL,
    amount REAL NOT NULL,
    is_demo INTEGER NOT NULL DEFAULT 0,
    created_by INTEGER REFERENCES users(id),
    source_type TEXT NOT NULL DEFAULT 'manual',
    source_id INTEGER,
    deleted_at TEXT,
    deleted_by INTEGER REFERENCES users(id),
    deletion_reason TEXT,
    created_at TEXT NOT NULL
))"},
  };
  // The column defaults work together with the indexes: a product inserted with just a name and a
  // created_at gets quantity 0 and minimum_quantity 2, and since 0 <= 2 it enters the partial
  // index idx_stock_items_low at once.
  return tables;
}

// Has to run before the other start-up steps that read or fill these tables, such as the sequence
// floors, which take the highest number from service_orders and sales. It opens no transaction of
// its own, and init_db() calls it before starting one, so a failure part way leaves the earlier
// tables in place; the next start passes over them and goes on with the rest.
void create_missing_tables(SQLite::Database& db) {
  // Only the statement is run. The name is not compared with the table the statement creates, so
  // the two must be kept equal by hand.
  for (const auto& [name, sql] : table_definitions()) db.exec(sql);
}

// Tells whether two or more products share an IMEI, in which case a unique index over the trimmed
// values could not be built. Products that are not active count as well, since the query does not
// look at that column.
bool has_duplicate_imeis(SQLite::Database& db) {
  // Grouping by the trimmed text makes '123' and ' 123 ' the same IMEI. Null and blank values are
  // left out first; otherwise two products without an IMEI would count as duplicates of each
  // other.
  SQLite::Statement stmt(db, R"(SELECT 1 FROM stock_items
      WHERE imei IS NOT NULL AND TRIM(imei) <> ''
      GROUP BY TRIM(imei) HAVING COUNT(*) > 1 LIMIT 1)");
  // LIMIT 1 leaves at most one row, so a single step answers the question: true when a duplicate
  // group came back, false when there was none.
  return stmt.executeStep();
}

// init_db() calls this after the column upgrades, so that a stock_items table from an older file
// has had its missing columns added, and before the start-up transaction commits.
void ensure_imei_index(SQLite::Database& db) { database_preflight::_prepare_stock_imei_index(db); }

}  // namespace zv::store
