// Restoring an archive: the round trip, every kind of archive refused with nothing changed, a
// failure after the database copy putting the previous data back, and readers during a restore.
#include "backup_manager/internal.h"
#include "backup_manager/restore.h"
#include "unit/backup/backup_fixture.h"

#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <thread>

namespace zv::backup_manager::test {
namespace {

// Checks restoring against real files: each test builds or makes an archive, runs restore_backup()
// and compares the client rows and the uploads with what they were or should become. The Restore
// fixture supplies the request, whose preparation callback records each call, and the snapshots
// used for comparing. Archives come either from create_backup() or from make_zip(), which can
// leave out, falsify or damage a part. Failures in mid-restore are provoked through test hooks,
// and this guard clears them on every way out of a test, because they refer to the test's local
// variables.
struct HooksReset {
  ~HooksReset() { set_backup_test_hooks({}); }
};

// Writes a ZIP of the given entries; `stored` keeps their bytes uncompressed, so that a test can
// damage one in place.
void make_zip(const fs::path& path, const std::vector<std::pair<std::string, std::string>>& entries,
              bool stored = false) {
  int code = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  ASSERT_NE(archive, nullptr);
  for (const auto& [name, content] : entries) {
    // libzip reads the buffer only when the archive is closed, so the bytes need a copy that lives
    // until then; the last argument of zip_source_buffer hands that copy to libzip to free. The
    // extra byte keeps the allocation from being of size zero for empty content.
    void* copy = std::malloc(content.size() + 1);
    std::memcpy(copy, content.data(), content.size());
    zip_source_t* source = zip_source_buffer(archive, copy, content.size(), 1);
    const zip_int64_t index = zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8);
    ASSERT_GE(index, 0) << name;
    if (stored) zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
  }
  // The file is written here, so errors in the sources or on disk show up at this call. A failed
  // ASSERT leaves only this helper; the calling test goes on.
  ASSERT_EQ(zip_close(archive), 0);
}

// Metadata that passes the checks, for the cases where something else in the archive is wrong.
const std::string METADATA = R"({"app": "Zelto Vozero Vivazevorizo", "app_version": "1.1.12",
                                 "created_at": "2026-03-01T10:00:00", "format_version": 1})";

class Restore : public BackupTest {
 protected:
  // With the name left empty, the result carries the archive's own file name, as the round trip
  // test checks. The callback captures this fixture, so the request must not outlive it.
  RestoreRequest restore_request(const fs::path& archive, const std::string& name = "") {
    RestoreRequest r;
    r.archive = archive;
    r.archive_name = name;
    r.data_dir = data_dir;
    r.db_path = db_path;
    r.backup_dir = backup_dir;
    r.retention_count = 30;
    r.app_version = "1.1.12";
    r.prepare_database = [this](const fs::path& path) {
      prepared.push_back(path);
      SQLite::Database db(path.string(), SQLite::OPEN_READWRITE);
      // A real write shows that the database can already be opened and changed when the callback
      // runs. OR REPLACE lets it run again on a database that already has the row.
      db.exec("INSERT OR REPLACE INTO app_settings (setting_key, setting_value) VALUES ('restored', '1')");
    };
    return r;
  }

  // The inner ORDER BY puts the names in id order, and COALESCE turns the NULL that group_concat
  // gives for an empty table into an empty string.
  std::string client_names() {
    SQLite::Database db(db_path.string(), SQLite::OPEN_READONLY);
    return db.execAndGet("SELECT COALESCE(group_concat(name, ','), '') FROM (SELECT name FROM clients ORDER BY id)")
        .getString();
  }

  // The uploads folder as relative name -> content.
  std::map<std::string, std::string> uploads() {
    std::map<std::string, std::string> files;
    std::error_code ignored;
    const fs::path folder = data_dir / "uploads";
    // A missing uploads folder gives an empty map. Only regular files are recorded, so empty
    // folders left behind make no difference to a comparison.
    for (fs::recursive_directory_iterator it(folder, ignored), end; it != end; it.increment(ignored))
      if (it->is_regular_file()) files[fs::relative(it->path(), folder).string()] = read_file(it->path());
    return files;
  }

