// Making an archive: contents and order, metadata, modification times, verification failures,
// interrupted writes, concurrent backups; listing and pruning the backup folder.
#include "backup_manager/internal.h"
#include "unit/backup/backup_fixture.h"

#include <regex>
#include <thread>

namespace zv::backup_manager::test {
namespace {

// A time with whole even seconds, which a ZIP entry's DOS time keeps exactly.
fs::file_time_type even_time(int days_ago) {
  // Rounding down to the hour removes odd seconds and fractions, so a time read back from an
  // archive compares equal. With days_ago = 0 the result is the start of the current hour, never
  // in the future.
  const auto now = std::chrono::floor<std::chrono::hours>(std::chrono::system_clock::now());
  const auto sys = std::chrono::time_point_cast<std::chrono::seconds>(now - std::chrono::hours(24 * days_ago));
  return std::chrono::file_clock::from_sys(sys);
}

// Goes through system time because file_clock may count from another epoch, and casts because
// to_time_t takes only system_clock's own duration.
time_t to_time_t(fs::file_time_type time) {
  return std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(std::chrono::file_clock::to_sys(time)));
}

// Keeps the archive's order, so comparisons check sequence as well as content.
std::vector<std::string> names_of(const std::vector<Entry>& entries) {
  std::vector<std::string> names;
  for (const auto& entry : entries) names.push_back(entry.name);
  return names;
}

// The hooks are set through a free function and outlive the test that set them. Clearing them in a
// destructor also works when an assertion returns early or an exception leaves the test.
struct HooksReset {
  ~HooksReset() { set_backup_test_hooks({}); }
};

class Archive : public BackupTest {};

TEST_F(Archive, HoldsDatabaseUploadsAndMetadataInOrder) {
  write_file(data_dir / "uploads" / "logo.png", "png-bytes");
  write_file(data_dir / "uploads" / "os_7" / "photo.jpg", std::string(5000, 'j'));
  write_file(data_dir / "uploads" / "os_7" / "assinatura" / "cliente.png", "sig");
  // An empty folder gets no entry and does not add to upload_file_count.
  fs::create_directories(data_dir / "uploads" / "vazia");
  const auto photo_time = even_time(3);
  // Set after writing, since writing the file would renew its time.
  fs::last_write_time(data_dir / "uploads" / "os_7" / "photo.jpg", photo_time);

  // The reason is passed with a capital letter, while the file name and the metadata below carry
  // it as "manual".
  const ordered_json record = create_backup(request("Manual"));

  const fs::path archive = record.at("last_backup_path").get<std::string>();
  const std::string name = record.at("last_backup_name").get<std::string>();
  EXPECT_TRUE(std::regex_match(name, std::regex(R"(ZeltoGestao_Backup_\d{4}-\d{2}-\d{2}_\d{2}-\d{2}-\d{2}_\d{6}_manual\.zip)")))
      << name;
  EXPECT_EQ(archive, backup_dir / name);
  EXPECT_EQ(folder_names(), std::vector<std::string>{name}) << "no partial file or temporary folder is left";

  const auto entries = read_archive(archive);
  // Files of a folder come before its subfolders: photo.jpg precedes assinatura/cliente.png, which
  // plain alphabetical order would reverse. The metadata closes the archive.
  EXPECT_EQ(names_of(entries), (std::vector<std::string>{"zelto_smart.db", "uploads/logo.png", "uploads/os_7/photo.jpg",
                                                         "uploads/os_7/assinatura/cliente.png", "backup_info.json"}));
  for (const auto& entry : entries) EXPECT_EQ(entry.method, ZIP_CM_DEFLATE) << entry.name;
  EXPECT_EQ(entries[2].content, std::string(5000, 'j'));
  EXPECT_EQ(entries[2].mtime, to_time_t(photo_time)) << "upload entries carry the file's modification time";

  // created_at must equal the started_at in the status file, so the expected text takes it from
  // there. The comparison is byte for byte and so fixes key order, indentation and the lack of a
  // final newline. The count of 3 covers the uploads only.
  const std::string started_at = read_backup_status(data_dir).at("started_at").get<std::string>();
  EXPECT_EQ(entries.back().content, "{\n"
                                    "  \"app\": \"Zelto Vozero Vivazevorizo\",\n"
                                    "  \"app_version\": \"1.1.12\",\n"
                                    "  \"created_at\": \"" + started_at + "\",\n"
                                    "  \"reason\": \"manual\",\n"
                                    "  \"database_integrity\": \"OK\",\n"
                                    "  \"upload_file_count\": 3,\n"
                                    "  \"format_version\": 1\n"
                                    "}");

  // The database entry is a working copy of the live database.
  const fs::path restored = root / "restored.db";
  // Written as a single file with no write-ahead log beside it, so both clients must be in the
  // copied database itself.
  write_file(restored, entries.front().content);
  SQLite::Database copy(restored.string());
  EXPECT_EQ(copy.execAndGet("PRAGMA quick_check").getString(), "ok");
  EXPECT_EQ(copy.execAndGet("SELECT group_concat(name, ',') FROM clients").getString(), "Ana Souza,João Pereira");

  EXPECT_EQ(record.at("status"), "success");
  EXPECT_EQ(record.at("message"), "Backup criado e verificado com sucesso.");
  EXPECT_EQ(record.at("last_size_bytes").get<uintmax_t>(), fs::file_size(archive));
  EXPECT_EQ(record.at("last_size_text"), format_bytes(static_cast<double>(fs::file_size(archive))));
  EXPECT_EQ(record.at("integrity_status"), "OK");
  EXPECT_EQ(record.at("current_reason"), "manual");
  EXPECT_EQ(record.at("removed_old_backups"), 0);
  EXPECT_TRUE(record.at("duration_seconds").is_number());
  // The record returned to the caller and the status file on disk must agree.
  EXPECT_EQ(read_backup_status(data_dir).at("last_success_at"), record.at("last_success_at"));
}

// A missing uploads folder is not an error; it counts as zero files.
TEST_F(Archive, WithoutUploadsFolderHoldsDatabaseAndMetadataOnly) {
  const ordered_json record = create_backup(request());
  const auto entries = read_archive(record.at("last_backup_path").get<std::string>());
  EXPECT_EQ(names_of(entries), (std::vector<std::string>{"zelto_smart.db", "backup_info.json"}));
  EXPECT_EQ(ordered_json::parse(entries.back().content).at("upload_file_count"), 0);
}

// The hook deletes a.jpg between listing and writing. The count comes from the listing and stays
// 2, although only b.jpg has an entry.
TEST_F(Archive, UploadVanishedAfterListingIsSkippedButCounted) {
  HooksReset reset;
  write_file(data_dir / "uploads" / "a.jpg", "a");
  write_file(data_dir / "uploads" / "b.jpg", "b");
  BackupTestHooks hooks;
  hooks.after_uploads_listed = [&] { fs::remove(data_dir / "uploads" / "a.jpg"); };
  set_backup_test_hooks(hooks);
  const ordered_json record = create_backup(request());
  const auto entries = read_archive(record.at("last_backup_path").get<std::string>());
  EXPECT_EQ(names_of(entries), (std::vector<std::string>{"zelto_smart.db", "uploads/b.jpg", "backup_info.json"}));
  EXPECT_EQ(ordered_json::parse(entries.back().content).at("upload_file_count"), 2);
}

// Flips bytes in the middle of one entry's stored data.
void damage_entry(const fs::path& archive, const std::string& entry) {
  std::string bytes = read_file(archive);
  const size_t name_at = bytes.find(entry);  // the first occurrence is the local header's name
  // Returns from this helper before npos can enter the offset arithmetic.
  ASSERT_NE(name_at, std::string::npos);
  // A ZIP local header has 30 fixed bytes before the name.
  const size_t header = name_at - 30;
  // Reads a little-endian 16-bit number. The cast to unsigned char comes first because a signed
  // char above 0x7f would extend its sign into the upper bits.
  const auto u16 = [&](size_t at) { return static_cast<size_t>(static_cast<unsigned char>(bytes[at])) |
                                           static_cast<size_t>(static_cast<unsigned char>(bytes[at + 1])) << 8; };
  // The header stores the name length at offset 26 and the extra field length at 28. For
  // "uploads/noise.bin", 17 characters, the data starts 47 bytes after the header begins, plus the
  // extra field.
  const size_t data = name_at + u16(header + 26) + u16(header + 28);
  // XOR with a non-zero value is certain to change each byte. The file keeps its length, so all
  // other offsets remain valid. The entry needs at least 216 bytes of stored data.
  for (size_t i = 0; i < 16; ++i) bytes[data + 200 + i] = static_cast<char>(bytes[data + 200 + i] ^ 0x5a);
  write_file(archive, bytes);
}

TEST_F(Archive, DamagedEntryFailsVerificationAndLeavesNoArchive) {
  HooksReset reset;
  // The fixed seed repeats the same bytes on every run. Noise hardly compresses, so the entry
  // stays long enough for damage_entry; a repeated letter would shrink to far fewer bytes.
  std::mt19937 random(7);
  std::string noise(64 * 1024, '\0');
  for (char& c : noise) c = static_cast<char>(random());
  write_file(data_dir / "uploads" / "noise.bin", noise);
  // A good backup comes first, so the test can show what a later failure leaves in place.
  const ordered_json good = create_backup(request());

  BackupTestHooks hooks;
  // Verification works on the file while it is still named .partial, so a damaged archive never
  // appears under a final name.
  hooks.before_verification = [](const fs::path& partial) {
    EXPECT_EQ(partial.extension(), ".partial");
    damage_entry(partial, "uploads/noise.bin");
  };
  set_backup_test_hooks(hooks);
  try {
    create_backup(request());
    FAIL() << "a damaged archive was reported as good";
  } catch (const BackupError& error) {
    EXPECT_STREQ(error.what(), "O arquivo ZIP apresentou erro em: uploads/noise.bin");
  }
  EXPECT_EQ(folder_names(), std::vector<std::string>{good.at("last_backup_name").get<std::string>()});
  const ordered_json status = read_backup_status(data_dir);
  EXPECT_EQ(status.at("status"), "error");
  EXPECT_EQ(status.at("message"), "O arquivo ZIP apresentou erro em: uploads/noise.bin");
  EXPECT_EQ(status.at("integrity_status"), "Falha");
  // The error replaces the current state, while the fields about the last success still describe
  // the first backup.
  EXPECT_EQ(status.at("last_success_at"), good.at("last_success_at"));
  EXPECT_EQ(status.at("last_backup_name"), good.at("last_backup_name"));
}

TEST_F(Archive, InterruptedBackupLeavesEarlierArchiveUntouchedAndUnpruned) {
  HooksReset reset;
  const ordered_json good = create_backup(request("manual", 3));
  const fs::path good_path = good.at("last_backup_path").get<std::string>();
  const std::string good_bytes = read_file(good_path);

  BackupTestHooks hooks;
  // Stands for any failure while the archive is unfinished. The exception reaches the caller, and
  // its text becomes the status message.
  hooks.before_verification = [](const fs::path&) { throw std::runtime_error("disco cheio"); };
  set_backup_test_hooks(hooks);
  EXPECT_THROW(create_backup(request("manual", 1)), std::runtime_error);
  EXPECT_EQ(folder_names(), std::vector<std::string>{good_path.filename().string()});
  EXPECT_EQ(read_file(good_path), good_bytes);
  EXPECT_EQ(read_backup_status(data_dir).at("message"), "disco cheio");
}

TEST_F(Archive, LiveDatabaseFailingQuickCheckIsRefused) {
  {
    SQLite::Database db(db_path.string(), SQLite::OPEN_READWRITE);
    // Leaving write-ahead logging moves all content into the main file, so the bytes changed below
    // are the ones SQLite will read.
    db.exec("PRAGMA journal_mode = DELETE");
    db.exec("CREATE TABLE filler (id INTEGER PRIMARY KEY, text TEXT)");
    // 200 rows of 400 characters make about 80,000 bytes, some twenty pages, so the end of the
    // file belongs to this table.
    db.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200) "
            "INSERT INTO filler (text) SELECT printf('%0400d', i) FROM n");
  }
  // Garbage over the last page's cell area: the file opens, its b-tree does not add up.
  std::string bytes = read_file(db_path);
  // SQLite's default page size; the last page starts this far before the end of the file.
  const size_t page = 4096;
  const size_t last = bytes.size() - page;
  // The first 8 bytes, the leaf page's header, stay intact. The cell pointers after them become
  // 0xffff, or 65535, far beyond a 4096-byte page.
  for (size_t i = 8; i < 200; ++i) bytes[last + i] = static_cast<char>(0xff);
  write_file(db_path, bytes);

  try {
    create_backup(request());
    FAIL() << "a damaged database was backed up";
  } catch (const BackupError& error) {
    // Only the beginning is compared, because the rest is SQLite's own description of the damage.
    EXPECT_EQ(std::string(error.what()).rfind("Falha na integridade do banco: ", 0), 0u) << error.what();
  }
  // The folder may not exist at all; testing that first avoids listing an absent one.
  EXPECT_FALSE(fs::exists(backup_dir) && !folder_names().empty()) << "nothing is left in the backup folder";
  EXPECT_EQ(read_backup_status(data_dir).at("status"), "error");
}

