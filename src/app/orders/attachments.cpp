/*
 * Turns the unlock data, signatures and photos sent with an order into values and files to store,
 * and checks stored file names against the disk when a page is built. Photos take two steps:
 * prepare_order_photos does the slow decoding and encoding without touching the database, then
 * save_order_uploads stages the bytes and inserts the rows, with one token tying a photo to its
 * thumbnail. normalize_pattern runs both before an unlock pattern is stored and before it is
 * drawn. libvips is started once, by the first photo that reaches conversion.
 */
#include "app/orders/attachments.h"

#include "app/core/errors.h"
#include "app/core/text.h"

#include <SQLiteCpp/Statement.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <spdlog/spdlog.h>
#include <vips/vips8>

#include <array>
#include <chrono>
#include <cstdio>
#include <string_view>

namespace zv::orders {
namespace fs = std::filesystem;
namespace {

constexpr const char* PATTERN_TOO_SHORT = "O padrão de desenho precisa ligar pelo menos 4 pontos.";
// Counts distinct dots, after normalize_pattern has dropped the repeats.
constexpr size_t MIN_PATTERN_DOTS = 4;
// Serves both axes, since the columns and the rows of the 3 by 3 grid have the same three
// positions.
constexpr std::array<int, 3> DOT_COORDINATES = {18, 50, 82};

constexpr std::array<std::string_view, 5> PHOTO_EXTENSIONS = {".jpg", ".jpeg", ".png", ".gif", ".webp"};
// The formats photos are decoded from, whatever the name says; anything else is kept as sent.
constexpr std::array<std::string_view, 6> PHOTO_LOADERS = {"VipsForeignLoadJpeg", "VipsForeignLoadPng",
                                                           "VipsForeignLoadSpng", "VipsForeignLoadGif",
                                                           "VipsForeignLoadNsgif", "VipsForeignLoadWebp"};

// A box bounds both sides: a 4000 x 3000 photo becomes 1920 x 1440 and its thumbnail 360 x 270.
constexpr int PHOTO_BOX = 1920;
constexpr int PHOTO_QUALITY = 85;
constexpr int PHOTO_EFFORT = 6;
constexpr int THUMBNAIL_BOX = 360;
constexpr int THUMBNAIL_QUALITY = 78;
constexpr int THUMBNAIL_EFFORT = 4;
// A header may claim far more pixels than its bytes hold; such an image is not decoded at all.
constexpr double MAX_DECODED_PIXELS = 100'000'000.0;

std::string milliseconds_now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
}

// The random part keeps apart photos prepared within the same millisecond. Three bytes give six
// hex digits, and the seventh place in hex is for the terminator.
std::string new_photo_token() {
  unsigned char bytes[3];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw InternalError("RAND_bytes falhou");
  char hex[7];
  std::snprintf(hex, sizeof hex, "%02x%02x%02x", bytes[0], bytes[1], bytes[2]);
  return milliseconds_now() + "_" + hex;
}

bool is_base64_character(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Lenient Base64: characters outside the alphabet are skipped; padding must be right.
std::optional<std::string> decode_base64(std::string_view text) {
  // "QQ==" becomes "QQAA" here, which decodes to three bytes; the two padding signs then cut that
  // to the single byte "A".
  std::string clean;
  clean.reserve(text.size());
  size_t padding = 0;
  for (char c : text) {
    if (c == '=') {
      ++padding;
      clean.push_back('A');  // decoded as zero bits and cut off below
    } else if (is_base64_character(c)) {
      if (padding > 0) return std::nullopt;  // data after the padding
      clean.push_back(c);
    }
  }
  // EVP_DecodeBlock works on whole groups of four, and a group needs at least two real characters,
  // so three or more padding signs cannot be right.
  if (clean.size() % 4 != 0 || padding > 2) return std::nullopt;
  if (clean.empty()) return std::string();
  std::string bytes(clean.size() / 4 * 3, '\0');
  const int decoded = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                                      reinterpret_cast<const unsigned char*>(clean.data()), static_cast<int>(clean.size()));
  // The decoder reports three bytes for each group of four, padding included, so the count has to
  // match the full buffer before the padding is cut off.
  if (decoded < 0 || static_cast<size_t>(decoded) != bytes.size()) return std::nullopt;
  bytes.resize(bytes.size() - padding);
  return bytes;
}

// The static local runs the start once even when several threads arrive together. If it throws,
// the next call tries again.
void start_vips() {
  static const bool started = [] {
    if (VIPS_INIT("zv")) throw InternalError(std::string("libvips não iniciou: ") + vips_error_buffer());
    // Operations hold the request's bytes without copying them: nothing may outlive the call.
    vips_cache_set_max(0);
    // Stops the operations that libvips itself marks as untrusted. It acts on registered
    // operations, so it has to come after VIPS_INIT.
    vips_block_untrusted_set(TRUE);
    return true;
  }();
  (void)started;
}

struct Converted {
  std::string photo;
  std::string thumbnail;
};

// Takes over the caller's reference. The bytes are copied out first, because the unref may free
// the memory they lie in.
std::string take_blob(VipsBlob* blob) {
  size_t length = 0;
  const void* data = vips_blob_get(blob, &length);
  std::string bytes(static_cast<const char*>(data), length);
  vips_area_unref(VIPS_AREA(blob));
  return bytes;
}

// Judges by the bytes, so a PNG named ".jpg" counts as a PNG; start_vips must have run before.
// Loader names carry an ending for their source, as in "VipsForeignLoadJpegBuffer", hence the
// match on the beginning only.
bool decodable_photo(const std::string& content) {
  const char* loader = vips_foreign_find_load_buffer(content.data(), content.size());
  if (loader == nullptr) {
    // libvips gathers its error texts in one buffer; left there, this one would turn up in the
    // next message read from it.
    vips_error_clear();
    return false;
  }
  const std::string_view name(loader);
  for (std::string_view known : PHOTO_LOADERS)
    if (name.starts_with(known)) return true;
  return false;
}

// The photo as an upright 8-bit sRGB WebP within 1920 px and its thumbnail, or nothing when the
// upload cannot be converted.
std::optional<Converted> convert_photo(const std::string& content) {
  using vips::VImage;
  using vips::VOption;
  // Stays outside the try: a libvips that does not start must surface as InternalError and not
  // pass for a photo that cannot be converted.
  start_vips();
  if (!decodable_photo(content)) return std::nullopt;
  try {
    // libvips opens images lazily, so the size can be checked before the pixels are decoded.
    const VImage header = VImage::new_from_buffer(content.data(), content.size(), "",
                                                  VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL));
    // Multiplied as double because 50000 x 50000 does not fit an int. An image of 12000 x 8000 (96
    // million) goes on, one of 12000 x 9000 (108 million) is kept as sent.
    if (static_cast<double>(header.width()) * header.height() > MAX_DECODED_PIXELS) return std::nullopt;

    // Without a free function the blob only borrows the upload's bytes, so releasing it leaves
    // them alone. The content must stay alive until copy_memory has pulled the pixels through.
    VipsBlob* source = vips_blob_new(nullptr, content.data(), content.size());
    VImage photo;
    try {
      // Shrinks on load where the format allows it (JPEG), keeps the first frame, applies the
      // EXIF orientation and scales with Lanczos; smaller images keep their size.
      photo = VImage::thumbnail_buffer(source, PHOTO_BOX,
                                       VImage::option()
                                           ->set("height", PHOTO_BOX)
                                           ->set("size", VIPS_SIZE_DOWN)
                                           ->set("option_string", "fail_on=truncated"));
    } catch (...) {
      vips_area_unref(VIPS_AREA(source));
      throw;
    }
    vips_area_unref(VIPS_AREA(source));

    // The order counts: in sRGB white is 255, the background that flatten puts under transparent
    // parts, and only after that are the bands brought to exactly three of 8 bits.
    if (photo.interpretation() != VIPS_INTERPRETATION_sRGB) photo = photo.colourspace(VIPS_INTERPRETATION_sRGB);
    if (photo.has_alpha()) photo = photo.flatten(VImage::option()->set("background", std::vector<double>{255, 255, 255}));
    if (photo.bands() > 3) photo = photo.extract_band(0, VImage::option()->set("n", 3));
    if (photo.bands() == 1) photo = photo.bandjoin({photo, photo});
    if (photo.format() != VIPS_FORMAT_UCHAR) photo = photo.cast(VIPS_FORMAT_UCHAR);
    // Decoded once into memory: the photo and its thumbnail both read from here.
    photo = photo.copy_memory();

    Converted converted;
    // strip drops the metadata. The EXIF orientation can go with it because the pixels have
    // already been turned.
    converted.photo = take_blob(photo.webpsave_buffer(
        VImage::option()->set("Q", PHOTO_QUALITY)->set("effort", PHOTO_EFFORT)->set("strip", true)));
    const VImage thumbnail = photo.thumbnail_image(
        THUMBNAIL_BOX, VImage::option()->set("height", THUMBNAIL_BOX)->set("size", VIPS_SIZE_DOWN));
    converted.thumbnail = take_blob(thumbnail.webpsave_buffer(
        VImage::option()->set("Q", THUMBNAIL_QUALITY)->set("effort", THUMBNAIL_EFFORT)->set("strip", true)));
    return converted;
  } catch (const vips::VError& e) {
    spdlog::info("foto mantida como enviada: {}", e.what());
    vips_error_clear();
    return std::nullopt;
  }
}

