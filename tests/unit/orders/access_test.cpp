// Unlock data, pattern text and drawing data, and signatures sent as data URLs.
#include "app/core/errors.h"
#include "app/orders/attachments.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>

namespace zv::orders {
namespace {
namespace fs = std::filesystem;

// Checks what an order keeps of its unlock data, how a drawn pattern becomes text and coordinates,
// and how a signature reaches the disk. Pattern text is first reduced to distinct dots, and both
// the four-dot minimum and the drawing work on that reduced form. Signatures are decoded into
// staged files that appear in the order's folder after publish; dropping the staging object
// without it leaves no file.
struct AccessCase {
  std::string type, password, pattern;
  std::string want_type, want_password, want_pattern;
};

// Data that does not belong to the chosen type is dropped: a pattern clears the password and a
// password clears the pattern. A password is trimmed and may end up empty. An unknown or empty
// type becomes UNLOCK_NONE and clears both.
TEST(ValidateOrderAccess, StoresWhatTheTypeNeeds) {
  const std::vector<AccessCase> cases = {
      {UNLOCK_PATTERN, "x", "1-2-2-3-5", UNLOCK_PATTERN, "", "1-2-3-5"},
      {UNLOCK_PATTERN, "", "1-2-3-4-5-6-7-8-9-1", UNLOCK_PATTERN, "", "1-2-3-4-5-6-7-8-9"},
      {UNLOCK_PATTERN, "", " 7 - 4-1 -2 ", UNLOCK_PATTERN, "", "7-4-1-2"},
      {UNLOCK_PASSWORD, "  1234 ", "1-2-3-6", UNLOCK_PASSWORD, "1234", ""},
      {UNLOCK_PASSWORD, "   ", "", UNLOCK_PASSWORD, "", ""},
      {UNLOCK_NONE, "1234", "1-2-3-6", UNLOCK_NONE, "", ""},
      {"Impressão digital", "1234", "1-2-3-6", UNLOCK_NONE, "", ""},
      {"", "1234", "", UNLOCK_NONE, "", ""},
  };
  for (const AccessCase& c : cases) {
    SCOPED_TRACE(c.type + " | " + c.password + " | " + c.pattern);
    const OrderAccess access = validate_order_access(c.type, c.password, c.pattern);
    EXPECT_EQ(access.unlock_type, c.want_type);
    EXPECT_EQ(access.password, c.want_password);
    EXPECT_EQ(access.pattern, c.want_pattern);
  }
}

// Dots are counted after repeats are removed, so "1-1-1-1" counts as one and "1-2-3-3" as three.
// "1,2,3,4,5" has no hyphens, forms a single unusable piece and counts as none.
TEST(ValidateOrderAccess, RefusesPatternsOfFewerThanFourDots) {
  for (const std::string pattern : {"1-2-3", "", "1-1-1-1", "1,2,3,4,5", "1-2-3-3"}) {
    SCOPED_TRACE(pattern);
    try {
      validate_order_access(UNLOCK_PATTERN, "", pattern);
      // Reached only when nothing was thrown; without it an accepted pattern would pass unnoticed.
      ADD_FAILURE() << "accepted";
    } catch (const UserError& e) {
      EXPECT_STREQ(e.what(), "O padrão de desenho precisa ligar pelo menos 4 pontos.");
    }
  }
}

// Text is split at hyphens, white space is dropped, and a piece counts only if it is one ASCII
// digit from 1 to 9. So "10", "0" and "x" vanish, and the first use of a digit fixes its place.
TEST(NormalizePattern, KeepsEachDigitOnceInDrawnOrder) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {" 1 - 2-2-x-10-5 ", "1-2-5"},
      {"1-2-3-6-9", "1-2-3-6-9"},
      {"1,2,3,6", ""},
      {"", ""},
      {"0-1-2", "1-2"},
      {"--3--", "3"},
      {"9-8-7-6-5-4-3-2-1", "9-8-7-6-5-4-3-2-1"},
      {"1-\t2\n-3", "1-2-3"},
      {"١-2", "2"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(normalize_pattern(text), want) << text;
}

// Dots 1 to 9 fill a three by three grid row by row, with columns and rows at 18, 50 and 82. Dot 6
// is the third column of the second row, hence 82,50.
TEST(PatternDisplay, GivesTheDotsAndTheLine) {
  const PatternDisplay shown = pattern_display("1-2-3-6-9");
  EXPECT_EQ(shown.sequence, (std::vector<int>{1, 2, 3, 6, 9}));
  EXPECT_EQ(shown.points, "18,18 50,18 82,18 82,50 82,82");

  // The raw text is normalized here too: the spaces go and the second 8 is dropped.
  const PatternDisplay other = pattern_display("5 - 4-7-8-8");
  EXPECT_EQ(other.sequence, (std::vector<int>{5, 4, 7, 8}));
  EXPECT_EQ(other.points, "50,50 18,50 18,82 50,82");

  const PatternDisplay none = pattern_display("");
  EXPECT_TRUE(none.sequence.empty());
  EXPECT_EQ(none.points, "");
}

TEST(OrderFolder, IsNamedAfterTheRowId) {
  EXPECT_EQ(order_folder("/dados/uploads", 42), fs::path("/dados/uploads/os_42"));
}

// Binary mode keeps the carriage return and line feed bytes of the PNG start unchanged.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A stored value of nullopt means that the data URL must be refused.
struct SignatureCase {
  std::string name;
  std::string data_url;
  std::optional<std::string> stored;
};

// The prefix must name PNG in base64 and end in a comma. Characters outside the alphabet are
// skipped, but padding must fit exactly: too little, too much, or data after it is refused. The
// decoded bytes are not inspected, so plain text is stored as well.
TEST(SaveSignature, StoresTheDecodedBytesOfPngDataUrls) {
  const std::string png_start = "\x89PNG\r\n\x1a\n";
  const std::vector<SignatureCase> cases = {
      {"png", "data:image/png;base64,iVBORw0KGgo=", png_start},
      {"two bytes of padding", "data:image/png;base64,iVBORw0KGg==", "\x89PNG\r\n\x1a"},
      {"no padding needed", "data:image/png;base64,iVBORw0K", "\x89PNG\r\n"},
      {"characters outside the alphabet", "data:image/png;base64,iVBO Rw0K\r\nGg!o*=", png_start},
      {"bytes not checked to be an image", "data:image/png;base64,b2zDoQ==", "ol\xc3\xa1"},
      {"jpeg", "data:image/jpeg;base64,/9j/4AAQ", std::nullopt},
      {"no comma", "data:image/png;base64;iVBORw0KGgo=", std::nullopt},
      {"empty", "", std::nullopt},
      {"missing padding", "data:image/png;base64,iVBORw0KGgo", std::nullopt},
      {"too much padding", "data:image/png;base64,iVBORw0KGg===", std::nullopt},
      {"data after padding", "data:image/png;base64,iVBORw0KGg==iVBO", std::nullopt},
  };
  // The process id keeps test runs going on at the same time out of each other's folder.
  const fs::path folder = fs::temp_directory_path() / ("zv_signature_" + std::to_string(::getpid()));
  for (const SignatureCase& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder);
    store::StagedFiles files;
    const std::optional<std::string> name = save_signature(c.data_url, folder, "assinatura_cliente", files);
    ASSERT_EQ(name.has_value(), c.stored.has_value());
    if (!name) {
      // A refused signature must not stage anything, so a later publish has nothing to write.
      EXPECT_TRUE(files.empty());
      continue;
    }
    EXPECT_TRUE(std::regex_match(*name, std::regex(R"(assinatura_cliente_\d{13}\.png)"))) << *name;
    EXPECT_FALSE(fs::exists(folder / *name));  // only after the commit
    files.publish();
    EXPECT_EQ(read_file(folder / *name), *c.stored);
  }
  fs::remove_all(folder);
}

TEST(SaveSignature, LeavesNothingWhenTheSaveFails) {
  const fs::path folder = fs::temp_directory_path() / ("zv_signature_fail_" + std::to_string(::getpid()));
  {
    store::StagedFiles files;
    // The inner block ends without publish, so the destructor of the staging object has to remove
    // what was staged.
    ASSERT_TRUE(save_signature("data:image/png;base64,iVBORw0KGgo=", folder, "assinatura_tecnico", files));
  }
  // is_empty fails on a missing path, so the folder itself is expected to remain.
  EXPECT_TRUE(fs::is_empty(folder));
  fs::remove_all(folder);
}

}  // namespace
}  // namespace zv::orders
