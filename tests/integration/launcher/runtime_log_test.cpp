// The runtime log: line layout, size rotation with the ".1" … ".5" names, thread names, and the
// launcher appending to a log that is about to rotate.
#include "desktop_launcher/runtime_log.h"
#include "harness.h"
#include "platform/platform.h"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>
#include <sys/file.h>

#include <ctime>
#include <fcntl.h>
#include <regex>
#include <thread>
#include <unistd.h>

namespace zv::launcher_test {
namespace {

using launcher::format_log_line;
using launcher::RotatingFileSink;

// Builds a time point from local calendar fields, as the log prints local time. std::tm counts
// years from 1900 and months from 0, so 2026 and 1 become 126 and 0. With tm_isdst at -1, mktime
// works out daylight saving itself. Milliseconds are added at the end because std::tm has no field
// for them.
std::chrono::system_clock::time_point local_time_point(int year, int month, int day, int hour, int minute, int second,
                                                       int millis) {
  std::tm parts{};
  parts.tm_year = year - 1900;
  parts.tm_mon = month - 1;
  parts.tm_mday = day;
  parts.tm_hour = hour;
  parts.tm_min = minute;
  parts.tm_sec = second;
  parts.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&parts)) + std::chrono::milliseconds(millis);
}

TEST(RuntimeLogLine, HasTimestampLevelThreadAndMessage) {
  struct Case {
    spdlog::level::level_enum level;
    const char* name;
  };
  const Case cases[] = {{spdlog::level::info, "INFO"},
                        {spdlog::level::warn, "WARNING"},
                        {spdlog::level::err, "ERROR"},
                        {spdlog::level::critical, "CRITICAL"}};
  // Single-digit fields and 7 milliseconds show the zero padding: the line must read 09:12:03,007.
  const auto when = local_time_point(2026, 1, 5, 9, 12, 3, 7);
  for (const auto& c : cases) {
    EXPECT_EQ(format_log_line(when, c.level, "ZeltoGestaoServer", "Servidor pronto"),
              std::string("2026-01-05 09:12:03,007 ") + c.name + " ZeltoGestaoServer Servidor pronto\n");
  }
}

// Writes one record of exactly `record_bytes` bytes (line break included) through the sink.
void log_record(spdlog::logger& logger, size_t record_bytes) {
  // Formats an empty message to learn how many bytes the timestamp, level, thread name and line
  // break take. The rest is filled with 'x'. It must run on the thread that logs, since the name's
  // length counts, and record_bytes must not be smaller than the overhead, or the unsigned
  // subtraction wraps to a huge length.
  const size_t overhead = format_log_line(std::chrono::system_clock::now(), spdlog::level::info,
                                          platform::current_thread_name(), "")
                              .size();
  logger.info(std::string(record_bytes - overhead, 'x'));
}