// Only the last ending counts, in lower case: "tela.JPG" gives ".jpg". A name without a dot or
// with an ending outside the list gives nothing, and the caller then skips the upload.
std::optional<std::string> photo_extension(const std::string& sent_name) {
  const std::string safe = core::secure_filename(sent_name);
  const size_t dot = safe.rfind('.');
  if (dot == std::string::npos) return std::nullopt;
  const std::string extension = core::lower_ascii(safe.substr(dot));
  for (std::string_view allowed : PHOTO_EXTENSIONS)
    if (extension == allowed) return extension;
  return std::nullopt;
}

}  // namespace

// Keeps only the value that belongs to the chosen type, even if both were posted. A type that is
// neither pattern nor password gives UNLOCK_NONE with both values empty.
OrderAccess validate_order_access(const std::string& unlock_type, const std::string& password,
                                  const std::string& pattern) {
  OrderAccess access;
  if (unlock_type == UNLOCK_PATTERN) {
    access.pattern = normalize_pattern(pattern);
    // "1-2-2-3" has been reduced to "1-2-3", so it counts as three dots and is refused. The
    // sequence is measured because the text's length would include the dashes.
    if (pattern_display(access.pattern).sequence.size() < MIN_PATTERN_DOTS) throw UserError(PATTERN_TOO_SHORT);
    access.unlock_type = UNLOCK_PATTERN;
  } else if (unlock_type == UNLOCK_PASSWORD) {
    access.unlock_type = UNLOCK_PASSWORD;
    access.password = core::trim(password);
  }
  return access;
}

