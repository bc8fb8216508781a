// Serving an order's files: the type from the extension, and nothing outside the order's folder.
#include "app/orders/attachments.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <fstream>

namespace zv {
namespace {
namespace fs = std::filesystem;

void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

class UploadedFileTest : public ::testing::Test {
 protected:
  UploadedFileTest() {
    const fs::path uploads = server.app().paths().upload_dir;
    write_file(orders::order_folder(uploads, 7) / "foto_1_abcdef.webp", "RIFFwebp");
    write_file(orders::order_folder(uploads, 7) / "assinatura_cliente_1.png", "png");
    write_file(orders::order_folder(uploads, 7) / "notas.txt", "<script>alert(1)</script>");
    write_file(orders::order_folder(uploads, 8) / "foto_2_abcdef.jpg", "outra ordem");
    write_file(uploads / "segredo.txt", "fora da pasta");
    write_file(server.app().paths().data_dir / "fora.png", "fora dos envios");
    fs::create_symlink(uploads / "segredo.txt", orders::order_folder(uploads, 7) / "atalho.png");
    fs::create_symlink(orders::order_folder(uploads, 8), orders::order_folder(uploads, 7) / "vizinha");
    fs::create_symlink("foto_1_abcdef.webp", orders::order_folder(uploads, 7) / "mesma.webp");
    technician = server.app().create_user("tecnico", "senha-123", "Técnico", {"orders.view"});
  }
  test::TestServer server;
  int64_t technician = 0;
};

TEST_F(UploadedFileTest, AnswersTheOrdersFilesWithTheirType) {
  struct Case {
    std::string path, type, body;
  };
  const std::vector<Case> cases = {
      {"/uploads/7/foto_1_abcdef.webp", "image/webp", "RIFFwebp"},
      {"/uploads/7/assinatura_cliente_1.png", "image/png", "png"},
      {"/uploads/7/notas.txt", "text/plain; charset=utf-8", "<script>alert(1)</script>"},
      {"/uploads/7/mesma.webp", "image/webp", "RIFFwebp"},
  };
  test::TestClient client(server.port());
  ASSERT_EQ(client.login("tecnico", "senha-123")->status, 302);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const auto result = client.get(c.path);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 200);
    EXPECT_EQ(result->get_header_value("Content-Type"), c.type);
    EXPECT_EQ(result->get_header_value("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(result->body, c.body);
  }
}

TEST_F(UploadedFileTest, AnswersNotFoundForAnythingOutsideTheFolder) {
  const std::vector<std::string> paths = {
      "/uploads/7/../segredo.txt",
      "/uploads/7/..%2fsegredo.txt",
      "/uploads/7/%2e%2e/segredo.txt",
      "/uploads/7/%2E%2E%2Fsegredo.txt",
      "/uploads/7/%2e%2e%2f%2e%2e%2ffora.png",
      "/uploads/7//etc/passwd",
      "/uploads/7/%2fetc%2fpasswd",
      "/uploads/7/..%5csegredo.txt",
      "/uploads/7/atalho.png",
      "/uploads/7/vizinha/foto_2_abcdef.jpg",
      "/uploads/7/./foto_1_abcdef.webp",
      "/uploads/7/nao_existe.webp",
      "/uploads/9/foto_1_abcdef.webp",
      "/uploads/7/",
  };
  test::TestClient client(server.port());
  ASSERT_EQ(client.login("tecnico", "senha-123")->status, 302);
  for (const std::string& path : paths) {
    const auto result = client.get(path);
    ASSERT_TRUE(result) << path;
    EXPECT_EQ(result->status, 404) << path;
    EXPECT_EQ(result->body.find("fora"), std::string::npos) << path;
  }
  // The same names reaching the handler undecoded.
  for (const std::string path : {"/uploads/7/../segredo.txt", "/uploads/7/%2e%2e/segredo.txt", "/uploads/7//etc/passwd",
                                  "/uploads/7/atalho.png"})
    EXPECT_EQ(server.app().call("GET", path, technician).status, 404) << path;
}

TEST_F(UploadedFileTest, NeedsTheOrdersViewPermission) {
  server.app().create_user("caixa", "senha-123", "Vendedor/Caixa", {"sales.view"});
  EXPECT_EQ(server.app().call("GET", "/uploads/7/foto_1_abcdef.webp", std::nullopt).status, 302);
  test::TestClient client(server.port());
  ASSERT_EQ(client.login("caixa", "senha-123")->status, 302);
  const auto refused = client.get("/uploads/7/foto_1_abcdef.webp");
  ASSERT_TRUE(refused);
  EXPECT_NE(refused->status, 200);
  EXPECT_EQ(refused->body.find("RIFFwebp"), std::string::npos);
}

}  // namespace
}  // namespace zv
