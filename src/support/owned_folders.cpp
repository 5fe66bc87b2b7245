#include "support/owned_folders.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "support/os_error.hpp"
#include "support/unique_fd.hpp"

namespace marlix::owned_folders {
namespace {

namespace fs = std::filesystem;

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// A part named by the core is one plain name; anything else would leave the folder it belongs in.
bool is_plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// The part `name` of the open folder `parent` as a folder, never through a link. With O_DIRECTORY the system
// answers a link with ENOTDIR; it is told apart as ELOOP, the error O_NOFOLLOW names it by.
UniqueFd open_part(int parent, std::string_view name) {
  const std::string part(name);
  UniqueFd fd(::openat(parent, part.c_str(), kFolderFlags));
  if (!fd && errno == ENOTDIR) {
    struct stat st {};
    if (::fstatat(parent, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
      errno = ELOOP;
    else
      errno = ENOTDIR;
  }
  return fd;
}

UniqueFd open_base(const fs::path& base) {
  // The given folder may itself be a link: the user's choice, followed.
  return UniqueFd(::open(base.empty() ? "." : base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// Empties the open folder `dir`; entries are removed by name relative to it, so no link is ever followed.
bool empty_folder(int dir) {
  const int listing = ::dup(dir);
  if (listing < 0) return false;
  DIR* d = ::fdopendir(listing);
  if (!d) {
    ::close(listing);
    return false;
  }
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(d);
  bool all = true;
  for (const auto& name : names) {
    if (::unlinkat(dir, name.c_str(), 0) == 0) continue;
    if (errno != EISDIR && errno != EPERM) {
      all = all && errno == ENOENT;
      continue;
    }
    UniqueFd child = open_part(dir, name);
    if (!child || !empty_folder(child.get()) || ::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0) all = false;
  }
  return all;
}

}  // namespace

Result<fs::path> make(const fs::path& base, std::initializer_list<std::string_view> names) {
  std::error_code ec;
  if (!base.empty()) fs::create_directories(base, ec);
  if (ec) return fail(os_error_text(ec));
  UniqueFd folder = open_base(base);
  if (!folder) return fail(last_os_error_text());
  fs::path path = base;
  for (std::string_view name : names) {
    if (!is_plain_name(name)) return fail(os_error_text(EINVAL));
    const std::string part(name);
    if (::mkdirat(folder.get(), part.c_str(), 0777) != 0 && errno != EEXIST) return fail(last_os_error_text());
    UniqueFd next = open_part(folder.get(), name);
    if (!next) return fail(last_os_error_text());
    folder = std::move(next);
    path /= part;
  }
  return path;
}

Status remove(const fs::path& base, std::initializer_list<std::string_view> names) {
  if (names.size() == 0) return fail(os_error_text(EINVAL));
  UniqueFd parent = open_base(base);
  if (!parent) return errno == ENOENT ? ok() : fail(last_os_error_text());
  const std::string_view last = *(names.end() - 1);
  for (auto it = names.begin(); it + 1 != names.end(); ++it) {
    if (!is_plain_name(*it)) return fail(os_error_text(EINVAL));
    UniqueFd next = open_part(parent.get(), *it);
    if (!next) return errno == ENOENT ? ok() : fail(last_os_error_text());
    parent = std::move(next);
  }
  if (!is_plain_name(last)) return fail(os_error_text(EINVAL));
  const std::string name(last);
  struct stat st {};
  if (::fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? ok() : fail(last_os_error_text());
  }
  // A link (or file) at the folder's name goes itself; what it points to stays.
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(parent.get(), name.c_str(), 0) != 0) return fail(last_os_error_text());
    return ok();
  }
  UniqueFd folder = open_part(parent.get(), name);
  if (!folder) return fail(last_os_error_text());
  if (!empty_folder(folder.get())) return fail(os_error_text(ENOTEMPTY));
  if (::unlinkat(parent.get(), name.c_str(), AT_REMOVEDIR) != 0) return fail(last_os_error_text());
  return ok();
}

}  // namespace marlix::owned_folders
