// Form binding: a form (or a query string) read into a typed struct by one declarative line per
// field. The struct's member initialisers are the named defaults a rule may keep:
//
//   const auto PRODUCT_FORM = web::FormBinding<ProductFields>()
//       .text("name", &ProductFields::name)
//       .text("category", &ProductFields::category, {.if_blank = web::Keep::Default})
//       .whole("quantity", &ProductFields::quantity, {.min = 0})
//       .decimal("sale_price", &ProductFields::sale_price);
//   ProductFields fields = PRODUCT_FORM.read(request);
//
// The single-field readers below serve fields whose default is only known at run time.
#pragma once
#include "app/core/limits.h"
#include "app/core/text.h"
#include "app/web/http.h"

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zv::web {

inline constexpr const char* NUMBER_TOO_LONG = "Número longo demais: use no máximo 64 caracteres.";
inline constexpr const char* NUMBER_OUT_OF_RANGE = "Número fora do intervalo aceito.";

// Whether a rule keeps the struct's default instead of the text read.
enum class Keep { Nothing, Default };

struct TextRule {
  Keep if_absent = Keep::Nothing;  // the field was not sent at all
  Keep if_blank = Keep::Nothing;   // sent, but empty after cleaning (implies if_absent)
  // Applied to the posted text: trimmed of ASCII blanks by default; nullptr keeps it as posted.
  std::string (*clean)(std::string_view) = &core::trim;
};

struct WholeRule {
  std::optional<int64_t> fallback{};  // for empty or unreadable text; none keeps the default
  int64_t min = std::numeric_limits<int64_t>::min();  // values outside the bounds are clamped
  int64_t max = std::numeric_limits<int64_t>::max();
  // After clamping, values beyond the limit are refused (UserError with its notice); none for row ids.
  const core::Limit* limit = nullptr;
};

struct DecimalRule {
  const char* if_absent = nullptr;  // text read when the field was not sent (nullptr: as empty)
  double min = -std::numeric_limits<double>::infinity();  // values outside the bounds are clamped
  double max = std::numeric_limits<double>::infinity();
  // After clamping, values beyond the limit are refused (UserError with its notice).
  const core::Limit* limit = &core::AMOUNT_LIMIT;
};

// Single fields. `current` is the value kept where a rule says Keep::Default. Number texts longer
// than core::MAX_NUMBER_CHARACTERS, and numbers beyond what the database stores exactly, are refused
// with a UserError (NUMBER_TOO_LONG, NUMBER_OUT_OF_RANGE or the rule's limit), never read as a default.
std::string read_text(const FieldList& fields, std::string_view name, const TextRule& rule = {},
                      const std::string& current = "");
int64_t read_whole(const FieldList& fields, std::string_view name, const WholeRule& rule, int64_t current = 0);
double read_decimal(const FieldList& fields, std::string_view name, const DecimalRule& rule = {});
// A switch (check box) is on when it was sent with the value "1".
bool read_switch(const FieldList& fields, std::string_view name);

template <class Struct>
class FormBinding {
 public:
  FormBinding& text(const char* name, std::string Struct::*member, TextRule rule = {}) {
    return add([=](const Request& request, Struct& out) {
      out.*member = read_text(request.form, name, rule, out.*member);
    });
  }
  FormBinding& whole(const char* name, int64_t Struct::*member, WholeRule rule = {}) {
    return add([=](const Request& request, Struct& out) {
      out.*member = read_whole(request.form, name, rule, out.*member);
    });
  }
  FormBinding& decimal(const char* name, double Struct::*member, DecimalRule rule = {}) {
    return add([=](const Request& request, Struct& out) { out.*member = read_decimal(request.form, name, rule); });
  }
  FormBinding& on_off(const char* name, bool Struct::*member) {
    return add([=](const Request& request, Struct& out) { out.*member = read_switch(request.form, name); });
  }
  // Every value sent under the name, in order (check-box groups, repeated rows).
  FormBinding& all(const char* name, std::vector<std::string> Struct::*member) {
    return add([=](const Request& request, Struct& out) { out.*member = request.form.get_all(name); });
  }
  // The files sent under the name, in order, empty file inputs left out; they point into the request.
  FormBinding& files(const char* name, std::vector<const UploadedFile*> Struct::*member) {
    return add([=](const Request& request, Struct& out) { out.*member = request.files_of(name); });
  }

  // A struct built from its defaults and filled from the request's form.
  Struct read(const Request& request) const {
    Struct out{};
    read_into(request, out);
    return out;
  }
  // Fills a struct whose members already hold the defaults to keep.
  void read_into(const Request& request, Struct& out) const {
    for (const auto& reader : readers_) reader(request, out);
  }

 private:
  FormBinding& add(std::function<void(const Request&, Struct&)> reader) {
    readers_.push_back(std::move(reader));
    return *this;
  }
  std::vector<std::function<void(const Request&, Struct&)>> readers_;
};

}  // namespace zv::web
