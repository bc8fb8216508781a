// The window-less server entry as a real process.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as "", so a report that was not written fails the checks
// below instead of throwing.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(ServerEntry, ReportsAStartupFailureAndExitsNonZero) {
  std::random_device random;
  const fs::path data = fs::temp_directory_path() / ("zv-entry-" + std::to_string(random()));
  fs::create_directories(data / "zelto_smart.db");  // a folder where the database file should be
  // The shell sets both variables for this one command, and ZV_SERVER_BIN is a string literal
  // joined in when the test is compiled.
  const std::string command = "ZELTO_DATA_DIR='" + data.string() + "' ZELTO_PORT=1 '" ZV_SERVER_BIN "' 2>/dev/null";
  const int status = std::system(command.c_str());
  EXPECT_NE(status, 0);

  const std::string report = read_file(data / "application_error.log");
  // Searching backwards from position 0 can match only there, so 0 means the report starts with
  // this text.
  EXPECT_EQ(report.rfind("ZELTO VOZERO VIVAZEVORIZO - ERRO INTERNO DE INICIALIZAÇÃO\nData: ", 0), 0u) << report;
  const size_t blank = report.find("\n\n");
  ASSERT_NE(blank, std::string::npos);
  EXPECT_GT(report.size(), blank + 2) << "the failure's description follows the blank line";
  // back() needs a non-empty report, which the blank line found above guarantees.
  EXPECT_NE(report.back(), '\n') << "no line break after the description";
  EXPECT_FALSE(fs::exists(data / "server.pid"));
  fs::remove_all(data);
}

}  // namespace
