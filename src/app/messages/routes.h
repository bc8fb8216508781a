// The customer messages page (the ready and review queues with the history) and the send action.
#pragma once
#include "app/web/app.h"

namespace zv::messages {

web::Response messages(web::Request& request);
web::Response send_customer_message(web::Request& request);

void register_message_routes(web::App& app);

}  // namespace zv::messages
