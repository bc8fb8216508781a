// What an order keeps beside its text fields: the unlock data of the device, the two signatures
// and the photos, all files in the order's folder "os_<order id>" of the uploads folder. The order
// save calls these; photos are converted before its transaction begins (an encode takes seconds and
// must not hold the write lock), and every file is staged so that it appears only after the commit.
#pragma once
#include "app/store/staged_files.h"

#include <SQLiteCpp/Database.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zv::orders {

inline constexpr const char* UNLOCK_NONE = "Nenhum";
inline constexpr const char* UNLOCK_PASSWORD = "Senha/PIN";
inline constexpr const char* UNLOCK_PATTERN = "Padrão de desenho";

struct OrderAccess {
  std::string unlock_type = UNLOCK_NONE;
  std::string password;
  std::string pattern;
};

// The unlock data to store; throws UserError("O padrão de desenho precisa ligar pelo menos 4 pontos.").
OrderAccess validate_order_access(const std::string& unlock_type, const std::string& password,
                                  const std::string& pattern);
// "1 - 2-2-x-10-5" -> "1-2-5": digits 1 to 9, each once, in the order drawn.
std::string normalize_pattern(const std::string& text);

struct PatternDisplay {
  std::vector<int> sequence;
  std::string points;  // "18,18 50,18 82,18 82,50 82,82"
};
PatternDisplay pattern_display(const std::string& stored_pattern);

// uploads/os_<order id>
std::filesystem::path order_folder(const std::filesystem::path& upload_dir, int64_t order_id);

// Files named by an order's rows can be missing from its folder (an upgraded shop whose uploads
// were not brought along, a folder cleaned by hand); pages must not show them as broken images.
// True when `name` (a JSON string) names a file in the folder.
bool file_in_folder(const std::filesystem::path& folder, const nlohmann::json& name);
// Marks photo rows whose file is missing with "missing": true, and sets a missing thumbnail to
// null so the photo itself is shown in its place.
void mark_missing_photo_files(const std::filesystem::path& folder, nlohmann::json& photos);

// Stages the signature of a PNG data URL as "<prefix>_<milliseconds>.png" in the folder; answers
// the file name, or nothing when the value is not a PNG data URL or its Base64 is broken.
std::optional<std::string> save_signature(const std::string& data_url, const std::filesystem::path& folder,
                                          const std::string& prefix, store::StagedFiles& files);

// A file of the field "photos" as sent.
struct PhotoUpload {
  std::string filename;
  std::string content;
};

// A photo ready to be written: converted (WebP and its thumbnail) or kept as sent.
struct PreparedPhoto {
  std::string token;              // "<milliseconds>_<6 hex digits>"
  std::string original_name;      // the file name as the browser sent it
  std::string photo_name;         // "foto_<token>.webp", or "foto_<token><extension>" when kept as sent
  std::string photo_bytes;
  std::optional<std::string> thumbnail_name;  // "miniatura_<token>.webp"
  std::string thumbnail_bytes;
};

// Before the transaction: skips empty slots and refused extensions, converts the rest (or keeps
// them as sent when they cannot be converted), in posted order.
std::vector<PreparedPhoto> prepare_order_photos(std::vector<PhotoUpload> uploads);

// Inside the transaction: stages the prepared files in the order's folder and inserts the rows.
void save_order_uploads(SQLite::Database& db, int64_t order_id, const std::vector<PreparedPhoto>& photos,
                        const std::filesystem::path& folder, const std::string& timestamp,
                        store::StagedFiles& files);

}  // namespace zv::orders
