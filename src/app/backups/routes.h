// The backup page: state of the last backup, the newest archives, the automatic-backup settings,
// a backup made at once, the backup folder opened on the desktop, and archive downloads.
#pragma once
#include "app/web/app.h"

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace zv::backups {

// The five settings of the form as stored: switches "1"/"0", numbers clamped, folder trimmed.
std::vector<std::pair<std::string, std::string>> read_backup_settings_form(const web::FieldList& form);

void register_backup_routes(web::App& app);

// Archives are uploaded to these endpoints (the backup page's and the first access's restore), and
// may be far larger than the request limit: the server writes them to a temporary file as they come.
inline constexpr const char* ARCHIVE_UPLOAD_ENDPOINTS[] = {"restore_uploaded_backup", "first_access_restore"};
inline constexpr size_t MAX_ARCHIVE_UPLOAD_BYTES = size_t{4} * 1024 * 1024 * 1024;

}  // namespace zv::backups
