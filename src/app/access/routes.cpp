// The user administration pages and the own-password page.
#include "app/access/routes.h"

#include "app/access/route_table.h"
#include "app/access/accounts.h"
#include "app/access/permissions.h"
#include "app/core/clock.h"
#include "app/core/errors.h"
#include "app/store/audit.h"
#include "app/store/db.h"
#include "app/store/passwords.h"
#include "app/core/text.h"
#include "app/web/form.h"
#include "app/web/form_pages.h"
#include "app/web/write_action.h"

namespace zv::access {
namespace {

// Concerns the person making the request, not the account being changed; the handlers test the
// target separately with flag_set on its row. Without a signed-in user the answer is false.
bool signed_in_is_owner(web::Request& request) {
  const auto user = web::current_user(request);
  return user && flag_set(*user, "is_owner");
}

// SELECT * brings password_hash along, so a caller that hands the row to a page must remove it
// first, as user_edit does. An unknown id leaves by exception, so callers can use the result
// without a test.
web::json account_or_404(SQLite::Database& db, int64_t user_id) {
  auto row = store::query_row(db, "SELECT * FROM users WHERE id = ?", user_id);
  if (!row) throw NotFound();
  return *row;
}

// The users page; `refused` carries the new-user form as typed after a refusal (answered 400). The
// password typed is not written back into the page.
web::Response render_users(web::Request& request, web::json refused = nullptr) {
  store::Connection db = store::get_db();
  web::json accounts = list_accounts(db);
  web::json permissions_by_user = web::json::object();
  // Fills the key sets while accounts is still intact; it is moved into values further down. JSON
  // object keys are strings, so the keys of user 7 are stored under "7".
  for (const web::json& account : accounts) {
    const int64_t id = account["id"].get<int64_t>();
    permissions_by_user[std::to_string(id)] = get_user_permission_keys(db, id);
  }
  // Without audit.view the rows are not even read, and the template still receives an array, only
  // an empty one.
  web::json audit_rows = has_permission("audit.view") ? recent_audit_rows(db) : web::json::array();
  web::json values = {{"active", "users"},
                      {"users", std::move(accounts)},
                      {"permissions_by_user", std::move(permissions_by_user)},
                      {"permission_groups", permission_groups_json()},
                      {"role_defaults", role_defaults_json()},
                      {"audit_rows", std::move(audit_rows)}};
  // The default argument nullptr becomes a JSON null, which is not an object, so a plain visit
  // ends here with the normal status.
  if (!refused.is_object()) return web::render(request, "users.html", std::move(values));
  // Entries of the refused form are laid over the page's values, so an entry with the same name
  // would replace the one set above.
  for (auto& [key, value] : refused.items()) values[key] = std::move(value);
  values["typed"].erase("password");
  // The ticked permissions are read again from the request as a full list, since the field occurs
  // once for each ticked box.
  values["typed_permissions"] = request.form.get_all("permissions");
  return web::render(request, "users.html", std::move(values), 400);
}

// mark_refused fills the JSON value that render_users then recognises as a refusal; the field
// names the input the notice belongs beside.
web::Response refused_users(web::Request& request, const std::string& field) {
  web::json refused;
  web::mark_refused(request, refused, field);
  return render_users(request, std::move(refused));
}

web::Response back_to_users() { return web::redirect_to("users"); }

// Refusals of the user pages go back to the list with their notice.
const web::WriteAnswers USER_PAGE_ANSWERS = {.refused = back_to_users};

// Validates the form, then hashes the password, and only then opens the write that adds the
// account, its keys and the audit entry. Both kinds of refusal, a failed check and a name already
// taken, show the form again through refused_users instead of redirecting, so what was typed is
// kept.
web::Response create_account(web::Request& request) {
  // Lowercased before it is checked and stored. The sign-in page lowercases the typed name too, so
  // "Maria" and "maria" reach the same account.
  const std::string username = core::lower_ascii(web::read_text(request.form, "username"));
  const std::string display_name = web::read_text(request.form, "display_name");
  // The cleaning function is switched off so that the password is hashed as it was typed.
  const std::string password = web::read_text(request.form, "password", {.clean = nullptr});
  // The role is settled before the keys because choose_permissions takes the chosen role, not the
  // submitted one. A form without a role counts as CUSTOM_ROLE.
  const std::string role = choose_role(request.form.get("role", CUSTOM_ROLE), signed_in_is_owner(request));
  const std::vector<std::string> keys = choose_permissions(request.form.get_all("permissions"), role);

  if (auto problem = check_new_account(username, display_name, password)) {
    // With an empty display name and a short password, a valid username passes the first test and
    // the notice lands beside "display_name".
    web::flash(request, *problem, "error");
    // The checks run in this order; the notice goes beside the first field that fails.
    return refused_users(request, !valid_username(username) ? "username"
                                  : display_name.empty()    ? "display_name"
                                                            : "password");
  }
  // Password hashing is slow by design, so it is done before write_action instead of inside the
  // write.
  const std::string hash = store::generate_password_hash(password);
  const std::string now = core::now_timestamp();
  // A username that passes the checks can still collide with a stored one during the insert; the
  // conflict notice covers that case, and the form returns with the notice beside "username". The
  // lambda holds request by reference, which is sound because answers is used only within this
  // call.
  const web::WriteAnswers answers = {.refused = [&] { return refused_users(request, "username"); },
                                     .conflict_notice = "Este nome de usuário já está em uso."};
  return web::write_action(request, answers, [&](SQLite::Database& db) {
    // active and is_owner are fixed in the statement, so no form value can create a second owner
    // or an inactive account.
    store::execute(db,
                   "INSERT INTO users (username, display_name, role, password_hash, active, is_owner, created_at, "
                   "updated_at) VALUES (?, ?, ?, ?, 1, 0, ?, ?)",
                   username, display_name, role, hash, now, now);
    // Must be read straight after the insert: SQLite keeps one last row id per connection, and a
    // later insert on it would replace the value.
    const int64_t id = db.getLastInsertRowid();
    save_user_permissions(db, id, keys);
    store::log_action(db, "user_create", "user", id, "Usuário " + username + " criado com perfil " + role);
    web::flash(request, "Subusuário criado com sucesso.", "success");
    return back_to_users();
  });
}

// The route table gives this endpoint different keys for GET and POST, so seeing the list and
// creating an account are permitted separately.
web::Response users(web::Request& request) {
  if (request.method == "POST") return create_account(request);
  return render_users(request);
}

// GET shows the form with the stored keys ticked; POST rewrites display name, role and keys
// together. The username is not among the updated columns and appears only in the audit entry.
web::Response user_edit(web::Request& request) {
  const int64_t user_id = request.path_int("user_id");
  if (request.method != "POST") {
    store::Connection db = store::get_db();
    web::json account = account_or_404(db, user_id);
    // The whole row goes to the template, so the hash is taken out first.
    account.erase("password_hash");
    const std::set<std::string> selected = get_user_permission_keys(db, user_id);
    return web::render(request, "user_edit.html",
                       {{"active", "users"},
                        {"user_to_edit", std::move(account)},
                        {"selected_permissions", selected},
                        {"permission_groups", permission_groups_json()},
                        {"role_defaults", role_defaults_json()}});
  }

  return web::write_action(request, USER_PAGE_ANSWERS, [&](SQLite::Database& db) {
    // Read again inside the write, so the owner checks and the update work from the same
    // connection and not from what the form showed earlier.
    const web::json account = account_or_404(db, user_id);
    const bool target_is_owner = flag_set(account, "is_owner");
    const bool actor_is_owner = signed_in_is_owner(request);
    if (target_is_owner && !actor_is_owner)
      throw UserError("Somente o administrador principal pode alterar a própria conta principal.");
    std::string role = choose_role(request.form.get("role", CUSTOM_ROLE), actor_is_owner);
    std::vector<std::string> keys = choose_permissions(request.form.get_all("permissions"), role);
    // The owner's role and keys do not depend on the form. If the owner submits "Personalizado"
    // with two keys, ADMIN_ROLE and the full key set are stored, so the principal account cannot
    // reduce its own access.
    if (target_is_owner) {
      role = ADMIN_ROLE;
      keys.assign(ALL_PERMISSION_KEYS.begin(), ALL_PERMISSION_KEYS.end());
    }
    // A blank field keeps the stored display name, unlike on creation, where an empty name is
    // refused.
    const std::string display_name =
        web::read_text(request.form, "display_name", {.if_blank = web::Keep::Default}, account["display_name"].get<std::string>());
    store::execute(db, "UPDATE users SET display_name = ?, role = ?, updated_at = ? WHERE id = ?", display_name, role,
                   core::now_timestamp(), user_id);
    // The stored set is replaced, not extended: a key absent from keys is taken away from the
    // user.
    save_user_permissions(db, user_id, keys);
    const std::string username = account["username"].get<std::string>();
    store::log_action(db, "user_edit", "user", user_id, "Permissões e perfil de " + username + " atualizados");
    web::flash(request, "Usuário e permissões atualizados.", "success");
    return back_to_users();
  });
}

// Flips the stored state instead of taking the wanted one from the form, so sending the request
// twice brings the account back to where it was.
web::Response user_toggle(web::Request& request) {
  const int64_t user_id = request.path_int("user_id");
  return web::write_action(request, USER_PAGE_ANSWERS, [&](SQLite::Database& db) {
    const web::json account = account_or_404(db, user_id);
    // Holds for every actor, the owner included. Together with the next check it keeps the
    // principal account active and stops users from shutting themselves out.
    if (flag_set(account, "is_owner")) throw UserError("O administrador principal não pode ser desativado.");
    if (web::signed_in_user_id(request) == user_id) throw UserError("Você não pode desativar o próprio acesso.");
    // Goes through flag_set, so a NULL, "" or "0" from an older file counts as inactive and the
    // request activates the account with a proper 1.
    const bool activate = !flag_set(account, "active");
    store::execute(db, "UPDATE users SET active = ?, updated_at = ? WHERE id = ?", int64_t{activate ? 1 : 0},
                   core::now_timestamp(), user_id);
    const std::string username = account["username"].get<std::string>();
    store::log_action(db, "user_status", "user", user_id,
                      "Usuário " + username + (activate ? " ativado" : " desativado"));
    web::flash(request, activate ? "Usuário ativado com sucesso." : "Usuário desativado com sucesso.", "success");
    return back_to_users();
  });
}

// Sets a new password without asking for the old one, which is why the owner's account has a check
// of its own below. A password that is too short returns to the list before anything is hashed or
// written.
web::Response user_reset_password(web::Request& request) {
  const std::string new_password = web::read_text(request.form, "new_password", {.clean = nullptr});
  if (!core::password_long_enough(new_password)) {
    web::flash(request, "A nova senha precisa ter pelo menos 6 caracteres.", "error");
    return back_to_users();
  }
  const int64_t user_id = request.path_int("user_id");
  const std::string hash = store::generate_password_hash(new_password);
  return web::write_action(request, USER_PAGE_ANSWERS, [&](SQLite::Database& db) {
    const web::json account = account_or_404(db, user_id);
    // The owner may reset the principal account's password here; any other actor is refused. The
    // test needs the stored row, so it sits inside the write.
    if (flag_set(account, "is_owner") && !signed_in_is_owner(request))
      throw UserError("Somente o administrador principal pode redefinir a senha da conta principal.");
    store::execute(db, "UPDATE users SET password_hash = ?, updated_at = ? WHERE id = ?", hash, core::now_timestamp(),
                   user_id);
    const std::string username = account["username"].get<std::string>();
    store::log_action(db, "user_password_reset", "user", user_id, "Senha de " + username + " redefinida");
    web::flash(request, "Senha do usuário redefinida.", "success");
    return back_to_users();
  });
}

// The own-password page; after a refusal (answered 400) with the field the notice belongs beside.
// Passwords typed are never written back into the page: each is typed again.
web::Response render_password(web::Request& request, const std::optional<std::string>& refused_field = std::nullopt) {
  // "Minha senha" is reached from the top bar and belongs to no area of the menu.
  web::json values = {{"active", "change_password"}};
  // Tests whether a field was given, not whether it has text: an empty string still takes the 400
  // path.
  if (!refused_field) return web::render(request, "password.html", std::move(values));
  values["refused_field"] = *refused_field;
  return web::render(request, "password.html", std::move(values), 400);
}

// Always works on the signed-in user's own row; no id is taken from the path or the form. The
// three passwords are read straight from the form and compared as typed.
web::Response change_password(web::Request& request) {
  if (request.method != "POST") return render_password(request);
  const auto user = web::current_user(request);
  // The lines below dereference user, so a request without one has to leave here.
  if (!user) return web::redirect_to("login");
  const std::string current = request.form.get("current");
  const std::string new_password = request.form.get("new");
  const std::string confirmation = request.form.get("confirm");
  std::optional<std::string> problem;
  std::string field;
  // The checks form one chain and only the first failure is reported: a wrong current password
  // together with a short new one gives only the notice beside "current".
  if (!store::check_password_hash((*user)["password_hash"].get<std::string>(), current)) {
    problem = "A senha atual está incorreta.";
    field = "current";
  } else if (!core::password_long_enough(new_password)) {
    problem = "A nova senha precisa ter pelo menos 6 caracteres.";
    field = "new";
  } else if (confirmation != new_password) {
    problem = "As novas senhas não são iguais.";
    field = "confirm";
  }
  if (problem) {
    web::flash(request, *problem, "error");
    return render_password(request, field);
  }
  const std::string hash = store::generate_password_hash(new_password);
  // If the write is refused there is no single field to blame, so an empty name is passed: the
  // page is answered with 400 but no input is singled out.
  const web::WriteAnswers answers = {.refused = [&] { return render_password(request, ""); }};
  return web::write_action(request, answers, [&](SQLite::Database& db) {
    store::execute(db, "UPDATE users SET password_hash = ? WHERE id = ?", hash, (*user)["id"].get<int64_t>());
    web::flash(request, "Senha alterada com sucesso.", "success");
    // Redirecting instead of rendering means that reloading the page does not send the passwords
    // again.
    return web::redirect_to("change_password");
  });
}

}  // namespace

// Each name must have a row in the route table, otherwise handle throws and registration stops.
// The rows of user_toggle and user_reset_password list POST only, which is why those two handlers
// never test the method.
void register_access_routes(web::App& app) {
  install_permissions(app);
  handle(app, "users", users);
  handle(app, "user_edit", user_edit);
  handle(app, "user_toggle", user_toggle);
  handle(app, "user_reset_password", user_reset_password);
  handle(app, "change_password", change_password);
}

}  // namespace zv::access
