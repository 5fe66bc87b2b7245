/*
 * Moves canvas data out to files: it decodes and stores PNG masks under the data folder, and
 * copies documents and result files into a folder the user chose. Masks are created relative to
 * opened folder descriptors, while exports go by path after create_export_folder has checked and
 * made the target. Masks and result copies never replace an existing file but count up to a free
 * name; a document export overwrites the earlier one. Written files are closed explicitly through
 * Fd, so that a late write error still counts as a failure.
 */
#include "canvas/exports.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <unordered_set>

#include "canvas/ids.hpp"
#include "canvas/own_files.hpp"
#include "support/base64.hpp"
#include "support/files.hpp"
#include "support/os_error.hpp"
#include "support/paths.hpp"
#include "support/text.hpp"

namespace marlix::canvas {
namespace {

constexpr unsigned char kPngSignature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};

// Owns one descriptor. It cannot be copied, since two owners would close the same number twice; a
// negative value from a failed open is allowed and is not closed.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now and reports the close's own failure (a late write error shows here).
  Status close() {
    const int fd = fd_;
    // Cleared before the close, so the destructor does not close the number again even when this
    // close fails; by then it may belong to another file.
    fd_ = -1;
    if (::close(fd) != 0) return fail(last_os_error_text());
    return ok();
  }

 private:
  int fd_;
};

// A write may take fewer bytes than offered: if 6 of 10 are taken, the next call offers the 4 from
// offset 6. An interrupted call is repeated, and empty input succeeds without a write.
Status write_all(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_os_error_text());
    }
    // Without this a write that takes nothing would repeat forever.
    if (n == 0) return fail("failed to write whole buffer");
    done += static_cast<std::size_t>(n);
  }
  return ok();
}

Status copy_all(int from, int to) {
  for (;;) {
    // Null offsets make the kernel advance both file positions, so after some progress the buffer
    // loop below carries on where this one stopped. One call asks for at most 1 GiB (1 << 30); the
    // loop runs until 0 marks the end.
    const ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, 1 << 30, 0);
    if (n > 0) continue;
    if (n == 0) return ok();
    if (errno == EINTR) continue;
    if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) return fail(last_os_error_text());
    break;  // not offered between these files: copy through a buffer
  }
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(from, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_os_error_text());
    }
    if (n == 0) return ok();
    if (auto st = write_all(to, std::string_view(buf, static_cast<std::size_t>(n))); !st) return st;
  }
}

// A folder text from the page: a NUL would cut the path short, and a relative one would land wherever the
// process happens to run.
Status check_written_folder(std::string_view dir) {
  if (dir.find('\0') != std::string_view::npos) return fail("创建导出目录失败: " + os_error_text(EINVAL));
  if (dir.empty() || dir.front() != '/') return fail("创建导出目录失败: 导出目录必须是绝对路径");
  return ok();
}

// The text is checked before anything is created. A folder that already exists is no error for
// create_directories.
Status create_export_folder(std::string_view dir) {
  if (text::is_blank(dir)) return fail("导出目录不能为空");
  if (auto st = check_written_folder(dir); !st) return st;
  std::error_code ec;
  fs::create_directories(fs::path(std::string(dir)), ec);
  if (ec) return fail("创建导出目录失败: " + os_error_text(ec));
  return ok();
}

// Puts the number before the extension: "a.png" with 2 gives "a_2.png"; a name without an
// extension gets no dot.
std::string numbered_name(std::string_view name, std::uint64_t n) {
  const std::string stem = paths::stem_of_name(name);
  const auto ext = paths::extension_of_name(name);
  std::string out = stem + "_" + std::to_string(n);
  if (ext) out += "." + *ext;
  return out;
}

}  // namespace

Result<std::string> decode_mask_data_url(std::string_view data_url) {
  if (data_url.size() < kMaskDataUrlPrefix.size() ||
      data_url.substr(0, kMaskDataUrlPrefix.size()) != kMaskDataUrlPrefix) {
    return fail("蒙版必须为 PNG");
  }
  auto bytes = base64::decode_strict(data_url.substr(kMaskDataUrlPrefix.size()));
  if (!bytes) return fail(bytes.error());
  // The size limits apply to the decoded bytes, not to the base64 text. Of the content only the
  // first 8 bytes are compared; the image itself is not decoded.
  if (bytes->size() < 8 || bytes->size() > kMaxMaskBytes ||
      std::string_view(*bytes).substr(0, 8) != std::string_view(reinterpret_cast<const char*>(kPngSignature), 8)) {
    return fail("蒙版格式或大小无效");
  }
  return bytes;
}

