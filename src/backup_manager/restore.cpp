// Restoring a backup archive over the data directory.
#include "backup_manager/restore.h"

#include "backup_manager/internal.h"

#include <SQLiteCpp/Backup.h>
#include <sqlite3.h>
#include <zip.h>

#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <thread>

namespace zv::backup_manager {
namespace {

constexpr const char* APP_NAME = "Zelto Vozero Vivazevorizo";
constexpr const char* UPLOADS_PREFIX = "uploads/";
constexpr auto COPY_BUSY_PAUSE = std::chrono::milliseconds(50);

std::mutex RESTORE_LOCK;

struct ZipCloser {
  void operator()(zip_t* archive) const noexcept { zip_discard(archive); }
};
using ZipHandle = std::unique_ptr<zip_t, ZipCloser>;

std::string random_suffix() {
  std::random_device random;
  std::uniform_int_distribution<int> digit(0, 35);
  std::string suffix;
  for (int i = 0; i < 12; ++i) suffix += "abcdefghijklmnopqrstuvwxyz0123456789"[digit(random)];
  return suffix;
}

void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove_all(path, ignored);
}

// Removes a folder when it goes out of scope, whatever happened.
struct TemporaryFolder {
  fs::path path;
  ~TemporaryFolder() {
    if (!path.empty()) remove_quietly(path);
  }
};

// The part of an "uploads/..." entry below the uploads folder, or nothing when the name could lead
// anywhere else: empty, "." or ".." segments, backslashes, drive letters, control characters.
std::optional<std::string> upload_relative_path(const std::string& name) {
  if (name.rfind(UPLOADS_PREFIX, 0) != 0) return std::nullopt;
  const std::string relative = name.substr(std::string(UPLOADS_PREFIX).size());
  if (relative.empty()) return std::nullopt;
  size_t start = 0;
  while (start <= relative.size()) {
    const size_t end = std::min(relative.find('/', start), relative.size());
    const std::string segment = relative.substr(start, end - start);
    const bool last = end == relative.size();
    // A folder entry ends with "/": its last segment is empty.
    if (segment.empty() && !last) return std::nullopt;
    if (segment == "." || segment == "..") return std::nullopt;
    start = end + 1;
  }
  return relative;
}

// An entry name that says where it would be written: absolute, with a drive, a backslash or a
// parent reference. Such an archive is refused whole.
bool unsafe_entry_name(const std::string& name) {
  if (name.empty() || name.front() == '/') return true;
  if (name.find('\\') != std::string::npos || name.find(':') != std::string::npos) return true;
  for (unsigned char c : name)
    if (c < 0x20) return true;
  if (name == ".." || name.rfind("../", 0) == 0 || name.find("/../") != std::string::npos ||
      (name.size() >= 3 && name.compare(name.size() - 3, 3, "/..") == 0))
    return true;
  return name.rfind(UPLOADS_PREFIX, 0) == 0 && name != UPLOADS_PREFIX && !upload_relative_path(name);
}

// Reads one entry to its end into a file (libzip tests the CRC-32 at the end).
void extract_entry(zip_t* archive, zip_uint64_t index, const std::string& name, const fs::path& target) {
  const auto damaged = [&] { return BackupError("O arquivo ZIP apresentou erro em: " + name); };
  fs::create_directories(target.parent_path());
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  if (!out) throw BackupError("Não foi possível gravar o arquivo temporário de " + name + ".");
  zip_file_t* file = zip_fopen_index(archive, index, 0);
  if (!file) throw damaged();
  std::vector<char> buffer(1 << 20);
  zip_int64_t read = 0;
  while ((read = zip_fread(file, buffer.data(), buffer.size())) > 0) out.write(buffer.data(), read);
  const int closed = zip_fclose(file);
  if (read < 0 || closed != 0) throw damaged();
  out.close();
  if (!out) throw BackupError("Não foi possível gravar o arquivo temporário de " + name + ".");
}

std::string read_entry_text(zip_t* archive, zip_uint64_t index, const std::string& name) {
  zip_file_t* file = zip_fopen_index(archive, index, 0);
  if (!file) throw BackupError("O arquivo ZIP apresentou erro em: " + name);
  std::string text;
  std::vector<char> buffer(64 * 1024);
  zip_int64_t read = 0;
  while ((read = zip_fread(file, buffer.data(), buffer.size())) > 0) text.append(buffer.data(), static_cast<size_t>(read));
  const int closed = zip_fclose(file);
  if (read < 0 || closed != 0) throw BackupError("O arquivo ZIP apresentou erro em: " + name);
  return text;
}

struct Extracted {
  fs::path database;
  fs::path uploads;  // may not exist: an archive without uploads
  std::size_t upload_file_count = 0;
  std::string created_at;
};

// Checks the archive and extracts it into `folder`; nothing outside it is written.
Extracted extract_archive(const fs::path& archive_path, const std::string& archive_name, const fs::path& folder) {
  int code = 0;
  ZipHandle archive(zip_open(utf8(archive_path).c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code));
  if (!archive) throw BackupError("O arquivo escolhido não é um ZIP válido.");
  const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  std::optional<zip_uint64_t> database_index;
  std::optional<zip_uint64_t> metadata_index;
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    const char* raw = zip_get_name(archive.get(), index, ZIP_FL_ENC_GUESS);
    const std::string name = raw ? raw : "";
    if (unsafe_entry_name(name)) throw BackupError("O backup contém um caminho de arquivo inválido: " + name);
    if (name == DATABASE_ENTRY) database_index = index;
    if (name == METADATA_ENTRY) metadata_index = index;
  }

