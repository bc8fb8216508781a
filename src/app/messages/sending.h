// Sending a customer message: the text and link for one order, and the record that it was sent.
#pragma once
#include "app/messages/queue.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <cstdint>
#include <optional>
#include <string>

namespace zv::messages {

inline constexpr const char* NO_REVIEW_LINK_NOTICE = "Cadastre primeiro o link de avaliação do Google em Configurações.";
inline constexpr const char* NO_USABLE_PHONE_NOTICE = "O cliente não possui um telefone válido para WhatsApp.";

enum class SendRefusal {
  None,
  NoReviewLink,   // a review asked for while google_review_url is blank
  NoUsablePhone,  // the client's phone has no digits
};

struct PreparedMessage {
  SendRefusal refusal = SendRefusal::None;
  std::string text;          // rendered from the type's template
  std::string whatsapp_url;  // empty when refused
};

// The order with client_name, phone, brand and model, or nothing when no such order exists.
std::optional<store::json> message_order(SQLite::Database& db, int64_t order_id);

// The message of a type for an order, whatever the order's status. Throws NotFound for an unknown order.
PreparedMessage prepare_customer_message(SQLite::Database& db, int64_t order_id, MessageType type);

// Writes the message_log row ("Enviada") for a message handed out. Never commits.
void record_customer_message(SQLite::Database& db, int64_t order_id, MessageType type, const std::string& text,
                             std::optional<int64_t> user_id, const std::string& sent_at);

}  // namespace zv::messages
