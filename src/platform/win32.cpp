// The operating-system layer on Windows. Text crosses this file as UTF-8 and is converted to the
// system's UTF-16 at each call.
#include "platform/platform.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <malloc.h>
#include <shellapi.h>
#include <shlobj.h>

#include <atomic>
#include <cstdlib>
#include <stdexcept>

namespace zv::platform {
namespace {

// Implements the platform functions on Win32 and Winsock, with unnamed-namespace helpers for UTF-8
// and UTF-16 conversion, environment lookup, error text and argument quoting. Running a program
// joins its path and arguments, quoted, into one command line and blocks until the exit code is
// known. Listening starts Winsock, then tries the resolved addresses in turn; the integer it
// returns is the socket handle that the other socket functions cast back. State kept between calls
// is the per-thread name, a counter for unnamed threads and the single-instance mutex handle.
std::wstring widen(const std::string& text) {
  if (text.empty()) return {};
  const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
  return wide;
}

// The first call measures and the second fills. Passing the length explicitly keeps a terminating
// null out of the result, and empty text returns early because the API rejects a length of zero.
std::string narrow(const std::wstring& wide) {
  if (wide.empty()) return {};
  const int size =
      WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
  std::string text(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), size, nullptr, nullptr);
  return text;
}

std::optional<std::wstring> env(const wchar_t* name) {
  const wchar_t* value = _wgetenv(name);
  // A variable that is set but empty counts as missing, so callers go on to their fallback instead
  // of building a path from nothing.
  if (!value || !*value) return std::nullopt;
  return std::wstring(value);
}

std::string system_error_text(DWORD code) {
  wchar_t* buffer = nullptr;
  // With ALLOCATE_BUFFER the system allocates the text and stores its address in buffer, hence the
  // pointer to the pointer and the LocalFree below.
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
      reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring text = length && buffer ? std::wstring(buffer, length) : std::wstring();
  if (buffer) LocalFree(buffer);
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ')) text.pop_back();
  // The number is kept even when the system has no message for the code; the result is then just
  // the bracketed number after a space.
  return narrow(text) + " (" + std::to_string(code) + ")";
}

// Quotes one argument so that the C runtime's command-line parser gives it back unchanged.
std::wstring quote_argument(const std::wstring& argument) {
  // An argument without blanks or quotes passes as it is, backslashes included. An empty one must
  // still become a pair of quotes, or the program would not receive it at all.
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) return argument;
  std::wstring quoted = L"\"";
  for (size_t i = 0;; ++i) {
    // The parser treats backslashes specially only in front of a quote, so a run is counted first
    // and written once the character after it is known.
    size_t backslashes = 0;
    while (i < argument.size() && argument[i] == L'\\') {
      ++backslashes;
      ++i;
    }
    if (i == argument.size()) {
      quoted.append(backslashes * 2, L'\\');
      break;
    }
    if (argument[i] == L'"') {
      // Doubles the run and adds one backslash to escape the quote itself: one backslash before a
      // quote becomes three.
      quoted.append(backslashes * 2 + 1, L'\\');
    } else {
      quoted.append(backslashes, L'\\');
    }
    quoted.push_back(argument[i]);
  }
  quoted.push_back(L'"');
  return quoted;
}

thread_local std::string thread_name;
// Atomic because several threads may ask for their first name at the same moment.
std::atomic<int> unnamed_threads{0};

}  // namespace

long current_process_id() { return static_cast<long>(GetCurrentProcessId()); }

std::optional<fs::path> local_app_data_dir() {
  auto value = env(L"LOCALAPPDATA");
  if (!value) return std::nullopt;
  return fs::path(*value);
}

fs::path executable_dir() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return fs::current_path();
    // A result as long as the buffer means the path was cut, so the buffer doubles, from 260 to
    // 520 characters and so on, and the call is repeated.
    if (n < buffer.size()) return fs::path(buffer.substr(0, n)).parent_path();
    buffer.resize(buffer.size() * 2);
  }
}

void restrict_to_owner(const fs::path&) {}

void keep_new_files_private() {}

void restrict_folder_to_owner(const fs::path&) {}

std::tm local_time(std::time_t seconds) {
  std::tm parts{};
  // The Microsoft version takes the destination first, the reverse of the C standard's
  // localtime_s.
  localtime_s(&parts, &seconds);
  return parts;
}

