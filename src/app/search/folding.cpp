#include "app/search/folding.h"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <optional>

namespace zv::search {
namespace {

// U+00C0 to U+00FF (every accented letter of Portuguese) folded as the full rule folds them, so
// that names written in Latin-1 letters, almost all of a shop's, need no Unicode library call.
constexpr const char* LATIN1_FOLDED[64] = {
    "a", "a", "a", "a", "a", "a", "\u00e6", "c",  // À Á Â Ã Ä Å Æ Ç
    "e", "e", "e", "e", "i", "i", "i", "i",        // È É Ê Ë Ì Í Î Ï
    "\u00f0", "n", "o", "o", "o", "o", "o", "\u00d7",  // Ð Ñ Ò Ó Ô Õ Ö ×
    "\u00f8", "u", "u", "u", "u", "y", "\u00fe", "\u00df",  // Ø Ù Ú Û Ü Ý Þ ß
    "a", "a", "a", "a", "a", "a", "\u00e6", "c",  // à á â ã ä å æ ç
    "e", "e", "e", "e", "i", "i", "i", "i",        // è é ê ë ì í î ï
    "\u00f0", "n", "o", "o", "o", "o", "o", "\u00f7",  // ð ñ ò ó ô õ ö ÷
    "\u00f8", "u", "u", "u", "u", "y", "\u00fe", "y",   // ø ù ú û ü ý þ ÿ
};

// The fold of text made of ASCII and U+0080 to U+00FF only; nothing when another character (or a
// malformed byte) is met.
std::optional<std::string> fold_latin1(std::string_view text) {
  std::string folded;
  folded.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      folded += (byte >= 'A' && byte <= 'Z') ? static_cast<char>(byte - 'A' + 'a') : static_cast<char>(byte);
      continue;
    }
    if ((byte != 0xC2 && byte != 0xC3) || i + 1 >= text.size()) return std::nullopt;
    const auto next = static_cast<unsigned char>(text[i + 1]);
    if ((next & 0xC0) != 0x80) return std::nullopt;
    if (byte == 0xC2)
      folded.append(text.substr(i, 2));  // U+0080 to U+00BF: no case, no accent
    else
      folded += LATIN1_FOLDED[next - 0x80];
    ++i;
  }
  return folded;
}

}  // namespace

std::string fold_for_search(std::string_view text) {
  if (std::optional<std::string> folded = fold_latin1(text)) return std::move(*folded);

  // Lower-cased first (full mapping), then decomposed so that each accent becomes a combining mark
  // of its own, which is dropped; "Ç" -> "ç" -> "c" + U+0327 -> "c".
  icu::UnicodeString unicode =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  unicode.toLower(icu::Locale::getRoot());
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
  if (U_SUCCESS(status)) {
    icu::UnicodeString decomposed = nfd->normalize(unicode, status);
    if (U_SUCCESS(status)) unicode = std::move(decomposed);
  }
  std::string folded;
  icu::UnicodeString bare;
  for (int32_t i = 0; i < unicode.length();) {
    const UChar32 c = unicode.char32At(i);
    i += U16_LENGTH(c);
    if (u_charType(c) == U_NON_SPACING_MARK) continue;
    bare.append(c);
  }
  bare.toUTF8String(folded);
  return folded;
}

}  // namespace zv::search
