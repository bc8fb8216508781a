// The write action and staged files: one commit, failures answered by kind as the call states,
// notices of a failed work forgotten, files in place only after the commit and never left behind.
#include "app/core/errors.h"
#include "app/store/staged_files.h"
#include "app/web/write_action.h"
#include "support/test_support.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <fstream>
#include <sstream>

namespace zv::web {
namespace {

namespace fs = std::filesystem;

// Calls write_action directly on a Request, without a server. Each test has its own TestApp and a
// notes table whose UNIQUE column gives the tests a constraint to break.
class WriteActionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = app.db();
    db.exec("CREATE TABLE notes (id INTEGER PRIMARY KEY, text TEXT NOT NULL UNIQUE)");
  }

  // Counts over a connection of its own, so it sees only what has been committed.
  int64_t note_count() {
    auto db = app.db();
    return db.execAndGet("SELECT COUNT(*) FROM notes").getInt64();
  }

  // A session in which no notice was queued gives an empty array.
  nlohmann::json notices() { return request.session.data.value("_flashes", nlohmann::json::array()); }

  // A work that writes a row and queues a success notice, then fails as `fail` does.
  Response run(const WriteAnswers& answers, const std::function<void(SQLite::Database&)>& fail) {
    return write_action(request, answers, [&](SQLite::Database& db) {
      // The row and the notice come before the failure, so that there is something to roll back
      // and something to forget.
      db.exec("INSERT INTO notes (text) VALUES ('escrita')");
      flash(request, "Salvo.", "success");
      fail(db);
      return Response::redirect("/ok");
    });
  }

  // Searches the subfolders as well, because a target may lie in one, such as os_1.
  std::vector<fs::path> staging_leftovers() {
    std::vector<fs::path> found;
    for (const auto& entry : fs::recursive_directory_iterator(app.paths().upload_dir))
      if (entry.path().extension() == ".part") found.push_back(entry.path());
    return found;
  }

  static std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
  }

  test::TestApp app;
  Request request;
  // The refused answer is built by a function when it is needed, and the lead-in goes in front of
  // the failure's own text: "disco cheio" becomes "Não foi possível salvar: disco cheio".
  const WriteAnswers refused_to_form = {.refused = [] { return Response::redirect("/form"); },
                                        .lead_in = "Não foi possível salvar: "};
};

TEST_F(WriteActionTest, CommitsOnceAndAnswersTheWork) {
  const Response response = run(refused_to_form, [](SQLite::Database&) {});
  // The redirect's target is read as the value of the response's first header.
  EXPECT_EQ(response.headers.front().second, "/ok");
  EXPECT_EQ(note_count(), 1);
  EXPECT_EQ(notices(), nlohmann::json::parse(R"([["success", "Salvo."]])"));
}

TEST_F(WriteActionTest, FailuresAreAnsweredByKindAsTheCallStates) {
  WriteAnswers with_conflict_text = refused_to_form;
  with_conflict_text.conflict_notice = "Este texto já existe.";
  WriteAnswers unexpected_as_notice = refused_to_form;
  unexpected_as_notice.unexpected = Unexpected::Notice;
  // Inserts the same text that run() has just written, so the UNIQUE constraint fails inside the
  // work, before any commit.
  const auto duplicate = [](SQLite::Database& db) { db.exec("INSERT INTO notes (text) VALUES ('escrita')"); };
  struct Case {
    const char* what;
    // Only a reference, so the answers must outlive the table of cases.
    const WriteAnswers& answers;
    std::function<void(SQLite::Database&)> fail;
    std::string notice;  // empty: the failure passes on to the web frame with this kind
    ErrorKind passes_on = ErrorKind::Internal;
  };
  // User input and constraint failures become notices under either setting. Internal and storage
  // failures do so when the call asks for Unexpected::Notice, while not found and forbidden pass
  // on even then.
  const std::vector<Case> cases = {
      {"user input", refused_to_form, [](SQLite::Database&) { throw UserError("Estoque insuficiente para Tela."); },
       "Não foi possível salvar: Estoque insuficiente para Tela."},
      {"constraint with the database's text", refused_to_form, duplicate,
       "Não foi possível salvar: UNIQUE constraint failed: notes.text"},
      {"constraint with the call's text", with_conflict_text, duplicate, "Este texto já existe."},
      {"internal raised", refused_to_form, [](SQLite::Database& db) { db.exec("SELECT * FROM nowhere"); }, "",
       ErrorKind::Internal},
      {"internal as notice", unexpected_as_notice, [](SQLite::Database& db) { db.exec("SELECT * FROM nowhere"); },
       "Não foi possível salvar: no such table: nowhere"},
      {"storage as notice", unexpected_as_notice, [](SQLite::Database&) { throw StorageError("disco cheio"); },
       "Não foi possível salvar: disco cheio"},
      {"not found passes on", unexpected_as_notice, [](SQLite::Database&) { throw NotFound(); }, "",
       ErrorKind::NotFound},
      {"forbidden passes on", unexpected_as_notice, [](SQLite::Database&) { throw Forbidden(); }, "",
       ErrorKind::Forbidden},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new request drops the notices of the case before. The database is kept, so a row that
    // escaped a rollback would also show in the later counts.
    request = Request();
    if (c.notice.empty()) {
      try {
        run(c.answers, c.fail);
        ADD_FAILURE() << "no failure";
      } catch (const Error& error) {
        // The kind is checked on the application's own Error, so the SQLite failure of the missing
        // table must arrive here already translated.
        EXPECT_EQ(error.kind, c.passes_on);
      }
    } else {
      const Response response = run(c.answers, c.fail);
      EXPECT_EQ(response.headers.front().second, "/form");
      // The work's own success notice is forgotten with its writes.
      EXPECT_EQ(notices(), nlohmann::json::array({{"error", c.notice}}));
    }
    EXPECT_EQ(note_count(), 0);
  }
}

