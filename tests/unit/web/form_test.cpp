// Form binding: each rule of the declarative reader on present, absent, blank and unreadable fields.
#include "app/web/form.h"

#include <gtest/gtest.h>

namespace zv::web {
namespace {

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
         EXPECT_EQ(o.quantity, 7);
         EXPECT_EQ(o.warranty, 0);  // a fallback given replaces the default
         EXPECT_EQ(o.price, 0.0);
         EXPECT_FALSE(o.paid);
       }},
      {"texts trimmed, or as posted", {{"name", "  Ana \t"}, {"password", " s3nha "}}, [](const Order& o) {
         EXPECT_EQ(o.name, "Ana");
         EXPECT_EQ(o.password, " s3nha ");
       }},
      {"blank keeps the default only where the rule says blank", {{"category", "  "}, {"condition", " "}},
       [](const Order& o) {
         EXPECT_EQ(o.category, "Peça");
         EXPECT_EQ(o.condition, "");
       }},
      {"whole numbers clamped to their bounds", {{"quantity", "-3"}, {"warranty", " 30 "}}, [](const Order& o) {
         EXPECT_EQ(o.quantity, 0);
         EXPECT_EQ(o.warranty, 30);
       }},
      {"above the bound", {{"quantity", "5000"}}, [](const Order& o) { EXPECT_EQ(o.quantity, 999); }},
      {"unreadable whole number keeps the default", {{"quantity", "2,5"}}, [](const Order& o) {
         EXPECT_EQ(o.quantity, 7);
       }},
      {"decimals in Brazilian form, negative clamped", {{"price", "R$ 1.234,56"}}, [](const Order& o) {
         EXPECT_DOUBLE_EQ(o.price, 1234.56);
       }},
      {"negative decimal", {{"price", "-5"}}, [](const Order& o) { EXPECT_EQ(o.price, 0.0); }},
      {"a switch is on only with 1", {{"paid", "1"}}, [](const Order& o) { EXPECT_TRUE(o.paid); }},
      {"a switch with another value is off", {{"paid", "on"}}, [](const Order& o) { EXPECT_FALSE(o.paid); }},
      {"repeated values in order", {{"item", "b"}, {"name", "x"}, {"item", "a"}}, [](const Order& o) {
         EXPECT_EQ(o.items, (std::vector<std::string>{"b", "a"}));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.check(ORDER_FORM.read(request_with(c.fields)));
  }
}

TEST(FormBinding, FilesOfTheFieldInOrderWithoutEmptyInputs) {
  Request request;
  request.files.push_back({"photo", "a.jpg", "image/jpeg", "A"});
  request.files.push_back({"other", "b.jpg", "image/jpeg", "B"});
  request.files.push_back({"photo", "", "application/octet-stream", ""});
  request.files.push_back({"photo", "c.jpg", "image/jpeg", "C"});
  const Order order = ORDER_FORM.read(request);
  ASSERT_EQ(order.photos.size(), 2u);
  EXPECT_EQ(order.photos[0]->filename, "a.jpg");
  EXPECT_EQ(order.photos[1]->filename, "c.jpg");
}

TEST(FormBinding, ReadIntoKeepsValuesKnownOnlyAtRunTime) {
  Order order;
  order.quantity = 42;  // the stored quantity of the product being edited
  ORDER_FORM.read_into(request_with({{"quantity", ""}}), order);
  EXPECT_EQ(order.quantity, 42);
  EXPECT_EQ(read_whole(request_with({{"q", "x"}}).form, "q", {.min = 0}, 12), 12);
  EXPECT_DOUBLE_EQ(read_decimal(request_with({}).form, "pct", {.if_absent = "5"}), 5.0);
}

}  // namespace
}  // namespace zv::web
