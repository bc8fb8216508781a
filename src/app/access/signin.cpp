#include "app/access/signin.h"

#include "app/access/permissions.h"
#include "app/access/route_table.h"
#include "app/access/session_generation.h"
#include "app/core/clock.h"
#include "app/core/text.h"
#include "app/store/audit.h"
#include "app/store/db.h"
#include "app/store/passwords.h"
#include "app/web/form.h"
#include "app/web/write_action.h"

namespace zv::access {
namespace {

constexpr const char* LOGIN_FAILED = "Usuário ou senha incorretos, ou usuário desativado.";

// The sign-in page; after a refusal (answered 400) the name typed stays in its field.
web::Response render_login(web::Request& request, const std::string& username = "", int status = 200) {
  return web::render(request, "login.html", {{"first_access", owner_needs_first_password()}, {"username", username}},
                     status);
}

// A hash of a random password in the method new accounts get, made once per process.
const std::string& stand_in_hash() {
  static const std::string hash = store::generate_password_hash(store::random_token(32), store::DEFAULT_PASSWORD_METHOD);
  return hash;
}

web::Response login(web::Request& request) {
  if (web::current_user(request)) return web::redirect_to("dashboard");
  if (request.method != "POST") return render_login(request);

  const std::string username = core::lower_ascii(web::read_text(request.form, "username"));
  const std::string password = request.form.get("password");
  std::optional<web::json> user;
  {
    store::Connection db = store::get_db();
    user = store::query_row(db, "SELECT * FROM users WHERE username = ?", username);
  }
  const bool active = user && (*user)["active"].is_number() && (*user)["active"].get<int64_t>() != 0;
  // An unknown or inactive name is checked against a stand-in hash, so that the answer takes as
  // long as for a known name with a wrong password and does not tell which names exist.
  const std::string& hash = active ? (*user)["password_hash"].get_ref<const std::string&>() : stand_in_hash();
  if (!store::check_password_hash(hash, password) || !active) {
    web::flash(request, LOGIN_FAILED, "error");
    return render_login(request, username, 400);
  }
  const int64_t user_id = (*user)["id"].get<int64_t>();
  request.session.clear();
  request.session.set_user_id(user_id);
  stamp_session_generation(request.session);
  return web::write_action(request, {}, [&](SQLite::Database& db) {
    store::log_action(db, "login", "user", user_id, "Acesso realizado por " + username, user_id);
    return web::redirect_to(first_allowed_endpoint());
  });
}

web::Response logout(web::Request& request) {
  request.session.clear();
  return web::redirect_to("login");
}

// Lets the owner choose the first password once, while the account still has none.
web::Response first_access(web::Request& request) {
  if (web::current_user(request)) return web::redirect_to("dashboard");
  const std::string password = request.form.get("password");
  const std::string confirmation = request.form.get("password_confirm");
  if (!core::password_long_enough(password)) {
    web::flash(request, "A senha deve ter pelo menos 6 caracteres.", "error");
  } else if (password != confirmation) {
    web::flash(request, "As senhas não conferem.", "error");
  } else {
    const std::string hash = store::generate_password_hash(password, store::OWNER_PASSWORD_METHOD);
    return web::write_action(request, {}, [&](SQLite::Database& db) {
      // Only while the account still has the never-verifying hash: this form works exactly once.
      const int changed = store::execute(
          db,
          "UPDATE users SET password_hash = ?, updated_at = ? WHERE is_owner = 1 AND password_hash LIKE '!unusable$%'",
          hash, core::now_timestamp());
      if (changed > 0)
        web::flash(request, "Senha definida. Entre com o usuário administracao e a nova senha.", "success");
      return web::redirect_to("login");
    });
  }
  return web::redirect_to("login");
}

}  // namespace

bool owner_needs_first_password() {
  store::Connection db = store::get_db();
  SQLite::Statement stmt(db, "SELECT password_hash FROM users WHERE is_owner = 1 ORDER BY id LIMIT 1");
  return stmt.executeStep() && store::is_unusable_password_hash(stmt.getColumn(0).getString());
}

void register_signin_routes(web::App& app) {
  handle(app, "login", login);
  handle(app, "logout", logout);
  handle(app, "first_access", first_access);
  handle(app, "health", [](web::Request&) { return web::Response::text("OK"); });
  handle(app, "index", [](web::Request&) { return web::redirect_to("dashboard"); });
}

}  // namespace zv::access
