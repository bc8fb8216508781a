// SQL run by another process on the same database file: this test binary started again with only
// its writer test selected. A commit made there is one the tests' own process did not make.
#pragma once
#include <string>

namespace zv::test {

// Runs `sql` in another process on the file at `db_path`; fails the calling test when it fails.
void write_from_another_process(const std::string& db_path, const std::string& sql);

}  // namespace zv::test