  // A copy of the live database as one file's bytes.
  std::string database_bytes() {
    // VACUUM INTO refuses a target that already has content, so each copy gets a new number. Going
    // through SQLite also picks up rows that are still in the WAL, which copying the main file
    // alone would miss.
    const fs::path copy = root / ("copy-" + std::to_string(copies++) + ".db");
    SQLite::Database db(db_path.string(), SQLite::OPEN_READONLY);
    db.exec("VACUUM INTO '" + copy.string() + "'");
    return read_file(copy);
  }

  // Paths the preparation callback was called with; empty means that no restore got that far.
  std::vector<fs::path> prepared;
  int copies = 0;
};

TEST_F(Restore, BringsBackExactlyTheBackedUpRowsAndFilesAndCanBeUndone) {
  write_file(data_dir / "uploads" / "os_1" / "foto.webp", "foto antiga");
  write_file(data_dir / "uploads" / "os_1" / "assinatura.png", "assinatura");
  const ordered_json backup = create_backup(request());
  const fs::path archive = backup.at("last_backup_path").get<std::string>();

  // The day goes on: rows change, files come and go.
  {
    // The block closes this connection before the restore starts.
    SQLite::Database db(db_path.string(), SQLite::OPEN_READWRITE);
    db.exec("INSERT INTO clients (name) VALUES ('Carla Dias'); UPDATE clients SET name = 'Ana S.' WHERE id = 1");
  }
  write_file(data_dir / "uploads" / "os_1" / "foto.webp", "foto nova");
  write_file(data_dir / "uploads" / "os_2" / "nova.webp", "nova");
  fs::remove(data_dir / "uploads" / "os_1" / "assinatura.png");
  // Kept for the end of the test, where restoring the safety backup must bring back exactly this
  // state.
  const auto changed_uploads = uploads();

  const RestoreResult result = restore_backup(restore_request(archive));
  EXPECT_EQ(result.archive_name, archive.filename().string());
  // Only the first 10 characters, the date, are compared.
  EXPECT_EQ(result.archive_created_at.substr(0, 10), backup.at("last_success_at").get<std::string>().substr(0, 10));
  EXPECT_EQ(result.upload_file_count, 2u);
  EXPECT_EQ(client_names(), "Ana Souza,João Pereira");
  // The deleted signature is back and os_2/nova.webp is gone: the uploads are replaced as a whole,
  // not merged with the files found there.
  EXPECT_EQ(uploads(), (std::map<std::string, std::string>{{"os_1/assinatura.png", "assinatura"},
                                                           {"os_1/foto.webp", "foto antiga"}}));
  // The callback ran once, and on the live database path rather than on a temporary copy.
  EXPECT_EQ(prepared, std::vector<fs::path>{db_path});
  // Nothing of the work is left in the data folder.
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(data_dir)) left.push_back(entry.path().filename().string());
  // rfind with position 0 is a prefix test, so the -wal and -shm files that SQLite keeps beside
  // the database pass as well.
  for (const auto& name : left) EXPECT_TRUE(name == "uploads" || name.rfind("zelto_smart.db", 0) == 0 ||
                                            name == STATUS_FILE_NAME) << name;

  // The data as it was before is in the folder under its own reason, and restores back.
  ASSERT_NE(result.safety_backup_name.find(SAFETY_BACKUP_REASON), std::string::npos);
  const auto listed = list_backup_files(backup_dir);
  ASSERT_TRUE(std::any_of(listed.begin(), listed.end(), [&](const BackupFile& f) { return f.name == result.safety_backup_name; }));
  // The undo is an ordinary restore of the safety backup, and gives back the renamed client, the
  // added one and the later uploads.
  restore_backup(restore_request(backup_dir / result.safety_backup_name));
  EXPECT_EQ(client_names(), "Ana S.,João Pereira,Carla Dias");
  EXPECT_EQ(uploads(), changed_uploads);
}

