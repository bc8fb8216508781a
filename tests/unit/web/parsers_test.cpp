/*
 * Pins down how form text becomes numbers and how stored values become Brazilian-style text,
 * mostly through tables whose rows pair an input with its expected result. Bad input in these rows
 * leads to a default, a kind of failure or the text itself, not to an exception. The `core`
 * readers tell why a number could not be read, while parse_decimal and parse_int fold those
 * reasons into a default, so one table checks both levels on the same texts. UTF-8 repair, file
 * names and percent-encoding are covered as well.
 */
#include "app/web/parsers.h"

#include "app/core/money.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace zv::web {
namespace {

using nlohmann::json;

// A comma decides how dots are read: "1.234,56" has one, so its dot only groups and the result is
// 1234.56, while "1.234" has none and is 1.234. A second comma, or several dots without a comma,
// makes the text unreadable and gives 0. An exponent is accepted, but "nan" is not.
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

// The fallback is 30 because no readable row has that value, so a 30 can only mean the text was
// refused. "0" must give 0, not the fallback, and twenty digits do not fit int64_t.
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

// Text a form may carry on purpose: far too long (once a stack overflow in a backtracking matcher),
// or numbers beyond what the database stores exactly. Both are told apart from unreadable text.
TEST(NumberTexts, TooLongAndOutOfRangeAreToldApart) {
  using core::NumberText;
  const std::string digits_26000(26'000, '1');
  // Exactly as long as the limit allows. The row that wraps it in spaces shows that they do not
  // count towards the length, and one more zero turns OutOfRange into TooLong.
  const std::string longest = "1" + std::string(core::MAX_NUMBER_CHARACTERS - 1, '0');
  // The two columns differ because the ranges do: a whole number may use all of int64_t, a decimal
  // must stay where a double is still exact. So 9223372036854775807 is Read as a whole number and
  // OutOfRange as a decimal. Exponents are no whole numbers at all, and blanks count as Empty only
  // for the decimal reader.
  const struct {
    std::optional<std::string> text;
    NumberText decimal;
    NumberText whole;
  } cases[] = {
      {digits_26000, NumberText::TooLong, NumberText::TooLong},
      {"R$ " + digits_26000 + ",00", NumberText::TooLong, NumberText::TooLong},
      {"  " + longest + "  ", NumberText::OutOfRange, NumberText::OutOfRange},  // 64 characters: read
      {longest + "0", NumberText::TooLong, NumberText::TooLong},
      {"9223372036854775807", NumberText::OutOfRange, NumberText::Read},
      {"-9223372036854775808", NumberText::OutOfRange, NumberText::Read},
      {"9223372036854775808", NumberText::OutOfRange, NumberText::OutOfRange},
      {"9007199254740991", NumberText::Read, NumberText::Read},  // 2^53 - 1: still exact
      {"9007199254740993", NumberText::OutOfRange, NumberText::Read},
      {"1e400", NumberText::OutOfRange, NumberText::Unreadable},
      {"-1e16", NumberText::OutOfRange, NumberText::Unreadable},
      {"1e-400", NumberText::Read, NumberText::Unreadable},  // rounds to 0, which is stored exactly
      {"abc", NumberText::Unreadable, NumberText::Unreadable},
      {"   ", NumberText::Empty, NumberText::Unreadable},
      {std::nullopt, NumberText::Empty, NumberText::Empty},
      {"", NumberText::Empty, NumberText::Empty},
  };
  for (const auto& c : cases) {
    // Cut to 40 characters so that a failure on a 26,000-digit row stays legible.
    const std::string shown = c.text ? c.text->substr(0, 40) : "<none>";
    EXPECT_EQ(core::read_decimal_text(c.text).kind, c.decimal) << shown;
    EXPECT_EQ(core::read_whole_text(c.text).kind, c.whole) << shown;
    // The plain readers answer their defaults for all but readable numbers.
    if (c.decimal != NumberText::Read) {
      EXPECT_EQ(parse_decimal(c.text), 0.0) << shown;
    }
    if (c.whole != NumberText::Read) {
      EXPECT_EQ(parse_int(c.text, 30), 30) << shown;
    }
  }
  EXPECT_EQ(core::read_plain_decimal(digits_26000), std::nullopt);
  EXPECT_EQ(core::read_plain_decimal("1e400"), std::nullopt);
  EXPECT_EQ(core::read_plain_decimal("12.5"), 12.5);
  // The display filter shows an amount it cannot read as zero.
  EXPECT_EQ(brl_filter(digits_26000), "R$ 0,00");
}

// Bytes that begin a possible character share one replacement, and a byte that cannot continue it
// starts anew. E2 82 could still become a character, so both give one mark; ED A0 never can, so
// ED, A0 and 80 give three.
TEST(RepairUtf8, ReplacesEachInvalidSequenceWithTheReplacementCharacter) {
  const std::string fffd = "\xEF\xBF\xBD";
  // The last row passes its length because a plain literal would end at the NUL, which is valid
  // UTF-8 and must survive.
  const struct {
    std::string text;
    std::string expected;
  } cases[] = {
      {"Tela quebrada", "Tela quebrada"},
      {"Açaí 😀", "Açaí 😀"},
      {"Tela\xFFquebrada", "Tela" + fffd + "quebrada"},
      {"\x80\x80", fffd + fffd},                        // stray continuation bytes: one each
      {"a\xC3", "a" + fffd},                             // cut short at the end
      {"\xE2\x82z", fffd + "z"},                        // cut short before a letter: one for both bytes
      {"\xC0\xAF", fffd + fffd},                        // overlong "/"
      {"\xED\xA0\x80", fffd + fffd + fffd},            // a surrogate
      {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // above U+10FFFF
      {"\xF0\x9F\x98", fffd},                          // an emoji missing its last byte
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    // Prints the expected text, since dump() throws on invalid UTF-8 and the input may hold some.
    EXPECT_EQ(core::repair_utf8(c.text), c.expected) << json(c.expected).dump();
    EXPECT_TRUE(core::valid_utf8(core::repair_utf8(c.text)));
    // Repair changes a text exactly when it was invalid, so the row itself tells what valid_utf8
    // must answer.
    EXPECT_EQ(core::valid_utf8(c.text), c.text == c.expected);
  }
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

// Amounts are rounded as C's printf rounds them (the exact binary value, ties to even), also for
// sums that carry binary error and for amounts too long to write in full.
TEST(CentsText, RoundsAsPrintfDoes) {
  std::vector<double> values = {0.0,    -0.0,   0.005,  0.015,  0.025, 1.005,  2.675,       -2.675,
                                1e15 + 0.125,   0.1 + 0.2,     -0.001, 1e21,   123456789.995, 9007199254740993.0,
                                1e300,  -1e300, 5e-324, 0.125,  0.375};
  // Steps of 7 thousandths run through every last digit, so ties and their neighbours turn up with
  // both signs.
  for (int k = -200000; k <= 200000; k += 7) values.push_back(k / 1000.0);
  // Half cents built by a sum, whose error can push the value to either side of the tie.
  for (int k = 0; k < 2000; ++k) values.push_back(k * 0.01 + 0.005);
  for (double value : values) {
    // Room for 63 characters and the terminator. 1e300 needs 304, so snprintf cuts it, and
    // cents_text must stop at the same character.
    char expected[64];
    std::snprintf(expected, sizeof expected, "%.2f", value);
    EXPECT_EQ(core::cents_text(value), expected) << value;
  }
}

// Unlike brl_filter, this one leaves out "R$", shows null as an empty field and returns unreadable
// text such as "dez reais" untouched.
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

// INT64_MIN is the hard row: its positive counterpart does not fit int64_t, so the sign cannot be
// removed by negating in that type.
TEST(ThousandsFilter, GroupsWholeNumbersWithDots) {
  const struct {
    json value;
    std::string expected;
  } cases[] = {{0, "0"},         {999, "999"},       {3996, "3.996"},  {-1234567, "-1.234.567"},
               {1000000, "1.000.000"}, {INT64_MIN, "-9.223.372.036.854.775.808"}, {"abc", "abc"}};
  for (const auto& c : cases) EXPECT_EQ(thousands_filter(c.value), c.expected) << c.value.dump();
}

// A zone is accepted but not applied: 09:12:03+0300 still shows 09:12. Seconds are dropped without
// rounding. A bare "2026-01-05" gets 00:00 when the time is wanted, but the unpadded "2026-1-5"
// stays a date alone. Whatever does not read as a whole, such as 30 February or a fraction without
// digits, comes back unchanged.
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
      {"2026-01-05T09", true, "05/01/2026 09:00"},
      {"2026-01-05T09:12Z", true, "05/01/2026 09:12"},
      {"2026-01-05T09:12:03+0300", true, "05/01/2026 09:12"},
      {"2026-01-05T09:12:03,5Z", true, "05/01/2026 09:12"},
      {"2026-01-05Z", false, "2026-01-05Z"},
      {"2026-01-05T09:12:03.", false, "2026-01-05T09:12:03."},
      {"2026-01-05T09:12+03:0", false, "2026-01-05T09:12+03:0"},
      {"2026-001-05", false, "2026-001-05"},
      {"0999-12-31T23:59", true, "31/12/0999 23:59"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(brdate_filter(c.value, c.include_time), c.expected) << c.value.dump() << " " << c.include_time;
  // Read by a forward scan: a stored text of any length is shown unchanged, without deep recursion.
  const std::string long_fraction = "2026-01-05T09:12:03." + std::string(200'000, '1') + "x";
  // The final "x" spoils the text only after 200,000 digits, so the scan must pass them all before
  // giving up.
  EXPECT_EQ(brdate_filter(long_fraction, true), long_fraction);
}

// Separators turn into underscores, leading dots go, accents fall back to the base letter, and the
// Windows device name "con" gets a prefix. ".." leaves nothing, so a caller must be ready for an
// empty name.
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

// A plus sign becomes a space only when the second argument is true. An escape cut short, as in
// "%2", stays as it is.
TEST(PercentEncoding, RoundTripsUtf8) {
  EXPECT_EQ(percent_encode("Olá mundo\n"), "Ol%C3%A1%20mundo%0A");
  EXPECT_EQ(percent_decode("Ol%C3%A1+mundo", true), "Olá mundo");
  EXPECT_EQ(percent_decode("a+b%2", false), "a+b%2");
}

}  // namespace
}  // namespace zv::web
