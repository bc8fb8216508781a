// The status file, the settings reader, the backup folder and the small text helpers.
#include "unit/backup/backup_fixture.h"

#include <cstdlib>

namespace zv::backup_manager::test {
namespace {

// The unit is picked from the exact byte count, and the number is rounded to one decimal
// afterwards. 1048575 is below 1048576, so it stays in KB, and its 1023.999 prints as "1024.0 KB"
// rather than "1.0 MB". TB is the last unit, so 1024 TB stays in it, and a missing size reads as
// zero.
TEST(FormatBytes, ChoosesTheUnitBeforeRounding) {
  const std::vector<std::pair<std::optional<double>, std::string>> cases{
      {std::nullopt, "0 B"},        {0.0, "0 B"},
      {512.0, "512 B"},             {1023.0, "1023 B"},
      {1024.0, "1.0 KB"},           {1536.0, "1.5 KB"},
      {1048575.0, "1024.0 KB"},     {1048576.0, "1.0 MB"},
      {5.5 * 1073741824.0, "5.5 GB"}, {1024.0 * 1099511627776.0, "1024.0 TB"},
  };
  for (const auto& [size, text] : cases) EXPECT_EQ(format_bytes(size), text) << size.value_or(-1);
}

// A run of characters outside the slug alphabet becomes a single underscore, so "çã" gives one,
// while the hyphen is kept. Underscores at both ends are dropped, and a text with nothing left,
// such as "!!!", falls back to "automatico".
TEST(SafeReason, ReducesAnyTextToASlug) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"manual", "manual"},          {"Manual Backup!", "manual_backup"}, {"!!!", "automatico"},
      {"", "automatico"},            {"  inicio  ", "inicio"},            {"pré-atualização", "pr_-atualiza_o"},
      {"a  / b__c", "a_b__c"},       {"_x_", "x"},
  };
  for (const auto& [reason, slug] : cases) EXPECT_EQ(_safe_reason(reason), slug) << reason;
}

class Status : public BackupTest {
 protected:
  fs::path status_file() const { return data_dir / STATUS_FILE_NAME; }
};

TEST_F(Status, ReadsTheRecordsOfMissingOddAndBrokenFiles) {
  // Comparing the dumped text pins the order of the keys as well as their values.
  EXPECT_EQ(read_backup_status(data_dir).dump(),
            R"({"status":"never","message":"Nenhum backup foi criado ainda.","last_success_at":null,)"
            R"("last_backup_path":null,"last_size_bytes":0,"integrity_status":"Não verificada"})");
  // An array is valid JSON but not a record, so the reader gives an empty object instead of the
  // "unknown" record that unparsable text gets.
  write_file(status_file(), "[]");
  EXPECT_EQ(read_backup_status(data_dir), ordered_json::object());
  write_file(status_file(), "{\"status\": \"succ");
  EXPECT_EQ(read_backup_status(data_dir).dump(),
            R"({"status":"unknown","message":"Não foi possível ler o estado dos backups.","last_success_at":null,)"
            R"("integrity_status":"Desconhecida"})");
  // The file has to go first, because create_directories cannot make a folder where a regular file
  // stands.
  fs::remove(status_file());
  fs::create_directories(status_file());  // a folder where the file should be
  EXPECT_EQ(read_backup_status(data_dir).at("status"), "unknown");
}

TEST_F(Status, WritesMergeInPlaceAppendNewKeysAndReplaceTheFile) {
  write_file(status_file(), "not json");
  _write_backup_status(data_dir, ordered_json{{"status", "running"}, {"started_at", "2026-01-05T09:12:03"}});
  _write_backup_status(data_dir, ordered_json{{"message", "Situação"}, {"current_reason", "inicio"}});

  const std::string text = read_file(status_file());
  const ordered_json record = ordered_json::parse(text);
  std::vector<std::string> keys;
  for (const auto& [key, value] : record.items()) keys.push_back(key);
  // The first four keys come from the "unknown" record and keep their places even when a write
  // changes their value. started_at and updated_at, which the writer adds by itself, follow from
  // the first write, and current_reason from the second.
  EXPECT_EQ(keys, (std::vector<std::string>{"status", "message", "last_success_at", "integrity_status", "started_at",
                                            "updated_at", "current_reason"}));
  EXPECT_EQ(record.at("status"), "running");
  EXPECT_EQ(record.at("message"), "Situação");
  EXPECT_EQ(record.at("integrity_status"), "Desconhecida") << "built on the unknown record";
  EXPECT_EQ(text, record.dump(2)) << "two-space indentation, no trailing line break";
  EXPECT_NE(text.find("Situação"), std::string::npos) << "non-ASCII written as UTF-8";
  EXPECT_FALSE(fs::exists(data_dir / "backup_status.tmp"));
}

