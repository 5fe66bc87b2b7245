// `download_video_result` of a 256 MiB video from a loopback server, against `curl -o` of the same address in the
// same run: the time ratio (goal at most 1.5×) and the browser host's peak memory growth (goal under 64 MiB, since
// the body streams to the disk and is never held whole). A saved version is synced to the disk before it appears, so
// the fair reference is curl's file synced too; the bare curl figure is printed beside it.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "browser_host.hpp"
#include "child_process.hpp"
#include "json/writer.hpp"
#include "temp_dir.hpp"
#include "timing.hpp"

namespace {

namespace fs = std::filesystem;
using marlix::bench::Clock;
using marlix::bench::median;
using marlix::bench::ms_since;

constexpr std::size_t kVideoBytes = 256u << 20;

long status_kib(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(field.size()));
  }
  return -1;
}

void write_video(const fs::path& path) {
  std::mt19937_64 gen(3);
  std::string block(1 << 20, '\0');
  std::ofstream out(path, std::ios::binary);
  for (std::size_t done = 0; done < kVideoBytes; done += block.size()) {
    for (std::size_t i = 0; i + 8 <= block.size(); i += 8) {
      const std::uint64_t v = gen();
      std::memcpy(block.data() + i, &v, 8);
    }
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
}

// What the core does before a version appears: the bytes and the folder entry on the disk.
bool sync_file_and_folder(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool file_synced = ::fsync(fd) == 0;
  ::close(fd);
  const int dir = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  const bool dir_synced = ::fsync(dir) == 0;
  ::close(dir);
  return file_synced && dir_synced;
}

}  // namespace

int main() {
  marlix::testing::TempDir dir;
  const fs::path served = dir.path() / "served";
  fs::create_directories(served);
  write_video(served / "video.mp4");

  marlix::testing::ChildProcess server(
      "/usr/bin/python3", {"-u", "-m", "http.server", "0", "--bind", "127.0.0.1", "--directory", served.string()}, {});
  const auto line = server.read_line();
  const auto at = line ? line->find(" port ") : std::string::npos;
  if (at == std::string::npos) {
    std::fprintf(stderr, "loopback server did not start: %s\n", line.value_or("").c_str());
    return 1;
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(std::stoi(line->substr(at + 6))) + "/video.mp4";

  marlix::testing::BrowserHost host;
  const pid_t host_pid = host.process().pid();
  const long peak_before = status_kib(host_pid, "VmHWM:");

  std::vector<double> curl_ms, synced_ms, core_ms;
  for (int round = 0; round < 3; ++round) {
    const fs::path by_curl = dir.path() / ("curl-" + std::to_string(round) + ".mp4");
    auto t = Clock::now();
    if (marlix::bench::run({"/usr/bin/curl", "-s", "-o", by_curl.string(), url}) != 0) {
      std::fprintf(stderr, "curl failed\n");
      return 1;
    }
    curl_ms.push_back(ms_since(t));
    if (!sync_file_and_folder(by_curl)) {
      std::fprintf(stderr, "syncing curl's file failed\n");
      return 1;
    }
    synced_ms.push_back(ms_since(t));
    fs::remove(by_curl);

    const fs::path output = dir.path() / "out" / "clip.mp4";
    t = Clock::now();
    const auto r = host.call("download_video_result",
                             marlix::json::write(marlix::json::Value{{"url", url}, {"output", output.string()}}));
    core_ms.push_back(ms_since(t));
    if (!r.ok) {
      std::fprintf(stderr, "download_video_result failed: %s\n", r.error.c_str());
      return 1;
    }
    fs::remove(fs::path(marlix::json::Value::parse(r.value_json).get<std::string>()));
  }
  const long peak_after = status_kib(host_pid, "VmHWM:");

  const double bare = median(curl_ms);
  const double ref = median(synced_ms);
  const double ours = median(core_ms);
  std::printf("video_bench: 256 MiB from a loopback server, median of 3\n");
  std::printf("  curl -o                                     %8.1f ms\n", bare);
  std::printf("  reference: curl -o, file and folder synced  %8.1f ms\n", ref);
  std::printf("  download_video_result (browser host)        %8.1f ms\n", ours);
  std::printf("  ratio %.2fx against the synced reference (goal <= 1.5x); %.2fx against bare curl\n", ours / ref,
              ours / bare);
  std::printf("  host peak memory growth %ld KiB (goal < 65536 KiB)\n", peak_after - peak_before);
  marlix::bench::ratio_line("video download / curl -o synced", ours / ref, 1.5);
  marlix::bench::ratio_line("video download / curl -o bare", ours / bare, 0);
  marlix::bench::ratio_line("video download host peak growth (MiB)",
                            static_cast<double>(peak_after - peak_before) / 1024.0, 64);
  return 0;
}
