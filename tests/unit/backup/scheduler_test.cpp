// The scheduler's rules with a pinned clock, and its loop driven by a wait that returns at once.
#include "backup_manager/internal.h"
#include "backup_manager/scheduler.h"
#include "unit/backup/backup_fixture.h"

#include <fstream>

namespace zv::backup_manager::test {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

// Tests when a backup falls due and how the scheduler loop acts on it, mostly without real
// waiting. The rule tests call the parsing and decision functions directly with fixed times, which
// this helper makes from local timestamps. The loop tests replace the clock, the wait and the
// backup: each wait moves the clock forward, and each successful backup writes its time to the
// status file, where the next pass finds it. The last test starts the real thread and looks for it
// by name.
SystemTime at(const std::string& timestamp) {
  SystemTime time;
  EXPECT_TRUE(parse_local_timestamp(timestamp, time)) << timestamp;
  return time;
}

TEST(SchedulerRules, ParsePositiveIntReadsAndClamps) {
  struct Case {
    std::optional<std::string> text;
    int64_t fallback, minimum, maximum, expected;
  };
  // Text that is not a whole number gives the fallback, while a readable number is pulled into the
  // range: "0" becomes 5, "abc" becomes 30. A number too large for 64 bits counts as readable and
  // gives the maximum.
  const std::vector<Case> cases{
      {"0", 30, 5, 1440, 5},         {"abc", 30, 5, 1440, 30},   {"", 30, 5, 1440, 30},
      {std::nullopt, 30, 5, 1440, 30}, {"100000", 30, 5, 1440, 1440}, {" 45 ", 30, 5, 1440, 45},
      {"+10", 30, 5, 1440, 10},      {"-3", 30, 5, 1440, 5},     {"12abc", 30, 5, 1440, 30},
      {"4.5", 30, 5, 1440, 30},      {"99999999999999999999999", 30, 5, 1440, 1440},
      {"1", 30, 3, 200, 3},          {"500", 30, 3, 200, 200},
  };
  for (const auto& c : cases)
    EXPECT_EQ(_parse_positive_int(c.text, c.fallback, c.minimum, c.maximum), c.expected) << c.text.value_or("(none)");
}

TEST(SchedulerRules, SecondsSinceReadsLocalDatesAndTimestamps) {
  // The expected values count back from 09:12:03: 09:10:33 is 90 s earlier, 09:10 without seconds
  // is 123 s, and a bare date means midnight, 33123 s.
  const SystemTime now = at("2026-01-05T09:12:03");
  const std::vector<std::pair<std::optional<std::string>, std::optional<double>>> cases{
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"ontem", std::nullopt},
      {"2026-02-30T10:00:00", std::nullopt},
      {"2026-01-05T09:10:33", 90.0},
      {"2026-01-05 09:10:33", 90.0},
      {"2026-01-05T09:10", 123.0},
      {"2026-01-05T09:12:02.5", 0.5},
      {"2026-01-05", 9 * 3600 + 12 * 60 + 3.0},
      {"2026-01-06T00:00:00", 0.0},  // in the future: the clock was set back
  };
  for (const auto& [text, expected] : cases) {
    const auto elapsed = _seconds_since(text, now);
    // Fatal, because the value is dereferenced below; a mismatch here would read an empty
    // optional.
    ASSERT_EQ(elapsed.has_value(), expected.has_value()) << text.value_or("(none)");
    if (expected) {
      EXPECT_NEAR(*elapsed, *expected, 1e-6) << *text;
    }
  }
}

