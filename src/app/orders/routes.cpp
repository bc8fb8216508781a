#include "app/orders/routes.h"

#include "app/access/route_table.h"
#include "app/orders/attachments.h"
#include "app/store/paths.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace zv::orders {
namespace fs = std::filesystem;
namespace {

// The file a name leads to inside the folder, or nothing when the name would leave it: absolute
// names, "." and ".." parts, separators of other systems, and symbolic links that point outside.
std::optional<fs::path> file_inside(const fs::path& folder, const std::string& name) {
  if (name.empty() || name.find('\\') != std::string::npos || name.find(':') != std::string::npos ||
      name.find('\0') != std::string::npos)
    return std::nullopt;
  const fs::path relative(name);
  if (relative.is_absolute() || relative.has_root_name() || relative.has_root_directory()) return std::nullopt;
  for (const fs::path& part : relative) {
    const std::string text = part.string();
    if (text.empty() || text == "." || text == "..") return std::nullopt;
  }
  std::error_code error;
  const fs::path real_folder = fs::canonical(folder, error);
  if (error) return std::nullopt;
  const fs::path real_file = fs::canonical(folder / relative, error);
  if (error || !fs::is_regular_file(real_file, error)) return std::nullopt;
  // Component by component, so that "os_1" never matches "os_10".
  auto [folder_end, file_part] = std::mismatch(real_folder.begin(), real_folder.end(), real_file.begin(), real_file.end());
  if (folder_end != real_folder.end() || file_part == real_file.end()) return std::nullopt;
  return real_file;
}

}  // namespace

web::Response uploaded_file(web::Request& request) {
  const fs::path folder = order_folder(store::paths().upload_dir, request.path_int("order_id"));
  const std::optional<fs::path> file = file_inside(folder, request.path_param("filename"));
  if (!file) return web::Response::error(404);
  web::Response response = web::Response::send_file(*file, web::mime_type_for(*file));
  response.headers.emplace_back("X-Content-Type-Options", "nosniff");
  return response;
}

void register_order_attachment_routes(web::App& app) { access::handle(app, "uploaded_file", uploaded_file); }

}  // namespace zv::orders