TEST_F(WriteActionTest, StagedFilesTakeTheirPlaceOnlyAfterTheCommit) {
  const fs::path target = app.paths().upload_dir / "os_1" / "foto.jpg";
  const fs::path old_photo = app.paths().upload_dir / "os_1" / "antiga.jpg";
  fs::create_directories(old_photo.parent_path());
  // The temporary stream closes at the end of the statement, so the content is on file before the
  // next step.
  std::ofstream(old_photo) << "velha";
  store::StagedFiles files;
  WriteAnswers answers = refused_to_form;
  // Only a pointer is handed over, so the stage must outlive the write_action call.
  answers.files = &files;
  write_action(request, answers, [&](SQLite::Database&) {
    files.write(target, "nova");
    // This only notes the removal; the old photo goes once the commit has succeeded.
    files.remove_after_commit(old_photo);
    EXPECT_FALSE(fs::exists(target)) << "visible before the commit";
    return Response::redirect("/ok");
  });
  EXPECT_EQ(read_file(target), "nova");
  EXPECT_FALSE(fs::exists(old_photo));
  EXPECT_TRUE(staging_leftovers().empty());
}

TEST_F(WriteActionTest, AFailedCommitLeavesNoFileAndTouchesNone) {
  // A deferred foreign key is checked only at the commit, which then fails.
  {
    auto db = app.db();
    db.exec("CREATE TABLE owners (id INTEGER PRIMARY KEY)");
    db.exec("CREATE TABLE owned (owner_id INTEGER REFERENCES owners(id) DEFERRABLE INITIALLY DEFERRED)");
  }
  const fs::path target = app.paths().upload_dir / "logo.png";
  std::ofstream(target) << "atual";
  const fs::path old_file = app.paths().upload_dir / "fica.png";
  std::ofstream(old_file) << "fica";
  store::StagedFiles files;
  WriteAnswers answers = refused_to_form;
  answers.files = &files;
  // The work itself returns normally, and the failure arises only when write_action commits.
  const Response response = write_action(request, answers, [&](SQLite::Database& db) {
    files.write(target, "nova");
    files.remove_after_commit(old_file);
    // There is no owner 99. SQLite enforces foreign keys only on connections that switch them on,
    // so this case also relies on the work's connection doing so.
    db.exec("INSERT INTO owned (owner_id) VALUES (99)");
    db.exec("INSERT INTO notes (text) VALUES ('escrita')");
    return Response::redirect("/ok");
  });
  EXPECT_EQ(response.headers.front().second, "/form");
  EXPECT_EQ(notices(), nlohmann::json::array({{"error", "Não foi possível salvar: FOREIGN KEY constraint failed"}}));
  EXPECT_EQ(note_count(), 0);
  // Both files are as they were: the new content did not replace the target, and the noted removal
  // was not carried out.
  EXPECT_EQ(read_file(target), "atual");
  EXPECT_TRUE(fs::exists(old_file));
  EXPECT_TRUE(staging_leftovers().empty());
}