TEST(SchedulerRules, DueRuleAndStartUpBackup) {
  const SystemTime now = at("2026-01-05T12:00:00");
  struct Case {
    const char* name;
    std::string enabled, on_startup, interval;
    std::optional<std::string> last_success;
    bool startup_considered;
    std::optional<std::string> reason;
  };
  // On the first pass the start-up backup ignores the interval: a success one minute ago still
  // gives "inicio". Later only elapsed time counts, and reaching the interval exactly is enough.
  // The clamped intervals show in the choice of times: 6 minutes is due only because 0 became 5,
  // and 23 hours is not due because 100000 became 1440 minutes.
  const std::vector<Case> cases{
      {"never, first pass", "1", "1", "30", std::nullopt, false, "inicio"},
      {"recent, first pass", "1", "1", "30", "2026-01-05T11:59:00", false, "inicio"},
      {"never, start-up off", "1", "0", "30", std::nullopt, false, "automatico"},
      {"recent, start-up off", "1", "0", "30", "2026-01-05T11:59:00", false, std::nullopt},
      {"within the interval", "1", "1", "30", "2026-01-05T11:31:00", true, std::nullopt},
      {"exactly the interval", "1", "1", "30", "2026-01-05T11:30:00", true, "automatico"},
      {"past the interval", "1", "1", "30", "2026-01-05T11:00:00", true, "automatico"},
      {"interval 0 means 5", "1", "1", "0", "2026-01-05T11:54:00", true, "automatico"},
      {"interval abc means 30", "1", "1", "abc", "2026-01-05T11:40:00", true, std::nullopt},
      {"interval 100000 means 1440", "1", "1", "100000", "2026-01-04T13:00:00", true, std::nullopt},
      {"unreadable last success", "1", "1", "30", "ontem", true, "automatico"},
      {"last success in the future", "1", "1", "30", "2026-01-05T18:00:00", true, std::nullopt},
      {"enabled 'true' is off", "true", "1", "30", std::nullopt, false, std::nullopt},
      {"enabled '0' is off", "0", "1", "30", std::nullopt, true, std::nullopt},
  };
  for (const auto& c : cases) {
    const std::map<std::string, std::string> settings{{"backup_enabled", c.enabled},
                                                      {"backup_on_startup", c.on_startup},
                                                      {"backup_interval_minutes", c.interval}};
    // A null last success is how the status says that no backup has succeeded yet.
    ordered_json status{{"status", "success"}, {"last_success_at", nullptr}};
    if (c.last_success) status["last_success_at"] = *c.last_success;
    EXPECT_EQ(scheduled_backup_reason(settings, status, c.startup_considered, now), c.reason) << c.name;
  }
}

// The loop over a real data directory, with a clock the waits move forward and a backup that only
// records its request and, when it succeeds, the success time in the status file.
class SchedulerLoop : public BackupTest {
 protected:
  // Opens and closes its own connection, so the value is committed before the next pass reads the
  // settings.
  void set(const std::string& key, const std::string& value) {
    SQLite::Database db(db_path.string(), SQLite::OPEN_READWRITE);
    SQLite::Statement upsert(db, "INSERT INTO app_settings VALUES (?, ?) ON CONFLICT(setting_key) DO UPDATE "
                                 "SET setting_value = excluded.setting_value");
    upsert.bind(1, key);
    upsert.bind(2, value);
    upsert.exec();
  }

  // Runs the loop for `passes` passes; `between(pass)` runs in the wait after each pass.
  void run(int passes, std::function<void(int)> between = nullptr) {
    SchedulerEnvironment env;
    env.now = [this] { return clock; };
    env.wait = [this, passes, between](seconds time) {
      waits.push_back(time);
      clock += time;
      // The loop waits once before its first pass, so the number of finished passes is one less
      // than the number of waits. run(2) therefore records three waits, and the third returns
      // true, which ends the loop.
      const int pass = static_cast<int>(waits.size()) - 1;  // passes finished so far
      if (pass > 0 && between) between(pass);
      return pass >= passes;
    };
    env.backup = [this](const BackupRequest& request) {
      requests.push_back(request);
      // Fails once only, and throws before the status is written, so the next pass still finds no
      // successful backup.
      if (fail_next) {
        fail_next = false;
        throw BackupError("disco cheio");
      }
      // Uses the simulated clock; with the real time, the elapsed time computed in the next pass
      // would be meaningless.
      _write_backup_status(data_dir, ordered_json{{"status", "success"}, {"last_success_at", local_timestamp(clock)}});
    };
    run_backup_scheduler(SchedulerArgs{data_dir, db_path, "1.1.12"}, env);
  }

  std::vector<std::string> reasons() const {
    std::vector<std::string> out;
    for (const auto& request : requests) out.push_back(request.reason);
    return out;
  }

  // Moved only by the waits, so a backup takes no time and pass n runs at 08:00:06 plus n - 1
  // minutes.
  SystemTime clock = at("2026-01-05T08:00:00");
  std::vector<seconds> waits;
  std::vector<BackupRequest> requests;
  bool fail_next = false;
};

