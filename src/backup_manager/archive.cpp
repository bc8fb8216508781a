// Making, verifying, listing and pruning the backup archives.
#include "backup_manager/backup_manager.h"
#include "backup_manager/internal.h"
#include "platform/platform.h"

#include <SQLiteCpp/Backup.h>
#include <sqlite3.h>
#include <zip.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <thread>

namespace zv::backup_manager {
namespace {

constexpr int COPY_PAGES_PER_STEP = 500;
constexpr auto COPY_BUSY_PAUSE = std::chrono::milliseconds(50);
constexpr zip_uint32_t DEFLATE_LEVEL = 6;
constexpr const char* TEMPORARY_FOLDER_PREFIX = ".zelto_smart_backup_";

// One backup at a time in the process; held from the first status write to the last.
std::mutex BACKUP_LOCK;
// The start time of the last backup, so that two backups in a row never share a name.
SystemTime last_start;

std::mutex hooks_mutex;
BackupTestHooks test_hooks;


SystemTime from_file_time(fs::file_time_type time) {
  return std::chrono::time_point_cast<SystemTime::duration>(std::chrono::file_clock::to_sys(time));
}

std::time_t to_time_t(fs::file_time_type time) { return std::chrono::system_clock::to_time_t(from_file_time(time)); }

// "2025-03-07_14-05-09_123456" in local time.
std::string name_time(SystemTime time) {
  const std::time_t t = std::chrono::system_clock::to_time_t(time);
  const std::tm tm = platform::local_time(t);
  const auto since_epoch = std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch()).count();
  const long long micros = ((since_epoch % 1000000) + 1000000) % 1000000;
  char text[96];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d_%02d-%02d-%02d_%06lld", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
  return text;
}

std::string random_suffix() {
  std::random_device random;
  std::uniform_int_distribution<int> digit(0, 35);
  std::string suffix;
  for (int i = 0; i < 12; ++i) suffix += "abcdefghijklmnopqrstuvwxyz0123456789"[digit(random)];
  return suffix;
}

bool has_prefix(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

bool has_suffix(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Steps 7 to 9: the live database is checked, copied page by page into `snapshot`, and the copy is
// checked. In WAL mode the live connection holds one read transaction for the whole copy: the copy
// is then one consistent snapshot, and writers elsewhere do not make it start over at every step
// (under steady writing it would otherwise never end).
void copy_database(const fs::path& db_path, const fs::path& snapshot) {
  SQLite::Database live(utf8(db_path), SQLite::OPEN_READWRITE, 30000);
  live.exec("PRAGMA busy_timeout = 30000");
  const auto [live_ok, live_message] = _database_integrity(live);
  if (!live_ok) throw BackupError("Falha na integridade do banco: " + live_message);

  SQLite::Database copy(utf8(snapshot), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE, 30000);
  const bool wal = live.execAndGet("PRAGMA journal_mode").getString() == "wal";
  if (wal) {
    live.exec("BEGIN");
    live.execAndGet("SELECT count(*) FROM sqlite_master");
  }
  {
    SQLite::Backup backup(copy, "main", live, "main");
    for (;;) {
      const int result = backup.executeStep(COPY_PAGES_PER_STEP);
      if (result == SQLITE_DONE) break;
      if (result == SQLITE_BUSY || result == SQLITE_LOCKED) std::this_thread::sleep_for(COPY_BUSY_PAUSE);
    }
  }
  if (wal) live.exec("COMMIT");
  const auto [copy_ok, copy_message] = _database_integrity(copy);
  if (!copy_ok) throw BackupError("A cópia do banco não passou na verificação: " + copy_message);
}

struct Upload {
  fs::path path;
  std::string entry;  // "uploads/os_7/photo.jpg"
};

// Files of a folder first, then its subfolders, each in name order. Folders that cannot be read are
// passed over like vanished files: the rest of the uploads still go into the archive.
void walk_uploads(const fs::path& folder, const std::string& prefix, std::vector<Upload>& out) {
  std::error_code error;
  std::vector<fs::directory_entry> files;
  std::vector<fs::directory_entry> folders;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    std::error_code type_error;
    if (it->is_directory(type_error))
      folders.push_back(*it);
    else if (it->is_regular_file(type_error))
      files.push_back(*it);
  }
  const auto by_name = [](const fs::directory_entry& a, const fs::directory_entry& b) { return a.path() < b.path(); };
  std::sort(files.begin(), files.end(), by_name);
  std::sort(folders.begin(), folders.end(), by_name);
  for (const auto& file : files) out.push_back({file.path(), prefix + utf8(file.path().filename())});
  for (const auto& sub : folders) walk_uploads(sub.path(), prefix + utf8(sub.path().filename()) + "/", out);
}

std::vector<Upload> list_uploads(const fs::path& data_dir) {
  std::vector<Upload> uploads;
  std::error_code error;
  const fs::path folder = data_dir / "uploads";
  if (fs::is_directory(folder, error)) walk_uploads(folder, "uploads/", uploads);
  return uploads;
}

struct ZipCloser {
  void operator()(zip_t* archive) const noexcept { zip_discard(archive); }
};
using ZipHandle = std::unique_ptr<zip_t, ZipCloser>;

std::string zip_open_error(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

// Adds a file from disk; answers false when it cannot be read (vanished or refused).
bool add_file(zip_t* archive, const fs::path& path, const std::string& entry) {
  std::error_code error;
  const auto modified = fs::last_write_time(path, error);
  if (error) return false;
  if (!std::ifstream(path, std::ios::binary)) return false;
  zip_source_t* source = zip_source_file(archive, utf8(path).c_str(), 0, -1);
  if (!source) return false;
  const zip_int64_t index = zip_file_add(archive, entry.c_str(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
  if (index < 0) {
    zip_source_free(source);
    throw std::runtime_error(zip_strerror(archive));
  }
  const auto at = static_cast<zip_uint64_t>(index);
  if (zip_set_file_compression(archive, at, ZIP_CM_DEFLATE, DEFLATE_LEVEL) != 0 ||
      zip_file_set_mtime(archive, at, to_time_t(modified), 0) != 0)
    throw std::runtime_error(zip_strerror(archive));
  return true;
}

void add_text(zip_t* archive, const std::string& text, const std::string& entry) {
  // libzip reads the buffer when the archive is closed; a malloc'd copy is handed over and freed by it.
  void* copy = std::malloc(text.size() ? text.size() : 1);
  if (!copy) throw std::bad_alloc();
  std::copy(text.begin(), text.end(), static_cast<char*>(copy));
  zip_source_t* source = zip_source_buffer(archive, copy, text.size(), 1);
  if (!source) {
    std::free(copy);
    throw std::runtime_error(zip_strerror(archive));
  }
  const zip_int64_t index = zip_file_add(archive, entry.c_str(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
  if (index < 0) {
    zip_source_free(source);
    throw std::runtime_error(zip_strerror(archive));
  }
  const auto at = static_cast<zip_uint64_t>(index);
  if (zip_set_file_compression(archive, at, ZIP_CM_DEFLATE, DEFLATE_LEVEL) != 0 ||
      zip_file_set_mtime(archive, at, std::time(nullptr), 0) != 0)
    throw std::runtime_error(zip_strerror(archive));
}

// Step 11. libzip compresses and writes everything when the archive is closed. An upload that
// disappears between being added here and that moment fails the whole backup (it is tried again on
// the next pass) rather than leaving a hole in the archive.
void write_archive(const fs::path& partial, const fs::path& snapshot, const std::vector<Upload>& uploads,
                   const std::string& metadata) {
  int code = 0;
  ZipHandle archive(zip_open(utf8(partial).c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code));
  if (!archive) throw std::runtime_error(zip_open_error(code));
  if (!add_file(archive.get(), snapshot, DATABASE_ENTRY))
    throw std::runtime_error("Não foi possível ler a cópia do banco de dados.");
  for (const auto& upload : uploads) add_file(archive.get(), upload.path, upload.entry);
  add_text(archive.get(), metadata, METADATA_ENTRY);
  if (zip_close(archive.get()) != 0) throw std::runtime_error(zip_strerror(archive.get()));
  archive.release();  // closed: nothing left to discard
}

// Step 12: every entry is read back to its end, which makes libzip test its CRC-32.
void verify_archive(const fs::path& partial) {
  int code = 0;
  ZipHandle archive(zip_open(utf8(partial).c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code));
  if (!archive) throw std::runtime_error(zip_open_error(code));
  if (zip_name_locate(archive.get(), DATABASE_ENTRY, 0) < 0)
    throw BackupError("O arquivo ZIP não contém o banco de dados.");
  const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  std::vector<char> buffer(1 << 20);
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    const char* raw_name = zip_get_name(archive.get(), index, 0);
    const std::string name = raw_name ? raw_name : std::to_string(i);
    const auto fail = [&] { throw BackupError("O arquivo ZIP apresentou erro em: " + name); };
    zip_file_t* file = zip_fopen_index(archive.get(), index, 0);
    if (!file) fail();
    zip_int64_t read = 0;
    while ((read = zip_fread(file, buffer.data(), buffer.size())) > 0) {
    }
    const int closed = zip_fclose(file);
    if (read < 0 || closed != 0) fail();
  }
}

std::optional<BackupFile> describe(const fs::path& path) {
  std::error_code error;
  const auto size = fs::file_size(path, error);
  if (error) return std::nullopt;
  const auto modified = fs::last_write_time(path, error);
  if (error) return std::nullopt;
  return BackupFile{utf8(path.filename()), path, size, format_bytes(static_cast<double>(size)),
                    local_timestamp(from_file_time(modified))};
}

void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove_all(path, ignored);
}

}  // namespace

BackupTestHooks current_test_hooks() {
  std::lock_guard lock(hooks_mutex);
  return test_hooks;
}

void set_backup_test_hooks(BackupTestHooks hooks) {
  std::lock_guard lock(hooks_mutex);
  test_hooks = std::move(hooks);
}

bool is_backup_archive_name(const std::string& name) {
  if (!has_prefix(name, ARCHIVE_PREFIX) && !has_prefix(name, LEGACY_ARCHIVE_PREFIX)) return false;
  return has_suffix(name, ".zip") && name.find_first_of("/\\") == std::string::npos;
}

ordered_json to_json(const BackupFile& file) {
  return ordered_json{{"name", file.name},
                      {"path", utf8(file.path)},
                      {"size_bytes", file.size_bytes},
                      {"size_text", file.size_text},
                      {"modified_at", file.modified_at}};
}

std::vector<BackupFile> list_backup_files(const fs::path& folder, std::optional<int> limit) {
  std::error_code error;
  if (!fs::is_directory(folder, error)) return {};
  std::vector<std::pair<fs::file_time_type, fs::path>> found;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    std::error_code entry_error;
    if (!it->is_regular_file(entry_error) || !is_backup_archive_name(utf8(it->path().filename()))) continue;
    const auto modified = it->last_write_time(entry_error);
    if (entry_error) continue;
    found.emplace_back(modified, it->path());
  }
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first > b.first;
    return a.second > b.second;  // same second: the later name first
  });
  if (limit) found.resize(std::min(found.size(), static_cast<size_t>(std::max(*limit, 0))));
  std::vector<BackupFile> files;
  for (const auto& [modified, path] : found) {
    if (auto file = describe(path)) files.push_back(std::move(*file));
  }
  return files;
}

int prune_backups(const fs::path& folder, int retention_count) {
  const size_t keep = static_cast<size_t>(std::max(retention_count, 1));
  const std::vector<BackupFile> files = list_backup_files(folder);
  int removed = 0;
  for (size_t i = keep; i < files.size(); ++i) {
    std::error_code error;
    // An archive that cannot be deleted (open elsewhere) is left for the next pruning.
    if (fs::remove(files[i].path, error) && !error) ++removed;
  }
  return removed;
}

ordered_json create_backup(const BackupRequest& request) {
  const fs::path backup_dir = request.backup_dir ? *request.backup_dir : default_backup_directory();
  const std::string reason = _safe_reason(request.reason);
  const BackupTestHooks hooks = current_test_hooks();

  std::lock_guard lock(BACKUP_LOCK);
  SystemTime started = std::chrono::system_clock::now();
  if (started <= last_start) started = last_start + std::chrono::microseconds(1);
  last_start = started;
  const std::string started_at = local_timestamp(started);
  const auto clock_started = std::chrono::steady_clock::now();

  _write_backup_status(request.data_dir, ordered_json{{"status", "running"},
                                                      {"message", "Criando backup..."},
                                                      {"current_reason", reason},
                                                      {"started_at", started_at}});
  fs::path partial;
  fs::path temporary;
  try {
    std::error_code error;
    if (!fs::is_regular_file(request.db_path, error))
      throw BackupError("O banco de dados do Zelto Vozero não foi encontrado.");
    fs::create_directories(backup_dir);
    const std::string name = std::string(ARCHIVE_PREFIX) + name_time(started) + "_" + reason + ".zip";
    const fs::path final_path = backup_dir / name;
    partial = backup_dir / (name + ".partial");
    temporary = backup_dir / (TEMPORARY_FOLDER_PREFIX + random_suffix());
    fs::create_directory(temporary);
    const fs::path snapshot = temporary / DATABASE_ENTRY;

    copy_database(request.db_path, snapshot);

    const std::vector<Upload> uploads = list_uploads(request.data_dir);
    if (hooks.after_uploads_listed) hooks.after_uploads_listed();
    const ordered_json metadata{{"app", "Zelto Vozero Vivazevorizo"},
                                {"app_version", request.app_version},
                                {"created_at", started_at},
                                {"reason", reason},
                                {"database_integrity", "OK"},
                                {"upload_file_count", uploads.size()},
                                {"format_version", 1}};
    write_archive(partial, snapshot, uploads,
                  metadata.dump(2, ' ', false, nlohmann::detail::error_handler_t::replace));
    if (hooks.before_verification) hooks.before_verification(partial);
    verify_archive(partial);

    // Flushed before it takes the final name, and the name flushed after: a final name always
    // stands for a complete, verified archive on disk.
    platform::replace_file_durably(partial, final_path);
    // The archive is good; a leftover temporary folder is only clutter and must not fail it.
    remove_quietly(temporary);

    const int removed = prune_backups(backup_dir, request.retention_count);
    const auto size = fs::file_size(final_path);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - clock_started).count();
    const ordered_json record{{"status", "success"},
                              {"message", "Backup criado e verificado com sucesso."},
                              {"last_success_at", now_timestamp()},
                              {"last_backup_path", utf8(final_path)},
                              {"last_backup_name", name},
                              {"last_size_bytes", size},
                              {"last_size_text", format_bytes(static_cast<double>(size))},
                              {"integrity_status", "OK"},
                              {"current_reason", reason},
                              {"removed_old_backups", removed},
                              {"duration_seconds", std::round(seconds * 100) / 100}};
    _write_backup_status(request.data_dir, record);
    return record;
  } catch (const std::exception& failure) {
    if (!partial.empty()) remove_quietly(partial);
    if (!temporary.empty()) remove_quietly(temporary);
    try {
      _write_backup_status(request.data_dir, ordered_json{{"status", "error"},
                                                          {"message", failure.what()},
                                                          {"integrity_status", "Falha"},
                                                          {"current_reason", reason},
                                                          {"last_error_at", now_timestamp()}});
    } catch (const std::exception&) {
      // The caller learns of the backup's own failure below; a status file that cannot be written
      // either (the data folder gone) has nothing to add to it.
    }
    throw;
  }
}

}  // namespace zv::backup_manager
