// The operating-system layer: everything that differs between the shop's Windows PC and Linux.
// One implementation per system (posix.cpp, win32.cpp); nothing else in the program includes a
// system header for these jobs.
#pragma once
#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zv::platform {

namespace fs = std::filesystem;

// The process id of the running program.
long current_process_id();

// The per-user folder for application data: LOCALAPPDATA on Windows, none elsewhere (the caller then
// keeps its data beside the program).
std::optional<fs::path> local_app_data_dir();

// The folder that holds the running program's executable (the current folder when it cannot be told).
fs::path executable_dir();

// Leaves `file` readable and writable by its owner only. Windows: nothing to do, as the per-user
// application data folder is already private to its user.
void restrict_to_owner(const fs::path& file);
// Makes every file and folder the process creates from now on private to its owner, and tightens
// an existing folder to its owner (Linux: 0600 files, 0700 folders). Windows: nothing to do, as
// above.
void keep_new_files_private();
void restrict_folder_to_owner(const fs::path& folder);

// The calendar parts of `seconds` in the computer's local time zone. Safe to call from any thread.
std::tm local_time(std::time_t seconds);
// Whether the system's own paths write variables as %NAME% (Windows) besides $NAME.
bool expands_percent_variables();

// The line ending of text files written for the user to read ("\r\n" on Windows, "\n" elsewhere).
const char* text_line_end();

// Sets a listening socket up so that binding fails while another program holds the port: Windows
// needs SO_EXCLUSIVEADDRUSE for that; POSIX gets SO_REUSEADDR (rebinding after a restart stays
// possible, and a port held by a live listener still fails). `socket` is the system's socket handle.
void set_listen_socket_options(std::intptr_t socket);
// A TCP socket listening on host:port (port 0: a free port the system picks), with the options
// above. Throws std::runtime_error with the system's text when the address cannot be bound, for
// example when another program holds the port.
std::intptr_t open_listen_socket(const std::string& host, int port);
// The port a bound socket listens on.
int listening_port(std::intptr_t socket);
void close_socket(std::intptr_t socket);
// The numeric text of a socket address (a `sockaddr`), such as "127.0.0.1", for logs; empty when
// it cannot be told.
std::string numeric_address(const void* socket_address);

// The user's documents folder. Windows: the shell's current documents folder. Linux: the XDG user
// directory (XDG_DOCUMENTS_DIR, then ~/.config/user-dirs.dirs), else "Documents" in the home folder.
fs::path documents_dir();

// Shows a folder in the system's file manager without waiting for it. Throws std::runtime_error
// with the system's text when the file manager cannot be started.
void open_in_file_manager(const fs::path& folder);

// Puts a finished file in place of `target` so that a power cut leaves either the old or the whole
// new file under that name: the file's data is flushed to disk, it is renamed over the target in one
// step, and the rename itself is flushed. Throws std::runtime_error with the system's text.
void replace_file_durably(const fs::path& file, const fs::path& target);

// Opens a web address in the user's default browser without waiting for it; throws like the above.
void open_in_browser(const std::string& url);

// Takes the one-copy-per-computer guard and holds it until the process ends. Answers false when
// another running copy already holds it. Windows: the named mutex `mutex_name` (error 183 means
// another copy). Linux: an exclusive flock on `lock_file`, so one copy runs per data directory.
bool acquire_single_instance(const std::string& mutex_name, const fs::path& lock_file);

// A modal error box with an OK button and no owner window, returning when the user closes it.
// Linux: the text always goes to stderr; the box itself is shown by the presenter installed with
// set_message_box_presenter (the window module installs a GTK one), when a display is there.
// Failures to show it are ignored.
void show_error_box(const std::string& caption, const std::string& text);
using MessageBoxPresenter = std::function<void(const std::string& caption, const std::string& text)>;
void set_message_box_presenter(MessageBoxPresenter presenter);

// Where Microsoft Edge is installed (PROGRAMFILES(X86), PROGRAMFILES, LOCALAPPDATA), or none.
// There is no Edge outside Windows.
std::optional<fs::path> find_edge();

// Starts `program` with `arguments` (passed as they are, no shell) in `working_dir` and waits for it
// to end; answers its exit status. Throws std::runtime_error when it cannot be started.
int run_and_wait(const fs::path& program, const std::vector<std::string>& arguments, const fs::path& working_dir);

// Names the calling thread for the runtime log (any length) and, shortened as the system requires,
// for debuggers and process listings.
void set_current_thread_name(const std::string& name);
// The calling thread's name: the one set above, else "Thread-N" numbered in order of first use.
const std::string& current_thread_name();

// Sets the memory allocator up for a long-running server that builds large pages again and again:
// freed memory is kept for the next request instead of being handed back to the system and faulted
// in anew, and the worker threads share a few heaps so that each request finds warm memory.
void tune_allocator_for_server();

// Hands the heap's free memory back to the system once no call has come for `quiet` (one second by
// default): while large pages follow each other the memory stays warm, and when they stop the
// process shrinks again. Call it after each piece of work that used much memory; never blocks.
void return_memory_when_quiet(std::chrono::milliseconds quiet = std::chrono::milliseconds(1000));

}  // namespace zv::platform