TEST_F(SchedulerLoop, StartUpBackupThenEveryIntervalWithTheSettingsOfEachPass) {
  set("backup_interval_minutes", "5");
  set("backup_retention_count", "1");
  set("backup_directory", (root / "copias").string());
  run(8);
  // The 6 s before the first pass and the 60 s after each of the 8 passes make nine waits.
  EXPECT_EQ(waits, (std::vector<seconds>{seconds(6), seconds(60), seconds(60), seconds(60), seconds(60), seconds(60),
                                         seconds(60), seconds(60), seconds(60)}));
  // Start-up at 08:00:06, then due again at 08:05:06 (pass 6).
  EXPECT_EQ(reasons(), (std::vector<std::string>{"inicio", "automatico"}));
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].backup_dir, root / "copias");
  // The setting was 1; the loop raises it to the minimum of 3.
  EXPECT_EQ(requests[0].retention_count, 3);
  EXPECT_EQ(requests[0].app_version, "1.1.12");
  EXPECT_EQ(requests[0].data_dir, data_dir);
}

TEST_F(SchedulerLoop, FailedBackupIsDroppedAndTriedAgainNextPass) {
  fail_next = true;
  // Pass 1 fails, pass 2 succeeds a minute later, and pass 3 is too soon for another. The start-up
  // chance is used up even by a failure, hence the second reason.
  run(3);
  EXPECT_EQ(reasons(), (std::vector<std::string>{"inicio", "automatico"}))
      << "a failed start-up backup is followed by an automatic one while no backup ever succeeded";
}

TEST_F(SchedulerLoop, StartUpOffMakesAnAutomaticBackupAtOnceWhenNoneWasEverMade) {
  set("backup_on_startup", "0");
  // The second pass adds nothing, because the first has recorded its success.
  run(2);
  EXPECT_EQ(reasons(), std::vector<std::string>{"automatico"});
}

TEST_F(SchedulerLoop, DisabledAtStartUpThenEnabledGivesAnAutomaticBackup) {
  set("backup_enabled", "0");
  run(3, [this](int pass) {
    // Runs in the wait after pass 1, so pass 2 is the first to see the setting. The start-up
    // chance went by while backups were off, which is why the reason is not "inicio".
    if (pass == 1) set("backup_enabled", "1");
  });
  EXPECT_EQ(reasons(), std::vector<std::string>{"automatico"});
}

TEST_F(SchedulerLoop, StopDuringTheFirstWaitMakesNoBackup) {
  SchedulerEnvironment env;
  env.now = [] { return std::chrono::system_clock::now(); };
  // Returning true from the very first wait asks the loop to stop before any pass.
  env.wait = [](seconds) { return true; };
  env.backup = [this](const BackupRequest& request) { requests.push_back(request); };
  run_backup_scheduler(SchedulerArgs{data_dir, db_path, ""}, env);
  EXPECT_TRUE(requests.empty());
}

// Reads the thread names from Linux's /proc. An empty result means that no thread has the name
// yet, so the caller has to try again.
std::string thread_comm(std::thread::id) {
  // The scheduler names itself; find it among the process's threads.
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "comm");
    std::string name;
    std::getline(in, name);
    if (name.rfind("ZeltoGestao", 0) == 0) return name;
  }
  return "";
}

TEST_F(SchedulerLoop, StartsOneNamedThreadAndStopsCleanly) {
  const auto first = start_backup_scheduler(data_dir, db_path, "1.1.12");
  const auto second = start_backup_scheduler(data_dir, db_path, "1.1.12");
  // A second start while the scheduler runs gives back the same thread instead of adding one.
  EXPECT_EQ(first, second);
  std::string name;
  // The thread sets its name only once it is running, so the first looks may miss it; 500 tries of
  // 2 ms allow it about a second.
  for (int i = 0; i < 500 && name.empty(); ++i) {
    name = thread_comm(first);
    if (name.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // Linux keeps at most 15 characters of a thread name, so only that much of the constant can be
  // compared.
  EXPECT_EQ(name, std::string(SCHEDULER_THREAD_NAME).substr(0, 15));
  stop_backup_scheduler();  // raised during the first 6 s wait: returns without a backup
  // No status file means that no backup left a result before the stop.
  EXPECT_FALSE(fs::exists(data_dir / STATUS_FILE_NAME));
  // Starting must work again after a stop, and the stop that follows at once must return as well.
  const auto third = start_backup_scheduler(data_dir, db_path, "1.1.12");
  stop_backup_scheduler();
  (void)third;
}

}  // namespace
}  // namespace zv::backup_manager::test
