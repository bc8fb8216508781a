// Photos of an order: which uploads are taken, how they are converted (checked by their pixels),
// what is kept as sent, and the rows and files a save writes.
#include "app/orders/attachments.h"
#include "support/test_support.h"

#include <gtest/gtest.h>
#include <vips/vips8>

#include <fstream>
#include <iterator>
#include <regex>

namespace zv::orders {
namespace {
namespace fs = std::filesystem;
using vips::VImage;

// Copies the encoded bytes into a string, then drops the caller's reference on the blob. The blob
// must not be used after this call.
std::string take(VipsBlob* blob) {
  size_t length = 0;
  const void* data = vips_blob_get(blob, &length);
  // The length is passed explicitly because encoded images contain zero bytes. The copy has to
  // come before the unref, which may free the data.
  std::string bytes(static_cast<const char*>(data), length);
  vips_area_unref(VIPS_AREA(blob));
  return bytes;
}

// A flat grey image with a red square in its stored top-left corner.
VImage grey_with_red_corner(int width, int height, int marker) {
  // The black image only supplies the size; the three-element vector is what gives the result
  // three bands.
  VImage image = VImage::black(width, height).new_from_image(std::vector<double>{128, 128, 128}).cast(VIPS_FORMAT_UCHAR);
  // Drawing changes pixels in place, so the image needs a writable memory buffer of its own first.
  image = image.copy_memory();
  image.draw_rect({255, 0, 0}, 0, 0, marker, marker, VImage::option()->set("fill", true));
  return image;
}

std::string jpeg_of(VImage image, int orientation = 1) {
  // A VImage passed by value still shares the underlying image, so the tag is set on a copy and
  // the caller's image keeps its own metadata.
  image = image.copy();
  image.set("orientation", orientation);
  return take(image.jpegsave_buffer(VImage::option()->set("Q", 90)));
}

// libvips reads from the given buffer without copying it, and decodes late. copy_memory forces the
// decoding here, while the bytes still exist, so the result does not depend on their lifetime.
VImage decode(const std::string& bytes) {
  return VImage::new_from_buffer(bytes.data(), bytes.size(), "").copy_memory();
}

// The mean colour of a square of the image, one value per band.
std::vector<double> mean_colour(const VImage& image, int left, int top, int size) {
  const VImage area = image.extract_area(left, top, size, size);
  std::vector<double> colour;
  for (int band = 0; band < area.bands(); ++band) colour.push_back(area.extract_band(band).avg());
  return colour;
}

// The tolerance of 12 levels absorbs the loss from JPEG, WebP and scaling. The size check must be
// an ASSERT, since the loop indexes both vectors; it leaves only this helper, not the calling
// test.
void expect_colour(const std::vector<double>& colour, const std::vector<double>& want, const std::string& where) {
  ASSERT_EQ(colour.size(), want.size()) << where;
  for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(colour[i], want[i], 12) << where << " band " << i;
}

const std::regex TOKEN(R"(\d{13}_[0-9a-f]{6})");

TEST(PreparePhotos, TurnsAnExifRotatedPhotoUprightAndFitsItInTheBox) {
  // Orientation 6 turns the 4000 × 3000 image into 3000 × 4000. Fitting the height to 1920 is a
  // scale of 0.48, which gives 1440 × 1920 and a red square of 400 × 0.48 = 192 pixels.
  const std::string sent = jpeg_of(grey_with_red_corner(4000, 3000, 400), 6);
  const std::vector<PreparedPhoto> prepared = prepare_order_photos({{"IMG_0001.jpg", sent}});
  ASSERT_EQ(prepared.size(), 1u);
  const PreparedPhoto& photo = prepared[0];
  EXPECT_TRUE(std::regex_match(photo.token, TOKEN)) << photo.token;
  EXPECT_EQ(photo.photo_name, "foto_" + photo.token + ".webp");
  ASSERT_TRUE(photo.thumbnail_name);
  EXPECT_EQ(*photo.thumbnail_name, "miniatura_" + photo.token + ".webp");
  EXPECT_EQ(photo.original_name, "IMG_0001.jpg");

  const VImage big = decode(photo.photo_bytes);
  // The loader is chosen from the bytes, so this shows that the content really is WebP and not
  // just the file name.
  EXPECT_EQ(vips_foreign_find_load_buffer(photo.photo_bytes.data(), photo.photo_bytes.size()), std::string("VipsForeignLoadWebpBuffer"));
  EXPECT_EQ(big.width(), 1440);
  EXPECT_EQ(big.height(), 1920);
  EXPECT_EQ(big.bands(), 3);
  // Turned 90° clockwise: the stored top-left corner is now the top-right one.
  expect_colour(mean_colour(big, 1440 - 150, 20, 100), {255, 0, 0}, "photo top right");
  expect_colour(mean_colour(big, 20, 20, 100), {128, 128, 128}, "photo top left");
  expect_colour(mean_colour(big, 1440 - 150, 1920 - 150, 100), {128, 128, 128}, "photo bottom right");

  const VImage small = decode(photo.thumbnail_bytes);
  EXPECT_EQ(small.width(), 270);
  EXPECT_EQ(small.height(), 360);
  // The thumbnail scale is 360 / 4000 = 0.09, so the red square is 36 pixels wide and covers x
  // from 234 to 270. The sample covers x 240 to 260 and stays inside it.
  expect_colour(mean_colour(small, 270 - 30, 5, 20), {255, 0, 0}, "thumbnail top right");
  expect_colour(mean_colour(small, 5, 5, 20), {128, 128, 128}, "thumbnail top left");
}

// The colour bands are blue over the whole image and only the alpha differs. Merely dropping the
// alpha would leave the left half blue, so the white result proves real blending.
TEST(PreparePhotos, FlattensTransparencyOnWhiteAndKeepsSmallSizes) {
  // Left half fully transparent black, right half opaque blue.
  VImage colour = VImage::black(300, 200).new_from_image(std::vector<double>{0, 0, 255}).cast(VIPS_FORMAT_UCHAR);
  VImage alpha = VImage::black(300, 200).cast(VIPS_FORMAT_UCHAR).copy_memory();
  alpha.draw_rect({255}, 150, 0, 150, 200, VImage::option()->set("fill", true));
  // The sRGB tag makes the four bands count as RGB plus alpha when the PNG is written.
  const VImage rgba = colour.bandjoin(alpha).copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
  const std::string sent = take(rgba.pngsave_buffer());

  const std::vector<PreparedPhoto> prepared = prepare_order_photos({{"recorte.png", sent}});
  ASSERT_EQ(prepared.size(), 1u);
  ASSERT_TRUE(prepared[0].thumbnail_name);
  // Both results keep 300 × 200, although the thumbnail of a large photo reaches 360 on its long
  // side: small images are not enlarged.
  for (const std::string* bytes : {&prepared[0].photo_bytes, &prepared[0].thumbnail_bytes}) {
    const VImage image = decode(*bytes);
    EXPECT_EQ(image.width(), 300);
    EXPECT_EQ(image.height(), 200);
    EXPECT_EQ(image.bands(), 3);
    // Both samples stay 30 pixels away from the edge at x = 150, where lossy compression mixes the
    // two colours.
    expect_colour(mean_colour(image, 20, 50, 100), {255, 255, 255}, "transparent half");
    expect_colour(mean_colour(image, 180, 50, 100), {0, 0, 255}, "opaque half");
  }
}

TEST(PreparePhotos, TakesTheFirstFrameOfAnAnimation) {
  // Two 60 × 40 frames stacked: red, then blue.
  VImage frames = VImage::black(60, 80).new_from_image(std::vector<double>{0, 0, 255}).cast(VIPS_FORMAT_UCHAR).copy_memory();
  frames.draw_rect({255, 0, 0}, 0, 0, 60, 40, VImage::option()->set("fill", true));
  frames = frames.copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
  // A page height of 40 splits the 80-pixel strip into two frames; the delay list needs one entry
  // per frame.
  frames.set("page-height", 40);
  frames.set("delay", std::vector<int>{100, 100});
  const std::string sent = take(frames.gifsave_buffer());
  // Checks the test data itself: with a single frame in the GIF, the checks below would pass
  // without proving anything.
  ASSERT_EQ(VImage::new_from_buffer(sent.data(), sent.size(), "", VImage::option()->set("n", -1)).get_int("n-pages"), 2);

  const std::vector<PreparedPhoto> prepared = prepare_order_photos({{"animacao.gif", sent}});
  ASSERT_EQ(prepared.size(), 1u);
  const VImage first = decode(prepared[0].photo_bytes);
  EXPECT_EQ(first.width(), 60);
  // A height of 80 would mean that both frames were loaded as one strip.
  EXPECT_EQ(first.height(), 40);
  expect_colour(mean_colour(first, 10, 10, 20), {255, 0, 0}, "first frame");
}

// Builds one PNG chunk: data length, type, data and CRC-32, with the numbers in big-endian order.
// The length counts the data alone, while the CRC covers type and data.
std::string png_chunk(const std::string& type, const std::string& data) {
  auto be32 = [](uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
  };
  uint32_t crc = 0xffffffffu;
  for (unsigned char c : type + data) {
    crc ^= c;
    // The subtraction gives a mask of all ones when the low bit is set and zero otherwise, so the
    // polynomial is applied without a branch.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  return be32(static_cast<uint32_t>(data.size())) + type + data + be32(crc ^ 0xffffffffu);
}

// A PNG of a few dozen bytes whose header claims 50,000 × 50,000 pixels.
std::string png_claiming_huge_size() {
  const std::string size = {0, 0, '\xc3', 'P', 0, 0, '\xc3', 'P'};  // 50000 = 0xc350
  // The literals contain zero bytes, so their lengths are given; otherwise the strings would end
  // at the first zero.
  return std::string("\x89PNG\r\n\x1a\n", 8) + png_chunk("IHDR", size + std::string("\x08\x02\x00\x00\x00", 5)) +
         png_chunk("IDAT", std::string("\x78\x9c\x03\x00\x00\x00\x00\x01", 8)) + png_chunk("IEND", "");
}

struct KeptCase {
  std::string name;
  std::string sent_name;
  std::string content;
  std::string extension;
};

TEST(PreparePhotos, KeepsWhatCannotBeConvertedAsSent) {
  // Half of this file still starts with a valid JPEG header, so the failure shows only once the
  // pixels are decoded.
  const std::string jpeg = jpeg_of(grey_with_red_corner(800, 600, 80));
  const std::vector<KeptCase> cases = {
      {"not an image", "foto.png", "isto não é uma imagem", ".png"},
      {"truncated jpeg", "cortada.jpg", jpeg.substr(0, jpeg.size() / 2), ".jpg"},
      {"header claiming 2.5 gigapixels", "enorme.png", png_claiming_huge_size(), ".png"},
      {"empty file", "vazia.webp", "", ".webp"},
      {"svg behind an image name", "desenho.png",
       R"(<svg xmlns="http://www.w3.org/2000/svg" width="10" height="10"><rect width="10" height="10"/></svg>)", ".png"},
  };
  for (const KeptCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<PreparedPhoto> prepared = prepare_order_photos({{c.sent_name, c.content}});
    ASSERT_EQ(prepared.size(), 1u);
    EXPECT_EQ(prepared[0].photo_name, "foto_" + prepared[0].token + c.extension);
    // The comparison is byte for byte, so a partly converted or re-encoded file would fail. The
    // empty file also yields one entry, with empty bytes.
    EXPECT_EQ(prepared[0].photo_bytes, c.content);
    EXPECT_FALSE(prepared[0].thumbnail_name);
    EXPECT_EQ(prepared[0].original_name, c.sent_name);
  }
}

// The refused names all carry a valid JPEG and the last accepted one carries "x", so the extension
// alone decides what is taken. Case does not matter: ".JPG" passes.
TEST(PreparePhotos, TakesOnlyImageExtensionsInPostedOrder) {
  const std::string jpeg = jpeg_of(grey_with_red_corner(64, 48, 8));
  const std::vector<PreparedPhoto> prepared = prepare_order_photos({
      {"foto.HEIC", jpeg},
      {"", jpeg},
      {"Foto do aparelho.JPG", jpeg},
      {"sem_extensao", jpeg},
      {"../../etc/passwd", jpeg},
      {"documento.pdf", jpeg},
      {"segunda.jpeg", jpeg},
      {"terceira.webp", "x"},
  });
  ASSERT_EQ(prepared.size(), 3u);
  EXPECT_EQ(prepared[0].original_name, "Foto do aparelho.JPG");
  EXPECT_EQ(prepared[0].photo_name, "foto_" + prepared[0].token + ".webp");
  EXPECT_TRUE(prepared[0].thumbnail_name);
  EXPECT_EQ(prepared[1].original_name, "segunda.jpeg");
  EXPECT_EQ(prepared[2].photo_name, "foto_" + prepared[2].token + ".webp");  // kept as sent, own extension
  EXPECT_FALSE(prepared[2].thumbnail_name);
  // Photos prepared in one call need different tokens, as their file names are built from them.
  EXPECT_NE(prepared[0].token, prepared[1].token);
}

TEST(SaveOrderUploads, StagesTheFilesAndInsertsOneRowPerPhoto) {
  test::TestApp app;
  SQLite::Database db = app.db();
  db.exec("INSERT INTO clients (name, created_at) VALUES ('Ana', '2026-03-01T10:00:00')");
  db.exec("INSERT INTO devices (client_id, created_at) VALUES (1, '2026-03-01T10:00:00')");
  db.exec("INSERT INTO service_orders (os_number, client_id, device_id, created_at, updated_at) "
          "VALUES (125, 1, 1, '2026-03-01T10:00:00', '2026-03-01T10:00:00')");
  // Read before another insert can change it. Rows and folder are keyed by this id, not by the
  // order number 125.
  const int64_t order_id = db.getLastInsertRowid();

  const std::vector<PreparedPhoto> prepared = prepare_order_photos(
      {{"Foto do aparelho.JPG", jpeg_of(grey_with_red_corner(64, 48, 8))}, {"quebrada.png", "nada"}});
  ASSERT_EQ(prepared.size(), 2u);
  const fs::path folder = order_folder(app.paths().upload_dir, order_id);
  store::StagedFiles files;
  save_order_uploads(db, order_id, prepared, folder, "2026-03-01T10:05:00", files);
  // The folder is examined only after publish(), which follows the row inserts.
  files.publish();

  SQLite::Statement rows(db, "SELECT filename, thumbnail_filename, original_name, created_at FROM order_photos "
                             "WHERE order_id = ? ORDER BY id");
  rows.bind(1, order_id);
  ASSERT_TRUE(rows.executeStep());
  EXPECT_EQ(rows.getColumn(0).getString(), prepared[0].photo_name);
  EXPECT_EQ(rows.getColumn(1).getString(), *prepared[0].thumbnail_name);
  EXPECT_EQ(rows.getColumn(2).getString(), "Foto do aparelho.JPG");
  EXPECT_EQ(rows.getColumn(3).getString(), "2026-03-01T10:05:00");
  ASSERT_TRUE(rows.executeStep());
  EXPECT_EQ(rows.getColumn(0).getString(), prepared[1].photo_name);
  // getString gives an empty string for NULL as well as for empty text, so either stored form
  // passes.
  EXPECT_EQ(rows.getColumn(1).getString(), "");
  EXPECT_FALSE(rows.executeStep());

  for (const std::string& name : {prepared[0].photo_name, *prepared[0].thumbnail_name, prepared[1].photo_name})
    EXPECT_TRUE(fs::is_regular_file(folder / name)) << name;
  std::ifstream kept(folder / prepared[1].photo_name, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "nada");
}

}  // namespace
}  // namespace zv::orders
