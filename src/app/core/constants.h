// Program identity, shown on every page and in error reports.
#pragma once

namespace zv {

inline constexpr const char* APP_NAME = "Zelto Vozero Vivazevorizo";
inline constexpr const char* APP_VERSION = "1.1.12";
inline constexpr const char* DEVELOPER_NAME = "Zelto Sistemas";
inline constexpr const char* HOST = "127.0.0.1";
inline constexpr int PORT = 8765;

}  // namespace zv
