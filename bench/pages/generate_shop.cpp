/*
 * Builds a synthetic shop with bulk SQL run inside the database. The client base comes first,
 * order stages, dates and messages are then derived from its rows, and the remaining tables are
 * filled from number sequences. Later steps read what earlier ones wrote, so their order matters.
 * Values added here are computed from row numbers rather than drawn at random, and a larger scale
 * packs more rows into the same five years.
 */
#include "generate_shop.h"

#include "generate.h"

#include <cstdint>
#include <string>

namespace zv::bench {
namespace {

// Rows 1..n as a recursive sequence, for INSERT ... SELECT.
std::string sequence(int64_t n) {
  // The first SELECT has no condition, so row 1 comes out even when n is 0 or less.
  return "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(n) + ") ";
}

// A timestamp spread over the five years before 2026-12-01, from a row number.
std::string spread_timestamp(const std::string& i, int64_t n) {
  // 157680000 is 5 x 365 days in seconds. Multiplying before the integer division keeps the steps
  // even: row 1 of 5,000 gives 31536 seconds, so 2021-12-01T08:45:36, and row n lands on
  // 2026-11-30.
  return "strftime('%Y-%m-%dT%H:%M:%S', '2021-12-01', '+' || ((" + i + ") * 157680000 / " + std::to_string(n) +
         ") || ' seconds')";
}

}  // namespace

