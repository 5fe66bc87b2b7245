#include "shell/gtk/single_instance.hpp"

#include <fcntl.h>
#include <gio/gunixsocketaddress.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <thread>

#include "support/os_error.hpp"

namespace marlix::gtk_shell {
namespace {

constexpr char kActivate[] = "activate\n";

// Connects to the running instance and asks it to come forward. It may still be starting: its socket appears a
// moment after its lock, so a few attempts are made.
bool hand_over(const std::string& socket_path) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    socket_path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      // The connection is the request: the running instance may take it and close before these bytes arrive.
      [[maybe_unused]] const ssize_t sent = ::write(fd, kActivate, sizeof kActivate - 1);
      ::close(fd);
      return true;
    }
    ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

}  // namespace

bool session_bus_available() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    g_clear_error(&error);
    return false;
  }
  g_object_unref(bus);
  return true;
}

LocalInstanceLock::~LocalInstanceLock() {
  if (service_) {
    g_socket_service_stop(service_);
    g_object_unref(service_);
  }
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

LocalInstanceLock::Outcome LocalInstanceLock::acquire(const std::string& identifier, std::string& error) {
  const std::filesystem::path dir = g_get_user_runtime_dir();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  const std::string lock_path = (dir / (identifier + ".lock")).string();
  socket_path_ = (dir / (identifier + ".sock")).string();
  if (socket_path_.size() >= sizeof(sockaddr_un{}.sun_path)) {
    error = "runtime folder path too long: " + dir.string();
    return Outcome::Failed;
  }
  // Close-on-exec, so that an update that restarts the program releases the lock for the new image.
  lock_fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock_fd_ < 0) {
    error = lock_path + ": " + os_error_text(errno);
    return Outcome::Failed;
  }
  if (::flock(lock_fd_, LOCK_EX | LOCK_NB) == 0) return Outcome::Primary;
  ::close(lock_fd_);
  lock_fd_ = -1;
  if (hand_over(socket_path_)) return Outcome::HandedOver;
  error = "another instance holds " + lock_path + " but does not answer";
  return Outcome::Failed;
}

bool LocalInstanceLock::listen(std::function<void()> on_activate, std::string& error) {
  on_activate_ = std::move(on_activate);
  ::unlink(socket_path_.c_str());  // left by an instance that ended without clean-up; we hold the lock now
  GError* err = nullptr;
  GSocketAddress* address = g_unix_socket_address_new(socket_path_.c_str());
  service_ = g_socket_service_new();
  const gboolean added = g_socket_listener_add_address(G_SOCKET_LISTENER(service_), address, G_SOCKET_TYPE_STREAM,
                                                       G_SOCKET_PROTOCOL_DEFAULT, nullptr, nullptr, &err);
  g_object_unref(address);
  if (!added) {
    error = err ? err->message : "cannot listen";
    g_clear_error(&err);
    return false;
  }
  ::chmod(socket_path_.c_str(), 0600);
  g_signal_connect(service_, "incoming", G_CALLBACK(&LocalInstanceLock::on_incoming), this);
  g_socket_service_start(service_);
  return true;
}

gboolean LocalInstanceLock::on_incoming(GSocketService*, GSocketConnection*, GObject*, gpointer self) {
  // The connection itself is the request; its content is not needed (a later launch's arguments are ignored).
  auto* lock = static_cast<LocalInstanceLock*>(self);
  if (lock->on_activate_) lock->on_activate_();
  return FALSE;
}

}  // namespace marlix::gtk_shell
