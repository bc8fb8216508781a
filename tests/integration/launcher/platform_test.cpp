// The POSIX platform layer: the documents folder from the XDG user directories, and folders handed
// to xdg-open as one argument, never through a shell.
#include "harness.h"
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace zv::launcher_test {
namespace {

// Sets environment variables for one scope and restores them afterwards.
class ScopedEnv {
 public:
  // Saves the old value before changing anything. old_ gets its own copy, because the pointer from
  // getenv may stop being valid once setenv or unsetenv runs. Passing nullopt removes the variable
  // for the scope, which is not the same as setting it to an empty string.
  ScopedEnv(const std::string& name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name.c_str())) old_ = old;
    if (value) {
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
  // An empty old_ means the variable did not exist before, so it is removed again and not left
  // behind as an empty string. This also runs when a failed ASSERT leaves the test early.
  ~ScopedEnv() {
    if (old_) {
      setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

TEST(PlatformDocuments, FollowsTheXdgUserDirectories) {
  struct Case {
    const char* name;
    std::optional<std::string> env_value;
    std::optional<std::string> user_dirs_line;
    std::string expected_below_home;  // "" means an absolute path given below
    std::string expected_absolute;
  };
  // "$HOME/" names the home folder itself, which counts as no documents folder, so the answer
  // falls back to Documents. The last case sets both sources to different folders to show that the
  // environment wins, and its value holds a literal $HOME that documents_dir has to expand itself.
  const Case cases[] = {
      {"Portuguese desktop", std::nullopt, R"(XDG_DOCUMENTS_DIR="$HOME/Documentos")", "Documentos", ""},
      {"absolute folder", std::nullopt, R"(XDG_DOCUMENTS_DIR="/srv/docs")", "", "/srv/docs"},
      {"folder switched off", std::nullopt, R"(XDG_DOCUMENTS_DIR="$HOME/")", "Documents", ""},
      {"no user-dirs file", std::nullopt, std::nullopt, "Documents", ""},
      {"environment first", std::string("$HOME/Meus Documentos"), R"(XDG_DOCUMENTS_DIR="$HOME/Documentos")",
       "Meus Documentos", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    fs::create_directories(home.path() / ".config");
    if (c.user_dirs_line) {
      write_file(home.path() / ".config/user-dirs.dirs",
                 "# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\n" + *c.user_dirs_line + "\n");
    }
    ScopedEnv set_home("HOME", home.path().string());
    // With this variable unset, the lookup uses .config below the temporary home, where the file
    // was just written. A value inherited from the machine running the tests would send it
    // elsewhere.
    ScopedEnv no_config_home("XDG_CONFIG_HOME", std::nullopt);
    ScopedEnv documents("XDG_DOCUMENTS_DIR", c.env_value);
    const fs::path expected =
        c.expected_absolute.empty() ? home.path() / c.expected_below_home : fs::path(c.expected_absolute);
    EXPECT_EQ(platform::documents_dir(), expected);
  }
}

TEST(PlatformFileManager, HandsTheFolderToXdgOpenAsOneArgument) {
  TempDir dir;
  const fs::path bin = dir.path() / "bin";
  fs::create_directories(bin);
  const fs::path record = dir.path() / "arguments.txt";
  // A stand-in xdg-open that records how many arguments it got and each of them.
  write_file(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > '" + record.string() + ".tmp'\nmv '" +
                                   record.string() + ".tmp' '" + record.string() + "'\n");
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  // The temporary folder comes first so that the recording script is found before a real xdg-open.
  // The system folders stay in the list because the script itself calls mv.
  ScopedEnv path("PATH", bin.string() + ":/usr/bin:/bin");

  const fs::path folder = dir.path() / "Zelto Vozero Backups; $(touch hacked) `id`";
  fs::create_directories(folder);
  platform::open_in_file_manager(folder);
  // The script may still be running when the call returns, so the test polls. It writes to a .tmp
  // name and renames it at the end, so once the record exists it is complete.
  ASSERT_TRUE(eventually([&] { return fs::exists(record); }, 10s));
  // The first line is the argument count. A path split at its spaces would give a larger number
  // and several lines, and an expanded $(...) or backtick part would change the text.
  EXPECT_EQ(read_file(record), "1\n" + folder.string() + "\n");
  EXPECT_FALSE(fs::exists(dir.path() / "hacked"));
}

TEST(PlatformFileManager, ReportsAMissingFileManager) {
  TempDir empty;
  // PATH holds a single empty folder, so no xdg-open can be found, and the failure has to reach
  // the caller as an exception.
  ScopedEnv path("PATH", empty.path().string());
  EXPECT_THROW(platform::open_in_file_manager(empty.path()), std::runtime_error);
}

TEST(PlatformEdge, IsNeverFoundOutsideWindows) {
  TempDir dir;
  fs::create_directories(dir.path() / "Microsoft/Edge/Application");
  write_file(dir.path() / "Microsoft/Edge/Application/msedge.exe", "");
  // The file layout and the variable imitate a Windows installation, so an empty answer can't be
  // explained by the browser file simply being absent.
  ScopedEnv program_files("PROGRAMFILES", dir.path().string());
  EXPECT_FALSE(platform::find_edge().has_value());
}

}  // namespace
}  // namespace zv::launcher_test
