// Renders a 5,000-row table page (ten fields a row, a money filter and an `if` per row) with
// the template engine and builds the same HTML with hand-written string appends; prints both
// times and their ratio. Usage: bench_template [rounds]
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <unistd.h>

#include "app/web/template/template.h"

namespace {

using json = nlohmann::json;
using zv::tmpl::CallArgs;
using zv::tmpl::Value;

constexpr int kRows = 5000;

// Formats the absolute value to two decimals, then cuts the text by position: the last two
// characters are the cents, and one more is dropped for the decimal point. So -1234.5 becomes
// "1234.50", then "-R$ 1.234,50".
std::string brl(double value) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", std::fabs(value));
  std::string digits(buf);
  std::string cents = digits.substr(digits.size() - 2);
  std::string whole = digits.substr(0, digits.size() - 3);
  std::string out = value < 0 ? "-R$ " : "R$ ";
  for (std::size_t i = 0; i < whole.size(); ++i) {
    // A dot goes before a digit when the digits left, itself included, are a multiple of three:
    // "1234567" gets dots at i = 1 and i = 4. The test i > 0 keeps "123" from starting with one.
    if (i > 0 && (whole.size() - i) % 3 == 0) out.push_back('.');
    out.push_back(whole[i]);
  }
  out += ",";
  out += cents;
  return out;
}

// Each value follows from the row index alone, so every run renders the same page.
json make_orders() {
  json orders = json::array();
  const char* statuses[] = {"aberta", "em reparo", "aguardando peça", "pronta", "entregue"};
  const char* brands[] = {"Motorola", "Samsung", "Apple", "Xiaomi", "LG"};
  for (int i = 0; i < kRows; ++i) {
    json o;
    o["id"] = 10000 + i;
    // Every seventh name holds &, < and >, which makes both builds escape.
    o["client"] = "Cliente " + std::to_string(i) + (i % 7 == 0 ? " & Filhos <Ltda>" : " da Silva");
    o["phone"] = "(11) 9" + std::to_string(1000 + i % 9000) + "-" + std::to_string(2000 + i % 7000);
    o["device"] = std::string("Modelo ") + std::to_string(i % 40);
    o["brand"] = brands[i % 5];
    o["status"] = statuses[i % 5];
    // Days run from 10 to 27 and minutes from 10 to 59, so neither needs zero padding.
    o["created"] = "2026-12-" + std::to_string(10 + i % 18) + " 10:" + std::to_string(10 + i % 50);
    o["tech"] = i % 3 == 0 ? "Ana" : "Bruno";
    o["notes"] = i % 4 == 0 ? "Tela quebrada, cliente diz \"caiu\"" : "Não liga";
    // Row 1 gives 3.75 and row 300 gives 1110.05, which needs the thousands dot.
    o["total"] = (i * 37 % 100000) / 10.0 + 0.05;
    o["late"] = i % 6 == 0;
    orders.push_back(std::move(o));
  }
  return orders;
}

// main compares the two pages byte by byte, so a change of column, order or newline here has to be
// repeated in hand_written.
const char* kTemplate =
    "<table class=\"orders\">\n"
    "{% for o in orders %}"
    "<tr class=\"{% if o.late %}late{% else %}ok{% endif %}\">"
    "<td>{{ o.id }}</td><td>{{ o.client }}</td><td>{{ o.phone }}</td><td>{{ o.device }}</td>"
    "<td>{{ o.brand }}</td><td>{{ o.status }}</td><td>{{ o.created }}</td><td>{{ o.tech }}</td>"
    "<td>{{ o.notes }}</td><td>{{ o.total|brl }}</td></tr>\n"
    "{% endfor %}"
    "</table>";

// The hand-written build is what a careful programmer would write: escape straight into the
// output, integers through to_chars, no temporary strings per cell.
void append_escaped(std::string& out, std::string_view s) {
  // Start of the run not yet copied. For "a<b", i = 1 appends "a" and "&lt;" and moves start to 2;
  // the final append adds "b".
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char* rep;
    switch (s[i]) {
      case '&': rep = "&amp;"; break;
      case '<': rep = "&lt;"; break;
      case '>': rep = "&gt;"; break;
      case '"': rep = "&#34;"; break;
      case '\'': rep = "&#39;"; break;
      // Continues the for loop, not the switch, so rep is set whenever the code below runs.
      default: continue;
    }
    out.append(s.data() + start, i - start);
    out += rep;
    start = i + 1;
  }
  out.append(s.data() + start, s.size() - start);
}

void cell(std::string& out, const json& v) {
  out += "<td>";
  if (v.is_string()) {
    append_escaped(out, v.get_ref<const std::string&>());
  } else {
    // An int64 takes at most 20 characters with its sign. to_chars writes no terminator; r.ptr
    // marks the end.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v.get<std::int64_t>());
    out.append(buf, r.ptr);
  }
  out += "</td>";
}

std::string hand_written(const json& data) {
  std::string out;
  out.reserve(8192);
  out += "<table class=\"orders\">\n";
  // The rows are const, so operator[] cannot add a missing key: each key read here must exist in
  // make_orders.
  for (const auto& o : data["orders"]) {
    out += "<tr class=\"";
    out += o["late"].get<bool>() ? "late" : "ok";
    out += "\">";
    for (const char* key : {"id", "client", "phone", "device", "brand", "status", "created", "tech", "notes"}) cell(out, o[key]);
    out += "<td>";
    append_escaped(out, brl(o["total"].get<double>()));
    out += "</td></tr>\n";
  }
  out += "</table>";
  return out;
}

// Keeps the fastest round, the one least disturbed by other load. It needs at least one round, or
// 1e18 comes back.
template <typename F>
double best_ms(int rounds, F&& f) {
  double best = 1e18;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    auto t1 = std::chrono::steady_clock::now();
    best = std::min(best, std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is not a number reads as 0 and is raised to 1.
  int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  namespace fs = std::filesystem;
  // The process id keeps runs at the same time out of each other's directory.
  fs::path dir = fs::temp_directory_path() / ("zv_bench_tmpl_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // engine reads it.
  std::ofstream(dir / "orders.html") << kTemplate;

  zv::tmpl::Environment env(dir);
  env.add_filter("brl", [](const CallArgs& a) -> Value {
    const Value& v = a.positional.at(0);
    return v.is_number() ? Value(brl(v.get<double>())) : Value("");
  });
  json data = {{"orders", make_orders()}};

  // The times compare only if both builds give the same bytes. This first render also stays
  // outside the timing.
  std::string by_engine = env.render("orders.html", data);
  std::string by_hand = hand_written(data);
  if (by_engine != by_hand) {
    fs::remove_all(dir);
    std::cerr << "outputs differ (" << by_engine.size() << " vs " << by_hand.size() << " bytes)\n";
    return 1;
  }
  // Summing the sizes and testing the sum at the end keeps the compiler from dropping the timed
  // work.
  std::size_t sink = 0;
  double engine_ms = best_ms(rounds, [&] { sink += env.render("orders.html", data).size(); });
  double hand_ms = best_ms(rounds, [&] { sink += hand_written(data).size(); });
  fs::remove_all(dir);
  std::printf("rows: %d, page: %zu bytes, best of %d rounds\n", kRows, by_hand.size(), rounds);
  std::printf("template engine: %8.2f ms\n", engine_ms);
  std::printf("hand-written:    %8.2f ms\n", hand_ms);
  std::printf("ratio:           %8.2fx (target: within 3x)\n", engine_ms / hand_ms);
  // The exit status does not reflect the ratio; a run above the target still returns 0.
  return sink == 0 ? 1 : 0;
}