  Extracted extracted;
  if (metadata_index) {
    ordered_json metadata;
    try {
      metadata = ordered_json::parse(read_entry_text(archive.get(), *metadata_index, METADATA_ENTRY));
    } catch (const nlohmann::json::exception&) {
      throw BackupError("O arquivo escolhido não é um backup do Zelto Vozero.");
    }
    if (!metadata.is_object() || metadata.value("app", "") != APP_NAME)
      throw BackupError("O arquivo escolhido não é um backup do Zelto Vozero.");
    const auto version = metadata.find("format_version");
    if (version == metadata.end() || !version->is_number_integer() || version->get<int64_t>() != 1)
      throw BackupError("Este backup foi feito por uma versão do programa que esta não sabe ler.");
    if (metadata.contains("created_at") && metadata["created_at"].is_string())
      extracted.created_at = metadata["created_at"].get<std::string>();
  } else if (archive_name.rfind(LEGACY_ARCHIVE_PREFIX, 0) != 0) {
    throw BackupError("O arquivo escolhido não é um backup do Zelto Vozero.");
  }
  if (!database_index) throw BackupError("O backup não contém o banco de dados.");

  extracted.database = folder / DATABASE_ENTRY;
  extracted.uploads = folder / "uploads";
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    const std::string name = zip_get_name(archive.get(), index, ZIP_FL_ENC_GUESS);
    if (index == *database_index) {
      extract_entry(archive.get(), index, name, extracted.database);
    } else if (const auto relative = upload_relative_path(name)) {
      if (relative->back() == '/') {
        fs::create_directories(extracted.uploads / fs::u8path(*relative));
        continue;
      }
      extract_entry(archive.get(), index, name, extracted.uploads / fs::u8path(*relative));
      ++extracted.upload_file_count;
    } else if (index != metadata_index) {
      // Other entries are not ours to restore, but a damaged one still marks a damaged archive.
      read_entry_text(archive.get(), index, name);
    }
  }

  try {
    SQLite::Database db(utf8(extracted.database), SQLite::OPEN_READONLY);
    const auto [ok, message] = _database_integrity(db);
    if (!ok) throw BackupError("O banco de dados do backup não passou na verificação: " + message);
  } catch (const SQLite::Exception& error) {
    throw BackupError(std::string("O banco de dados do backup não pôde ser aberto: ") + error.what());
  }
  return extracted;
}

