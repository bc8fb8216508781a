/*
 * Decides which logo file names are accepted on upload and turns the stored setting back into a
 * path, giving nullopt rather than an error when there is no usable file.
 */
#include "app/settings/company.h"

#include "app/core/text.h"

namespace zv::settings {

std::optional<std::string> logo_extension(const std::string& uploaded_name) {
  const std::string reduced = core::secure_filename(uploaded_name);
  // The last dot counts: a reduced name of "photo.v2.PNG" gives ".png", while one without a dot is
  // refused.
  const size_t dot = reduced.rfind('.');
  if (dot == std::string::npos) return std::nullopt;
  const std::string extension = core::lower_ascii(reduced.substr(dot));
  if (extension == ".png" || extension == ".jpg" || extension == ".jpeg" || extension == ".webp") return extension;
  return std::nullopt;
}

std::optional<std::filesystem::path> uploaded_logo_path(const std::filesystem::path& upload_dir,
                                                        const std::string& setting_value) {
  const std::string name = core::trim(setting_value);
  // The setting is only ever written as a plain file name; anything else is not followed.
  if (name.empty() || name == "." || name == ".." || name.find_first_of("/\\:") != std::string::npos)
    return std::nullopt;
  const std::filesystem::path path = upload_dir / name;
  // With an error code, a failed lookup answers false instead of throwing.
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error)) return std::nullopt;
  return path;
}

}  // namespace zv::settings
