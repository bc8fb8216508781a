// The backup page: state of the last backup, the newest archives, the automatic-backup settings,
// a backup made at once, the backup folder opened on the desktop, and archive downloads.
#pragma once
#include "app/web/app.h"

#include <string>
#include <utility>
#include <vector>

namespace zv::backups {

// The five settings of the form as stored: switches "1"/"0", numbers clamped, folder trimmed.
std::vector<std::pair<std::string, std::string>> read_backup_settings_form(const web::FieldList& form);

void register_backup_routes(web::App& app);

}  // namespace zv::backups
