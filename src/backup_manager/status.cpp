// The status file, the backup settings, the backup folder and the small text helpers of the module.
#include "backup_manager/backup_manager.h"
#include "backup_manager/internal.h"
#include "platform/platform.h"

#include <sqlite3.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>

namespace zv::backup_manager {
namespace {

// The half-open range [begin, end) shrinks from both sides, so text made only of blanks ends with
// begin == end and gives an empty string.
std::string trim(const std::string& text) {
  // Taking unsigned char matters: std::isspace is undefined for negative values, which bytes of
  // accented UTF-8 letters become where char is signed.
  const auto space = [](unsigned char c) { return std::isspace(c) != 0; };
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && space(static_cast<unsigned char>(text[begin]))) ++begin;
  while (end > begin && space(static_cast<unsigned char>(text[end - 1]))) --end;
  return text.substr(begin, end - begin);
}

// Keeps "unset" apart from "set but empty": expand_variables leaves the first as written and
// replaces the second with nothing, while home_dir skips both.
std::optional<std::string> env(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (!value) return std::nullopt;
  return std::string(value);
}

fs::path home_dir() {
  if (auto home = env("HOME"); home && !home->empty()) return fs::path(*home);
  if (auto profile = env("USERPROFILE"); profile && !profile->empty()) return fs::path(*profile);
  return fs::current_path();
}

bool name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// $NAME and ${NAME} (and %NAME% on Windows); references to unset variables stay as written.
std::string expand_variables(const std::string& text) {
  std::string out;
  // One pass, left to right: an inserted value is never scanned again, so a "$" inside it stays
  // literal. When no reference can be replaced, just the current character is copied and scanning
  // resumes right after it. With B=1 and no variable called "A$B", "${A$B}" becomes "${A1}".
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '$' && i + 1 < text.size() && text[i + 1] == '{') {
      const size_t close = text.find('}', i + 2);
      if (close != std::string::npos) {
        if (auto value = env(text.substr(i + 2, close - i - 2))) {
          out += *value;
          i = close + 1;
          continue;
        }
      }
    } else if (c == '$') {
      size_t end = i + 1;
      while (end < text.size() && name_char(text[end])) ++end;
      if (end > i + 1) {
        if (auto value = env(text.substr(i + 1, end - i - 1))) {
          out += *value;
          i = end;
          continue;
        }
      }
    }
    else if (c == '%' && platform::expands_percent_variables()) {
      const size_t close = text.find('%', i + 1);
      // An empty name is no reference. In "%%A%" the first "%" is copied and the second then opens
      // "%A%".
      if (close != std::string::npos && close > i + 1) {
        if (auto value = env(text.substr(i + 1, close - i - 1))) {
          out += *value;
          i = close + 1;
          continue;
        }
      }
    }
    out += c;
    ++i;
  }
  return out;
}

// Going through u8string makes the path read the bytes as UTF-8 even where the system's narrow
// encoding differs; utf8() is the inverse.
fs::path from_utf8(const std::string& text) { return fs::path(std::u8string(text.begin(), text.end())); }

ordered_json never_record() {
  return ordered_json{{"status", "never"},
                      {"message", "Nenhum backup foi criado ainda."},
                      {"last_success_at", nullptr},
                      {"last_backup_path", nullptr},
                      {"last_size_bytes", 0},
                      {"integrity_status", "Não verificada"}};
}

// Unlike never_record, this has no last_backup_path or last_size_bytes, so readers must allow for
// those keys being absent.
ordered_json unknown_record() {
  return ordered_json{{"status", "unknown"},
                      {"message", "Não foi possível ler o estado dos backups."},
                      {"last_success_at", nullptr},
                      {"integrity_status", "Desconhecida"}};
}

}  // namespace

std::string local_timestamp(SystemTime time) {
  const std::time_t t = std::chrono::system_clock::to_time_t(time);
  const std::tm tm = platform::local_time(t);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  return text;
}

std::string now_timestamp() { return local_timestamp(std::chrono::system_clock::now()); }

