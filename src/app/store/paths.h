// Where the program's files live: read-only resources beside the program, everything written at run
// time inside the data directory.
#pragma once
#include <filesystem>
#include <string>

namespace zv::store {

namespace fs = std::filesystem;

struct Paths {
  fs::path source_dir;    // the program's own folder
  fs::path resource_dir;  // holds templates/ and static/
  fs::path install_dir;
  fs::path data_dir;
  fs::path upload_dir;
  fs::path db_path;
  fs::path secret_path;
  fs::path pid_path;
};

// Computes the paths for a program folder: LOCALAPPDATA/ZeltoGestao on Windows when that variable
// is set, the program folder otherwise; ZELTO_DATA_DIR, when set, names the data directory itself.
Paths compute_paths(const fs::path& source_dir, const fs::path& resource_dir);

// The process-wide paths, read by every connection (get_db) and file operation. Thread contract: the
// program's entry calls configure_paths() once, on the main thread, before any other thread starts;
// afterwards every thread only reads them. Tests configure a fresh data directory per test, while no
// server runs.
const Paths& paths();
void configure_paths(const Paths& p);

// The folder of the running executable; resources are looked up beside it or one level up
// (a build folder inside the source tree).
fs::path program_dir();
fs::path find_resource_dir(const fs::path& program_dir);

// Creates the data and uploads folders and the session key file when missing.
void prepare_data_dir(const Paths& p);

// Reads the session-signing key, white space trimmed.
std::string read_secret_key(const Paths& p);

}  // namespace zv::store