void generate_shop(SQLite::Database& db, int scale) {
  const int64_t s = scale;
  ClientBaseSize size;
  size.clients = 20'000 * s;
  size.devices = 24'000 * s;
  size.orders = 50'000 * s;
  // Must stay ahead of the transaction below: it runs one of its own, and SQLite does not nest
  // BEGIN.
  generate_client_base(db, size);

  SQLite::Transaction transaction(db);
  // A shop of some years: most orders delivered, a few cancelled, the rest in the stages of work.
  db.exec(R"(UPDATE service_orders SET status = CASE
                WHEN id % 100 < 84 THEN 'Entregue'
                WHEN id % 100 < 88 THEN 'Cancelado'
                WHEN id % 100 < 90 THEN 'Pronto p/ Retirada'
                WHEN id % 100 < 92 THEN 'Em Reparo'
                WHEN id % 100 < 94 THEN 'Aguardando Peça'
                WHEN id % 100 < 96 THEN 'Em Análise'
                WHEN id % 100 < 98 THEN 'Aguardando Aprovação'
                ELSE 'Recebido' END)");
  // Needs the statuses set above, and must precede the messages, which copy ready_at and
  // delivered_at as their sending times.
  db.exec("UPDATE service_orders SET ready_at = strftime('%Y-%m-%dT%H:%M:%S', created_at, '+2 days') "
          "WHERE status IN ('Pronto p/ Retirada', 'Entregue')");
  db.exec("UPDATE service_orders SET delivered_at = strftime('%Y-%m-%dT%H:%M:%S', created_at, '+4 days'), "
          "updated_at = strftime('%Y-%m-%dT%H:%M:%S', created_at, '+4 days') WHERE status = 'Entregue'");
  // Messages: "ready" for every delivered order and most of those waiting, "review" for a third.
  db.exec(R"(INSERT INTO message_log (order_id, message_type, message_text, status, sent_at, user_id)
             SELECT id, 'ready', 'Olá! Seu aparelho está pronto para retirada.', 'Enviada', ready_at, 1
             FROM service_orders WHERE status = 'Entregue' OR (status = 'Pronto p/ Retirada' AND id % 3 > 0))");
  // Two thirds of the delivered orders keep no review message; messages_bench.cpp counts those due
  // and trims them to its own target.
  db.exec(R"(INSERT INTO message_log (order_id, message_type, message_text, status, sent_at, user_id)
             SELECT id, 'review', 'Olá! Poderia avaliar nosso atendimento?', 'Enviada', delivered_at, 1
             FROM service_orders WHERE status = 'Entregue' AND id % 3 = 0)");

  const int64_t products = 5'000 * s;
  // Quantity cycles through 0 to 29, so one product in ten sits at or below the minimum of 2.
  // Product 9 is a phone with quantity 63 % 30 = 3 and cost 5 + 117 = 122.
  db.exec(sequence(products) + R"(
      INSERT INTO stock_items (name, sku, category, brand, model, imei, color, storage, item_condition, supplier,
                               location, quantity, minimum_quantity, cost_price, sale_price, active, created_at)
      SELECT CASE i % 12 WHEN 9 THEN 'Celular ' ELSE 'Peça ' END || i, 'SKU-' || i,
             CASE i % 12 WHEN 0 THEN 'Tela' WHEN 1 THEN 'Bateria' WHEN 2 THEN 'Conector' WHEN 3 THEN 'Capa'
                         WHEN 4 THEN 'Película' WHEN 5 THEN 'Carregador' WHEN 6 THEN 'Cabo' WHEN 7 THEN 'Fone'
                         WHEN 9 THEN 'Celular' WHEN 10 THEN 'Acessório' ELSE 'Peça' END,
             'Samsung', 'M' || (i % 900), CASE i % 12 WHEN 9 THEN '35' || (1000000000000 + i) ELSE '' END,
             'Preto', '128 GB', 'Novo', 'Distribuidora Central', 'Gaveta ' || (i % 40), i * 7 % 30, 2,
             5 + (i * 13 % 500), 15 + (i * 17 % 900), CASE WHEN i % 25 = 0 THEN 0 ELSE 1 END, )" +
          spread_timestamp("i", products) + " FROM n");
  const int64_t movements = 205'000 * s;
  // Assumes product ids run from 1 without gaps. 7919 is prime, so at scale 1 any 5,000
  // consecutive movements touch each product once, in scattered order: movement 1 goes to product
  // 2920, movement 2 to 839.
  db.exec(sequence(movements) + R"(
      INSERT INTO stock_movements (stock_item_id, movement_type, quantity, previous_quantity, new_quantity, reason,
                                   user_id, created_at)
      SELECT 1 + (i * 7919) % )" + std::to_string(products) + R"(,
             CASE i % 4 WHEN 0 THEN 'entrada' WHEN 1 THEN 'saida' WHEN 2 THEN 'venda' ELSE 'reserva_os' END,
             1 + i % 5, 10, 10 + 1 + i % 5, 'Reposição', 1, )" + spread_timestamp("i", movements) + " FROM n");
  const int64_t sales = 15'000 * s;
  // The discount cycles through 0, 5 and 10, so sale 2 totals 110.
  db.exec(sequence(sales) + R"(
      INSERT INTO sales (sale_number, client_name, payment_method, subtotal, discount, total, status, created_at)
      SELECT i, 'Cliente ' || i, 'Pix', 120, i % 3 * 5, 120 - i % 3 * 5,
             CASE WHEN i % 40 = 0 THEN 'Cancelada' ELSE 'Concluída' END, )" + spread_timestamp("i", sales) + " FROM n");
  // One line per sale, 2 x 60 = 120, matching the subtotal before discount. Only products 1 to 100
  // are sold.
  db.exec(R"(INSERT INTO sale_items (sale_id, stock_item_id, description, quantity, unit_price, cost_price, total_price)
             SELECT id, 1 + id % 100, 'Película', 2, 60, 25, 120 FROM sales)");
  const int64_t cash = 80'000 * s;
  // The CASE for deleted_at has no ELSE, so rows not divisible by 97 get NULL and count as live in
  // the dashboard's balance query.
  db.exec(sequence(cash) + R"(
      INSERT INTO cash_movements (kind, description, amount, source_type, created_at, deleted_at)
      SELECT CASE WHEN i % 5 = 0 THEN 'saida' ELSE 'entrada' END, 'Movimento ' || i, 10 + i % 300, 'manual', )" +
          spread_timestamp("i", cash) + ", CASE WHEN i % 97 = 0 THEN '2026-01-01T10:00:00' END FROM n");
  const int64_t audit = 60'000 * s;
  db.exec(sequence(audit) + R"(
      INSERT INTO audit_log (user_id, action, entity_type, entity_id, details, created_at)
      SELECT 1, 'order_update', 'order', i, 'Status alterado', )" + spread_timestamp("i", audit) + " FROM n");
  // Orders and sales were inserted with their numbers already set, so both counters are raised to
  // the highest one used. This has to follow the inserts, since MAX over an empty table is NULL.
  db.exec("UPDATE number_sequences SET last_number = (SELECT MAX(os_number) FROM service_orders) "
          "WHERE sequence_key = 'os'");
  db.exec("UPDATE number_sequences SET last_number = (SELECT MAX(sale_number) FROM sales) WHERE sequence_key = 'sale'");
  // If a statement above throws, this is not reached and the transaction's destructor rolls back
  // everything since it began; the client base stays.
  transaction.commit();
}

}  // namespace zv::bench
