/*
 * Hands the SQL and the database path to a child process through two environment variables, then
 * blocks until it exits, so its commit is finished before the caller reads the file again. The
 * child's writer test reports back only through its exit status.
 */
#include "other_process.h"

#include "app/store/db.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

extern char** environ;

namespace zv::test {
namespace {

std::string self_path() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

}  // namespace

// Runs SQL in another process: this test binary again, with only the writer below selected.
void write_from_another_process(const std::string& db_path, const std::string& sql) {
  const std::string program = self_path();
  std::vector<std::string> args = {program, "--gtest_filter=OtherProcess.Writes"};
  const std::string db_env = "ZV_WRITER_DB=" + db_path;
  const std::string sql_env = "ZV_WRITER_SQL=" + sql;
  // These pointers borrow the strings in args, which must not change or go away before the spawn;
  // a null pointer ends the list.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_strings = {db_env, sql_env};
  for (char** e = environ; *e; ++e) env_strings.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t quiet;  // its own test report would only repeat "OK"
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, program.c_str(), &quiet, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&quiet);
  ASSERT_EQ(spawned, 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // An SQL error throws in the child, its test fails and the exit status is nonzero; a child
  // killed by a signal fails the first check.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << sql;
}

// The other process's part: does nothing unless started by write_from_another_process.
TEST(OtherProcess, Writes) {
  const char* db_path = std::getenv("ZV_WRITER_DB");
  const char* sql = std::getenv("ZV_WRITER_SQL");
  // An ordinary run of the whole binary sets neither variable and skips here.
  if (!db_path || !sql) GTEST_SKIP() << "started only as the other process of the tests in this binary";
  SQLite::Database db = store::open_db(db_path);
  db.exec(sql);
}

}  // namespace zv::test
