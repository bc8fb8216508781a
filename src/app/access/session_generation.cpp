/*
 * Keeps a counter in a small text file and compares it with the number each session carries.
 * Stamping copies the current number into a session at sign-in; advancing the counter makes all
 * earlier stamps differ, and each such session is cleared when it is next checked. The file is
 * read on every check, so an advance takes effect without a restart.
 */
#include "app/access/session_generation.h"

#include "app/core/errors.h"
#include "app/store/paths.h"

#include <algorithm>
#include <fstream>
#include <mutex>
#include <string>

namespace zv::access {
namespace {

namespace fs = std::filesystem;

constexpr const char* GENERATION_FILE = "session_generation";
constexpr const char* GENERATION_KEY = "generation";

std::mutex ADVANCE_LOCK;

}  // namespace

int64_t session_generation(const fs::path& data_dir) {
  std::ifstream in(data_dir / GENERATION_FILE, std::ios::binary);
  int64_t generation = 0;
  // A missing file is generation 0; a damaged one reads as a generation no session carries, so
  // that nobody stays signed in on a doubt.
  if (!in) return 0;
  if (!(in >> generation) || generation < 0) return -1;
  return generation;
}

void advance_session_generation(const fs::path& data_dir) {
  std::lock_guard lock(ADVANCE_LOCK);
  // Reading and adding happen under the lock, so two concurrent advances cannot both write the
  // same number. A missing file leads to 1, and 3 leads to 4.
  const int64_t next = std::max<int64_t>(session_generation(data_dir), 0) + 1;
  const fs::path target = data_dir / GENERATION_FILE;
  const fs::path partial = data_dir / (std::string(GENERATION_FILE) + ".partial");
  {
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    out << next << '\n';
    // Closed explicitly so that a failed flush shows in the stream state before the rename
    // replaces the good file.
    out.close();
    if (!out) throw StorageError("Não foi possível gravar " + partial.string() + ".");
  }
  fs::rename(partial, target);
}

void stamp_session_generation(web::Session& session) {
  session.data[GENERATION_KEY] = session_generation(store::paths().data_dir);
  session.modified = true;
}

bool drop_outdated_session(web::Session& session) {
  if (!session.user_id()) return false;
  const auto stamp = session.data.find(GENERATION_KEY);
  // A session without a stamp counts as generation 0, so it stays valid until the first advance.
  const int64_t carried = stamp != session.data.end() && stamp->is_number_integer() ? stamp->get<int64_t>() : 0;
  if (carried == session_generation(store::paths().data_dir)) return false;
  session.clear();
  return true;
}

}  // namespace zv::access
