#include "app/web/parsers.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace zv::web {
namespace {

using nlohmann::json;

TEST(ParseDecimal, ReadsBrazilianAndPlainForms) {
  const struct {
    std::optional<std::string> text;
    double expected;
  } cases[] = {
      {"R$ 1.234,56", 1234.56}, {"1,5", 1.5},       {"1.234", 1.234},  {"1 000,00", 1000.0},
      {"-3,2", -3.2},           {"1,2,3", 0.0},     {"", 0.0},         {std::nullopt, 0.0},
      {"abc", 0.0},             {"  7,25  ", 7.25}, {"R$12", 12.0},    {".5", 0.5},
      {"5.", 5.0},              {"1e3", 1000.0},    {"1.2.3", 0.0},    {"--1", 0.0},
      {"R$ -0,50", -0.5},       {"12,", 12.0},      {"nan", 0.0},      {"1.234.567,891", 1234567.891},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(parse_decimal(c.text), c.expected) << c.text.value_or("<none>");
}

TEST(ParseInt, FallsBackOnAnythingButAWholeNumber) {
  const struct {
    std::optional<std::string> text;
    int64_t expected;
  } cases[] = {
      {"", 30},   {std::nullopt, 30}, {"abc", 30}, {"12.5", 30}, {" 7 ", 7},  {"0", 0},
      {"-2", -2}, {"+4", 4},          {"1,5", 30}, {"+-1", 30},  {"99999999999999999999", 30},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_int(c.text, 30), c.expected) << c.text.value_or("<none>");
  EXPECT_EQ(parse_int(std::nullopt), 0);
}

TEST(BrlFilter, WritesReaisWithGroupsAndTwoDecimals) {
  const struct {
    json value;
    std::string expected;
  } cases[] = {
      {1234.5, "R$ 1.234,50"},   {1234567.891, "R$ 1.234.567,89"}, {-0.5, "R$ -0,50"},
      {json(), "R$ 0,00"},       {"12.5", "R$ 12,50"},             {"1,5", "R$ 0,00"},
      {0.125, "R$ 0,12"},        {2.675, "R$ 2,67"},               {0, "R$ 0,00"},
      {"", "R$ 0,00"},           {"abc", "R$ 0,00"},               {100, "R$ 100,00"},
      {999.995, "R$ 1.000,00"},  {-1234.5, "R$ -1.234,50"},        {0.005, "R$ 0,01"},
  };
  for (const auto& c : cases) EXPECT_EQ(brl_filter(c.value), c.expected) << c.value.dump();
}

TEST(MoneyFieldFilter, ShowsNumbersAsTypedAmountsAndKeepsTypedText) {
  const struct {
    json value;
    std::string expected;
  } cases[] = {
      {1234.5, "1.234,50"}, {-0.5, "-0,50"}, {0, "0,00"}, {json(), ""},
      {"", ""},             {"dez reais", "dez reais"},   {"1.234,56", "1.234,56"},
  };
  for (const auto& c : cases) EXPECT_EQ(money_field_filter(c.value), c.expected) << c.value.dump();
}

TEST(ThousandsFilter, GroupsWholeNumbersWithDots) {
  const struct {
    json value;
    std::string expected;
  } cases[] = {{0, "0"},         {999, "999"},       {3996, "3.996"},  {-1234567, "-1.234.567"},
               {1000000, "1.000.000"}, {INT64_MIN, "-9.223.372.036.854.775.808"}, {"abc", "abc"}};
  for (const auto& c : cases) EXPECT_EQ(thousands_filter(c.value), c.expected) << c.value.dump();
}

TEST(BrdateFilter, ShowsDayMonthYear) {
  const struct {
    json value;
    bool include_time;
    std::string expected;
  } cases[] = {
      {json(), false, "-"},
      {"", true, "-"},
      {"2026-01-05", false, "05/01/2026"},
      {"2026-01-05", true, "05/01/2026 00:00"},
      {"2026-01-05T09:12:03", false, "05/01/2026"},
      {"2026-01-05T09:12:03", true, "05/01/2026 09:12"},
      {"2026-01-05 09:12", true, "05/01/2026 09:12"},
      {"2026-01-05T09:12:03.123456-03:00", true, "05/01/2026 09:12"},
      {"2026-1-5", false, "05/01/2026"},
      {"2026-1-5", true, "05/01/2026"},
      {"05/01/2026", false, "05/01/2026"},
      {"ontem", false, "ontem"},
      {"2026-02-30", false, "2026-02-30"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(brdate_filter(c.value, c.include_time), c.expected) << c.value.dump() << " " << c.include_time;
}

TEST(SecureFilename, KeepsAPlainNameInsideItsFolder) {
  const struct {
    std::string name;
    std::string expected;
  } cases[] = {
      {"logo.png", "logo.png"},      {"../../etc/passwd", "etc_passwd"}, {"minha foto.JPG", "minha_foto.JPG"},
      {"..", ""},                    {"C:\\Windows\\x.png", "C_Windows_x.png"}, {"ação.png", "acao.png"},
      {"con.png", "_con.png"},       {".hidden", "hidden"},
  };
  for (const auto& c : cases) EXPECT_EQ(secure_filename(c.name), c.expected) << c.name;
}

TEST(PercentEncoding, RoundTripsUtf8) {
  EXPECT_EQ(percent_encode("Olá mundo\n"), "Ol%C3%A1%20mundo%0A");
  EXPECT_EQ(percent_decode("Ol%C3%A1+mundo", true), "Olá mundo");
  EXPECT_EQ(percent_decode("a+b%2", false), "a+b%2");
}

}  // namespace
}  // namespace zv::web
