// The filters and functions the differential corpus registers (the comparison script defines
// the same ones for the reference engine), and rows the engine may read cell by cell.
#pragma once

#include <cmath>
#include <cstdio>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>

#include "app/web/template/template.h"

namespace zv::tmpl::test {

// 1234.5 -> "R$ 1.234,50" (two decimals, '.' between thousands, ',' before the cents).
inline std::string brl(double value) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", std::fabs(value));
  std::string digits(buf);
  std::string cents = digits.substr(digits.size() - 2);
  std::string whole = digits.substr(0, digits.size() - 3);
  std::string grouped;
  for (std::size_t i = 0; i < whole.size(); ++i) {
    if (i > 0 && (whole.size() - i) % 3 == 0) grouped.push_back('.');
    grouped.push_back(whole[i]);
  }
  return std::string(value < 0 ? "-" : "") + "R$ " + grouped + "," + cents;
}

inline void register_corpus_functions(Environment& env) {
  env.add_filter("brl", [](const CallArgs& a) -> Value {
    const Value& v = a.positional.at(0);
    if (!v.is_number()) return "";
    return brl(v.get<double>());
  });
  env.add_global("shop_name", "Assistência <Técnica>");
  env.add_function("badge", [](const CallArgs& a) -> Value {
    return safe("<b class=\"badge\">" + escape_html(a.positional.at(0).get<std::string>()) + "</b>");
  });
}

// Per-render functions: url_for(endpoint, **params) builds "/endpoint?k=v&..." in call order.
inline std::map<std::string, Function> corpus_render_functions() {
  return {
      {"url_for",
       [](const CallArgs& a) -> Value {
         std::string url = "/" + a.positional.at(0).get<std::string>();
         char sep = '?';
         for (const auto& [k, v] : a.keyword) {
           url += sep;
           url += k + "=" + (v.is_string() ? v.get<std::string>() : v.dump());
           sep = '&';
         }
         return url;
       }},
      {"has_permission",
       [](const CallArgs& a) -> Value { return a.positional.at(0).get<std::string>() != "finance"; }},
  };
}

// JSON rows read cell by cell, as the program's SQL rows are. Keys are taken from the first row;
// every row must hold the same keys, with scalar values (no booleans: SQL has none).
class JsonColumnRows : public ColumnRows {
 public:
  explicit JsonColumnRows(Value rows) : rows_(std::move(rows)) {}
  bool step() override { return ++at_ < rows_.size(); }
  int column(std::string_view key) const override {
    int index = 0;
    for (const auto& [k, v] : current().items()) {
      if (k == key) return index;
      ++index;
    }
    return -1;
  }
  Cell cell(int index) const override {
    auto it = current().begin();
    std::advance(it, index);
    const Value& v = it.value();
    Cell c;
    if (v.is_number_integer()) {
      c.type = Cell::Type::integer;
      c.integer = v.get<std::int64_t>();
    } else if (v.is_number_float()) {
      c.type = Cell::Type::real;
      c.real = v.get<double>();
    } else if (v.is_string()) {
      c.type = Cell::Type::text;
      c.text = v.get_ref<const std::string&>();
    } else if (!v.is_null()) {
      throw std::invalid_argument("a streamed row holds only numbers, text and null");
    }
    return c;
  }
  void read_into(Value& row) const override { row = current(); }

 private:
  const Value& current() const { return rows_.at(at_); }
  Value rows_;
  std::size_t at_ = static_cast<std::size_t>(-1);
};

}  // namespace zv::tmpl::test
