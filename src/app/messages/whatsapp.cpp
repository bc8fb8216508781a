#include "app/messages/whatsapp.h"

#include "app/core/text.h"

#include <cctype>

namespace zv::messages {

std::string normalize_whatsapp_phone(const std::string& phone) {
  std::string digits;
  for (char c : phone)
    if (std::isdigit(static_cast<unsigned char>(c))) digits += c;
  // A number dialled with the international prefix "00" already carries its country code: putting
  // "55" in front of "00 1 212 555 0100" would make it a wrong Brazilian number.
  if (digits.rfind("00", 0) == 0) return digits.substr(2);
  if (digits.size() == 10 || digits.size() == 11) digits = "55" + digits;
  return digits;
}

std::string whatsapp_url_head(const std::string& phone) {
  const std::string digits = normalize_whatsapp_phone(phone);
  if (digits.empty()) return "";
  return std::string(WHATSAPP_CLICK_TO_CHAT_URL) + "/" + digits + "?text=";
}

std::string whatsapp_text_encoded(const std::string& text) { return core::percent_encode(text, "_.-~/"); }

std::string whatsapp_url(const std::string& phone, const std::string& message) {
  std::string head = whatsapp_url_head(phone);
  if (head.empty()) return head;
  return head + whatsapp_text_encoded(message);
}

}  // namespace zv::messages
