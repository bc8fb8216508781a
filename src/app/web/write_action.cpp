/*
 * Runs the caller's work in one immediate transaction and turns a failure into a queued notice or
 * a thrown error. An exception rolls the transaction back before the handler's body runs, so the
 * refusal is built from unchanged rows. Staged files are published only after the commit, so a
 * failure there leaves the rows saved.
 */
#include "app/web/write_action.h"

#include "app/store/db.h"
#include "app/store/errors.h"
#include "app/web/app.h"

#include <SQLiteCpp/Transaction.h>
#include <spdlog/spdlog.h>

namespace zv::web {
namespace {

// The notice a failure of this kind shows, or nothing when it passes on to the web frame.
std::optional<std::string> failure_notice(const Error& failure, const WriteAnswers& answers) {
  switch (failure.kind) {
    case ErrorKind::UserInput:
      return answers.lead_in + failure.what();
    case ErrorKind::Conflict:
      if (!answers.conflict_notice.empty()) return answers.conflict_notice;
      return answers.lead_in + failure.what();
    case ErrorKind::Storage:
    case ErrorKind::Internal:
      if (answers.unexpected == Unexpected::Raise) return std::nullopt;
      return answers.lead_in + failure.what();
    case ErrorKind::NotFound:
    case ErrorKind::Forbidden:
      return std::nullopt;
  }
  // Reached only by a value outside the listed kinds, which then passes on like NotFound.
  return std::nullopt;
}

}  // namespace

Response write_action(Request& request, const WriteAnswers& answers, const WriteWork& work) {
  const Session before = request.session;
  Response response;
  try {
    store::Connection db = store::get_db();
    SQLite::Transaction transaction(db, SQLite::TransactionBehavior::IMMEDIATE);
    response = work(db);
    transaction.commit();
  } catch (...) {
    const Error failure = store::classify_current_exception();
    if (answers.files) answers.files->discard();
    const std::optional<std::string> notice = failure_notice(failure, answers);
    // Without a refused callback even a UserInput failure is thrown, as the classified Error.
    if (!notice || !answers.refused) throw failure;
    // Restored before flash: the reverse order would erase the new notice. Other session changes
    // made by the work go too.
    request.session = before;
    flash(request, *notice, "error");
    return answers.refused();
  }
  if (answers.files) {
    try {
      answers.files->publish();
    } catch (const Error& failure) {
      spdlog::error("{}", failure.what());
      request.session = before;
      flash(request, answers.publish_failed_notice.empty() ? failure.what() : answers.publish_failed_notice, "error");
      if (answers.refused) return answers.refused();
      throw;
    }
  }
  return response;
}

}  // namespace zv::web
