/*
 * Pins the CSV export byte for byte: cells are first shaped by the text, money, date and number
 * helpers, then joined by the writer, whose full output is compared.
 */
#include "app/finance/csv.h"

#include <gtest/gtest.h>

namespace zv::finance {
namespace {

TEST(Csv, BytesAreWhatABrazilianSpreadsheetOpens) {
  CsvWriter csv;
  csv.row({"Descrição", "Valor", "Data"});
  csv.row({csv_text("Cola; fita \"dupla\" face"), csv_money(1234.5), csv_date("2026-03-05T14:07:09")});
  // -2.675 is stored as a double slightly nearer zero, so two decimals give -2,67 and not -2,68;
  // the formula gets an apostrophe before the quoting.
  csv.row({csv_text("=HYPERLINK(\"x\")"), csv_money(-2.675), csv_date("2026-03-05")});
  csv.row({csv_text("duas\nlinhas"), csv_number(12.5), csv_number(3)});
  EXPECT_EQ(csv.text(),
            "\xEF\xBB\xBF"
            "Descrição;Valor;Data\r\n"
            "\"Cola; fita \"\"dupla\"\" face\";1234,50;05/03/2026 14:07\r\n"
            "\"'=HYPERLINK(\"\"x\"\")\";-2,67;05/03/2026\r\n"
            "\"duas\nlinhas\";12,5;3\r\n");
}

TEST(Csv, TextCellsThatASpreadsheetWouldRunAreDefused) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"Venda #000001", "Venda #000001"}, {"+55 11", "'+55 11"},  {"-5", "'-5"},
      {"@SUM(A1)", "'@SUM(A1)"},          {"", ""},               {"a\"b", "\"a\"\"b\""},
  };
  for (const auto& c : cases) EXPECT_EQ(csv_text(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace zv::finance