TEST_F(Status, SettingsComeFromTheDatabaseOverTheDefaults) {
  const std::map<std::string, std::string> defaults{{"backup_enabled", "1"},
                                                    {"backup_interval_minutes", "30"},
                                                    {"backup_retention_count", "30"},
                                                    {"backup_on_startup", "1"},
                                                    {"backup_directory", ""}};
  EXPECT_EQ(read_backup_settings(root / "absent.db"), defaults);
  EXPECT_EQ(read_backup_settings(db_path), defaults);
  {
    // The inner block closes this connection before the settings are read again.
    SQLite::Database db(db_path.string(), SQLite::OPEN_READWRITE);
    db.exec("INSERT INTO app_settings VALUES ('backup_enabled', '0'), ('backup_interval_minutes', 'abc'), "
            "('company_name', 'Loja')");
  }
  // "abc" comes back exactly as stored, so the reader does not check for a number, and
  // company_name stays out of the result because it is not among the default keys.
  auto expected = defaults;
  expected["backup_enabled"] = "0";
  expected["backup_interval_minutes"] = "abc";
  EXPECT_EQ(read_backup_settings(db_path), expected);
  {
    SQLite::Database db(db_path.string(), SQLite::OPEN_READWRITE);
    db.exec("DROP TABLE app_settings");
  }
  EXPECT_EQ(read_backup_settings(db_path), defaults) << "an unreadable table leaves the defaults";
}

TEST_F(Status, BackupFolderExpandsHomeAndVariables) {
  setenv("XDG_DOCUMENTS_DIR", (root / "Documentos").c_str(), 1);
  setenv("ZV_BACKUP_TEST_DRIVE", (root / "pendrive").c_str(), 1);
  unsetenv("ZV_BACKUP_TEST_UNSET");
  const fs::path home = std::getenv("HOME");
  const fs::path cwd = fs::current_path();
  // A blank setting means the default folder, and surrounding spaces are trimmed before "~" is
  // expanded. A variable works with or without braces, but an unset one stays in the path as
  // literal text. What is still relative is then taken from the current directory, and "a/../b" is
  // reduced to "b".
  const std::vector<std::pair<std::optional<std::string>, fs::path>> cases{
      {std::nullopt, root / "Documentos" / "Zelto Vozero Backups"},
      {"   ", root / "Documentos" / "Zelto Vozero Backups"},
      {" ~/copias ", fs::weakly_canonical(home / "copias")},
      {"$ZV_BACKUP_TEST_DRIVE/loja", root / "pendrive" / "loja"},
      {"${ZV_BACKUP_TEST_DRIVE}/a/../b", root / "pendrive" / "b"},
      {"$ZV_BACKUP_TEST_UNSET/x", fs::weakly_canonical(cwd / "$ZV_BACKUP_TEST_UNSET" / "x")},
      {"relativa/pasta", fs::weakly_canonical(cwd / "relativa" / "pasta")},
  };
  for (const auto& [setting, folder] : cases) EXPECT_EQ(resolve_backup_directory(setting), folder) << setting.value_or("(none)");
  EXPECT_EQ(default_backup_directory(), root / "Documentos" / "Zelto Vozero Backups");
  // The environment belongs to the whole process, so later tests would see these values. A failed
  // EXPECT does not end the test, so the clean-up also runs after a mismatch.
  unsetenv("XDG_DOCUMENTS_DIR");
  unsetenv("ZV_BACKUP_TEST_DRIVE");
}

}  // namespace
}  // namespace zv::backup_manager::test