// Copies the whole restored database into the live file in one step: other connections see the
// old database or the new one, never a mix, and no file is replaced under them.
void copy_into_live(const fs::path& source_path, const fs::path& db_path) {
  SQLite::Database source(utf8(source_path), SQLite::OPEN_READONLY);
  SQLite::Database live(utf8(db_path), SQLite::OPEN_READWRITE, 30000);
  SQLite::Backup backup(live, "main", source, "main");
  for (;;) {
    const int result = backup.executeStep(-1);
    if (result == SQLITE_DONE) break;
    if (result != SQLITE_BUSY && result != SQLITE_LOCKED)
      throw BackupError(std::string("Não foi possível copiar o banco restaurado: ") + sqlite3_errstr(result));
    std::this_thread::sleep_for(COPY_BUSY_PAUSE);
  }
}

// The uploads folder swapped for the extracted one; the old one kept aside until `commit`, and put
// back by `undo`.
struct UploadsSwap {
  fs::path live;
  fs::path aside;
  bool swapped = false;

  void swap_in(const fs::path& extracted) {
    std::error_code error;
    if (fs::exists(live, error)) {
      fs::rename(live, aside);
    }
    swapped = true;
    if (fs::exists(extracted, error)) fs::rename(extracted, live);
    else fs::create_directories(live);
  }
  void undo() {
    if (!swapped) return;
    remove_quietly(live);
    std::error_code error;
    if (fs::exists(aside, error)) fs::rename(aside, live, error);
    swapped = false;
  }
  void commit() {
    if (swapped) remove_quietly(aside);
  }
};

}  // namespace

RestoreResult restore_backup(const RestoreRequest& request) {
  const std::string archive_name =
      request.archive_name.empty() ? utf8(request.archive.filename()) : request.archive_name;
  std::lock_guard lock(RESTORE_LOCK);
  std::error_code error;
  if (!fs::is_regular_file(request.archive, error)) throw BackupError("O arquivo de backup não foi encontrado.");

  TemporaryFolder work{request.data_dir / (".zelto_restore_" + random_suffix())};
  fs::create_directories(work.path);
  const Extracted extracted = extract_archive(request.archive, archive_name, work.path / "archive");

  // The data as it is now, so that the restore itself can be undone. One more archive than the
  // retention is kept, so that this one prunes nothing the person may still want.
  BackupRequest safety;
  safety.data_dir = request.data_dir;
  safety.db_path = request.db_path;
  safety.backup_dir = request.backup_dir;
  safety.retention_count = request.retention_count + 1;
  safety.reason = SAFETY_BACKUP_REASON;
  safety.app_version = request.app_version;
  const ordered_json safety_record = create_backup(safety);
  const fs::path safety_path = safety_record.at("last_backup_path").get<std::string>();

  RestoreResult result;
  result.archive_name = archive_name;
  result.archive_created_at = extracted.created_at;
  result.safety_backup_name = safety_record.at("last_backup_name").get<std::string>();
  result.upload_file_count = extracted.upload_file_count;

  copy_into_live(extracted.database, request.db_path);
  UploadsSwap uploads{request.data_dir / "uploads", request.data_dir / (".uploads_before_restore_" + random_suffix())};
  try {
    if (const auto hooks = current_test_hooks(); hooks.after_restore_copy) hooks.after_restore_copy();
    uploads.swap_in(extracted.uploads);
    if (request.prepare_database) request.prepare_database(request.db_path);
  } catch (const std::exception& failure) {
    // The database was replaced: the safety archive's copy goes back in, and the uploads folder
    // that was set aside.
    try {
      const Extracted previous = extract_archive(safety_path, result.safety_backup_name, work.path / "previous");
      copy_into_live(previous.database, request.db_path);
      uploads.undo();
    } catch (const std::exception& undo_failure) {
      throw BackupError(std::string("A restauração falhou (") + failure.what() +
                        ") e os dados anteriores não puderam ser recolocados: " + undo_failure.what() +
                        ". Restaure o backup " + result.safety_backup_name + ".");
    }
    throw BackupError(std::string("A restauração falhou e os dados anteriores foram recolocados: ") + failure.what());
  }
  uploads.commit();
  return result;
}

}  // namespace zv::backup_manager
