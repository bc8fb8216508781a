/*
 * Formats values as CSV cells and joins them into rows. The writer adds only separators and line
 * ends, so quoting and formatting must be done by the cell helpers beforehand.
 */
#include "app/finance/csv.h"

#include "app/core/money.h"

#include <algorithm>
#include <cstdio>

namespace zv::finance {

CsvWriter::CsvWriter() : text_("\xEF\xBB\xBF") {}

void CsvWriter::row(std::initializer_list<std::string> cells) {
  bool first = true;
  for (const std::string& cell : cells) {
    if (!first) text_ += ';';
    text_ += cell;
    first = false;
  }
  text_ += "\r\n";
}

std::string csv_text(const std::string& value) {
  std::string text = value;
  // The apostrophe goes in before the quoting test, so it lands inside the quotes: =A1;B becomes
  // "'=A1;B".
  if (!text.empty() && (text[0] == '=' || text[0] == '+' || text[0] == '-' || text[0] == '@' || text[0] == '\t' ||
                        text[0] == '\r'))
    text.insert(text.begin(), '\'');
  if (text.find_first_of(";\"\r\n") == std::string::npos) return text;
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + '"';
}

std::string csv_money(double value) {
  // Rounding first turns -0.001 into "0,00" instead of "-0,00", and a non-finite value into zero.
  std::string text = core::cents_text(core::round_cents(value));
  std::replace(text.begin(), text.end(), '.', ',');
  return text;
}

std::string csv_number(double value) {
  char buffer[64];
  // Fifteen significant digits hide binary noise: 0.1 + 0.2 gives "0,3".
  std::snprintf(buffer, sizeof buffer, "%.15g", value);
  std::string text = buffer;
  std::replace(text.begin(), text.end(), '.', ',');
  return text;
}

std::string csv_date(const std::string& timestamp) {
  if (timestamp.size() < 10 || timestamp[4] != '-' || timestamp[7] != '-') return csv_text(timestamp);
  std::string text = timestamp.substr(8, 2) + "/" + timestamp.substr(5, 2) + "/" + timestamp.substr(0, 4);
  // Sixteen characters reach the minutes; seconds are dropped.
  if (timestamp.size() >= 16 && (timestamp[10] == 'T' || timestamp[10] == ' ')) text += " " + timestamp.substr(11, 5);
  return text;
}

}  // namespace zv::finance
