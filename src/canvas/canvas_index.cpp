/*
 * Writes and reads a small text index: a head line, a document line, a history line and a check
 * line over what stands before it, padded with spaces. write_canvas_index builds the text with
 * add_identity and checksum; read_canvas_index goes the other way, testing the sum first and then
 * taking the lines in the written order with numbers. Both give up quietly on failure, so a caller
 * has to manage without an index.
 */
#include "canvas/canvas_index.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <string>
#include <vector>

namespace marlix::canvas {
namespace {

constexpr std::string_view kHead = "marlix-canvas-index 1\n";
// Every index is written at this size, so that it is rewritten in the same place (a file that shrank could keep
// the tail of an older one).
constexpr std::size_t kIndexSize = 1024;

std::uint64_t checksum(std::string_view text) {
  std::uint64_t h = 14695981039346656037ULL;
  for (const char c : text) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
  return h;
}

// Without an identity the line is the bare name, which numbers reads as an empty list and
// identity_from as no file.
void add_identity(std::string& out, std::string_view name, const std::optional<FileIdentity>& f) {
  out += name;
  if (f) {
    for (const auto n :
         {static_cast<std::int64_t>(f->device), static_cast<std::int64_t>(f->inode), f->size, f->modified_ns}) {
      out += ' ' + std::to_string(n);
    }
  }
}

std::string file_name(std::string_view id) {
  return std::string(id) + ".index";
}

// The numbers of one line after its name; none when the line is not that.
std::optional<std::vector<std::int64_t>> numbers(std::string_view& text, std::string_view name) {
  const auto end = text.find('\n');
  if (end == std::string_view::npos || !text.starts_with(name)) return std::nullopt;
  std::string_view line = text.substr(name.size(), end - name.size());
  // The line is taken off the caller's text before its numbers are checked, so successive calls
  // walk down the lines in order.
  text.remove_prefix(end + 1);
  std::vector<std::int64_t> out;
  while (!line.empty()) {
    if (line.front() != ' ') return std::nullopt;
    line.remove_prefix(1);
    std::int64_t n = 0;
    const auto [next, ec] = std::from_chars(line.data(), line.data() + line.size(), n);
    if (ec != std::errc() || n < 0) return std::nullopt;
    out.push_back(n);
    line.remove_prefix(static_cast<std::size_t>(next - line.data()));
  }
  return out;
}

// The first four numbers are the identity; on the history line the further ones are the entry
// ends. In " 7 42 900 5 300 600" the size is 900 and the ends are 300 and 600.
std::optional<FileIdentity> identity_from(const std::vector<std::int64_t>& n) {
  if (n.size() < 4) return std::nullopt;
  return FileIdentity{static_cast<std::uint64_t>(n[0]), static_cast<std::uint64_t>(n[1]), n[2], n[3]};
}

}  // namespace

FileIdentity identity_of(const FileStamp& stamp) {
  return FileIdentity{stamp.device, stamp.inode, stamp.size, stamp.modified_ns};
}

std::optional<CanvasIndex> read_canvas_index(const FolderHandle& versions, std::string_view id) {
  // O_NOFOLLOW refuses a symbolic link, and O_NONBLOCK keeps the open from waiting if a FIFO has
  // this name.
  const int fd = ::openat(versions.fd(), file_name(id).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  const FolderHandle closing(fd);  // any descriptor: closed on every return
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  char buffer[kIndexSize];
  const ssize_t got = ::pread(fd, buffer, sizeof buffer, 0);
  if (got <= 0) return std::nullopt;
  std::string_view text(buffer, static_cast<std::size_t>(got));
  const auto check_at = text.find("check ");
  if (!text.starts_with(kHead) || check_at == std::string_view::npos) return std::nullopt;
  std::string_view check_line = text.substr(check_at);
  const auto check = numbers(check_line, "check");
  if (!check || check->size() != 1 ||
      static_cast<std::uint64_t>((*check)[0]) != (checksum(text.substr(0, check_at)) >> 1)) {
    return std::nullopt;
  }
  text = text.substr(kHead.size(), check_at - kHead.size());
  const auto document = numbers(text, "document");
  const auto history = numbers(text, "history");
  // Text left over here means a line the format does not have, so the index is refused.
  if (!document || !history || !text.empty()) return std::nullopt;
  CanvasIndex index;
  index.document = identity_from(*document);
  index.history = identity_from(*history);
  for (std::size_t i = 4; i < history->size(); ++i)
    index.entries.ends.push_back(static_cast<std::uint64_t>((*history)[i]));
  return index;
}

void write_canvas_index(const FolderHandle& versions, std::string_view id, const CanvasIndex& index) {
  std::string text(kHead);
  add_identity(text, "document", index.document);
  text += '\n';
  add_identity(text, "history", index.history);
  // Ends without an identity would be read back as one, since the reader takes the first four
  // numbers for it.
  if (index.history) {
    for (const auto end : index.entries.ends) text += ' ' + std::to_string(end);
  }
  text += '\n';
  // Half the checksum: it stays a number the line reader takes.
  text += "check " + std::to_string(checksum(text) >> 1) + '\n';
  // A long history may not fit; the index file is then left as it was.
  if (text.size() > kIndexSize) return;
  text.resize(kIndexSize, ' ');
  const int fd =
      ::openat(versions.fd(), file_name(id).c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
  if (fd < 0) return;
  const FolderHandle closing(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
  (void)::pwrite(fd, text.data(), text.size(), 0);
}

}  // namespace marlix::canvas
