// WhatsApp click-to-chat links: the customer's phone reduced to digits with the country code.
#pragma once
#include <string>

namespace zv::messages {

inline constexpr const char* WHATSAPP_CLICK_TO_CHAT_URL = "https://wa.me";

// Digits only. A leading "00" is dropped and the country code written after it kept; otherwise 10 or
// 11 digits (area code + number) get "55" in front.
std::string normalize_whatsapp_phone(const std::string& phone);

// The chat link with the text typed in, or empty text when the phone has no digits.
std::string whatsapp_url(const std::string& phone, const std::string& message);

// The same link in parts, for a list that writes one per row: the link up to its text (empty when
// the phone has no digits), and a piece of the text encoded (pieces encode alone: byte by byte).
std::string whatsapp_url_head(const std::string& phone);
std::string whatsapp_text_encoded(const std::string& text);

}  // namespace zv::messages