std::string normalize_pattern(const std::string& text) {
  // Indexed by the digit itself, so slot 0 stays unused.
  bool seen[10] = {};
  std::string result;
  size_t start = 0;
  // After the last piece, start becomes size + 1 and ends the loop. Empty text or a trailing dash
  // yields an empty piece, which the length test below drops, as it drops "10".
  while (start <= text.size()) {
    size_t end = text.find('-', start);
    if (end == std::string::npos) end = text.size();
    const std::string piece = core::trim(std::string_view(text).substr(start, end - start));
    if (piece.size() == 1 && piece[0] >= '1' && piece[0] <= '9' && !seen[piece[0] - '0']) {
      seen[piece[0] - '0'] = true;
      if (!result.empty()) result += '-';
      result += piece;
    }
    start = end + 1;
  }
  return result;
}

PatternDisplay pattern_display(const std::string& stored_pattern) {
  PatternDisplay display;
  // Normalised again so that each dot is one character from 1 to 9 and the indexes below stay in
  // range whatever the stored text holds.
  const std::string pattern = normalize_pattern(stored_pattern);
  for (char c : pattern) {
    if (c == '-') continue;
    const int dot = c - '0';
    display.sequence.push_back(dot);
    // Dots are numbered row by row: dot 6 gives column 5 % 3 = 2 and row 5 / 3 = 1, so its point
    // is "82,50".
    const int x = DOT_COORDINATES[static_cast<size_t>((dot - 1) % 3)];
    const int y = DOT_COORDINATES[static_cast<size_t>((dot - 1) / 3)];
    if (!display.points.empty()) display.points += ' ';
    display.points += std::to_string(x) + "," + std::to_string(y);
  }
  return display;
}

