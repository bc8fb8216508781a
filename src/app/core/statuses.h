// The status words stored in the database, shared by the pages and the SQL that filters on them
// (bound as parameters, never written into the query text).
#pragma once

namespace zv::core {

// Service orders, in the order an order moves through them.
inline constexpr const char* STATUS_RECEIVED = "Recebido";
inline constexpr const char* STATUS_ANALYSIS = "Em Análise";
inline constexpr const char* STATUS_AWAITING_APPROVAL = "Aguardando Aprovação";
inline constexpr const char* STATUS_AWAITING_PART = "Aguardando Peça";
inline constexpr const char* STATUS_REPAIR = "Em Reparo";
inline constexpr const char* STATUS_READY = "Pronto p/ Retirada";
inline constexpr const char* STATUS_DELIVERED = "Entregue";
inline constexpr const char* STATUS_CANCELLED = "Cancelado";

// Parts an order takes from stock.
inline constexpr const char* LINE_RESERVED = "reservado";
inline constexpr const char* LINE_CONSUMED = "consumido";
inline constexpr const char* LINE_RELEASED = "liberado";

// Sales at the counter.
inline constexpr const char* SALE_COMPLETED = "Concluída";
inline constexpr const char* SALE_CANCELLED = "Cancelada";

// Customer messages.
inline constexpr const char* MESSAGE_SENT = "Enviada";

}  // namespace zv::core