const char* text_line_end() { return "\r\n"; }

bool expands_percent_variables() { return true; }

void set_listen_socket_options(std::intptr_t socket) {
  BOOL yes = TRUE;
  // Has to be set before bind. It keeps other sockets from binding the same port, which
  // SO_REUSEADDR would allow on Windows.
  setsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes),
             sizeof yes);
  setsockopt(static_cast<SOCKET>(socket), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&yes), sizeof yes);
}

std::intptr_t open_listen_socket(const std::string& host, int port) {
  WSADATA data;
  // Winsock must be started before the address lookup and socket calls below. The system counts
  // repeated starts, so opening a second socket is fine.
  if (const int failed = WSAStartup(MAKEWORD(2, 2), &data); failed != 0)
    throw std::runtime_error("WSAStartup: erro " + std::to_string(failed));
  addrinfo hints{};
  // Accepts IPv4 and IPv6 results alike; the first one that can be bound and listened on wins.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (const int failed = getaddrinfo(host.c_str(), service.c_str(), &hints, &found); failed != 0)
    throw std::runtime_error("endereço " + host + ": erro " + std::to_string(failed));
  // Keeps the error of the latest address that failed, for the exception thrown when none works.
  int error = 0;
  for (addrinfo* address = found; address; address = address->ai_next) {
    const SOCKET sock = socket(address->ai_family, address->ai_socktype, address->ai_protocol);
    if (sock == INVALID_SOCKET) {
      error = WSAGetLastError();
      continue;
    }
    // A child process that inherited the handle could keep the port occupied after this process
    // has closed it.
    SetHandleInformation(reinterpret_cast<HANDLE>(sock), HANDLE_FLAG_INHERIT, 0);
    set_listen_socket_options(static_cast<std::intptr_t>(sock));
    if (bind(sock, address->ai_addr, static_cast<int>(address->ai_addrlen)) == 0 && listen(sock, SOMAXCONN) == 0) {
      freeaddrinfo(found);
      return static_cast<std::intptr_t>(sock);
    }
    // Read before closesocket, which may overwrite the last error.
    error = WSAGetLastError();
    closesocket(sock);
  }
  freeaddrinfo(found);
  throw std::runtime_error(host + ":" + service + ": erro de socket " + std::to_string(error));
}

