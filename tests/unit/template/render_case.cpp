// Renders one template of the differential corpus with our engine and writes the result to
// stdout, so that a script can compare it with the reference implementation.
// Usage: template_render_case <templates dir> <template name> <data.json>
#include <cstdio>
#include <fstream>
#include <iostream>

#include "app/web/template/template.h"
#include "corpus_functions.h"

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
    nlohmann::json data = nlohmann::json::parse(in);
    zv::tmpl::Environment env(argv[1]);
    zv::tmpl::test::register_corpus_functions(env);
    std::string out = env.render(argv[2], data.value("data", nlohmann::json::object()),
                                 zv::tmpl::test::corpus_render_functions());
    std::fwrite(out.data(), 1, out.size(), stdout);
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "error: " << e.what() << "\n";
    return 1;
  }
}
