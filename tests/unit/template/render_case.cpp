// Renders one template of the differential corpus with our engine and writes the result to
// stdout, so that a script can compare it with the reference implementation.
// Usage: template_render_case <templates dir> <template name> <data.json>
//
// A case may name lists of its data under "streams": those are handed to the template as row
// streams instead, and the case is rendered twice, once with rows the engine reads as JSON objects
// and once with rows it may read cell by cell; both must print the same.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>

#include "app/web/template/template.h"
#include "corpus_functions.h"

namespace {

using zv::tmpl::Value;
using zv::tmpl::test::JsonColumnRows;

std::string render(const zv::tmpl::Environment& env, const std::string& name, Value data, const Value& stream_names,
                   bool by_cells) {
  zv::tmpl::RowStreams streams;
  for (const auto& stream_name : stream_names) {
    const std::string key = stream_name.get<std::string>();
    Value rows = data.at(key);
    data.erase(key);
    if (by_cells) {
      streams[key] = zv::tmpl::ColumnRowStream(std::make_shared<JsonColumnRows>(std::move(rows)));
    } else {
      streams[key] = [rows = std::move(rows), at = std::size_t{0}](Value& row) mutable {
        if (at == rows.size()) return false;
        row = rows[at++];
        return true;
      };
    }
  }
  return env.render(name, data, zv::tmpl::test::corpus_render_functions(), streams);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: " << argv[0] << " <templates dir> <template name> <data.json>\n";
    return 2;
  }
  try {
    std::ifstream in(argv[3]);
    if (!in) {
      std::cerr << "cannot read " << argv[3] << "\n";
      return 2;
    }
    nlohmann::json entry = nlohmann::json::parse(in);
    zv::tmpl::Environment env(argv[1]);
    zv::tmpl::test::register_corpus_functions(env);
    const Value data = entry.value("data", nlohmann::json::object());
    const Value stream_names = entry.value("streams", nlohmann::json::array());
    std::string out = render(env, argv[2], data, stream_names, false);
    if (!stream_names.empty()) {
      const std::string by_cells = render(env, argv[2], data, stream_names, true);
      if (by_cells != out) {
        std::cerr << "rows read cell by cell printed\n" << by_cells << "\ninstead of\n" << out << "\n";
        return 1;
      }
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "error: " << e.what() << "\n";
    return 1;
  }
}