fs::path order_folder(const fs::path& upload_dir, int64_t order_id) {
  return upload_dir / ("os_" + std::to_string(order_id));
}

bool file_in_folder(const fs::path& folder, const nlohmann::json& name) {
  if (!name.is_string() || name.get_ref<const std::string&>().empty()) return false;
  // With an error_code the test answers false instead of throwing when the folder is absent or
  // cannot be read.
  std::error_code error;
  return fs::is_regular_file(folder / name.get<std::string>(), error);
}

// save_order_uploads stores an empty thumbnail name for a photo kept as sent. file_in_folder
// refuses empty names, so such a row gets a null thumbnail here too.
void mark_missing_photo_files(const fs::path& folder, nlohmann::json& photos) {
  for (nlohmann::json& photo : photos) {
    photo["missing"] = !file_in_folder(folder, photo["filename"]);
    if (!file_in_folder(folder, photo["thumbnail_filename"])) photo["thumbnail_filename"] = nullptr;
  }
}

std::optional<std::string> save_signature(const std::string& data_url, const fs::path& folder,
                                          const std::string& prefix, store::StagedFiles& files) {
  const size_t comma = data_url.find(',');
  if (comma == std::string::npos) return std::nullopt;
  // Only the part before the comma is searched, as in "data:image/png;base64", never the image
  // data.
  if (data_url.substr(0, comma).find("image/png") == std::string::npos) return std::nullopt;
  const std::optional<std::string> bytes = decode_base64(std::string_view(data_url).substr(comma + 1));
  if (!bytes) return std::nullopt;
  // Signatures saved together can share a millisecond, so their prefixes must differ to keep the
  // names apart.
  const std::string name = prefix + "_" + milliseconds_now() + ".png";
  files.write(folder / name, *bytes);
  return name;
}

// Takes the list by value so that each upload's bytes can be moved out or freed as soon as its
// photo is done, instead of holding every original until the end.
std::vector<PreparedPhoto> prepare_order_photos(std::vector<PhotoUpload> uploads) {
  std::vector<PreparedPhoto> prepared;
  for (PhotoUpload& upload : uploads) {
    if (upload.filename.empty()) continue;
    const std::optional<std::string> extension = photo_extension(upload.filename);
    if (!extension) continue;
    PreparedPhoto photo;
    photo.token = new_photo_token();
    // The sent name goes into the row; the names on disk are built from the token.
    photo.original_name = upload.filename;
    if (std::optional<Converted> converted = convert_photo(upload.content)) {
      photo.photo_name = "foto_" + photo.token + ".webp";
      photo.photo_bytes = std::move(converted->photo);
      photo.thumbnail_name = "miniatura_" + photo.token + ".webp";
      photo.thumbnail_bytes = std::move(converted->thumbnail);
    } else {
      photo.photo_name = "foto_" + photo.token + *extension;
      photo.photo_bytes = std::move(upload.content);
    }
    upload.content.clear();
    upload.content.shrink_to_fit();
    prepared.push_back(std::move(photo));
  }
  return prepared;
}

void save_order_uploads(SQLite::Database& db, int64_t order_id, const std::vector<PreparedPhoto>& photos,
                        const fs::path& folder, const std::string& timestamp, store::StagedFiles& files) {
  SQLite::Statement insert(db,
                           "INSERT INTO order_photos (order_id, filename, thumbnail_filename, original_name, created_at) "
                           "VALUES (?, ?, ?, ?, ?)");
  // One statement serves all the photos. SQLite accepts new values only after the reset at the end
  // of each round.
  for (const PreparedPhoto& photo : photos) {
    files.write(folder / photo.photo_name, photo.photo_bytes);
    if (photo.thumbnail_name) files.write(folder / *photo.thumbnail_name, photo.thumbnail_bytes);
    insert.bind(1, order_id);
    insert.bind(2, photo.photo_name);
    insert.bind(3, photo.thumbnail_name.value_or(""));
    insert.bind(4, photo.original_name);
    insert.bind(5, timestamp);
    insert.exec();
    insert.reset();
  }
}

}  // namespace zv::orders
