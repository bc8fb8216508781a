// Form binding: each rule of the declarative reader on present, absent, blank and unreadable fields.
#include "app/web/form.h"

#include <gtest/gtest.h>

namespace zv::web {
namespace {

// The defaults differ from what an empty or zero result would give, so a check can tell a value
// the reader kept from one it wrote. A quantity of 7 after a read means kept, while 0 means
// clamped or replaced.
struct Order {
  std::string name;
  std::string category = "Peça";
  std::string condition = "Novo";
  std::string password;
  int64_t quantity = 7;
  int64_t warranty = 90;
  double price = 1.5;
  bool paid = false;
  std::vector<std::string> items;
  std::vector<const UploadedFile*> photos;
};

// The rules differ on purpose: category guards against blank, condition against absence, password
// switches cleaning off, quantity names no fallback and warranty does. Changing an option here
// changes what the cases below expect.
const auto ORDER_FORM = FormBinding<Order>()
                            .text("name", &Order::name)
                            .text("category", &Order::category, {.if_blank = Keep::Default})
                            .text("condition", &Order::condition, {.if_absent = Keep::Default})
                            .text("password", &Order::password, {.clean = nullptr})
                            .whole("quantity", &Order::quantity, {.min = 0, .max = 999})
                            .whole("warranty", &Order::warranty, {.fallback = 0})
                            .decimal("price", &Order::price, {.min = 0})
                            .on_off("paid", &Order::paid)
                            .all("item", &Order::items)
                            .files("photo", &Order::photos);

// Names may repeat: each pair is added in the order given, which the repeated item case relies on.
// Only the form fields are filled, so uploads have to be pushed by the test itself.
Request request_with(const std::vector<std::pair<std::string, std::string>>& fields) {
  Request request;
  for (const auto& [name, value] : fields) request.form.add(name, value);
  return request;
}

TEST(FormBinding, EachRuleOnPresentAbsentBlankAndUnreadableFields) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> fields;
    std::function<void(const Order&)> check;
  };
  const std::vector<Case> cases = {
      {"nothing sent keeps the named defaults where rules say so", {}, [](const Order& o) {
         EXPECT_EQ(o.name, "");
         EXPECT_EQ(o.category, "Peça");
         EXPECT_EQ(o.condition, "Novo");
         // The rule names no fallback, so the member's own 7 survives; the minimum of 0 is a
         // bound, not a substitute for a missing value.
         EXPECT_EQ(o.quantity, 7);
         EXPECT_EQ(o.warranty, 0);  // a fallback given replaces the default
         // Unlike a whole number, an absent decimal does not keep the member's 1.5: it reads as
         // 0.0.
         EXPECT_EQ(o.price, 0.0);
         EXPECT_FALSE(o.paid);
       }},
      {"texts trimmed, or as posted", {{"name", "  Ana \t"}, {"password", " s3nha "}}, [](const Order& o) {
         EXPECT_EQ(o.name, "Ana");
         EXPECT_EQ(o.password, " s3nha ");
       }},
      {"blank keeps the default only where the rule says blank", {{"category", "  "}, {"condition", " "}},
       [](const Order& o) {
         // Two spaces trim to nothing, which counts as blank and keeps the default. The rule for
         // condition covers absence only, so its single space was still sent and becomes an empty
         // text.
         EXPECT_EQ(o.category, "Peça");
         EXPECT_EQ(o.condition, "");
       }},
      {"whole numbers clamped to their bounds", {{"quantity", "-3"}, {"warranty", " 30 "}}, [](const Order& o) {
         // -3 is readable but below the minimum, so it becomes 0 and not the default 7. The spaces
         // around 30 do no harm, and a readable value wins over the fallback of 0.
         EXPECT_EQ(o.quantity, 0);
         EXPECT_EQ(o.warranty, 30);
       }},
      {"above the bound", {{"quantity", "5000"}}, [](const Order& o) { EXPECT_EQ(o.quantity, 999); }},
      {"unreadable whole number keeps the default", {{"quantity", "2,5"}}, [](const Order& o) {
         // The comma makes the whole text unreadable; it is not cut to 2.
         EXPECT_EQ(o.quantity, 7);
       }},
      {"decimals in Brazilian form, negative clamped", {{"price", "R$ 1.234,56"}}, [](const Order& o) {
         // The currency mark is skipped, the dot groups thousands and the comma starts the cents,
         // giving 1234.56.
         EXPECT_DOUBLE_EQ(o.price, 1234.56);
       }},
      {"negative decimal", {{"price", "-5"}}, [](const Order& o) { EXPECT_EQ(o.price, 0.0); }},
      {"a switch is on only with 1", {{"paid", "1"}}, [](const Order& o) { EXPECT_TRUE(o.paid); }},
      {"a switch with another value is off", {{"paid", "on"}}, [](const Order& o) { EXPECT_FALSE(o.paid); }},
      {"repeated values in order", {{"item", "b"}, {"name", "x"}, {"item", "a"}}, [](const Order& o) {
         // Posted order is kept, not sorted, and the name field between the two items does not
         // matter.
         EXPECT_EQ(o.items, (std::vector<std::string>{"b", "a"}));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The temporary request lives until the end of this statement, so the check runs while it
    // still exists.
    c.check(ORDER_FORM.read(request_with(c.fields)));
  }
}

// Of the four uploads, the second belongs to another field and the third has no filename, as when
// nothing was chosen. The first and the last remain.
TEST(FormBinding, FilesOfTheFieldInOrderWithoutEmptyInputs) {
  Request request;
  request.files.push_back({"photo", "a.jpg", "image/jpeg", "A", std::nullopt});
  request.files.push_back({"other", "b.jpg", "image/jpeg", "B", std::nullopt});
  request.files.push_back({"photo", "", "application/octet-stream", "", std::nullopt});
  request.files.push_back({"photo", "c.jpg", "image/jpeg", "C", std::nullopt});
  // The order holds plain pointers to uploads, so the request is a named local that outlives it.
  const Order order = ORDER_FORM.read(request);
  // Must stop the test on a wrong count, because the lines below index the vector.
  ASSERT_EQ(order.photos.size(), 2u);
  EXPECT_EQ(order.photos[0]->filename, "a.jpg");
  EXPECT_EQ(order.photos[1]->filename, "c.jpg");
}

TEST(FormBinding, ReadIntoKeepsValuesKnownOnlyAtRunTime) {
  Order order;
  order.quantity = 42;  // the stored quantity of the product being edited
  // Reading into an existing object starts from its current values, so a blank quantity leaves 42
  // and not the 7 of a new Order.
  ORDER_FORM.read_into(request_with({{"quantity", ""}}), order);
  EXPECT_EQ(order.quantity, 42);
  // The last argument is the value for unreadable text: "x" is no number, so 12 comes back.
  EXPECT_EQ(read_whole(request_with({{"q", "x"}}).form, "q", {.min = 0}, 12), 12);
  // The substitute for an absent field is given as text and goes through the same parsing, so "5"
  // becomes 5.0.
  EXPECT_DOUBLE_EQ(read_decimal(request_with({}).form, "pct", {.if_absent = "5"}), 5.0);
}

// Numbers a shop never types are refused with a notice naming the bound, never read as a default:
// a default would be stored as though it had been typed.
TEST(FormReaders, RefuseNumbersBeyondTheirLimits) {
  const std::string digits_26000(26'000, '1');
  // The two bounds act differently: a value under the minimum is raised to it, while one over the
  // limit throws with the limit's notice.
  const WholeRule quantity = {.min = 0, .limit = &core::QUANTITY_LIMIT};
  const struct {
    std::string text;
    std::optional<int64_t> whole;    // nothing: refused with `whole_notice`
    const char* whole_notice;
    std::optional<double> amount;    // nothing: refused with `amount_notice`
    const char* amount_notice;
  } cases[] = {
      {"1000000", 1'000'000, "", 1'000'000.0, ""},
      {"1000001", std::nullopt, core::QUANTITY_LIMIT.notice, 1'000'001.0, ""},
      {"9223372036854775807", std::nullopt, core::QUANTITY_LIMIT.notice, std::nullopt, core::AMOUNT_LIMIT.notice},
      {"99999999999999999999", std::nullopt, core::QUANTITY_LIMIT.notice, std::nullopt, core::AMOUNT_LIMIT.notice},
      {"1.000.000.000,00", 0, "", 1e9, ""},  // unreadable as a whole number: the fallback
      {"1.000.000.000,01", 0, "", std::nullopt, core::AMOUNT_LIMIT.notice},
      {"-1e12", 0, "", 0.0, ""},  // clamped to the rule's minimum first
      {"1e400", 0, "", std::nullopt, core::AMOUNT_LIMIT.notice},
      {digits_26000, std::nullopt, NUMBER_TOO_LONG, std::nullopt, NUMBER_TOO_LONG},
      {"", 0, "", 0.0, ""},
      {"abc", 0, "", 0.0, ""},
  };
  for (const auto& c : cases) {
    // Cut to 40 characters so that a failure does not print all 26,000 digits.
    SCOPED_TRACE(c.text.substr(0, 40));
    const Request request = request_with({{"n", c.text}});
    // Tests whether a value is expected, not whether it is nonzero: an expected 0 still takes this
    // branch.
    if (c.whole) {
      EXPECT_EQ(read_whole(request.form, "n", quantity), *c.whole);
    } else {
      try {
        // Reaching the line after this call means nothing was thrown. The exception is caught by
        // hand because its text is compared too.
        read_whole(request.form, "n", quantity);
        ADD_FAILURE() << "accepted as a quantity";
      } catch (const UserError& e) {
        EXPECT_STREQ(e.what(), c.whole_notice);
      }
    }
    if (c.amount) {
      // The rule names only a minimum, yet amounts over the limit are refused: the decimal reader
      // applies that limit unasked.
      EXPECT_DOUBLE_EQ(read_decimal(request.form, "n", {.min = 0}), *c.amount);
    } else {
      try {
        read_decimal(request.form, "n", {.min = 0});
        ADD_FAILURE() << "accepted as an amount";
      } catch (const UserError& e) {
        EXPECT_STREQ(e.what(), c.amount_notice);
      }
    }
  }
  // Without a limit (row ids) only what a 64-bit integer cannot hold is refused.
  EXPECT_EQ(read_whole(request_with({{"id", "9223372036854775807"}}).form, "id", {}), INT64_MAX);
  // One more than INT64_MAX, the smallest positive number that does not fit.
  EXPECT_THROW(read_whole(request_with({{"id", "9223372036854775808"}}).form, "id", {}), UserError);
}

}  // namespace
}  // namespace zv::web
