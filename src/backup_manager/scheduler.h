// The background thread that makes the automatic backups: one shortly after start-up, then one
// whenever the last good backup is older than the configured interval. Settings are read anew on
// every pass, so changes on the backup page apply within a minute.
#pragma once
#include "backup_manager/backup_manager.h"

#include <chrono>
#include <functional>
#include <thread>

namespace zv::backup_manager {

using SystemTime = std::chrono::system_clock::time_point;

struct SchedulerArgs {
  fs::path data_dir;
  fs::path db_path;
  std::string app_version;
};

// What the loop touches outside itself. The program uses the system clock, the stop signal and
// create_backup; tests put a pinned clock and a wait that returns at once in their place.
struct SchedulerEnvironment {
  std::function<SystemTime()> now;
  // Waits for the given time or until the stop signal; answers true when the loop must end.
  std::function<bool(std::chrono::seconds)> wait;
  std::function<void(const BackupRequest&)> backup;
};

inline constexpr auto SCHEDULER_FIRST_WAIT = std::chrono::seconds(6);
inline constexpr auto SCHEDULER_PASS_WAIT = std::chrono::seconds(60);
inline constexpr const char* SCHEDULER_THREAD_NAME = "ZeltoGestaoBackupScheduler";

// Empty, absent or unreadable text gives the fallback; the result is kept within the bounds.
int64_t _parse_positive_int(const std::optional<std::string>& text, int64_t fallback, int64_t minimum, int64_t maximum);

// Seconds from a local ISO date or timestamp to `now`, never below 0; none for empty or unreadable text.
std::optional<double> _seconds_since(const std::optional<std::string>& timestamp,
                                     SystemTime now = std::chrono::system_clock::now());

// The reason of the backup a pass makes ("inicio", "automatico"), or none.
std::optional<std::string> scheduled_backup_reason(const std::map<std::string, std::string>& settings,
                                                   const ordered_json& status, bool startup_considered, SystemTime now);

// The loop itself, on the calling thread; ends when env.wait answers true. Failures of a pass are
// dropped: the status file already holds the error, and the next pass tries again.
void run_backup_scheduler(const SchedulerArgs& args, const SchedulerEnvironment& env);

// Starts the one scheduler thread of the process (a second call while it runs answers the same
// thread). The thread does not keep the process alive.
std::thread::id start_backup_scheduler(const fs::path& data_dir, const fs::path& db_path,
                                       const std::string& app_version = "");
// Raises the stop signal and waits for the thread; a backup in progress is finished first.
void stop_backup_scheduler();

}  // namespace zv::backup_manager
