/*
 * Turns an exception into "type: message" text with the type name demangled, or the raw name if
 * that fails; anything not derived from std::exception gets a fixed text.
 */
#include "app/core/errors.h"

#include <cxxabi.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <typeinfo>

namespace zv {
namespace {

std::string demangle(const char* name) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> text(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
  return status == 0 && text ? std::string(text.get()) : std::string(name);
}

}  // namespace

std::string describe_exception(const std::exception& e) { return demangle(typeid(e).name()) + ": " + e.what(); }

std::string describe_current_exception() {
  try {
    // Rethrows to recover the type; outside a catch block this would end the program.
    throw;
  } catch (const std::exception& e) {
    return describe_exception(e);
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace zv