// Accepts a date alone, or a date, "T" or one space, HH:MM, then optional seconds and an optional
// fraction; anything left over, such as a zone suffix, is refused. `time` is assigned only on
// success.
bool parse_local_timestamp(const std::string& text, SystemTime& time) {
  // Checks the length itself, so asking past the end of the text fails instead of reading there.
  const auto digits = [&](size_t at, size_t count, int& value) {
    if (at + count > text.size()) return false;
    value = 0;
    for (size_t i = at; i < at + count; ++i) {
      if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
      value = value * 10 + (text[i] - '0');
    }
    return true;
  };
  std::tm tm{};
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // The order of these tests guards the indexing: the length is known to be at least 10 before
  // positions 4 and 7 are read.
  if (!digits(0, 4, year) || text.size() < 10 || text[4] != '-' || !digits(5, 2, month) || text[7] != '-' ||
      !digits(8, 2, day))
    return false;
  double fraction = 0;
  if (text.size() > 10) {
    if (text[10] != 'T' && text[10] != ' ') return false;
    if (text.size() < 16 || !digits(11, 2, hour) || text[13] != ':' || !digits(14, 2, minute)) return false;
    size_t at = 16;
    if (at < text.size()) {
      if (text[at] != ':' || !digits(at + 1, 2, second)) return false;
      at += 3;
      if (at < text.size()) {
        if (text[at] != '.' || at + 1 == text.size()) return false;
        std::string rest = text.substr(at);
        for (size_t i = 1; i < rest.size(); ++i)
          if (!std::isdigit(static_cast<unsigned char>(rest[i]))) return false;
        // `rest` still starts with its point, so ".25" is read as "0.25".
        fraction = std::strtod(("0" + rest).c_str(), nullptr);
      }
    }
  }
  // Only the broad ranges are tested here; days that a particular month lacks are caught after
  // mktime. Second 60 is refused.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59) return false;
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // -1 lets mktime work out whether daylight saving applied on that date; a fixed 0 would shift
  // summer times.
  tm.tm_isdst = -1;
  const std::time_t t = std::mktime(&tm);
  if (t == static_cast<std::time_t>(-1)) return false;
  // mktime moves 31 April to 1 May; such dates are not dates.
  if (tm.tm_mday != day || tm.tm_mon != month - 1) return false;
  // time_t is converted as whole seconds, so the fraction is added separately.
  time = std::chrono::system_clock::from_time_t(t) +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(fraction));
  return true;
}

std::string utf8(const fs::path& path) {
  const auto text = path.u8string();
  return std::string(text.begin(), text.end());
}

fs::path default_backup_directory() { return platform::documents_dir() / DEFAULT_FOLDER_NAME; }

fs::path resolve_backup_directory(const std::optional<std::string>& setting) {
  std::string text = trim(setting.value_or(""));
  if (text.empty()) return default_backup_directory();
  // Only a bare "~" or one followed by a separator means the home folder; "~ana" is left alone.
  // substr(1) keeps the separator, so "~/b" with home "/home/x" gives "/home/x/b". This runs
  // before variable expansion, so a "~" brought in by a variable is not expanded.
  if (text == "~" || text.rfind("~/", 0) == 0 || text.rfind("~\\", 0) == 0) text = utf8(home_dir()) + text.substr(1);
  text = expand_variables(text);
  // weakly_canonical accepts a path whose last parts do not exist yet, so the folder need not have
  // been created.
  return fs::weakly_canonical(fs::absolute(from_utf8(text)));
}

std::string format_bytes(std::optional<double> size) {
  static const char* const UNITS[] = {"B", "KB", "MB", "GB", "TB"};
  double value = size.value_or(0.0);
  // Divides by 1024 until the value fits: 1536 gives "1.5 KB". TB takes whatever remains, so 2048
  // TB prints as "2048.0 TB". A missing size counts as 0 and gives "0 B".
  for (const char* unit : UNITS) {
    const bool last = std::string(unit) == "TB";
    if (value < 1024 || last) {
      char text[64];
      if (std::string(unit) == "B")
        std::snprintf(text, sizeof text, "%lld B", static_cast<long long>(value));
      else
        std::snprintf(text, sizeof text, "%.1f %s", value, unit);
      return text;
    }
    value /= 1024;
  }
  return "0 B";  // not reached: the last unit always answers
}

ordered_json read_backup_status(const fs::path& data_dir) {
  const fs::path file = data_dir / STATUS_FILE_NAME;
  std::error_code error;
  // A failed lookup is not the same as an absent file: only a clear "not there" is reported as no
  // backup yet.
  if (!fs::exists(file, error)) return error ? unknown_record() : never_record();
  std::ifstream in(file, std::ios::binary);
  if (!in) return unknown_record();
  std::stringstream text;
  text << in.rdbuf();
  if (in.bad()) return unknown_record();
  // With exceptions turned off, malformed or empty text comes back as a discarded value, tested
  // next.
  ordered_json record = ordered_json::parse(text.str(), nullptr, false);
  if (record.is_discarded()) return unknown_record();
  if (!record.is_object()) return ordered_json::object();
  return record;
}

