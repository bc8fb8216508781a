// How long a new-order save with five phone photos holds the database write lock: the photos are
// converted before the transaction, so inside it only the prepared bytes are staged and the rows
// written. Beside it, in the same run, the conversion of the five photos (what the lock would also
// cover if the photos were converted inside the transaction).
//   taskset -c 0 build/release/bench/attachments/photo_lock_bench [rounds]
// The goal: the write lock held under 50 ms.
#include "timing.h"
#include "app/core/clock.h"
#include "app/orders/attachments.h"
#include "app/orders/intake.h"
#include "app/store/db.h"
#include "app/store/paths.h"
#include "app/store/settings.h"
#include "app/store/staged_files.h"
#include "support/test_support.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <vips/vips8>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using vips::VImage;

using zv::bench::ms_since;

using zv::bench::median;

// A photo-like 4000 × 3000 JPEG stored sideways (EXIF orientation 6); `shade` makes each different.
std::string phone_photo(int shade) {
  VImage grain = VImage::gaussnoise(4000, 3000, VImage::option()->set("mean", 128.0)->set("sigma", 40.0)).gaussblur(1.5);
  VImage ramp = VImage::xyz(4000, 3000);
  VImage x = ramp.extract_band(0) * (255.0 / 4000);
  VImage y = ramp.extract_band(1) * (255.0 / 3000);
  VImage colour = VImage::bandjoin({x * 0.6 + grain * 0.4, y * 0.6 + grain * 0.4, (x + y) * 0.3 + grain * 0.4 + shade * 10});
  colour = colour.cast(VIPS_FORMAT_UCHAR).copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
  colour = colour.copy_memory();
  colour.set("orientation", 6);
  VipsBlob* blob = colour.jpegsave_buffer(VImage::option()->set("Q", 90));
  size_t length = 0;
  const void* data = vips_blob_get(blob, &length);
  std::string bytes(static_cast<const char*>(data), length);
  vips_area_unref(VIPS_AREA(blob));
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(3, std::atoi(argv[1])) : 5;
  zv::test::TestServer server;
  const int64_t user = server.app().create_user("medidor", "senha-de-medida", "Administrador");

  std::vector<zv::orders::PhotoUpload> uploads;
  for (int i = 0; i < 5; ++i) uploads.push_back({"Foto " + std::to_string(i + 1) + ".jpg", phone_photo(i)});

  zv::orders::SaveContext context;
  context.user_id = user;
  context.user_display_name = "medidor";
  context.may_discount = true;
  context.upload_dir = zv::store::paths().upload_dir;

  std::vector<double> converting, locked;
  for (int round = 0; round < rounds; ++round) {
    auto start = Clock::now();
    const std::vector<zv::orders::PreparedPhoto> photos = zv::orders::prepare_order_photos(uploads);
    converting.push_back(ms_since(start));
    if (photos.size() != 5 || !photos[0].thumbnail_name) {
      std::fprintf(stderr, "the photos were not converted\n");
      return 1;
    }

    zv::orders::OrderForm form;
    form.client_name = "Cliente de medida " + std::to_string(round);
    form.phone = "(48) 9" + std::to_string(70000000 + round);
    form.model = "Z10";
    form.reported_issue = "Tela trincada";
    zv::store::Connection db = zv::store::get_db();
    const zv::store::Settings settings = zv::store::get_settings(db);
    context.timestamp = zv::core::now_timestamp();
    zv::store::StagedFiles files;
    zv::orders::NewOrderAttempt attempt;
    // From taking the write lock to the commit, as the save's write action runs it.
    start = Clock::now();
    {
      SQLite::Transaction transaction(db, SQLite::TransactionBehavior::IMMEDIATE);
      zv::orders::save_new_order(db, form, settings, photos, context, files, attempt);
      transaction.commit();
    }
    locked.push_back(ms_since(start));
    files.publish();
  }

  {
    zv::store::Connection db = zv::store::get_db();
    std::printf("orders saved %lld, photo rows %lld\n",
                static_cast<long long>(db->execAndGet("SELECT COUNT(*) FROM service_orders").getInt64()),
                static_cast<long long>(db->execAndGet("SELECT COUNT(*) FROM order_photos").getInt64()));
  }
  std::printf("%-52s %10s\n", ("median of " + std::to_string(rounds) + " rounds").c_str(), "ms");
  std::printf("%-52s %10.2f  %s\n", "write lock held by a save with five photos", median(locked),
              median(locked) < 50 ? "goal (< 50 ms) met" : "goal (< 50 ms) MISSED");
  std::printf("%-52s %10.2f\n", "five photos converted (before the transaction)", median(converting));
  return 0;
}