TEST_F(Archive, MissingDatabaseFailsAfterAGoodBackupKeepingItsRecord) {
  const ordered_json good = create_backup(request());
  fs::remove(db_path);
  // The write-ahead log and shared-memory files go too, so nothing of the old database remains.
  // fs::remove does not throw when a file is already absent.
  fs::remove(fs::path(db_path.string() + "-wal"));
  fs::remove(fs::path(db_path.string() + "-shm"));
  EXPECT_THROW(create_backup(request()), BackupError);
  const ordered_json status = read_backup_status(data_dir);
  EXPECT_EQ(status.at("status"), "error");
  EXPECT_EQ(status.at("message"), "O banco de dados do Zelto Vozero não foi encontrado.");
  EXPECT_EQ(status.at("integrity_status"), "Falha");
  EXPECT_EQ(status.at("current_reason"), "manual");
  EXPECT_TRUE(status.at("last_error_at").is_string());
  for (const char* kept : {"last_success_at", "last_backup_path", "last_backup_name", "last_size_bytes"})
    EXPECT_EQ(status.at(kept), good.at(kept)) << kept;
}

TEST_F(Archive, ConcurrentBackupsRunOneAfterAnotherWithDistinctNames) {
  std::vector<std::string> names(2);
  // Each thread writes its own element of a vector that is already sized, and the names are read
  // only after both joins, so no lock is needed.
  std::thread first([&] { names[0] = create_backup(request()).at("last_backup_name").get<std::string>(); });
  std::thread second([&] { names[1] = create_backup(request()).at("last_backup_name").get<std::string>(); });
  first.join();
  second.join();
  EXPECT_NE(names[0], names[1]);
  // Either thread may finish first, so the names are sorted before the comparison with the folder.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(folder_names(), names);
  for (const auto& name : names) EXPECT_EQ(read_archive(backup_dir / name).size(), 2u);
}

