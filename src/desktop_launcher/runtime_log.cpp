/*
 * Turns log records into text lines and appends them to a file that is rotated by size.
 * configure_runtime_log puts one RotatingFileSink behind spdlog's default logger; a record passes
 * from there to sink_it_, which formats it with format_log_line, calls rotate if the line would
 * not fit, then writes and flushes. The base sink's mutex is held around sink_it_ and flush_, so
 * the stream and the renames need no lock of their own.
 */
#include "desktop_launcher/runtime_log.h"

#include "platform/platform.h"

#include <spdlog/spdlog.h>

#include <ctime>
#include <memory>

namespace zv::launcher {
namespace {

namespace fs = std::filesystem;

std::string_view level_name(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace: return "TRACE";
    case spdlog::level::debug: return "DEBUG";
    case spdlog::level::info: return "INFO";
    case spdlog::level::warn: return "WARNING";
    case spdlog::level::err: return "ERROR";
    case spdlog::level::critical: return "CRITICAL";
    default: return "NOTSET";
  }
}

}  // namespace

std::string format_log_line(std::chrono::system_clock::time_point time, spdlog::level::level_enum level,
                            std::string_view thread_name, std::string_view message) {
  using namespace std::chrono;
  const auto since_epoch = time.time_since_epoch();
  const auto whole_seconds = duration_cast<seconds>(since_epoch);
  // What is left after whole seconds are cut off: 5.417 s after the epoch gives 5 and 417, written
  // as ",417".
  const auto millis = duration_cast<milliseconds>(since_epoch - whole_seconds).count();
  const std::tm parts = platform::local_time(static_cast<std::time_t>(whole_seconds.count()));
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &parts);
  char fraction[8];
  std::snprintf(fraction, sizeof fraction, ",%03d", static_cast<int>(millis));
  std::string line;
  line.reserve(40 + thread_name.size() + message.size());
  line.append(stamp).append(fraction).append(" ");
  line.append(level_name(level)).append(" ");
  line.append(thread_name).append(" ");
  line.append(message).append("\n");
  return line;
}

RotatingFileSink::RotatingFileSink(fs::path file, std::size_t max_bytes, int backups)
    : file_(std::move(file)), max_bytes_(max_bytes), backups_(backups) {
  out_.open(file_, std::ios::binary | std::ios::app);
}

fs::path RotatingFileSink::backup_name(int index) const {
  fs::path name = file_;
  name += "." + std::to_string(index);
  return name;
}

void RotatingFileSink::rotate() {
  out_.close();
  std::error_code ignored;
  fs::remove(backup_name(backups_), ignored);
  // Goes from the highest number down so that no rename lands on a backup not yet moved: with 5
  // backups, .4 becomes .5 first and .1 becomes .2 last.
  for (int index = backups_ - 1; index >= 1; --index) {
    if (fs::exists(backup_name(index), ignored)) fs::rename(backup_name(index), backup_name(index + 1), ignored);
  }
  // A rename refused by the system (another process holding the file on Windows) leaves the file in
  // place; logging then simply goes on in it.
  fs::rename(file_, backup_name(1), ignored);
  out_.open(file_, std::ios::binary | std::ios::app);
}

void RotatingFileSink::sink_it_(const spdlog::details::log_msg& msg) {
  // The sink runs on the logging thread (the logger is synchronous), so the thread's own name applies.
  const std::string line = format_log_line(msg.time, msg.level, platform::current_thread_name(),
                                           std::string_view(msg.payload.data(), msg.payload.size()));
  std::error_code ec;
  const auto size = fs::file_size(file_, ec);
  // With a limit of 2000000, a file of 1999900 bytes takes a 100-byte line but rotates for 101. An
  // empty file is not rotated, so a single oversized record is still written.
  if (!ec && size > 0 && size + line.size() > max_bytes_) rotate();
  // Tries again when the open in the constructor or in rotate failed.
  if (!out_.is_open()) out_.open(file_, std::ios::binary | std::ios::app);
  out_.write(line.data(), static_cast<std::streamsize>(line.size()));
  out_.flush();
}

void RotatingFileSink::flush_() { out_.flush(); }

void configure_runtime_log(const fs::path& file) {
  auto sink = std::make_shared<RotatingFileSink>(file, RUNTIME_LOG_MAX_BYTES, RUNTIME_LOG_BACKUPS);
  auto logger = std::make_shared<spdlog::logger>("root", std::move(sink));
  logger->set_level(spdlog::level::info);
  spdlog::set_default_logger(std::move(logger));
}

}  // namespace zv::launcher
