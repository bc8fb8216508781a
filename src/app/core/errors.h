// The program's error family. UserError carries Portuguese text meant for the person at the counter;
// handlers catch it at their boundary, roll back and show it in a notice.
#pragma once
#include <stdexcept>
#include <string>

namespace zv {

struct UserError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A page or row that does not exist: the web frame answers 404.
struct NotFound : std::runtime_error {
  NotFound() : std::runtime_error("not found") {}
};

// A permission checked inside a handler is missing: the web frame answers a plain 403.
struct Forbidden : std::runtime_error {
  Forbidden() : std::runtime_error("forbidden") {}
};

}  // namespace zv

namespace zv {

// "Kind: message" for an exception, with the kind's demangled type name.
std::string describe_exception(const std::exception& e);
// The same for whatever is currently being handled (inside a catch block).
std::string describe_current_exception();

}  // namespace zv