TEST_F(Restore, AcceptsALegacyArchiveWithoutMetadataByItsName) {
  // Taken before the rows are deleted, so the names found after the restore can only have come
  // from the archive.
  const std::string db = database_bytes();
  {
    SQLite::Database live(db_path.string(), SQLite::OPEN_READWRITE);
    live.exec("DELETE FROM clients");
  }
  // This name form is what lets an archive without backup_info.json through; the refusal test
  // offers one without metadata under the newer name form and expects a refusal.
  const fs::path archive = root / "ZeltoSmart_Backup_2024-05-01_10-00-00.zip";
  make_zip(archive, {{"zelto_smart.db", db}, {"uploads/os_9/a.jpg", "a"}});
  const RestoreResult result = restore_backup(restore_request(archive));
  // Without metadata the creation time stays empty, although the file name contains a date.
  EXPECT_EQ(result.archive_created_at, "");
  EXPECT_EQ(client_names(), "Ana Souza,João Pereira");
  EXPECT_EQ(uploads(), (std::map<std::string, std::string>{{"os_9/a.jpg", "a"}}));
}

TEST_F(Restore, RefusesBadArchivesAndChangesNothing) {
  write_file(data_dir / "uploads" / "os_1" / "foto.webp", "foto");
  const std::string db = database_bytes();
  std::string broken_db = db;
  // Garbage over the last page's cell area: the file opens, its b-tree does not add up.
  for (size_t i = 8; i < 200 && broken_db.size() > 4096; ++i) broken_db[broken_db.size() - 4096 + i] = static_cast<char>(0xff);

  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
    std::string name;  // under which the archive is offered
    // Compared as a prefix, so a case may give just the fixed start of a message that goes on with
    // details.
    std::string message;
  };
  // The name is well formed in all the cases, so a refusal has to come from the content.
  const std::string good_name = "ZeltoGestao_Backup_2026-03-01_10-00-00_000001_manual.zip";
  const std::vector<Case> cases = {
      {"not a ZIP", [](const fs::path& p) { write_file(p, std::string(5000, 'x')); }, good_name,
       "O arquivo escolhido não é um ZIP válido."},
      {"another program's archive",
       [&](const fs::path& p) {
         make_zip(p, {{"zelto_smart.db", db}, {"backup_info.json", R"({"app": "Outro Sistema", "format_version": 1})"}});
       },
       good_name, "O arquivo escolhido não é um backup do Zelto Vozero."},
      {"no metadata under a new name", [&](const fs::path& p) { make_zip(p, {{"zelto_smart.db", db}}); }, good_name,
       "O arquivo escolhido não é um backup do Zelto Vozero."},
      {"metadata that is not JSON",
       [&](const fs::path& p) { make_zip(p, {{"zelto_smart.db", db}, {"backup_info.json", "{nada"}}); }, good_name,
       "O arquivo escolhido não é um backup do Zelto Vozero."},
      {"a newer format",
       [&](const fs::path& p) {
         // The program name is right and only the version is too high, which must give a message
         // of its own rather than the one for a foreign archive.
         make_zip(p, {{"zelto_smart.db", db},
                      {"backup_info.json", R"({"app": "Zelto Vozero Vivazevorizo", "format_version": 2})"}});
       },
       good_name, "Este backup foi feito por uma versão do programa que esta não sabe ler."},
      {"no database", [&](const fs::path& p) { make_zip(p, {{"backup_info.json", METADATA}}); }, good_name,
       "O backup não contém o banco de dados."},
      {"a database failing quick_check",
       [&](const fs::path& p) { make_zip(p, {{"zelto_smart.db", broken_db}, {"backup_info.json", METADATA}}); },
       good_name, "O banco de dados do backup não passou na verificação"},
      {"a database that is no database",
       [&](const fs::path& p) { make_zip(p, {{"zelto_smart.db", std::string(8192, 'z')}, {"backup_info.json", METADATA}}); },
       good_name, "O banco de dados do backup não"},
      {"a parent reference",
       [&](const fs::path& p) {
         // The path cases add one bad entry to an otherwise complete archive, and the message must
         // quote that entry as it was written.
         make_zip(p, {{"zelto_smart.db", db}, {"backup_info.json", METADATA}, {"../fora.txt", "x"}});
       },
       good_name, "O backup contém um caminho de arquivo inválido: ../fora.txt"},
      {"a parent reference inside the uploads",
       [&](const fs::path& p) {
         make_zip(p, {{"zelto_smart.db", db}, {"backup_info.json", METADATA}, {"uploads/../../fora.txt", "x"}});
       },
       good_name, "O backup contém um caminho de arquivo inválido: uploads/../../fora.txt"},
      {"an absolute path",
       [&](const fs::path& p) {
         make_zip(p, {{"zelto_smart.db", db}, {"backup_info.json", METADATA}, {"/tmp/fora.txt", "x"}});
       },
       good_name, "O backup contém um caminho de arquivo inválido: /tmp/fora.txt"},
      {"a Windows path",
       [&](const fs::path& p) {
         make_zip(p, {{"zelto_smart.db", db}, {"backup_info.json", METADATA}, {"uploads\\..\\..\\fora.txt", "x"}});
       },
       good_name, "O backup contém um caminho de arquivo inválido: uploads\\..\\..\\fora.txt"},
      {"a damaged entry",
       [&](const fs::path& p) {
         const std::string photo(4096, 'p');
         // Stored without compression, so the photo's bytes appear literally in the ZIP and can be
         // found by searching.
         make_zip(p, {{"zelto_smart.db", db}, {"backup_info.json", METADATA}, {"uploads/os_1/foto.webp", photo}}, true);
         std::string bytes = read_file(p);
         const size_t at = bytes.find(photo);
         ASSERT_NE(at, std::string::npos);
         // Changes one byte inside the photo's data. Sizes and directory still agree, so the
         // archive opens, and only the entry's CRC-32 gives the damage away.
         bytes[at + 100] = 'q';
         write_file(p, bytes);
       },
       good_name, "O arquivo ZIP apresentou erro em: uploads/os_1/foto.webp"},
  };
  const std::string names_before = client_names();
  const auto uploads_before = uploads();
  for (const Case& c : cases) {
    // The cases use the same path one after another; both writers truncate, so nothing of the
    // previous archive remains.
    const fs::path archive = root / "offered" / c.name;
    fs::create_directories(archive.parent_path());
    c.make(archive);
    try {
      restore_backup(restore_request(archive, c.name));
      ADD_FAILURE() << c.what << ": restored";
    } catch (const BackupError& error) {
      EXPECT_EQ(std::string(error.what()).rfind(c.message, 0), 0u) << c.what << ": " << error.what();
    }
    EXPECT_EQ(client_names(), names_before) << c.what;
    EXPECT_EQ(uploads(), uploads_before) << c.what;
    // The start-up preparation must not have run, as it would write to the live database.
    EXPECT_TRUE(prepared.empty()) << c.what;
    // A missing backup folder and an empty one both count as no safety backup.
    EXPECT_FALSE(fs::exists(backup_dir) && !folder_names().empty()) << c.what << ": a safety backup was made";
    EXPECT_FALSE(fs::exists(root / "fora.txt") || fs::exists("/tmp/fora.txt") || fs::exists(data_dir / "fora.txt"))
        << c.what;
    // The temporary working folder must be gone after a refusal too.
    for (const auto& entry : fs::directory_iterator(data_dir))
      EXPECT_EQ(entry.path().filename().string().rfind(".zelto_restore_", 0), std::string::npos) << c.what;
  }
}

