// Bringing a backup archive back: the archive is checked and extracted aside, the current data is
// backed up, then the database is copied into the live file in one step and the uploads folder is
// swapped in. Uses nothing of the web application: the caller hands in the start-up preparation.
#pragma once
#include "backup_manager/backup_manager.h"

#include <functional>
#include <string>

namespace zv::backup_manager {

inline constexpr const char* SAFETY_BACKUP_REASON = "antes_da_restauracao";

struct RestoreRequest {
  fs::path archive;
  // The name the archive was listed or uploaded under: an archive without metadata is accepted only
  // under the legacy prefix. Empty: the archive's own file name.
  std::string archive_name;
  fs::path data_dir;
  fs::path db_path;
  std::optional<fs::path> backup_dir;  // where the safety backup goes; the default folder when absent
  int retention_count = 30;
  std::string app_version;
  // The start-up preparation (upgrades of older shapes, default settings, sequence floors), run on
  // the live database file once the restored data is in place. May be empty.
  std::function<void(const fs::path& db_path)> prepare_database;
};

struct RestoreResult {
  std::string archive_name;
  std::string archive_created_at;  // from the archive's metadata; empty for a legacy archive
  std::string safety_backup_name;  // the archive of the data as it was before the restore
  std::size_t upload_file_count = 0;
};

// Restores an archive over the data directory. One restore runs at a time in the process.
// Refusals (not a ZIP, not this program's, no database, a damaged entry, an unsafe entry name, a
// database failing quick_check) throw BackupError with the Portuguese text before anything is
// changed. A failure after the database copy puts the previous database and uploads back and throws
// BackupError saying so.
RestoreResult restore_backup(const RestoreRequest& request);

}  // namespace zv::backup_manager