// Four old archives and the new one make five; a retention of 3 removes two, those of days 1 and
// 2.
TEST_F(Archive, PruningAfterAGoodBackupKeepsTheNewest) {
  fs::create_directories(backup_dir);
  for (int day = 1; day <= 4; ++day) {
    const fs::path old = backup_dir / ("ZeltoGestao_Backup_2020-01-0" + std::to_string(day) + "_00-00-00_000000_manual.zip");
    write_file(old, "old");
    // Day 1 becomes 9 days old and day 4 becomes 6, so age follows the dates in the names.
    fs::last_write_time(old, even_time(10 - day));
  }
  const ordered_json record = create_backup(request("automatico", 3));
  EXPECT_EQ(record.at("removed_old_backups"), 2);
  EXPECT_EQ(folder_names(), (std::vector<std::string>{"ZeltoGestao_Backup_2020-01-03_00-00-00_000000_manual.zip",
                                                      "ZeltoGestao_Backup_2020-01-04_00-00-00_000000_manual.zip",
                                                      record.at("last_backup_name").get<std::string>()}));
}

class Folder : public BackupTest {
 protected:
  // The name is also the content, so a file's size equals the length of its name. The time is set
  // last because writing would renew it.
  void add(const std::string& name, int days_ago) {
    write_file(backup_dir / name, name);
    fs::last_write_time(backup_dir / name, even_time(days_ago));
  }
};

