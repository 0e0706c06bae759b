#include "vt/platform/downloads.h"

#include <dbus/dbus.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

#include "../reveal.h"
#include "downloads.h"
#include "vt/platform/data_folder.h"

extern char** environ;

namespace vt::platform {
namespace fs = std::filesystem;

namespace {

constexpr int kBusTimeoutMs = 3000;

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

fs::path config_home(const fs::path& home) {
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x != nullptr && x[0] == '/') return x;
  return home / ".config";
}

// The value of one `KEY="value"` line, with the shell's backslash escapes.
std::optional<std::string> quoted_value(std::string_view line) {
  if (line.size() < 2 || line.front() != '"') return std::nullopt;
  std::string out;
  for (size_t i = 1; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '"') return out;
    if (c == '\\' && i + 1 < line.size()) {
      out += line[++i];
    } else {
      out += c;
    }
  }
  return std::nullopt;
}

// Ends when the DBus call could not be made or answered; returns the reason.
std::optional<std::string> show_items_on_bus(const std::string& uri) {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // No bus: don't let libdbus start one of its own.
  if (address == nullptr || address[0] == '\0') return "no session bus";
  DBusError err;
  dbus_error_init(&err);
  DBusConnection* conn = dbus_connection_open_private(address, &err);
  if (conn == nullptr) {
    std::string why = err.message != nullptr ? err.message : "the session bus can't be reached";
    dbus_error_free(&err);
    return why;
  }
  dbus_connection_set_exit_on_disconnect(conn, FALSE);
  std::optional<std::string> failure;
  if (!dbus_bus_register(conn, &err)) {
    failure = err.message != nullptr ? err.message : "the session bus refused us";
  } else {
    DBusMessage* call = dbus_message_new_method_call("org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                                     "org.freedesktop.FileManager1", "ShowItems");
    const char* item = uri.c_str();
    const char** items = &item;
    const char* startup = "";
    if (call == nullptr ||
        !dbus_message_append_args(call, DBUS_TYPE_ARRAY, DBUS_TYPE_STRING, &items, 1, DBUS_TYPE_STRING, &startup,
                                  DBUS_TYPE_INVALID)) {
      failure = "out of memory";
    } else if (DBusMessage* reply = dbus_connection_send_with_reply_and_block(conn, call, kBusTimeoutMs, &err)) {
      dbus_message_unref(reply);
    } else {
      failure = err.message != nullptr ? err.message : "no file manager answered";
    }
    if (call != nullptr) dbus_message_unref(call);
  }
  dbus_error_free(&err);
  dbus_connection_close(conn);
  dbus_connection_unref(conn);
  return failure;
}

// Runs "xdg-open folder" and waits for it; the reason when it failed.
std::optional<std::string> open_folder(const fs::path& folder) {
  std::string arg = folder.string();
  char name[] = "xdg-open";
  char* argv[] = {name, arg.data(), nullptr};
  pid_t pid = -1;
  if (const int rc = ::posix_spawnp(&pid, name, nullptr, nullptr, argv, environ); rc != 0) {
    return std::string("xdg-open: ") + std::strerror(rc);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::string("xdg-open: ") + std::strerror(errno);
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return std::nullopt;
  return std::string("xdg-open could not open ") + arg;
}

}  // namespace

fs::path download_dir_from(std::string_view text, const fs::path& home) {
  std::optional<fs::path> found;
  std::istringstream lines{std::string(text)};
  for (std::string line; std::getline(lines, line);) {
    constexpr std::string_view key = "XDG_DOWNLOAD_DIR=";
    const size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos || std::string_view(line).substr(start, key.size()) != key) continue;
    auto value = quoted_value(std::string_view(line).substr(start + key.size()));
    if (!value) continue;
    if (value->starts_with("$HOME/")) {
      found = home / value->substr(6);
    } else if (*value == "$HOME") {
      found = home;
    } else if (value->starts_with('/')) {
      found = fs::path(*value);
    }
  }
  return found ? *found : home / "Downloads";
}

fs::path default_download_dir() {
  std::error_code ec;
  if (auto home = home_folder()) {
    const fs::path dir = download_dir_from(read_text(config_home(*home) / "user-dirs.dirs"), *home);
    fs::create_directories(dir, ec);
    if (fs::is_directory(dir, ec)) return dir;
  }
  fs::path temp = fs::temp_directory_path(ec);
  return ec ? fs::path("/tmp") : temp;
}

std::string file_uri(const fs::path& absolute) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "file://";
  for (const unsigned char c : absolute.string()) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~' || c == '/';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

void reveal_in_file_manager(fs::path file, std::function<void(std::optional<std::string>)> done) {
  reveal_off_thread(
      std::move(file), [](const fs::path& absolute) { return show_items_on_bus(file_uri(absolute)); },
      [](const fs::path& absolute) { return open_folder(absolute.parent_path()); }, std::move(done));
}

}  // namespace vt::platform