TEST(RotatingFileSink, RotatesOnlyWhenARecordWouldPassTheLimit) {
  struct Case {
    const char* name;
    size_t existing_bytes;
    size_t record_bytes;
    bool rotates;
  };
  // The limit is 1000 bytes and may be reached but not passed: 920 + 80 = 1000 stays in the file,
  // 921 + 80 = 1001 rotates. An empty file never rotates, even for 1500 bytes, since that would
  // only produce an empty older file.
  const Case cases[] = {
      {"empty file", 0, 80, false},
      {"record ends exactly at the limit", 920, 80, false},
      {"record passes the limit by one byte", 921, 80, true},
      {"oversized record into an empty file", 0, 1500, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path file = dir.path() / "runtime.log";
    // The file is filled before the sink is built, so the sink has to count bytes that were there
    // before it opened the log.
    write_file(file, std::string(c.existing_bytes, 'o'));
    auto logger = std::make_shared<spdlog::logger>("t", std::make_shared<RotatingFileSink>(file, 1000, 5));
    log_record(*logger, c.record_bytes);
    EXPECT_EQ(fs::exists(dir.path() / "runtime.log.1"), c.rotates);
    // After a rotation the current file holds the new record alone. Otherwise the record is added
    // behind the existing bytes.
    EXPECT_EQ(fs::file_size(file), c.rotates ? c.record_bytes : c.existing_bytes + c.record_bytes);
  }
}

TEST(RotatingFileSink, KeepsFiveOlderFilesNewestFirst) {
  TempDir dir;
  const fs::path file = dir.path() / "runtime.log";
  auto logger = std::make_shared<spdlog::logger>("t", std::make_shared<RotatingFileSink>(file, 100, 5));
  // Each record fills most of a file, so every record after the first rotates.
  for (int i = 0; i < 8; ++i) logger->info("record {} {}", i, std::string(40, 'x'));
  EXPECT_NE(read_file(file).find("record 7 "), std::string::npos);
  // Eight records are written, 0 to 7. The newest is in runtime.log, so file n holds record 7 - n:
  // record 6 in .1 down to record 2 in .5. Records 0 and 1 have been dropped.
  for (int n = 1; n <= 5; ++n) {
    const std::string expected = "record " + std::to_string(7 - n) + " ";
    EXPECT_NE(read_file(dir.path() / ("runtime.log." + std::to_string(n))).find(expected), std::string::npos)
        << "runtime.log." << n;
  }
  EXPECT_FALSE(fs::exists(dir.path() / "runtime.log.6"));
  // Six entries are the current log and its five older files, so rotation leaves no temporary file
  // behind either.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 6);
}

TEST(RotatingFileSink, NamesTheLoggingThread) {
  TempDir dir;
  const fs::path file = dir.path() / "runtime.log";
  auto logger = std::make_shared<spdlog::logger>("t", std::make_shared<RotatingFileSink>(file, 100000, 5));
  std::thread([&] {
    // This name is longer than the 15 characters Linux keeps for a thread, yet the log must show
    // it in full.
    platform::set_current_thread_name("ZeltoGestaoBackupScheduler");
    logger->info("named");
  }).join();
  // The first thread was joined before this one starts, which fixes the order of the two lines. A
  // thread that was never named gets "Thread-" and a number.
  std::thread([&] { logger->info("unnamed"); }).join();
  const auto lines = lines_of(read_file(file));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(std::regex_search(lines[0], std::regex(R"( INFO ZeltoGestaoBackupScheduler named$)"))) << lines[0];
  EXPECT_TRUE(std::regex_search(lines[1], std::regex(R"( INFO Thread-\d+ unnamed$)"))) << lines[1];
}

// The launcher itself appends its first line to a log near the limit. The test holds the
// single-instance lock, so the launcher logs its "Iniciando" line and ends at once.
TEST(LauncherRuntimeLog, RotatesAtTwoMillionBytesKeepingFiveOlderFiles) {
  struct Case {
    const char* name;
    size_t existing_bytes;
    bool rotates;
  };
  // In the second case 10 bytes are left before the limit. The timestamp alone is longer than
  // that, so the launcher's first line forces a rotation.
  const Case cases[] = {{"room left", 1000000, false}, {"next line would pass 2,000,000 bytes", 1999990, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path data = dir.path() / "data";
    fs::create_directories(data);
    const std::string current(c.existing_bytes, 'c');
    write_file(data / "runtime.log", current);
    for (int n = 1; n <= 5; ++n) write_file(data / ("runtime.log." + std::to_string(n)), "older " + std::to_string(n));

    // The launcher is a separate process, so this lock conflicts with its own attempt. O_CLOEXEC
    // keeps the descriptor from being passed on to it. LOCK_NB makes the test fail at once instead
    // of hanging if the lock is already taken.
    const int lock = open((data / "zelto-vozero.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_EQ(flock(lock, LOCK_EX | LOCK_NB), 0);
    Child launcher({LAUNCHER_BIN.string()}, launcher_env(data, dir.path() / "home", ""), dir.path(), "launcher");
    EXPECT_EQ(launcher.wait(60s), 0);
    // Closing the descriptor releases the lock, so this must come after the wait. Released
    // earlier, the launcher could get the lock and start up in full.
    close(lock);

    const std::string log = read_file(data / "runtime.log");
    const std::string first_line_pattern = R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} INFO MainThread Iniciando )"
                                           R"(Zelto Vozero Vivazevorizo 1\.1\.12\n$)";
    if (c.rotates) {
      EXPECT_TRUE(std::regex_search(log, std::regex(first_line_pattern))) << log;
      EXPECT_EQ(read_file(data / "runtime.log.1"), current);
      // Each older file moves up by one: .2 now holds "older 1" and .5 holds "older 4". The former
      // .5, with "older 5", is gone.
      for (int n = 2; n <= 5; ++n) {
        EXPECT_EQ(read_file(data / ("runtime.log." + std::to_string(n))), "older " + std::to_string(n - 1));
      }
    } else {
      // Stops the test here if nothing was appended. A log shorter than before would also make the
      // substr call below throw.
      ASSERT_GT(log.size(), current.size());
      EXPECT_EQ(log.substr(0, current.size()), current);
      EXPECT_TRUE(std::regex_search(log.substr(current.size()), std::regex(first_line_pattern)));
      for (int n = 1; n <= 5; ++n) {
        EXPECT_EQ(read_file(data / ("runtime.log." + std::to_string(n))), "older " + std::to_string(n));
      }
    }
    EXPECT_FALSE(fs::exists(data / "runtime.log.6"));
  }
}

}  // namespace
}  // namespace zv::launcher_test
