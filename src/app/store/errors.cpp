/*
 * Turns whichever exception is in flight into the program's error family by rethrowing it and
 * sorting it by type, with SQLite failures sorted further by result code.
 */
#include "app/store/errors.h"

#include <SQLiteCpp/Exception.h>
#include <sqlite3.h>

#include <filesystem>

namespace zv::store {
namespace {

ErrorKind kind_of_database_error(int code) {
  switch (code) {
    case SQLITE_CONSTRAINT:
      return ErrorKind::Conflict;
    case SQLITE_FULL:
    case SQLITE_IOERR:
    case SQLITE_READONLY:
    case SQLITE_CANTOPEN:
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_PERM:
      return ErrorKind::Storage;
    default:
      return ErrorKind::Internal;
  }
}

}  // namespace

Error classify_current_exception() {
  try {
    // With no exception being handled, this ends the process through std::terminate.
    throw;
  } catch (const Error& error) {
    return error;
  } catch (const SQLite::Exception& error) {
    // The low byte is SQLite's primary code: an extended 2067 (unique constraint) becomes 19,
    // SQLITE_CONSTRAINT, hence Conflict.
    return Error(kind_of_database_error(error.getErrorCode() & 0xFF), error.what());
  } catch (const std::filesystem::filesystem_error& error) {
    return StorageError(error.what());
  } catch (const std::exception& error) {
    return InternalError(error.what());
  } catch (...) {
    return InternalError("unknown exception");
  }
}

}  // namespace zv::store
