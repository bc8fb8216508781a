// The runtime log: one line per record from every thread of the process, in a file that rotates by
// size to "<name>.1" (newest) up to "<name>.5" (oldest).
#pragma once
#include <spdlog/sinks/base_sink.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>

namespace zv::launcher {

inline constexpr std::size_t RUNTIME_LOG_MAX_BYTES = 2000000;
inline constexpr int RUNTIME_LOG_BACKUPS = 5;

// "2026-01-05 09:12:03,417 INFO ZeltoGestaoServer message" plus a line break, in local time.
std::string format_log_line(std::chrono::system_clock::time_point time, spdlog::level::level_enum level,
                            std::string_view thread_name, std::string_view message);

// Appends formatted records to a file. A record that would take the file past `max_bytes` first moves
// the file to "<file>.1" (older ones shift up, the one past `backups` is dropped). The size is read
// from the file itself, so a second process appending to the same file is accounted for.
// Every record is flushed at once: the log must hold the last line before a crash.
class RotatingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  RotatingFileSink(std::filesystem::path file, std::size_t max_bytes, int backups);

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override;

 private:
  void rotate();
  std::filesystem::path backup_name(int index) const;

  std::filesystem::path file_;
  std::size_t max_bytes_;
  int backups_;
  std::ofstream out_;
};

// Makes a rotating "runtime.log" at INFO the process's default logger, so that every component
// that logs through spdlog (the HTTP server included) writes there.
void configure_runtime_log(const std::filesystem::path& file);

}  // namespace zv::launcher
