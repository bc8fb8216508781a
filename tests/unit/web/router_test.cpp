/*
 * Sends requests through App::dispatch and checks routing, URL building and the answers given when
 * a handler throws. The fixture registers a few public routes on the echo handler, whose body
 * shows which endpoint matched and with which parameters. Tests that need a failing handler add
 * their own routes before dispatching. The last test needs no App and checks how a Request ranks
 * its Accept header.
 */
#include "app/core/errors.h"
#include "app/web/app.h"

#include <gtest/gtest.h>

namespace zv::web {
namespace {

// Parameters come out in name order, not path order, which is why the expected bodies put filename
// before order_id.
Response echo(Request& request) {
  std::string text = request.endpoint;
  for (const auto& [name, value] : request.path_params) text += " " + name + "=" + value;
  return Response::text(text);
}

// GoogleTest builds a new fixture for each test, so routes added by one are unknown to the others.
class RouterTest : public ::testing::Test {
 protected:
  RouterTest() : app(std::filesystem::temp_directory_path()) {
    app.route("order_detail", "GET", "/os/<int:order_id>", echo, Access::Public);
    app.route("edit_order", "GET,POST", "/os/<int:order_id>/editar", echo, Access::Public);
    // A `path` parameter takes the rest of the path, slashes included, while the others stop at
    // the next slash.
    app.route("uploaded_file", "GET", "/uploads/<int:order_id>/<path:filename>", echo, Access::Public);
    app.route("send", "POST", "/mensagens/<int:order_id>/<message_type>/enviar", echo, Access::Public);
    app.route("index", "GET", "/", echo, Access::Public);
  }

  // The request has no headers and no session data. Failures come back as a status, so callers can
  // check them without catching anything.
  Response run(const std::string& method, const std::string& path) {
    Request request;
    request.method = method;
    request.path = path;
    return app.dispatch(request);
  }

