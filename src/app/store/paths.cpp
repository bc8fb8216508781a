/*
 * Works out where the program keeps its files, holds the result for the whole process, and
 * prepares the data directory with its session key. compute_paths() only calculates: paths()
 * returns empty paths until configure_paths() has stored a result. On a new installation
 * prepare_data_dir() must run before read_secret_key(), which fails without a key.
 */
#include "app/store/paths.h"

#include "platform/platform.h"

#include <openssl/rand.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>


namespace zv::store {
namespace {

Paths current;  // see configure_paths() in paths.h for who sets it and when

// An unset variable and one set to nothing both come back empty, so callers treat them alike.
std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

std::string random_key_hex() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("random source unavailable");
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char b : bytes) {
    hex += digits[b >> 4];
    hex += digits[b & 15];
  }
  return hex;
}

}  // namespace

Paths compute_paths(const fs::path& source_dir, const fs::path& resource_dir) {
  Paths p;
  p.source_dir = source_dir;
  p.resource_dir = resource_dir;
  p.install_dir = source_dir;
  if (auto app_data = platform::local_app_data_dir()) p.install_dir = *app_data / "ZeltoGestao";
  p.data_dir = p.install_dir / "data";
  // Must come before the paths below, which are built from data_dir. A relative value is resolved
  // against the current directory now, so a later change of directory does not move the data.
  if (!env("ZELTO_DATA_DIR").empty()) p.data_dir = fs::absolute(env("ZELTO_DATA_DIR"));
  p.upload_dir = p.data_dir / "uploads";
  p.db_path = p.data_dir / "zelto_smart.db";
  p.secret_path = p.data_dir / "secret.key";
  p.pid_path = p.data_dir / "server.pid";
  return p;
}

const Paths& paths() { return current; }

void configure_paths(const Paths& p) { current = p; }

fs::path program_dir() { return platform::executable_dir(); }

fs::path find_resource_dir(const fs::path& dir) {
  if (auto from_env = env("ZELTO_RESOURCE_DIR"); !from_env.empty()) return from_env;
  // Climbs towards the root and takes the first folder holding both names: from /a/b/build it
  // tries /a/b/build, /a/b, /a and /.
  for (fs::path candidate = dir; !candidate.empty(); candidate = candidate.parent_path()) {
    if (fs::exists(candidate / "templates") && fs::exists(candidate / "static")) return candidate;
    // The root is its own parent, so without this the loop would never end.
    if (candidate == candidate.parent_path()) break;
  }
#ifdef ZV_SOURCE_RESOURCE_DIR
  // A build folder outside the source tree still finds the source tree's resources.
  if (fs::exists(fs::path(ZV_SOURCE_RESOURCE_DIR) / "templates")) return ZV_SOURCE_RESOURCE_DIR;
#endif
  return dir;
}

void prepare_data_dir(const Paths& p) {
  // Customers' documents and the accounts' password hashes are no business of the PC's other users.
  platform::keep_new_files_private();
  fs::create_directories(p.data_dir);
  fs::create_directories(p.upload_dir);
  platform::restrict_folder_to_owner(p.data_dir);
  platform::restrict_folder_to_owner(p.upload_dir);
  // SQLite's -wal file holds recently written pages of the database, so the side files get the
  // same restriction as the database itself.
  for (const fs::path& file : {p.db_path, fs::path(p.db_path.string() + "-wal"), fs::path(p.db_path.string() + "-shm")})
    if (fs::exists(file)) platform::restrict_to_owner(file);
  // An existing key is kept, because sessions signed with it would not verify under a new one.
  if (fs::exists(p.secret_path)) return;
  std::ofstream out(p.secret_path, std::ios::binary);
  out << random_key_hex();
  if (!out) throw std::runtime_error("cannot write " + p.secret_path.string());
  platform::restrict_to_owner(p.secret_path);
}

std::string read_secret_key(const Paths& p) {
  std::ifstream in(p.secret_path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  std::string key = text.str();
  const char* blanks = " \t\r\n\v\f";
  // For a text of blanks only, this erase empties it and the next one starts at npos + 1, which is
  // 0. A file that cannot be opened also gives an empty text, so both cases end in the error
  // below.
  key.erase(0, key.find_first_not_of(blanks));
  key.erase(key.find_last_not_of(blanks) + 1);
  if (key.empty()) throw std::runtime_error("empty session key in " + p.secret_path.string());
  return key;
}

}  // namespace zv::store