TEST_F(Restore, FailureAfterTheCopyPutsThePreviousDataBack) {
  HooksReset reset;
  write_file(data_dir / "uploads" / "os_1" / "foto.webp", "antes");
  // The archive holds two clients and the photo "antes"; the changes below make the live data
  // differ from it, so a rollback can be told from a finished restore.
  const ordered_json backup = create_backup(request());
  {
    SQLite::Database db(db_path.string(), SQLite::OPEN_READWRITE);
    db.exec("INSERT INTO clients (name) VALUES ('Carla Dias')");
  }
  write_file(data_dir / "uploads" / "os_1" / "foto.webp", "depois");
  const std::string names_before = client_names();
  const auto uploads_before = uploads();

  struct Case {
    const char* what;
    bool fail_in_hook;
  };
  // The two failures come at different points: the first from the hook after the copy, the second
  // from the callback that prepares the database.
  for (const Case& c : {Case{"right after the copy", true}, Case{"in the start-up preparation", false}}) {
    BackupTestHooks hooks;
    bool copied = false;
    if (c.fail_in_hook)
      hooks.after_restore_copy = [&] {
        copied = true;
        // Without this check the test would also pass if the failure came before anything was
        // replaced, and then no rollback would have been tried.
        EXPECT_EQ(client_names(), "Ana Souza,João Pereira");  // the restored data is in
        throw std::runtime_error("disco cheio");
      };
    // Also called in the second round, where the empty hooks replace those of the first, whose
    // captured variables no longer exist.
    set_backup_test_hooks(hooks);
    RestoreRequest r = restore_request(backup.at("last_backup_path").get<std::string>());
    if (!c.fail_in_hook) r.prepare_database = [](const fs::path&) { throw std::runtime_error("disco cheio"); };
    try {
      restore_backup(r);
      ADD_FAILURE() << c.what << ": restored";
    } catch (const BackupError& error) {
      // The text of the original exception follows the fixed message, so the cause reaches the
      // user.
      EXPECT_STREQ(error.what(), "A restauração falhou e os dados anteriores foram recolocados: disco cheio") << c.what;
    }
    EXPECT_EQ(copied, c.fail_in_hook);
    EXPECT_EQ(client_names(), names_before) << c.what;
    EXPECT_EQ(uploads(), uploads_before) << c.what;
  }
}

