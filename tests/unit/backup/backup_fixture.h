// A data directory with a small database and uploads, and a backup folder, both removed afterwards;
// plus readers for the archives the tests make.
#pragma once
#include "backup_manager/backup_manager.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <zip.h>

#include <atomic>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace zv::backup_manager::test {

// Gives each backup test a directory tree of its own holding a real SQLite database in WAL mode,
// with helpers to write, read and unzip files. The fixture's constructor builds the tree under a
// uniquely named temporary directory and its destructor deletes it, so tests share nothing on
// disk. request() turns the fixture's paths into the argument of a backup, and read_archive() and
// folder_names() look at what came out. The backup folder is not created here, so the code under
// test starts without one.
inline fs::path fresh_dir(const std::string& tag) {
  static std::atomic<int> counter{0};
  std::random_device random;
  const fs::path dir = fs::temp_directory_path() / ("zv-" + tag + "-" + std::to_string(random()) + "-" +
                                                    std::to_string(counter++));
  fs::create_directories(dir);
  return dir;
}

// Creates missing parent folders first, since an ofstream does not, and replaces old content.
// Binary mode keeps the bytes exact.
inline void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A file that cannot be opened reads as an empty string, not as an error.
inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// The entries of an archive in stored order, with their contents.
struct Entry {
  std::string name;
  std::string content;
  time_t mtime = 0;
  int method = 0;
};

inline std::vector<Entry> read_archive(const fs::path& path) {
  int code = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code);
  // EXPECT, not ASSERT: a fatal assertion returns without a value, which a function returning a
  // vector cannot do.
  EXPECT_NE(archive, nullptr) << "cannot open " << path;
  std::vector<Entry> entries;
  if (!archive) return entries;
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t stat;
    zip_stat_init(&stat);
    zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &stat);
    // The buffer gets the uncompressed size up front, so the read below fills it in place and a
    // short read shows as a count mismatch.
    Entry entry{stat.name, std::string(stat.size, '\0'), stat.mtime, stat.comp_method};
    zip_file_t* file = zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0);
    EXPECT_NE(file, nullptr);
    if (file) {
      EXPECT_EQ(zip_fread(file, entry.content.data(), entry.content.size()), static_cast<zip_int64_t>(stat.size));
      zip_fclose(file);
    }
    entries.push_back(std::move(entry));
  }
  // Closes the archive without writing anything back.
  zip_discard(archive);
  return entries;
}

class BackupTest : public ::testing::Test {
 protected:
  BackupTest() : root(fresh_dir("backup")) {
    data_dir = root / "data";
    db_path = data_dir / "zelto_smart.db";
    backup_dir = root / "backups";
    fs::create_directories(data_dir);
    SQLite::Database db(db_path.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    // The journal mode is stored in the database file, so later connections use WAL too.
    db.exec("PRAGMA journal_mode = WAL");
    db.exec("CREATE TABLE app_settings (setting_key TEXT PRIMARY KEY, setting_value TEXT NOT NULL DEFAULT '')");
    db.exec("CREATE TABLE clients (id INTEGER PRIMARY KEY, name TEXT NOT NULL)");
    db.exec("INSERT INTO clients (name) VALUES ('Ana Souza'), ('João Pereira')");
  }
  ~BackupTest() override {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }

  BackupRequest request(const std::string& reason = "manual", int retention = 30) const {
    BackupRequest r;
    r.data_dir = data_dir;
    r.db_path = db_path;
    r.backup_dir = backup_dir;
    r.retention_count = retention;
    r.reason = reason;
    r.app_version = "1.1.12";
    return r;
  }

  // Names in the backup folder, sorted.
  std::vector<std::string> folder_names() const {
    std::vector<std::string> names;
    // With the error code, a folder that does not exist yet gives an empty list instead of an
    // exception.
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(backup_dir, ignored)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path root;
  fs::path data_dir;
  fs::path db_path;
  fs::path backup_dir;
};

}  // namespace zv::backup_manager::test