// The rejected entries each miss one condition: the .zip ending, the prefix, lying directly in the
// folder, or being a regular file. The rejected files have age 0 and would head the list if
// accepted.
TEST_F(Folder, ListsBothPrefixesNewestFirstWithinTheLimit) {
  add("ZeltoGestao_Backup_b.zip", 2);
  add("ZeltoSmart_Backup_a.zip", 1);
  add("ZeltoGestao_Backup_c.zip", 3);
  add("ZeltoGestao_Backup_d.zip.partial", 0);
  add("notas.zip", 0);
  add("sub/ZeltoGestao_Backup_e.zip", 0);
  fs::create_directories(backup_dir / "ZeltoGestao_Backup_dir.zip");

  const auto names = [](const std::vector<BackupFile>& files) {
    std::vector<std::string> out;
    for (const auto& file : files) out.push_back(file.name);
    return out;
  };
  EXPECT_EQ(names(list_backup_files(backup_dir)),
            (std::vector<std::string>{"ZeltoSmart_Backup_a.zip", "ZeltoGestao_Backup_b.zip", "ZeltoGestao_Backup_c.zip"}));
  EXPECT_EQ(names(list_backup_files(backup_dir, 2)),
            (std::vector<std::string>{"ZeltoSmart_Backup_a.zip", "ZeltoGestao_Backup_b.zip"}));
  // A negative limit gives an empty list, and so does a missing folder, without an exception.
  EXPECT_TRUE(list_backup_files(backup_dir, -1).empty());
  EXPECT_TRUE(list_backup_files(root / "absent").empty());

  const BackupFile first = list_backup_files(backup_dir, 1).front();
  EXPECT_EQ(first.path, backup_dir / "ZeltoSmart_Backup_a.zip");
  EXPECT_EQ(first.size_bytes, std::string("ZeltoSmart_Backup_a.zip").size());
  EXPECT_EQ(first.size_text, "23 B");
  EXPECT_EQ(first.modified_at, local_timestamp(std::chrono::time_point_cast<std::chrono::system_clock::duration>(
                                    std::chrono::file_clock::to_sys(even_time(1)))));
}

