// The scheduler loop and its one thread.
#include "backup_manager/scheduler.h"

#include "backup_manager/internal.h"

#include "platform/platform.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <condition_variable>
#include <mutex>

namespace zv::backup_manager {
namespace {

// The stop signal: an event the loop waits on with a time-out.
class StopSignal {
 public:
  // The flag is set under the mutex, so a waiter that has just tested it and is about to sleep
  // can't miss the notification.
  void raise() {
    {
      std::lock_guard lock(mutex_);
      raised_ = true;
    }
    changed_.notify_all();
  }
  // A raised signal stays raised, so it has to be cleared before a new loop starts; otherwise that
  // loop's first wait answers true and it ends without a pass.
  void clear() {
    std::lock_guard lock(mutex_);
    raised_ = false;
  }
  // Answers true when raised before the time is up.
  bool wait_for(std::chrono::seconds time) {
    std::unique_lock lock(mutex_);
    // The predicate is tested before sleeping and after every wake-up: a signal raised before the
    // call answers at once, and a spurious wake-up goes on waiting.
    return changed_.wait_for(lock, time, [this] { return raised_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool raised_ = false;
};

StopSignal SCHEDULER_STOP;
// Guards SCHEDULER_THREAD and is held across the joins. The scheduler thread never takes it, so
// joining under it can't deadlock.
std::mutex scheduler_mutex;
// Never destroyed: the thread runs until the process ends unless stopped, and a joinable
// std::thread destroyed at exit would abort the process.
std::thread* SCHEDULER_THREAD = nullptr;
// Atomic because the thread clears it at its end without holding scheduler_mutex.
std::atomic<bool> scheduler_running{false};

bool switched_on(const std::map<std::string, std::string>& settings, const std::string& key) {
  auto it = settings.find(key);
  return it != settings.end() && it->second == "1";
}

std::optional<std::string> setting(const std::map<std::string, std::string>& settings, const std::string& key) {
  auto it = settings.find(key);
  if (it == settings.end()) return std::nullopt;
  return it->second;
}

}  // namespace

// Surrounding blanks and one sign are accepted, then digits only. With fallback 30 and bounds 5 to
// 1440, " +45 " gives 45, "12x" and "-" give 30, and "-7" is read as -7 and raised to 5.
int64_t _parse_positive_int(const std::optional<std::string>& text, int64_t fallback, int64_t minimum,
                            int64_t maximum) {
  int64_t value = fallback;
  if (text && !text->empty()) {
    size_t begin = 0;
    size_t end = text->size();
    while (begin < end && std::isspace(static_cast<unsigned char>((*text)[begin]))) ++begin;
    while (end > begin && std::isspace(static_cast<unsigned char>((*text)[end - 1]))) --end;
    size_t at = begin;
    bool negative = false;
    if (at < end && ((*text)[at] == '+' || (*text)[at] == '-')) negative = (*text)[at++] == '-';
    bool readable = at < end;
    // Digits beyond what fits are clamped anyway; saturate instead of overflowing.
    int64_t magnitude = 0;
    for (size_t i = at; readable && i < end; ++i) {
      const char c = (*text)[i];
      if (!std::isdigit(static_cast<unsigned char>(c))) readable = false;
      else if (magnitude < INT64_MAX / 10 - 10) magnitude = magnitude * 10 + (c - '0');
    }
    if (readable) value = negative ? -magnitude : magnitude;
  }
  return std::min(std::max(value, minimum), maximum);
}

// A timestamp later than `now` counts as 0 seconds. No value is different from 0:
// scheduled_backup_reason takes it as a backup being due.
std::optional<double> _seconds_since(const std::optional<std::string>& timestamp, SystemTime now) {
  if (!timestamp || timestamp->empty()) return std::nullopt;
  SystemTime then;
  if (!parse_local_timestamp(*timestamp, then)) return std::nullopt;
  return std::max(0.0, std::chrono::duration<double>(now - then).count());
}

std::optional<std::string> scheduled_backup_reason(const std::map<std::string, std::string>& settings,
                                                   const ordered_json& status, bool startup_considered,
                                                   SystemTime now) {
  if (!switched_on(settings, "backup_enabled")) return std::nullopt;
  // Tested before the interval, so the first pass makes a backup even when the last success is
  // only minutes old.
  if (!startup_considered && switched_on(settings, "backup_on_startup")) return "inicio";
  // Minutes: "2" becomes 5, so a backup is due after 300 seconds; a missing setting becomes 30, or
  // 1800 seconds.
  const int64_t interval = _parse_positive_int(setting(settings, "backup_interval_minutes"), 30, 5, 1440);
  std::optional<std::string> last_success;
  if (status.is_object() && status.contains("last_success_at") && status["last_success_at"].is_string())
    last_success = status["last_success_at"].get<std::string>();
  const std::optional<double> elapsed = _seconds_since(last_success, now);
  // Without a readable last success a backup is due at once; an age exactly equal to the interval
  // is due too.
  if (!elapsed || *elapsed >= static_cast<double>(interval * 60)) return "automatico";
  return std::nullopt;
}

void run_backup_scheduler(const SchedulerArgs& args, const SchedulerEnvironment& env) {
  // A stop during this first wait ends the loop before any backup.
  if (env.wait(SCHEDULER_FIRST_WAIT)) return;
  bool startup_considered = false;
  for (;;) {
    try {
      const auto settings = read_backup_settings(args.db_path);
      const ordered_json status = read_backup_status(args.data_dir);
      if (auto reason = scheduled_backup_reason(settings, status, startup_considered, env.now())) {
        BackupRequest request;
        request.data_dir = args.data_dir;
        request.db_path = args.db_path;
        request.backup_dir = resolve_backup_directory(setting(settings, "backup_directory"));
        request.retention_count =
            static_cast<int>(_parse_positive_int(setting(settings, "backup_retention_count"), 30, 3, 200));
        request.reason = *reason;
        request.app_version = args.app_version;
        // Runs on this thread, so a stop raised meanwhile is noticed only at the wait that ends
        // the pass.
        env.backup(request);
      }
    } catch (...) {
      // A failed backup has written its "error" state to the status file, which the backup page
      // shows; anything else that failed is tried again on the next pass.
    }
    // Set after the first pass whatever came of it: a start-up backup that failed, or was switched
    // off then, is not made later as "inicio"; from here only the interval decides.
    startup_considered = true;
    if (env.wait(SCHEDULER_PASS_WAIT)) return;
  }
}

std::thread::id start_backup_scheduler(const fs::path& data_dir, const fs::path& db_path,
                                       const std::string& app_version) {
  std::lock_guard lock(scheduler_mutex);
  if (SCHEDULER_THREAD && scheduler_running) return SCHEDULER_THREAD->get_id();
  if (SCHEDULER_THREAD) {
    SCHEDULER_THREAD->join();  // it has ended
    delete SCHEDULER_THREAD;
    SCHEDULER_THREAD = nullptr;
  }
  SCHEDULER_STOP.clear();
  // Set before the thread exists, so that it can't overwrite the false the thread stores when its
  // loop ends.
  scheduler_running = true;
  SchedulerArgs args{data_dir, db_path, app_version};
  // The closure owns its copies of the paths and version, since the caller's references may be
  // gone while the thread still runs.
  SCHEDULER_THREAD = new std::thread([args = std::move(args)] {
    platform::set_current_thread_name(SCHEDULER_THREAD_NAME);
    SchedulerEnvironment env;
    env.now = [] { return std::chrono::system_clock::now(); };
    env.wait = [](std::chrono::seconds time) { return SCHEDULER_STOP.wait_for(time); };
    env.backup = [](const BackupRequest& request) { create_backup(request); };
    run_backup_scheduler(args, env);
    scheduler_running = false;
  });
  return SCHEDULER_THREAD->get_id();
}

void stop_backup_scheduler() {
  std::lock_guard lock(scheduler_mutex);
  if (!SCHEDULER_THREAD) return;
  // Must come before the join, which would otherwise wait on a loop that has no other way to end.
  // The mutex stays held meanwhile, so a concurrent start waits and then creates a fresh thread.
  SCHEDULER_STOP.raise();
  SCHEDULER_THREAD->join();
  delete SCHEDULER_THREAD;
  SCHEDULER_THREAD = nullptr;
  scheduler_running = false;
}

}  // namespace zv::backup_manager
