// Fuzzes the template engine: any template text, rendered with an empty context, either renders or
// fails with a TemplateError; a crash, a hang or unbounded memory is a fault. Templates come from
// the program's own files, but a fault here would take down every page.
#include "app/web/template/template.h"

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace {

zv::tmpl::Environment& environment() {
  // An empty folder: includes and imports of the fuzzed text find nothing.
  static const std::filesystem::path dir = [] {
    const auto path = std::filesystem::temp_directory_path() / "zv_template_fuzz";
    std::filesystem::create_directories(path);
    return path;
  }();
  static zv::tmpl::Environment env(dir);
  return env;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view source(reinterpret_cast<const char*>(data), size);
  try {
    environment().render_string(source, nlohmann::json::object());
  } catch (const zv::tmpl::TemplateError&) {
  }
  return 0;
}
