#pragma once
// Debian's `age` and `age-keygen` as the independent oracle of the diagnostics files: a fresh identity per test
// (the private key stays in the test's temporary folder) and decryption of a file with it.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "temp_dir.hpp"

namespace marlix::testing {

struct ProgramResult {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Runs `argv` to its end with stdout and stderr captured in files of `scratch`.
inline ProgramResult run_program(const std::vector<std::string>& argv, const std::filesystem::path& scratch) {
  const auto out_path = scratch / ".program-stdout";
  const auto err_path = scratch / ".program-stderr";
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // The child only makes async-signal-safe calls: other threads of the test may hold the allocator's lock.
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ProgramResult r;
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = read_text_file(out_path);
  r.err = read_text_file(err_path);
  return r;
}

struct AgeIdentity {
  std::filesystem::path key_file;
  std::string recipient;  // "age1…"
};

inline AgeIdentity make_age_identity(const std::filesystem::path& folder) {
  AgeIdentity id{folder / "identity.txt", {}};
  const auto r = run_program({"age-keygen", "-o", id.key_file.string()}, folder);
  if (r.exit_code != 0) throw std::runtime_error("age-keygen failed: " + r.err);
  std::istringstream key(read_text_file(id.key_file));
  for (std::string line; std::getline(key, line);) {
    const std::string prefix = "# public key: ";
    if (line.rfind(prefix, 0) == 0) id.recipient = line.substr(prefix.size());
  }
  if (id.recipient.empty()) throw std::runtime_error("age-keygen wrote no public key");
  return id;
}

// Exit code 0 and the plaintext, or the tool's error text.
inline ProgramResult age_decrypt(const AgeIdentity& id, const std::filesystem::path& file) {
  return run_program({"age", "-d", "-i", id.key_file.string(), file.string()}, id.key_file.parent_path());
}

}  // namespace marlix::testing