// Merges rather than replaces: keys not in `fields` keep their stored values. With no readable
// file, the never or unknown record is the base, and its remaining entries are written too.
void _write_backup_status(const fs::path& data_dir, const ordered_json& fields) {
  fs::create_directories(data_dir);
  ordered_json record = read_backup_status(data_dir);
  for (const auto& [key, value] : fields.items()) record[key] = value;
  record["updated_at"] = now_timestamp();
  // The replace handler substitutes invalid UTF-8, for instance in an error text, where the
  // default handler would throw and lose the update.
  const std::string text = record.dump(2, ' ', false, nlohmann::detail::error_handler_t::replace);
  const fs::path temporary = data_dir / (fs::path(STATUS_FILE_NAME).stem().string() + ".tmp");
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    // Closing before the test flushes the buffer, so a late write error such as a full disk is
    // seen and the existing status file is left untouched.
    out.close();
    if (!out) throw std::runtime_error("Não foi possível gravar " + utf8(temporary));
  }
  platform::replace_file_durably(temporary, data_dir / STATUS_FILE_NAME);
}

std::map<std::string, std::string> read_backup_settings(const fs::path& db_path) {
  // These defaults stay for every key without a row; rows overwrite them, and further backup_ keys
  // are added to the map.
  std::map<std::string, std::string> settings{{"backup_enabled", "1"},
                                              {"backup_interval_minutes", "30"},
                                              {"backup_retention_count", "30"},
                                              {"backup_on_startup", "1"},
                                              {"backup_directory", ""}};
  std::error_code error;
  if (!fs::exists(db_path, error)) return settings;
  try {
    SQLite::Database db(utf8(db_path), SQLite::OPEN_READWRITE, 30000);
    SQLite::Statement query(db, "SELECT setting_key, setting_value FROM app_settings WHERE setting_key LIKE 'backup_%'");
    while (query.executeStep()) {
      const SQLite::Column value = query.getColumn(1);
      settings[query.getColumn(0).getString()] = value.isNull() ? std::string() : value.getString();
    }
  } catch (const SQLite::Exception&) {
    // A database that cannot be read leaves the defaults (and whatever was read) in force, so the
    // scheduler keeps making backups with them.
  }
  return settings;
}

// The check passes only with a single row reading "ok", in either case. Several rows are problems,
// joined with "; "; no rows at all counts as failure with an empty message.
std::pair<bool, std::string> _database_integrity(SQLite::Database& db) {
  std::vector<std::string> rows;
  try {
    SQLite::Statement check(db, "PRAGMA quick_check");
    while (check.executeStep()) rows.push_back(check.getColumn(0).getString());
  } catch (const SQLite::Exception& error) {
    // Damage bad enough to stop the check itself ("database disk image is malformed") is its answer.
    if (error.getErrorCode() != SQLITE_CORRUPT && error.getErrorCode() != SQLITE_NOTADB) throw;
    return {false, error.what()};
  }
  std::string message;
  for (const auto& row : rows) message += (message.empty() ? "" : "; ") + row;
  std::string first = rows.empty() ? std::string() : rows.front();
  for (char& c : first) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return {rows.size() == 1 && first == "ok", message};
}

// Each run of other characters becomes one underscore, and underscores at the ends are dropped:
// "Antes da Atualização!" gives "antes_da_atualiza_o", the four bytes of "çã" forming one run.
std::string _safe_reason(const std::string& reason) {
  std::string slug;
  bool in_run = false;
  for (char c : trim(reason)) {
    const unsigned char u = static_cast<unsigned char>(c);
    if ((u < 128 && std::isalnum(u)) || c == '_' || c == '-') {
      slug += static_cast<char>(std::tolower(u));
      in_run = false;
    } else if (!in_run) {
      slug += '_';
      in_run = true;
    }
  }
  const size_t begin = slug.find_first_not_of('_');
  // Nothing but underscores, or nothing at all, was left, so a fixed word keeps the result from
  // being empty.
  if (begin == std::string::npos) return "automatico";
  const size_t end = slug.find_last_not_of('_');
  return slug.substr(begin, end - begin + 1);
}

}  // namespace zv::backup_manager