  App app;
};

// A known path with the wrong method gives 405, an unknown path 404, and HEAD is served by the GET
// route. Slashes are not tidied: "/os/12/" and "//os/12" match nothing. An `int` takes digits
// only, so "-1" fails, and a filename must not be empty but keeps its own double and trailing
// slashes.
TEST_F(RouterTest, MatchesSegmentsAndMethods) {
  const struct {
    std::string method, path;
    int status;
    std::string body;
  } cases[] = {
      {"GET", "/os/12", 200, "order_detail order_id=12"},
      {"HEAD", "/os/12", 200, "order_detail order_id=12"},
      {"POST", "/os/12", 405, ""},
      {"GET", "/os/abc", 404, ""},
      {"GET", "/os/-1", 404, ""},
      {"POST", "/os/3/editar", 200, "edit_order order_id=3"},
      {"GET", "/uploads/3/fotos/a.webp", 200, "uploaded_file filename=fotos/a.webp order_id=3"},
      {"GET", "/uploads/3/", 404, ""},
      {"GET", "/uploads/3/fotos//a.webp/", 200, "uploaded_file filename=fotos//a.webp/ order_id=3"},
      {"GET", "/os/12/", 404, ""},
      {"GET", "//os/12", 404, ""},
      {"GET", "", 404, ""},
      {"POST", "/mensagens/4/ready/enviar", 200, "send message_type=ready order_id=4"},
      {"GET", "/", 200, "index"},
      {"GET", "/nada", 404, ""},
  };
  for (const auto& c : cases) {
    Response r = run(c.method, c.path);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
    // The empty bodies in the error rows are placeholders and are not compared.
    if (c.status == 200) {
      EXPECT_EQ(r.body, c.body) << c.path;
    }
  }
}

// Parameters named in the pattern fill the path and the rest become the query. The slash in "a
// b/c.png" stays, as the path needs it, while "&" in a query value must become %26 or it would
// start a new parameter. An unknown endpoint or a missing path parameter throws.
TEST_F(RouterTest, BuildsUrlsWithExtraParametersAsQuery) {
  EXPECT_EQ(app.url_for("order_detail", {{"order_id", 7}, {"print", "1"}}), "/os/7?print=1");
  EXPECT_EQ(app.url_for("uploaded_file", {{"order_id", 7}, {"filename", "a b/c.png"}}), "/uploads/7/a%20b/c.png");
  EXPECT_EQ(app.url_for("index", {{"q", "João & Maria"}}), "/?q=Jo%C3%A3o%20%26%20Maria");
  EXPECT_THROW(app.url_for("order_detail"), std::invalid_argument);
  EXPECT_THROW(app.url_for("nope"), std::invalid_argument);
}

TEST_F(RouterTest, AnswersPlainErrorsForHandlerFailures) {
  app.route("boom", "GET", "/boom", [](Request&) -> Response { throw std::runtime_error("x"); }, Access::Public);
  app.route("missing", "GET", "/missing", [](Request&) -> Response { throw NotFound(); }, Access::Public);
  app.route("denied", "GET", "/denied", [](Request&) -> Response { throw Forbidden(); }, Access::Public);
  EXPECT_EQ(run("GET", "/boom").status, 500);
  EXPECT_EQ(run("GET", "/missing").status, 404);
  EXPECT_EQ(run("GET", "/denied").status, 403);
}

// The redirect goes back to the path and query of the Referer only if that page is on our own
// host. Otherwise it goes to "/", also for a path starting with "//", which a browser would take
// as the name of another host.
TEST_F(RouterTest, RefusalsThatEscapeTheirHandlerBecomeNoticesNotErrors) {
  app.route("refuse", "POST", "/recusa", [](Request&) -> Response { throw UserError("Informe o nome."); },
            Access::Public);
  app.route("clash", "POST", "/conflito", [](Request&) -> Response { throw ConflictError("UNIQUE constraint failed"); },
            Access::Public);
  const struct {
    std::string path, referer, location, notice;
  } cases[] = {
      {"/recusa", "http://127.0.0.1:8765/estoque?q=tela", "/estoque?q=tela", "Informe o nome."},
      {"/conflito", "http://127.0.0.1:8765/clientes", "/clientes", "UNIQUE constraint failed"},
      {"/recusa", "http://outro.site/pagina", "/", "Informe o nome."},
      {"/recusa", "http://127.0.0.1:8765//outro.site/x", "/", "Informe o nome."},
      {"/recusa", "", "/", "Informe o nome."},
  };
  for (const auto& c : cases) {
    Request request;
    request.method = "POST";
    request.path = c.path;
    request.headers["host"] = "127.0.0.1:8765";
    if (!c.referer.empty()) request.headers["referer"] = c.referer;
    const Response r = app.dispatch(request);
    EXPECT_EQ(r.status, 302) << c.referer;
    // Relies on Location being the first header of the response.
    EXPECT_EQ(r.headers.front().second, c.location) << c.referer;
    // json::array is needed here: a braced list of pairs that start with a string would become an
    // object.
    EXPECT_EQ(request.session.pop_flashes(), nlohmann::json::array({{"error", c.notice}})) << c.referer;
  }
}

TEST(AcceptHeader, PrefersJsonOnlyWhenItIsTheBestMatch) {
  const struct {
    std::string accept;
    bool json;
  } cases[] = {
      {"", false},
      {"application/json", true},
      {"text/html,application/xhtml+xml,*/*;q=0.8", false},
      {"application/json, text/plain, */*", true},
      {"text/html, application/json", false},
      {"text/html;q=0.5, application/json", true},
      {"*/*", false},
  };
  for (const auto& c : cases) {
    Request r;
    if (!c.accept.empty()) r.headers["accept"] = c.accept;
    EXPECT_EQ(r.wants_json(), c.json) << c.accept;
  }
}

}  // namespace
}  // namespace zv::web
