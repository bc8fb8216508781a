/*
 * Keeps settings as text rows, one per key, and seeds them from a built-in list. Readers load the
 * whole table into a map and then look keys up in it, so a map taken before a write still shows
 * the old value. Seeding and changing differ in how they meet an existing key: the first leaves it
 * alone, the second replaces its value.
 */
#include "app/store/settings.h"

namespace zv::store {

const std::vector<std::pair<std::string, std::string>>& default_settings() {
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid. A changed default reaches just the databases that lack the key. The storage fee text
  // spells out 30 days and 10% itself and does not follow storage_grace_days or
  // storage_fee_percent. Words in braces, such as {nome}, are part of the stored text; nothing
  // here fills them in.
  static const std::vector<std::pair<std::string, std::string>> defaults = {
      {"company_name", "Minha Assistência Técnica"},
      {"company_legal_name", ""},
      {"company_cnpj", ""},
      {"company_phone", ""},
      {"company_email", ""},
      {"company_address", ""},
      {"company_document_footer", "Obrigado pela preferência."},
      {"company_logo_filename", ""},
      {"default_warranty_days", "90"},
      {"warranty_covered_text",
       "Defeitos de fabricação da peça instalada.\n"
       "Falhas diretamente relacionadas ao serviço executado.\n"
       "Falhas de imagem ou touch sem sinais de impacto, pressão, líquido, oxidação ou mau uso."},
      {"warranty_not_covered_text",
       "Tela ou peça quebrada, trincada, rachada ou riscada após a entrega.\n"
       "Riscos, arranhões, marcas e outros danos estéticos causados após a entrega.\n"
       "Danos causados por pressão, torção, aperto, peso ou compressão sobre o aparelho.\n"
       "Danos por quedas, impactos, líquidos, umidade ou oxidação.\n"
       "Violação ou remoção do lacre, abertura do aparelho ou reparos realizados por terceiros.\n"
       "Defeitos em peças ou componentes não relacionados ao serviço executado."},
      {"default_delivery_days", "2"},
      {"default_minimum_stock", "2"},
      {"default_sale_discount_percent", "5"},
      {"max_sale_discount_percent", "20"},
      {"backup_enabled", "1"},
      {"backup_interval_minutes", "30"},
      {"backup_retention_count", "30"},
      {"backup_on_startup", "1"},
      {"backup_directory", ""},
      {"storage_fee_enabled", "1"},
      {"storage_grace_days", "30"},
      {"storage_fee_percent", "10"},
      {"storage_fee_text",
       "Após 30 dias corridos da comunicação de que o aparelho está pronto para retirada, poderá ser "
       "cobrada taxa de armazenamento equivalente a 10% do valor total desta OS por mês iniciado, desde "
       "que previamente informada e observada a legislação aplicável."},
      {"google_review_url", ""},
      {"review_delay_days", "3"},
      {"ready_message_template",
       "Olá, {nome}! Aqui é da {empresa}. Seu {aparelho}, da OS #{os}, está pronto para retirada. "
       "Aguardamos você!"},
      {"review_message_template",
       "Olá, {nome}! Esperamos que esteja tudo certo com o serviço realizado no seu {aparelho}. Sua "
       "avaliação ajuda muito a {empresa}. Poderia nos avaliar no Google? {link_avaliacao}"},
  };
  return defaults;
}

Settings get_settings(SQLite::Database& db) {
  Settings settings;
  SQLite::Statement stmt(db, "SELECT setting_key, setting_value FROM app_settings");
  while (stmt.executeStep()) settings[stmt.getColumn(0).getString()] = stmt.getColumn(1).getString();
  return settings;
}

void insert_default_settings(SQLite::Database& db) {
  SQLite::Statement stmt(db, "INSERT OR IGNORE INTO app_settings (setting_key, setting_value) VALUES (?, ?)");
  for (const auto& [key, value] : default_settings()) {
    stmt.bind(1, key);
    stmt.bind(2, value);
    stmt.exec();
    // SQLite refuses new bindings on a statement that has been stepped and not reset, so the next
    // round depends on this.
    stmt.reset();
  }
}

void upsert_setting(SQLite::Database& db, const std::string& key, const std::string& value) {
  // One statement covers both cases; excluded.setting_value is the value the failed insert tried
  // to store.
  SQLite::Statement stmt(db, R"(INSERT INTO app_settings (setting_key, setting_value) VALUES (?, ?)
      ON CONFLICT(setting_key) DO UPDATE SET setting_value = excluded.setting_value)");
  stmt.bind(1, key);
  stmt.bind(2, value);
  stmt.exec();
}

std::string setting_or(const Settings& settings, const std::string& key, const std::string& fallback) {
  auto it = settings.find(key);
  // A key stored with empty text counts as present: the result is then empty, not the fallback.
  return it == settings.end() ? fallback : it->second;
}

}  // namespace zv::store
