// The write action: every handler that changes data runs its work through it. It opens a
// connection, takes the write lock at once (an immediate transaction), runs the work, commits
// once, moves the staged files into place, and answers the work's response. When the work fails
// it rolls back, forgets the notices the work queued, and answers by the failure's kind as the
// call states. See docs/architecture.md.
#pragma once
#include "app/store/staged_files.h"
#include "app/web/http.h"

#include <SQLiteCpp/Database.h>

#include <functional>
#include <string>

namespace zv::web {

enum class Unexpected {
  Raise,   // a storage or internal failure answers 500 and goes to the log
  Notice,  // it is shown like a refusal, with the database's or the system's own text
};

// How a write answers when it does not go through.
struct WriteAnswers {
  // The answer after a refusal, its notice already queued: a redirect back, or the form again.
  std::function<Response()> refused{};
  // Put before every notice written from a failure: "Não foi possível salvar a OS: ".
  std::string lead_in{};
  // A constraint refusal shows this text instead of the lead-in and the database's text.
  std::string conflict_notice{};
  Unexpected unexpected = Unexpected::Raise;
  // Files the work stages; moved into place after the commit.
  store::StagedFiles* files = nullptr;
  // Shown (category "error") when a staged file cannot take its place after the commit: the rows
  // are saved by then, so the answer is the refusal's answer with this notice.
  std::string publish_failed_notice{};
};

using WriteWork = std::function<Response(SQLite::Database& db)>;

// Not-found and forbidden failures pass through to the web frame (404, 403) whatever the answers.
Response write_action(Request& request, const WriteAnswers& answers, const WriteWork& work);

}  // namespace zv::web
