// CSV files as a Brazilian spreadsheet opens them directly: UTF-8 with a byte-order mark, ";"
// between fields, decimal commas, dates as dd/mm/yyyy, CRLF line ends.
#pragma once
#include <initializer_list>
#include <string>

namespace zv::finance {

class CsvWriter {
 public:
  CsvWriter();
  // One row of cells already written with the helpers below.
  void row(std::initializer_list<std::string> cells);
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// A text cell: quoted when it holds ";", quotes or line breaks. Text that a spreadsheet would take
// for a formula (starting with =, +, -, @, tab or CR) is led by an apostrophe.
std::string csv_text(const std::string& value);
// Money rounded to cents with a decimal comma and no thousands separator: 1234.5 -> "1234,50".
std::string csv_money(double value);
// A number with a decimal comma, as short as it reads back: 12.5 -> "12,5", 3 -> "3".
std::string csv_number(double value);
// "2026-03-05T14:07:09" -> "05/03/2026 14:07"; "2026-03-05" -> "05/03/2026"; other text as it is.
std::string csv_date(const std::string& timestamp);

}  // namespace zv::finance
