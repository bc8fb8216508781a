/*
 * Writes files in two stages so that they can follow a database transaction. Each write goes to a
 * hidden temporary name in the target's folder and is noted in a list; publishing renames the
 * listed files and then carries out the noted removals, while discarding deletes the temporary
 * files. The destructor discards too, which does nothing after a successful publish because both
 * lists are empty by then. A separate sweep clears temporary files that no living object
 * remembers.
 */
#include "app/store/staged_files.h"

#include "app/core/errors.h"
#include "app/store/passwords.h"

#include <spdlog/spdlog.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace zv::store {
namespace fs = std::filesystem;
namespace {

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

// Writes and flushes the bytes; false when any step fails (disk full, no permission).
bool write_whole_file(const fs::path& path, std::string_view bytes, std::string& problem) {
  // The owner closes the file if the function is left early; the normal path takes it back with
  // release() below.
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "wb"));
  if (!file) {
    problem = std::strerror(errno);
    return false;
  }
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file.get()) == bytes.size() &&
                       std::fflush(file.get()) == 0;
  if (!written) problem = std::strerror(errno);
  // release() keeps the deleter from closing the file a second time. The close result counts as
  // well, since a write error may surface only there.
  const bool closed = std::fclose(file.release()) == 0;
  if (written && !closed) problem = std::strerror(errno);
  return written && closed;
}

}  // namespace

StagedFiles::~StagedFiles() { discard(); }

void StagedFiles::write(const fs::path& target, std::string_view bytes) {
  std::error_code error;
  fs::create_directories(target.parent_path(), error);
  if (error) throw StorageError("não foi possível criar a pasta " + target.parent_path().string() + ": " + error.message());
  // Staging in the target's own folder keeps the later rename within one directory. The random
  // token keeps two writes for the same target apart.
  const fs::path staging =
      target.parent_path() / ("." + target.filename().string() + "-" + random_token(12) + std::string(STAGING_SUFFIX));
  std::string problem;
  if (!write_whole_file(staging, bytes, problem)) {
    fs::remove(staging, error);
    throw StorageError("não foi possível gravar " + target.filename().string() + ": " + problem);
  }
  // Listed only once fully written; a failed write has removed its own file above.
  staged_.push_back({staging, target});
}

void StagedFiles::remove_after_commit(const fs::path& path) { removals_.push_back(path); }

void StagedFiles::publish() {
  for (size_t i = 0; i < staged_.size(); ++i) {
    std::error_code error;
    fs::rename(staged_[i].staging, staged_[i].target, error);
    if (!error) continue;
    const std::string problem =
        "o arquivo " + staged_[i].target.filename().string() + " não pôde ser colocado no lugar: " + error.message();
    staged_.erase(staged_.begin(), staged_.begin() + static_cast<std::ptrdiff_t>(i));  // those are in place
    // This also forgets the removals, so files marked for deletion stay on disk when a rename
    // fails. With three files and a failure at i = 2, the first two keep their new places and the
    // third's staging file is deleted.
    discard();
    throw StorageError(problem);
  }
  staged_.clear();
  for (const fs::path& path : removals_) {
    std::error_code error;
    fs::remove(path, error);
    // The rows are already gone; a file that cannot be deleted now only takes disk space.
    if (error) spdlog::warn("arquivo não removido: {}: {}", path.string(), error.message());
  }
  removals_.clear();
}

// Runs from the destructor, so deletion errors go into an error code instead of being thrown.
void StagedFiles::discard() noexcept {
  for (const Staged& file : staged_) {
    std::error_code ignored;
    fs::remove(file.staging, ignored);
  }
  staged_.clear();
  removals_.clear();
}

size_t remove_abandoned_stages(const fs::path& folder, std::chrono::hours age) {
  size_t removed = 0;
  std::error_code error;
  const auto oldest_kept = fs::file_time_type::clock::now() - age;
  for (auto it = fs::recursive_directory_iterator(folder, error); !error && it != fs::recursive_directory_iterator();
       it.increment(error)) {
    const std::string name = it->path().filename().string();
    // The length test asks for at least one character between the dot and the suffix: ".a.part"
    // has 7 characters and passes, "..part" has 6 and does not.
    const bool staged = name.size() > STAGING_SUFFIX.size() + 1 && name.front() == '.' && name.ends_with(STAGING_SUFFIX);
    std::error_code ignored;
    // A staging file younger than the limit may belong to a save still running, so it is kept.
    if (!staged || !it->is_regular_file(ignored) || it->last_write_time(ignored) > oldest_kept) continue;
    if (fs::remove(it->path(), ignored)) ++removed;
  }
  if (removed) spdlog::info("{} arquivo(s) incompletos de gravações interrompidas removidos de {}", removed, folder.string());
  return removed;
}

}  // namespace zv::store
