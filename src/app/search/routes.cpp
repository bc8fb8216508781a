/*
 * Answers a quick-find request with JSON. View permissions become the areas to search, quick_find
 * matches the text against the shared lists, and each hit then gains the address of the page it
 * opens.
 */
#include "app/search/routes.h"

#include "app/access/route_table.h"
#include "app/search/quick_find.h"
#include "app/store/db.h"
#include "app/web/form.h"

namespace zv::search {

web::Response quick_find_api(web::Request& request) {
  const web::App& app = web::app();
  const QuickFindAreas areas = {.orders = app.has_permission("orders.view"),
                                .sales = app.has_permission("sales.view"),
                                .clients = app.has_permission("clients.view"),
                                .products = app.has_permission("stock.view")};
  const std::string text = web::read_text(request.query, "q");
  // The inner block ends the use of the lists and the connection once the hits are in hand, so
  // neither is held while addresses are built and the answer is written.
  json hits;
  {
    const QuickFindLists lists = shared_quick_find_lists();
    store::Connection db = store::get_db();
    hits = quick_find(db, lists, text, areas);
  }
  // Each hit opens its page: the order, the sale's receipt, the client, or the stock list showing the
  // product's row.
  for (json& hit : hits) {
    const std::string kind = hit["kind"];
    if (kind == "order") hit["url"] = web::url_for("order_detail", {{"order_id", hit["id"]}});
    if (kind == "sale") hit["url"] = web::url_for("sale_detail", {{"sale_id", hit["id"]}});
    if (kind == "client") hit["url"] = web::url_for("client_detail", {{"client_id", hit["id"]}});
    // Products have no page of their own here, so the label goes as the stock list's search text
    // and the id as the saved row.
    if (kind == "product") hit["url"] = web::url_for("stock", {{"q", hit["label"]}, {"saved", hit["id"]}});
  }
  return web::Response::json_body({{"query", text}, {"results", std::move(hits)}});
}

void register_search_routes(web::App& app) { access::handle(app, "quick_find", quick_find_api); }

}  // namespace zv::search
