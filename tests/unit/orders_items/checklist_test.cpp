// The stored checklist text, its reading, and the ready and delivered moments.
#include "app/orders/checklist.h"

#include "app/core/statuses.h"

#include <gtest/gtest.h>

#include <map>

namespace zv::orders {
namespace {

// Stands in for a posted form. A missing field gives nullopt and an empty one gives "", a
// difference the builder relies on: an empty check_bateria stays "", while absent checks become
// "Não testado". The map is moved into the lambda, so the lookup outlives the argument.
PostedField posted(std::map<std::string, std::string> fields) {
  return [fields = std::move(fields)](const std::string& name) -> std::optional<std::string> {
    const auto it = fields.find(name);
    if (it == fields.end()) return std::nullopt;
    return it->second;
  };
}

// Compares the exact text, so spacing, key order and unescaped accents all count. The map hands
// out check_bateria first, yet "bateria" is written last: the order comes from the builder, not
// from the form. Reason and details are trimmed, and a blank mode counts as performed.
TEST(Checklist, StoredTextKeepsItsOrderAndCharacters) {
  const struct {
    std::map<std::string, std::string> fields;
    std::string expected;
  } cases[] = {
      {{{"checklist_mode", "not_performed"}, {"checklist_reason", " Aparelho não liga "},
        {"checklist_reason_details", " tela \"preta\" "}},
       R"({"_performed": false, "_reason": "Aparelho não liga", "_details": "tela \"preta\""})"},
      {{{"checklist_mode", "not_performed"}}, R"({"_performed": false, "_reason": "Motivo não informado", "_details": ""})"},
      {{{"checklist_mode", " "}, {"check_carcaca", "OK"}, {"check_tela", "Com defeito"}, {"check_bateria", ""}},
       R"({"_performed": true, "carcaca": "OK", "tela": "Com defeito", "tampa_traseira": "Não testado", )"
       R"("cameras": "Não testado", "biometria": "Não testado", "botoes": "Não testado", "alto_falante": "Não testado", )"
       R"("microfone": "Não testado", "conector_carga": "Não testado", "aparelho_liga": "Não testado", )"
       R"("face_id": "Não testado", "wifi": "Não testado", "bluetooth": "Não testado", "bateria": ""})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(checklist_text(build_checklist_payload(posted(c.fields))), c.expected);
  }
}

// An absent or empty checklist counts as not performed. Otherwise "_performed" is judged by
// truthiness: 0 is false, the text "sim" is true, and a missing or null flag counts as performed.
// A null reason is read as empty text.
TEST(Checklist, ReadingRules) {
  const struct {
    std::optional<std::string> stored;
    bool performed;
    std::string reason, details;
  } cases[] = {
      {std::nullopt, false, "", ""},
      {"{}", false, "", ""},
      {R"({"tela": "OK"})", true, "", ""},
      {R"({"_performed": null, "tela": "OK"})", true, "", ""},
      {R"({"_performed": false, "_reason": "Outro motivo", "_details": "molhado"})", false, "Outro motivo", "molhado"},
      {R"({"_performed": 0, "tela": "OK"})", false, "", ""},
      {R"({"_performed": "sim"})", true, "", ""},
      {R"({"_performed": true, "_reason": null})", true, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored.value_or("(none)"));
    std::optional<json> checklist;
    // Without stored text the optional stays empty, which keeps that case apart from a parsed
    // "{}".
    if (c.stored) checklist = json::parse(*c.stored);
    const ChecklistState state = checklist_state(checklist);
    EXPECT_EQ(state.performed, c.performed);
    EXPECT_EQ(state.reason, c.reason);
    EXPECT_EQ(state.details, c.details);
  }
}

// A moment is filled in when its status is reached and no value is there yet; an empty string
// counts as no value. An existing moment survives later saves, even when a delivered order goes
// back to repair. Other statuses, including the unknown "Outro", set nothing.
TEST(StatusTimestamps, SetOnceAndNeverCleared) {
  const std::string now = "2026-03-05T09:00:00";
  const struct {
    const char* status;
    std::optional<std::string> ready, delivered;
    std::optional<std::string> expected_ready, expected_delivered;
  } cases[] = {
      {core::STATUS_RECEIVED, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {core::STATUS_READY, std::nullopt, std::nullopt, now, std::nullopt},
      {core::STATUS_READY, "", std::nullopt, now, std::nullopt},
      {core::STATUS_READY, "2026-01-01T00:00:00", std::nullopt, "2026-01-01T00:00:00", std::nullopt},
      {core::STATUS_DELIVERED, "2026-01-01T00:00:00", std::nullopt, "2026-01-01T00:00:00", now},
      {core::STATUS_REPAIR, "2026-01-01T00:00:00", "2026-01-02T00:00:00", "2026-01-01T00:00:00", "2026-01-02T00:00:00"},
      {"Outro", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    const StatusTimes times = status_timestamps(c.status, c.ready, c.delivered, now);
    EXPECT_EQ(times.ready_at, c.expected_ready);
    EXPECT_EQ(times.delivered_at, c.expected_delivered);
  }
}

}  // namespace
}  // namespace zv::orders
