// The program's error family: every failure a handler can meet carries a kind, and the web frame
// answers each kind the same way everywhere (see docs/architecture.md).
#pragma once
#include <stdexcept>
#include <string>

namespace zv {

enum class ErrorKind {
  UserInput,  // bad input met mid-action: its Portuguese text goes to the person at the counter
  NotFound,   // a page or row that does not exist: 404
  Forbidden,  // a permission checked inside a handler is missing: 403
  Conflict,   // the database refused a write (a constraint): its own text is kept
  Storage,    // the disk or the database file failed (full, read-only, locked too long)
  Internal,   // anything else: a fault of the program, answered 500
};

struct Error : std::runtime_error {
  Error(ErrorKind error_kind, const std::string& message) : std::runtime_error(message), kind(error_kind) {}
  ErrorKind kind;
};

// Carries Portuguese text meant for the user; handlers show it in their notice.
struct UserError : Error {
  explicit UserError(const std::string& message) : Error(ErrorKind::UserInput, message) {}
};

struct NotFound : Error {
  NotFound() : Error(ErrorKind::NotFound, "not found") {}
};

struct Forbidden : Error {
  Forbidden() : Error(ErrorKind::Forbidden, "forbidden") {}
};

struct ConflictError : Error {
  explicit ConflictError(const std::string& message) : Error(ErrorKind::Conflict, message) {}
};

struct StorageError : Error {
  explicit StorageError(const std::string& message) : Error(ErrorKind::Storage, message) {}
};

struct InternalError : Error {
  explicit InternalError(const std::string& message) : Error(ErrorKind::Internal, message) {}
};

// "Kind: message" for an exception, with the kind's demangled type name.
std::string describe_exception(const std::exception& e);
// The same for whatever is currently being handled (inside a catch block).
std::string describe_current_exception();

}  // namespace zv
