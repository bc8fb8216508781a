// Power-cut safety: a process killed at any moment of a backup, while another thread writes, never
// leaves a damaged archive under a final name, a damaged database or an unreadable status file.
#include "backup_manager/backup_manager.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <zip.h>

#include <csignal>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>
#include <sys/wait.h>
#include <unistd.h>

namespace zv::backup_manager {
namespace {

// Every entry of the archive reads to its end (CRC tested) and its database passes quick_check.
std::string check_archive(const fs::path& archive, const fs::path& scratch) {
  int code = 0;
  // ZIP_CHECKCONS asks libzip for stricter consistency checks on opening, so a damaged directory
  // is caught here before an entry is read.
  zip_t* zip = zip_open(archive.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code);
  if (!zip) return "does not open";
  std::string problem;
  std::vector<char> buffer(1 << 16);
  const zip_int64_t count = zip_get_num_entries(zip, 0);
  for (zip_int64_t i = 0; i < count && problem.empty(); ++i) {
    const std::string name = zip_get_name(zip, static_cast<zip_uint64_t>(i), 0);
    zip_file_t* file = zip_fopen_index(zip, static_cast<zip_uint64_t>(i), 0);
    if (!file) {
      problem = "cannot open " + name;
      break;
    }
    std::ofstream out;
    // Just the database entry is copied out; the others are read and thrown away, because reading
    // to the end is what makes libzip compare the CRC. Truncating drops the content left by the
    // archive checked before.
    if (name == DATABASE_ENTRY) out.open(scratch, std::ios::binary | std::ios::trunc);
    zip_int64_t read = 0;
    while ((read = zip_fread(file, buffer.data(), buffer.size())) > 0)
      if (out.is_open()) out.write(buffer.data(), read);
    // A read returns 0 at the end and a negative number on error, so the loop alone cannot tell
    // the two apart.
    if (read < 0 || zip_fclose(file) != 0) problem = "CRC or read error in " + name;
  }
  // Closes the archive without writing anything back to it.
  zip_discard(zip);
  if (!problem.empty()) return problem;
  // The output stream belonged to the loop body, so it is closed and flushed before SQLite opens
  // the copy.
  SQLite::Database db(scratch.string());
  const std::string check = db.execAndGet("PRAGMA quick_check").getString();
  return check == "ok" ? "" : "database: " + check;
}

TEST(BackupCrash, KilledAtRandomMomentsLeavesOnlyGoodArchives) {
  std::random_device seed;
  const fs::path root = fs::temp_directory_path() / ("zv-crash-" + std::to_string(seed()));
  const fs::path data_dir = root / "data";
  const fs::path db_path = data_dir / "zelto_smart.db";
  const fs::path backup_dir = root / "copias";
  fs::create_directories(data_dir / "uploads" / "os_1");
  {
    // The connection lives in its own block because an open SQLite connection must not be carried
    // across the fork below. The 20000 rows hold 128 characters each, about 2.5 MB, which gives a
    // backup real work to do.
    SQLite::Database db(db_path.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db.exec("PRAGMA journal_mode = WAL");
    db.exec("CREATE TABLE movements (id INTEGER PRIMARY KEY, note TEXT NOT NULL)");
    db.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000) "
            "INSERT INTO movements (note) SELECT hex(randomblob(64)) FROM n");
  }
  std::mt19937 random(seed());
  for (int i = 0; i < 30; ++i) {
    // Random bytes hardly compress, so the 30 photos keep close to their 600,000 bytes in the
    // archive and take time to write.
    std::string photo(20000, '\0');
    for (char& c : photo) c = static_cast<char>(random());
    std::ofstream(data_dir / "uploads" / "os_1" / ("foto_" + std::to_string(i) + ".jpg"), std::ios::binary) << photo;
  }

  int completed_runs = 0;
  int interrupted_runs = 0;  // runs that left a partial archive or a temporary folder behind
  for (int run = 0; run < 50; ++run) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // A shop at work: one thread writes all the time while backups follow one another.
      std::thread writer([&] {
        // The timeout of 30 seconds lets the writer wait for a lock instead of throwing when a
        // backup holds it.
        SQLite::Database db(db_path.string(), SQLite::OPEN_READWRITE, 30000);
        for (;;) db.exec("INSERT INTO movements (note) VALUES (hex(randomblob(64)))");
      });
      writer.detach();
      BackupRequest request;
      request.data_dir = data_dir;
      request.db_path = db_path;
      request.backup_dir = backup_dir;
      request.retention_count = 3;
      for (;;) {
        try {
          create_backup(request);
        } catch (...) {
          // Leaves without running the test program's exit handlers, which belong to the parent.
          // The plain exit code makes WIFSIGNALED false, so a backup that throws fails the run.
          _exit(3);
        }
      }
    }
    // The wait of 30 to 1500 ms is drawn anew for each run, so the kills fall at different stages
    // of a backup.
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(30, 1500)(random)));
    kill(child, SIGKILL);
    int status = 0;
    // Besides collecting the status, this waits until the child is gone, so nothing writes to the
    // files while they are checked.
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the backups in run " << run << " ended on their own: " << status;
    ++completed_runs;
    bool leftovers = false;
    std::error_code ignored;
    // The error code keeps a backup folder that does not exist yet from throwing; the loop then
    // has nothing to visit.
    for (const auto& entry : fs::directory_iterator(backup_dir, ignored)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind(".zelto_smart_backup_", 0) == 0 || entry.path().extension() == ".partial") {
        leftovers = true;
        // Removing the remains keeps the count honest: what the next run finds was left by that
        // run.
        fs::remove_all(entry.path(), ignored);
      }
    }
    interrupted_runs += leftovers ? 1 : 0;

    for (const auto& file : list_backup_files(backup_dir))
      EXPECT_EQ(check_archive(file.path, root / "check.db"), "") << file.name << " (run " << run << ")";
    {
      SQLite::Database db(db_path.string());
      EXPECT_EQ(db.execAndGet("PRAGMA quick_check").getString(), "ok") << "run " << run;
    }
    const ordered_json status_record = read_backup_status(data_dir);
    // A missing status reads as an empty string and passes; the value "unknown" is the one that
    // fails.
    EXPECT_NE(status_record.value("status", ""), "unknown") << "run " << run;
  }
  EXPECT_EQ(completed_runs, 50);
  // If every kill fell between two backups, the checks above would have tested nothing, so at
  // least one interrupted run is required.
  EXPECT_GT(interrupted_runs, 0) << "no kill landed inside a backup";
  EXPECT_FALSE(list_backup_files(backup_dir).empty()) << "some backups finished between the kills";
  fs::remove_all(root);
}

}  // namespace
}  // namespace zv::backup_manager
