// Files that belong to rows (photos, signatures, the logo). They are written under a staging name
// while the transaction runs and moved into place only after it commits; files whose rows go are
// deleted only after the commit. An object that ends unpublished removes what it staged, so a
// failed save leaves the folder as it found it.
#pragma once
#include <chrono>
#include <filesystem>
#include <string_view>
#include <vector>

namespace zv::store {

// The suffix of staging names; leftovers of a killed process carry it.
inline constexpr std::string_view STAGING_SUFFIX = ".part";

class StagedFiles {
 public:
  StagedFiles() = default;
  StagedFiles(const StagedFiles&) = delete;
  StagedFiles& operator=(const StagedFiles&) = delete;
  ~StagedFiles();

  // Writes the bytes beside the target under a staging name (folders created as needed).
  // Throws StorageError, leaving nothing behind, when the disk refuses.
  void write(const std::filesystem::path& target, std::string_view bytes);
  // Deletes the file once the rows are committed; a file already gone is no failure.
  void remove_after_commit(const std::filesystem::path& path);

  // After the commit: moves every staged file onto its target (replacing an older file) and
  // deletes the files marked for removal. Throws StorageError naming the first file that could
  // not take its place; the staged files not moved are removed.
  void publish();

  // When the transaction fails: removes the staged files and forgets the removals.
  void discard() noexcept;

  bool empty() const { return staged_.empty() && removals_.empty(); }

 private:
  struct Staged {
    std::filesystem::path staging;
    std::filesystem::path target;
  };
  std::vector<Staged> staged_;
  std::vector<std::filesystem::path> removals_;
};

// Removes staged files (".<name>-<token>.part") under the folder older than `age`: what a save
// interrupted by a crash or a power cut left behind. Answers how many it removed.
size_t remove_abandoned_stages(const std::filesystem::path& folder, std::chrono::hours age);

}  // namespace zv::store
