// Pieces shared by the files of the backup module: local time as text, UTF-8 paths, and the hooks
// through which tests reach into the middle of a backup.
#pragma once
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

namespace zv::backup_manager {

namespace fs = std::filesystem;
using SystemTime = std::chrono::system_clock::time_point;

// "2026-01-05T09:12:03" in local time.
std::string local_timestamp(SystemTime time);
std::string now_timestamp();
// Parses local ISO 8601 text ("2026-01-05", "2026-01-05T09:12", "2026-01-05 09:12:03.5");
// false for anything else.
bool parse_local_timestamp(const std::string& text, SystemTime& time);

std::string utf8(const fs::path& path);

// Tests only: called inside create_backup and restore_backup after the uploads were listed, and after the partial
// archive was written (with its path) before it is read back. Empty in the program.
struct BackupTestHooks {
  std::function<void()> after_uploads_listed;
  std::function<void(const fs::path& partial)> before_verification;
  // Inside restore_backup, right after the restored database was copied into the live file.
  std::function<void()> after_restore_copy;
};
BackupTestHooks current_test_hooks();
void set_backup_test_hooks(BackupTestHooks hooks);

}  // namespace zv::backup_manager
