// The order form over real HTTP with its multipart body: photos stored and removed.
#include "app/store/db.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace zv::orders::testing {
namespace {

using json = nlohmann::json;

// Photos travel in the multipart form: stored with their rows by a new order, removed by an edit
// (row at once, file after the commit), and an id of another order's photo is ignored.
TEST(OrderFormPhotos, StoredWithTheOrderAndRemovedByAnEdit) {
  test::TestServer server;
  server.app().create_user("gerente", "senha-do-teste", "Administrador");
  test::TestClient manager(server.port());
  ASSERT_EQ(manager.login("gerente", "senha-do-teste")->status, 302);
  const auto save = [&](const std::string& path, const std::string& extra_name, const std::string& extra_value) {
    httplib::MultipartFormDataItems items = {{"client_name", "Rita", "", ""},
                                             {"model", "Z10", "", ""},
                                             {"photos", "não é imagem", "Aparelho.PNG", "image/png"}};
    if (!extra_name.empty()) items.push_back({extra_name, extra_value, "", ""});
    return manager.post_multipart(path, items);
  };
  auto first = save("/os/nova", "", "");
  ASSERT_EQ(first->status, 302);
  auto second = save("/os/nova", "", "");
  ASSERT_EQ(second->status, 302);

  SQLite::Database db = server.app().db();
  const json photos = store::query_rows(db, "SELECT * FROM order_photos ORDER BY id");
  ASSERT_EQ(photos.size(), 2u);
  EXPECT_EQ(photos[0]["original_name"], "Aparelho.PNG");
  EXPECT_EQ(photos[0]["thumbnail_filename"], "");
  const std::string name = photos[0]["filename"];
  EXPECT_EQ(name.rfind("foto_", 0), 0u);
  EXPECT_EQ(name.substr(name.size() - 4), ".png");
  const int64_t order_id = photos[0]["order_id"];
  const auto folder = server.app().paths().upload_dir / ("os_" + std::to_string(order_id));
  EXPECT_TRUE(std::filesystem::exists(folder / name));

  // Removing this order's first photo and, by mistake, the other order's: only the own one goes.
  const std::string edit = "/os/" + std::to_string(order_id) + "/editar";
  httplib::MultipartFormDataItems items = {{"client_name", "Rita", "", ""},
                                           {"delete_photos", std::to_string(photos[0]["id"].get<int64_t>()), "", ""},
                                           {"delete_photos", std::to_string(photos[1]["id"].get<int64_t>()), "", ""}};
  ASSERT_EQ(manager.post_multipart(edit, items)->status, 302);
  const json left = store::query_rows(db, "SELECT id FROM order_photos ORDER BY id");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0]["id"], photos[1]["id"]);
  EXPECT_FALSE(std::filesystem::exists(folder / name));
}

}  // namespace
}  // namespace zv::orders::testing