// A retention below 1 acts as 1, so 0 and -5 both remove three of the four backups. A retention of
// 2 removes two, while 4 and 30 remove none.
TEST_F(Folder, PruningKeepsAtLeastOneAndNeverTouchesOtherFiles) {
  struct Case {
    int retention;
    int removed;
  };
  for (const Case& c : {Case{0, 3}, Case{-5, 3}, Case{2, 2}, Case{4, 0}, Case{30, 0}}) {
    // Pruning changes the folder, so each case starts from an empty one.
    fs::remove_all(backup_dir);
    add("ZeltoGestao_Backup_1.zip", 4);
    add("ZeltoSmart_Backup_2.zip", 3);
    add("ZeltoGestao_Backup_3.zip", 2);
    add("ZeltoGestao_Backup_4.zip", 1);
    // Older than every backup, so this file and the text file would be the first to go if pruning
    // counted them.
    add("ZeltoGestao_Backup_5.zip.partial", 9);
    add("leia-me.txt", 9);
    EXPECT_EQ(prune_backups(backup_dir, c.retention), c.removed) << c.retention;
    EXPECT_EQ(list_backup_files(backup_dir).size(), 4u - static_cast<size_t>(c.removed)) << c.retention;
    EXPECT_EQ(list_backup_files(backup_dir).front().name, "ZeltoGestao_Backup_4.zip");
    EXPECT_TRUE(fs::exists(backup_dir / "ZeltoGestao_Backup_5.zip.partial"));
    EXPECT_TRUE(fs::exists(backup_dir / "leia-me.txt"));
  }
}

}  // namespace
}  // namespace zv::backup_manager::test
