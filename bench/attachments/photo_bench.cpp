// The conversion of one phone photo as an order's save prepares it (a 4000 × 3000 JPEG whose EXIF
// orientation is 6: the upright photo within 1920 × 1920 as WebP Q85 effort 6 and its thumbnail
// within 360 × 360 as WebP Q78 effort 4), beside the same two operations with the vips command-line
// tool, in turns in the same run. Run it on one core so both sides get the same machine:
//   taskset -c 0 build/release/bench/attachments/photo_bench [rounds]
// The goal: the program's conversion within 1.1 × the two vips commands.
#include "timing.h"
#include "app/orders/attachments.h"

#include <unistd.h>
#include <vips/vips8>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using vips::VImage;

using zv::bench::ms_since;

using zv::bench::median;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A photo-like 4000 × 3000 JPEG (smooth colour, grain, a red marker in the top-left corner) stored
// sideways with EXIF orientation 6, as a phone held upright writes it.
std::string phone_photo() {
  VImage grain = VImage::gaussnoise(4000, 3000, VImage::option()->set("mean", 128.0)->set("sigma", 40.0)).gaussblur(1.5);
  VImage ramp = VImage::xyz(4000, 3000);
  VImage x = ramp.extract_band(0) * (255.0 / 4000);
  VImage y = ramp.extract_band(1) * (255.0 / 3000);
  VImage colour = VImage::bandjoin({x * 0.6 + grain * 0.4, y * 0.6 + grain * 0.4, (x + y) * 0.3 + grain * 0.4});
  colour = colour.cast(VIPS_FORMAT_UCHAR).copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
  colour = colour.copy_memory();
  colour.draw_rect({255, 0, 0}, 0, 0, 400, 300, VImage::option()->set("fill", true));
  colour.set("orientation", 6);
  VipsBlob* blob = colour.jpegsave_buffer(VImage::option()->set("Q", 90));
  size_t length = 0;
  const void* data = vips_blob_get(blob, &length);
  std::string bytes(static_cast<const char*>(data), length);
  vips_area_unref(VIPS_AREA(blob));
  return bytes;
}

void run(const std::string& command) {
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

std::string size_of(const fs::path& file) {
  const VImage image = VImage::new_from_file(file.c_str());
  return std::to_string(image.width()) + " × " + std::to_string(image.height());
}

std::string size_of_bytes(const std::string& bytes) {
  const VImage image = VImage::new_from_buffer(bytes.data(), bytes.size(), "");
  return std::to_string(image.width()) + " × " + std::to_string(image.height());
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(3, std::atoi(argv[1])) : 7;
  if (VIPS_INIT(argv[0])) {
    std::fprintf(stderr, "libvips did not start\n");
    return 1;
  }
  const fs::path folder = fs::temp_directory_path() / ("zv-photo-bench-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  const fs::path source = folder / "foto.jpg";
  {
    const std::string bytes = phone_photo();
    std::ofstream(source, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  const std::string content = read_file(source);
  const VImage header = VImage::new_from_file(source.c_str());
  std::printf("source: %d × %d JPEG, %.1f MB, EXIF orientation %d\n", header.width(), header.height(),
              content.size() / 1e6, header.get_int("orientation"));

  const std::string quoted_source = "'" + source.string() + "'";
  const fs::path cli_photo = folder / "foto.webp";
  const fs::path cli_thumbnail = folder / "miniatura.webp";
  // vips thumbnail applies the EXIF orientation by itself and shrinks on load.
  const std::string photo_command = "vips thumbnail " + quoted_source + " '" + cli_photo.string() +
                                    "[Q=85,effort=6,strip]' 1920 --height 1920 --size down";
  const std::string thumbnail_command = "vips thumbnail " + quoted_source + " '" + cli_thumbnail.string() +
                                        "[Q=78,effort=4,strip]' 360 --height 360 --size down";

  std::vector<double> program;
  std::vector<double> command_line;
  std::vector<zv::orders::PreparedPhoto> prepared;
  for (int round = 0; round <= rounds; ++round) {
    // Round 0 warms both sides up and is not counted; the order alternates after it.
    for (int side = 0; side < 2; ++side) {
      const bool program_turn = (side == 0) == (round % 2 == 0);
      const auto start = Clock::now();
      if (program_turn) {
        prepared = zv::orders::prepare_order_photos({{"Foto do aparelho.jpg", content}});
        const double ms = ms_since(start);
        if (round > 0) program.push_back(ms);
      } else {
        run(photo_command);
        run(thumbnail_command);
        const double ms = ms_since(start);
        if (round > 0) command_line.push_back(ms);
      }
    }
  }

  if (prepared.size() != 1 || !prepared[0].thumbnail_name) {
    std::fprintf(stderr, "the program kept the photo as sent instead of converting it\n");
    return 1;
  }
  std::printf("program: photo %s, %.0f kB; thumbnail %s, %.1f kB\n", size_of_bytes(prepared[0].photo_bytes).c_str(),
              prepared[0].photo_bytes.size() / 1e3, size_of_bytes(prepared[0].thumbnail_bytes).c_str(),
              prepared[0].thumbnail_bytes.size() / 1e3);
  std::printf("vips:    photo %s, %.0f kB; thumbnail %s, %.1f kB\n", size_of(cli_photo).c_str(),
              fs::file_size(cli_photo) / 1e3, size_of(cli_thumbnail).c_str(), fs::file_size(cli_thumbnail) / 1e3);
  const double ours = median(program);
  const double theirs = median(command_line);
  std::printf("rounds %d, medians: program %.0f ms, vips command line (two commands) %.0f ms, ratio %.2f x\n", rounds,
              ours, theirs, ours / theirs);
  std::printf("program  runs (ms):");
  for (double ms : program) std::printf(" %.0f", ms);
  std::printf("\nvips cli runs (ms):");
  for (double ms : command_line) std::printf(" %.0f", ms);
  std::printf("\n");
  fs::remove_all(folder);
  vips_shutdown();
  return 0;
}
