// Signing everyone out at once: every sign-in carries the data folder's session generation, and a
// session of an older generation is dropped. A restore advances the generation, because the accounts
// now come from the archive and a user id signed before it may name somebody else.
#pragma once
#include "app/web/http.h"

#include <cstdint>
#include <filesystem>

namespace zv::access {

// The generation kept in the data folder; 0 before the first restore.
int64_t session_generation(const std::filesystem::path& data_dir);
// Moves to the next generation (written whole through a rename): every earlier sign-in stops working.
void advance_session_generation(const std::filesystem::path& data_dir);

// Stamps a fresh sign-in with the current generation.
void stamp_session_generation(web::Session& session);
// Clears a signed-in session of an older generation; answers whether it did.
bool drop_outdated_session(web::Session& session);

}  // namespace zv::access
