// The company's identity: the logo's extension rule and where the logo lives.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zv::settings {

// ".png" for "Logo Final.PNG"; nullopt when the reduced name's extension is not an accepted one.
std::optional<std::string> logo_extension(const std::string& uploaded_name);

inline constexpr const char* LOGO_BASENAME = "company_logo";

// The uploaded logo named by the setting, when it exists in the uploads folder; nullopt otherwise.
std::optional<std::filesystem::path> uploaded_logo_path(const std::filesystem::path& upload_dir,
                                                        const std::string& setting_value);

}  // namespace zv::settings