Result<std::string> save_canvas_mask(const fs::path& data_dir, std::string_view canvas_id, std::string_view png,
                                     std::chrono::system_clock::time_point now) {
  // Must come first, because the id is used as a folder name below.
  if (auto st = check_canvas_id(canvas_id); !st) return fail(st.error());
  // Serves only to build the returned path; the file itself is created through the descriptor of
  // the opened folder.
  const fs::path folder = paths::join_path_text(paths::join_path_text(data_dir, "inputs"), canvas_id);
  // Each folder on the way is opened without following a link, so a link planted at inputs or inputs/ID cannot
  // put the mask elsewhere.
  std::error_code ec;
  fs::create_directories(data_dir, ec);
  if (ec) return fail(os_error_text(ec));
  auto data = open_data_folder(data_dir);
  if (!data) return fail(data.error());
  auto inputs = open_own_folder(*data, "inputs");
  if (!inputs) return fail(inputs.error());
  auto own = open_own_folder(*inputs, canvas_id);
  if (!own) return fail(own.error());
  std::string number = unix_nanos_text(now);
  for (;;) {
    const std::string name = "mask-" + number + ".png";
    // O_EXCL makes the test for a free name and the creation one step, so two saves at the same
    // moment cannot share a file. On EEXIST the number goes up and the loop tries again.
    Fd fd(::openat(own->fd(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (fd.get() < 0) {
      if (errno == EEXIST) {
        number = next_decimal(std::move(number));
        continue;
      }
      return fail(last_os_error_text());
    }
    Status st = write_all(fd.get(), png);
    if (st) st = fd.close();
    if (!st) {
      // The file was created by this call, so removing it touches no earlier mask and leaves no
      // half-written one behind.
      remove_in(*own, name);
      return fail(st.error());
    }
    return paths::path_to_text(folder / name);
  }
}

Result<std::string> export_canvas_doc(const fs::path& data_dir, std::string_view id, std::string_view dir) {
  auto source = canvas_doc_path(data_dir, id);
  if (!source) return fail(source.error());
  struct stat st {};
  // Tested before the folder is made, so a missing document does not leave a new folder behind.
  if (::stat(source->c_str(), &st) != 0) return fail("画布文档不存在: " + std::string(id));
  if (auto made = create_export_folder(dir); !made) return fail(made.error());
  const fs::path target = fs::path(std::string(dir)) / (std::string(id) + ".json");
  // The whole text is in memory before the target is opened, because O_TRUNC empties it at once:
  // if source and target were the same file, reading later would find nothing.
  auto text = files::read_file_bytes(*source);
  if (!text) return fail("读取画布文档失败 " + std::string(id) + ": " + text.error());
  if (!text::is_valid_utf8(*text)) {
    return fail("读取画布文档失败 " + std::string(id) + ": stream did not contain valid UTF-8");
  }
  // Non-blocking open: a FIFO waiting for a reader under that name fails at once instead of hanging the page.
  Fd fd(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0666));
  Status written = fd.get() < 0 ? Status(fail(last_os_error_text())) : write_all(fd.get(), *text);
  if (written && fd.get() >= 0) written = fd.close();
  if (!written) return fail("导出画布文档失败 " + std::string(id) + ": " + written.error());
  return paths::path_to_text(target);
}

// Paths come in node order, each text once: "a", "b", "a" and a blank give "a", "b". Texts are
// compared as written, so two spellings of one file both stay.
std::vector<std::string> canvas_result_sources(const CanvasDocument& doc) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const auto& node : doc.nodes) {
    if (!node.params.is_object()) continue;
    const auto it = node.params.find("result_path");
    if (it == node.params.end() || !it->is_string()) continue;
    const auto& text = it->get_ref<const std::string&>();
    if (text::is_blank(text)) continue;
    if (seen.insert(text).second) out.push_back(text);
  }
  return out;
}

// Stops at the first source that fails; copies finished before it stay in the folder.
Result<std::vector<std::string>> export_canvas_results(const CanvasDocument& doc, std::string_view dir) {
  if (auto made = create_export_folder(dir); !made) return fail(made.error());
  const fs::path folder(std::string{dir});
  std::vector<std::string> out;
  for (const auto& source : canvas_result_sources(doc)) {
    const auto copy_failed = [&source](const std::string& why) {
      return fail("导出结果文件失败 " + source + ": " + why);
    };
    if (source.find('\0') != std::string::npos) return copy_failed(os_error_text(EINVAL));
    // Non-blocking, so that opening a FIFO does not wait for a writer. The type is then checked on
    // the open descriptor, which ties the check to the very file that is read.
    Fd from(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (from.get() < 0) return copy_failed(last_os_error_text());
    struct stat st {};
    if (::fstat(from.get(), &st) != 0) return copy_failed(last_os_error_text());
    if (!S_ISREG(st.st_mode)) return copy_failed("the source path is not a regular file");

    const std::string name = paths::file_name_or(fs::path(source), "result");
    fs::path target = folder / name;
    std::uint64_t n = 1;
    for (;;) {
      // Keeps the source's permission bits without its file type bits; the process umask still
      // applies. If "a.png" is taken, the next tries are "a_2.png" and "a_3.png", each built from
      // the original name.
      Fd to(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 07777));
      if (to.get() < 0) {
        if (errno == EEXIST) {
          target = folder / numbered_name(name, ++n);
          continue;
        }
        return copy_failed(last_os_error_text());
      }
      Status copied = copy_all(from.get(), to.get());
      if (copied) copied = to.close();
      if (!copied) {
        ::unlink(target.c_str());
        return copy_failed(copied.error());
      }
      break;
    }
    out.push_back(paths::path_to_text(target));
  }
  return out;
}

}  // namespace marlix::canvas