TEST_F(WriteActionTest, AFileThatCannotTakeItsPlaceIsReportedAfterTheCommit) {
  const fs::path target = app.paths().upload_dir / "logo.png";
  fs::create_directories(target / "ocupado");  // a non-empty folder cannot be replaced by a file
  store::StagedFiles files;
  WriteAnswers answers = refused_to_form;
  answers.files = &files;
  // This text is shown as it stands, without the lead-in, because the data was saved and only the
  // file was not.
  answers.publish_failed_notice = "Salvo, mas o arquivo não pôde ser substituído.";
  const Response response = write_action(request, answers, [&](SQLite::Database& db) {
    files.write(target, "nova");
    db.exec("INSERT INTO notes (text) VALUES ('escrita')");
    return Response::redirect("/ok");
  });
  // The answer is the refused one although the commit succeeded, so it must not be read as a sign
  // that nothing was written.
  EXPECT_EQ(response.headers.front().second, "/form");
  EXPECT_EQ(notices(), nlohmann::json::array({{"error", "Salvo, mas o arquivo não pôde ser substituído."}}));
  EXPECT_EQ(note_count(), 1) << "the rows stay committed";
  EXPECT_TRUE(staging_leftovers().empty());
}

TEST_F(WriteActionTest, AFullDiskRefusesTheStagedFileAndLeavesNothing) {
  // The process may not write files beyond 4 KB: what a full disk does to a write.
  struct rlimit before {};
  getrlimit(RLIMIT_FSIZE, &before);
  // By default this signal ends the process when a write passes the limit. Ignored, it leaves the
  // write to fail with an error that the code can report.
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = before;
  // Only the soft limit is lowered, because a process without privileges could not raise the hard
  // limit again.
  small.rlim_cur = 4096;
  setrlimit(RLIMIT_FSIZE, &small);
  store::StagedFiles files;
  bool refused = false;
  try {
    files.write(app.paths().upload_dir / "grande.jpg", std::string(64 * 1024, 'x'));
  } catch (const StorageError&) {
    refused = true;
  }
  // The limit and the signal handler belong to the whole process, so both are put back before the
  // checks touch anything else.
  setrlimit(RLIMIT_FSIZE, &before);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_TRUE(refused);
  // A refused write leaves no entry in the stage, so a later publish would find nothing of it.
  EXPECT_TRUE(files.empty());
  EXPECT_TRUE(staging_leftovers().empty());
  EXPECT_FALSE(fs::exists(app.paths().upload_dir / "grande.jpg"));
}

TEST_F(WriteActionTest, UnpublishedStagesRemoveTheirFiles) {
  {
    // The inner block ends the stage's life without a commit, and its destructor has to remove
    // both files.
    store::StagedFiles files;
    files.write(app.paths().upload_dir / "a.jpg", "a");
    files.write(app.paths().upload_dir / "b.jpg", "b");
    EXPECT_EQ(staging_leftovers().size(), 2u);
  }
  EXPECT_TRUE(staging_leftovers().empty());
  EXPECT_FALSE(fs::exists(app.paths().upload_dir / "a.jpg"));
}

TEST_F(WriteActionTest, StagesAbandonedByACrashAreRemovedOnceADayOld) {
  const fs::path folder = app.paths().upload_dir / "os_7";
  fs::create_directories(folder);
  // The file is closed before its time is set back; a write still to come would make it new again.
  const auto write = [&](const std::string& name, std::chrono::hours age) {
    std::ofstream(folder / name) << "x";
    fs::last_write_time(folder / name, fs::file_time_type::clock::now() - age);
  };
  write(".foto_1.webp-abcdef123456.part", std::chrono::hours(25));  // left by a crash: removed
  write(".foto_2.webp-abcdef123456.part", std::chrono::hours(1));   // may belong to a save in progress
  write("foto_3.webp", std::chrono::hours(100));                    // a published file
  write("relatorio.part", std::chrono::hours(100));                 // not a staging name
  // With a limit of 24 hours, only the 25-hour-old stage qualifies, so the count is 1. The two
  // 100-hour-old files show that age alone is not enough: the name must also have the staging
  // form.
  EXPECT_EQ(store::remove_abandoned_stages(app.paths().upload_dir, std::chrono::hours(24)), 1u);
  EXPECT_FALSE(fs::exists(folder / ".foto_1.webp-abcdef123456.part"));
  for (const std::string kept : {".foto_2.webp-abcdef123456.part", "foto_3.webp", "relatorio.part"})
    EXPECT_TRUE(fs::exists(folder / kept)) << kept;
}

}  // namespace
}  // namespace zv::web