// Asks the system for the bound port, so a socket opened with port 0 reports the port it was
// given. Returns 0 if the query fails.
int listening_port(std::intptr_t socket) {
  sockaddr_storage address{};
  int length = sizeof address;
  if (getsockname(static_cast<SOCKET>(socket), reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
}

void close_socket(std::intptr_t socket) { closesocket(static_cast<SOCKET>(socket)); }

std::string numeric_address(const void* socket_address) {
  if (!socket_address) return "";
  const auto* address = static_cast<const sockaddr*>(socket_address);
  // The caller passes no length, so it is derived from the address family; anything other than
  // IPv6 is measured as IPv4.
  const auto length = address->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  char text[NI_MAXHOST] = {};
  // NI_NUMERICHOST formats the address itself, without a name lookup that could block on the
  // network.
  if (getnameinfo(address, static_cast<socklen_t>(length), text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0) return "";
  return text;
}

fs::path documents_dir() {
  wchar_t buffer[1024] = {};
  // Asks for the folder's current location, which the user may have moved; the profile folder and
  // then the working directory are fallbacks.
  if (SUCCEEDED(SHGetFolderPathW(nullptr, CSIDL_PERSONAL, nullptr, SHGFP_TYPE_CURRENT, buffer)) && buffer[0]) {
    return fs::path(std::wstring(buffer));
  }
  if (auto profile = env(L"USERPROFILE")) return fs::path(*profile) / L"Documents";
  return fs::current_path() / L"Documents";
}

void open_in_file_manager(const fs::path& folder) {
  const auto result = reinterpret_cast<INT_PTR>(
      ShellExecuteW(nullptr, L"open", folder.wstring().c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  // ShellExecuteW returns a number dressed as a handle: values above 32 mean success.
  if (result <= 32) throw std::runtime_error(system_error_text(GetLastError()));
}

void open_in_browser(const std::string& url) {
  const auto result =
      reinterpret_cast<INT_PTR>(ShellExecuteW(nullptr, L"open", widen(url).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (result <= 32) throw std::runtime_error(system_error_text(GetLastError()));
}

void replace_file_durably(const fs::path& file, const fs::path& target) {
  // FlushFileBuffers needs write access, although nothing is written here.
  const HANDLE handle = CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) throw std::runtime_error(system_error_text(GetLastError()));
  // The contents must reach the disk before the rename; otherwise a power loss could leave the
  // target name on incomplete data.
  const BOOL flushed = FlushFileBuffers(handle);
  // Saved before CloseHandle can change it; it has meaning only if the flush failed.
  const DWORD flush_error = GetLastError();
  CloseHandle(handle);
  if (!flushed) throw std::runtime_error(system_error_text(flush_error));
  // WRITE_THROUGH returns only once the rename is on disk.
  if (!MoveFileExW(file.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    throw std::runtime_error(system_error_text(GetLastError()));
}

bool acquire_single_instance(const std::string& mutex_name, const fs::path&) {
  // Never closed: the system releases the mutex when the process ends.
  static HANDLE mutex_handle = nullptr;
  if (mutex_handle) return true;
  mutex_handle = CreateMutexW(nullptr, FALSE, widen(mutex_name).c_str());
  // CreateMutexW also succeeds when the name is taken, returning a handle to the existing mutex,
  // so only the last error tells the two cases apart.
  return GetLastError() != ERROR_ALREADY_EXISTS;
}

// The system's own message box is always there; no presenter is needed.
void set_message_box_presenter(MessageBoxPresenter) {}

void show_error_box(const std::string& caption, const std::string& text) {
  MessageBoxW(nullptr, widen(text).c_str(), widen(caption).c_str(), MB_OK | MB_ICONERROR);
}

std::optional<fs::path> find_edge() {
  const fs::path relative = fs::path(L"Microsoft") / L"Edge" / L"Application" / L"msedge.exe";
  for (const wchar_t* root : {L"PROGRAMFILES(X86)", L"PROGRAMFILES", L"LOCALAPPDATA"}) {
    auto value = env(root);
    if (!value) continue;
    const fs::path candidate = fs::path(*value) / relative;
    std::error_code ec;
    // The error_code overload makes an unreadable or absent candidate count as not found instead
    // of throwing.
    if (fs::is_regular_file(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

int run_and_wait(const fs::path& program, const std::vector<std::string>& arguments, const fs::path& working_dir) {
  std::wstring command_line = quote_argument(program.wstring());
  for (const auto& argument : arguments) command_line += L" " + quote_argument(widen(argument));
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  // CreateProcessW may modify the command line in place, so it gets the string's own writable
  // buffer.
  if (!CreateProcessW(program.wstring().c_str(), command_line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                      working_dir.wstring().c_str(), &startup, &process)) {
    throw std::runtime_error(narrow(program.wstring()) + ": " + system_error_text(GetLastError()));
  }
  // The thread handle is not needed; the process handle stays open until the exit code has been
  // read.
  CloseHandle(process.hThread);
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD status = 0;
  GetExitCodeProcess(process.hProcess, &status);
  CloseHandle(process.hProcess);
  // Codes above the int range turn negative: 0xC0000005 becomes -1073741819.
  return static_cast<int>(status);
}

void set_current_thread_name(const std::string& name) {
  thread_name = name;
  // SetThreadDescription exists from Windows 10 1607 on; older systems simply keep no name.
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  if (!kernel) return;
  auto set_description = reinterpret_cast<SetDescription>(
      reinterpret_cast<void*>(GetProcAddress(kernel, "SetThreadDescription")));
  if (set_description) set_description(GetCurrentThread(), widen(name).c_str());
}

const std::string& current_thread_name() {
  // Numbers a thread on its first request, starting at Thread-1, and stores the name so later
  // calls return the same one. A name set to empty text is replaced here too.
  if (thread_name.empty()) thread_name = "Thread-" + std::to_string(++unnamed_threads);
  return thread_name;
}

// The Windows heap keeps freed blocks for reuse and has no per-thread arenas to bound.
void tune_allocator_for_server() {}

// The Windows heap hands large freed blocks back by itself; _heapmin returns what else it can, at
// once rather than at a quiet moment (it is quick there).
void return_memory_when_quiet(std::chrono::milliseconds) { _heapmin(); }

}  // namespace zv::platform
