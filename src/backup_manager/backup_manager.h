// Verified backups: one ZIP archive of the database snapshot, the uploads and a metadata entry; the
// status file of the last attempt; listing and pruning of the backup folder. Uses nothing of the web
// application: callers hand in the data directory, the database path and the program's version.
#pragma once
#include <SQLiteCpp/SQLiteCpp.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace zv::backup_manager {

namespace fs = std::filesystem;
using ordered_json = nlohmann::ordered_json;

inline constexpr const char* ARCHIVE_PREFIX = "ZeltoGestao_Backup_";
// Archives of older installations: listed, pruned and downloadable, never written.
inline constexpr const char* LEGACY_ARCHIVE_PREFIX = "ZeltoSmart_Backup_";
inline constexpr const char* DEFAULT_FOLDER_NAME = "Zelto Vozero Backups";
inline constexpr const char* STATUS_FILE_NAME = "backup_status.json";
inline constexpr const char* DATABASE_ENTRY = "zelto_smart.db";
inline constexpr const char* METADATA_ENTRY = "backup_info.json";

// A failed backup; what() is the Portuguese text written to the status file.
class BackupError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "Zelto Vozero Backups" in the user's documents folder.
fs::path default_backup_directory();
// The folder named by the backup_directory setting: "~" and environment references expanded, made
// absolute with ".." and links resolved; blank means the default folder. Neither created nor checked.
fs::path resolve_backup_directory(const std::optional<std::string>& setting);

// "512 B", "1.5 KB", "1024.0 TB"; an absent size counts as 0.
std::string format_bytes(std::optional<double> size);

// The record of the last attempt, or the "never" / "unknown" record when there is no usable file.
ordered_json read_backup_status(const fs::path& data_dir);
// Merges fields into the current record, stamps updated_at and replaces the file in one step; the
// new file is on disk before the call returns.
void _write_backup_status(const fs::path& data_dir, const ordered_json& fields);

// The five backup settings as stored (defaults where missing); values are not range-checked.
std::map<std::string, std::string> read_backup_settings(const fs::path& db_path);

// quick_check: valid only for exactly one row reading "ok"; the message joins every row with "; ".
std::pair<bool, std::string> _database_integrity(SQLite::Database& db);

// "Manual Backup!" -> "manual_backup"; nothing left -> "automatico".
std::string _safe_reason(const std::string& reason);

// Whether a plain file name is one of the archives this folder lists (either prefix, ".zip").
bool is_backup_archive_name(const std::string& name);

struct BackupFile {
  std::string name;
  fs::path path;
  std::uintmax_t size_bytes = 0;
  std::string size_text;
  std::string modified_at;
};
ordered_json to_json(const BackupFile& file);

// The archives directly in the folder, newest first; at most `limit` of them when given.
std::vector<BackupFile> list_backup_files(const fs::path& folder, std::optional<int> limit = std::nullopt);
// Deletes the archives beyond the newest max(retention_count, 1); answers how many were deleted.
// Partial files and anything else in the folder are left alone.
int prune_backups(const fs::path& folder, int retention_count);

struct BackupRequest {
  fs::path data_dir;
  fs::path db_path;
  std::optional<fs::path> backup_dir;  // the default folder when absent
  int retention_count = 30;
  std::string reason = "automatico";
  std::string app_version;
};

// Makes one verified archive and prunes the folder; answers the success record. One backup runs at a
// time in the process: a second caller waits for the first. On failure the "error" status is written
// and BackupError (or the underlying error) is thrown; no archive with a final name is left behind.
ordered_json create_backup(const BackupRequest& request);

}  // namespace zv::backup_manager