TEST_F(Restore, ReadersSeeTheWholeOldOrTheWholeNewDatabase) {
  // Made before the filler table exists, so the presence of that table tells the old database from
  // the restored one.
  const ordered_json backup = create_backup(request());
  {
    SQLite::Database db(db_path.string(), SQLite::OPEN_READWRITE);
    db.exec("CREATE TABLE filler (id INTEGER PRIMARY KEY, text TEXT)");
    // 3000 rows of 400 digits are about 1.2 MB, hundreds of pages, so the restore has far more
    // than a single page to replace while the reader is at work.
    db.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
            "INSERT INTO filler (text) SELECT printf('%0400d', i) FROM n");
    db.exec("DELETE FROM clients WHERE id = 1; INSERT INTO clients (name) VALUES ('Carla Dias')");
  }
  // An answer is the filler row count, a bar, and the client names. A mixture such as 3000 with
  // Ana Souza in the list would mean that a reader saw a half-restored database.
  const std::string old_answer = "3000|João Pereira,Carla Dias";
  const std::string new_answer = "0|Ana Souza,João Pereira";
  std::atomic<bool> done{false};
  std::set<std::string> seen;
  std::thread reader([&] {
    // The 30000 ms busy timeout makes the reader wait for a lock instead of failing at once.
    SQLite::Database db(db_path.string(), SQLite::OPEN_READONLY, 30000);
    while (!done) {
      // One transaction gives the queries the same snapshot. Without it the restore could fall
      // between the count and the names, and a correct restore would look like a mixture.
      db.exec("BEGIN");
      std::string filler = "0";
      // After the restore the table is gone, and counting its rows would be an error; "0" stands
      // for that state.
      if (db.tableExists("filler")) filler = db.execAndGet("SELECT count(*) FROM filler").getString();
      const std::string names =
          db.execAndGet("SELECT group_concat(name, ',') FROM (SELECT name FROM clients ORDER BY id)").getString();
      db.exec("COMMIT");
      seen.insert(filler + "|" + names);
    }
  });
  restore_backup(restore_request(backup.at("last_backup_path").get<std::string>()));
  done = true;
  reader.join();
  // The set is read only after the join, so it needs no lock.
  for (const auto& answer : seen) EXPECT_TRUE(answer == old_answer || answer == new_answer) << answer;
  // Shows that the reader was already at work before the restored data was in. The new answer is
  // not required, since done may be raised before the reader gets another turn.
  EXPECT_TRUE(seen.count(old_answer));
}

}  // namespace
}  // namespace zv::backup_manager::test
