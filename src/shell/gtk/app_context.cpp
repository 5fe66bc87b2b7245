/*
 * Gathers everything the window and updater need into one AppContext value, taken from build
 * constants and, in some builds, from environment variables. The threaded entry point starts a
 * worker that calls the plain builder, stores either the context or the caught exception in a job
 * on the caller's stack, and joins it. The caller then turns an exception into an error text, or
 * moves the context out.
 */
#include "shell/gtk/app_context.hpp"

#include <pthread.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <exception>
#include <optional>

#include "core_state/build_config.hpp"
#include "shell/common/permissions.hpp"

namespace marlix::gtk_shell {
namespace {

[[maybe_unused]] std::string env_or(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : fallback;
}

// An empty path means the link could not be read. readlink writes no terminating zero, so the
// string is built from the returned length.
std::filesystem::path own_program() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  return std::filesystem::path(std::string(buf, static_cast<std::size_t>(n)));
}

// After the join exactly one field is set: the context on success, the fault otherwise.
struct ContextJob {
  std::optional<AppContext> context;
  std::exception_ptr fault;
};

void* run_context_job(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  try {
    job->context.emplace(build_app_context());
  } catch (...) {
    // An exception that left a thread's start function would end the process, so it is carried to
    // the joining thread instead.
    job->fault = std::current_exception();
  }
  return nullptr;
}

}  // namespace

AppContext build_app_context() {
  AppContext c;
  c.identifier = build_config::kAppIdentifier;
  c.version = build_config::kVersion;
  c.granted = shell::granted_extension_commands();
  c.automation = MARLIX_TEST_AUTOMATION;
  c.updater.endpoint = build_config::kUpdateEndpoint;
  c.updater.public_key = build_config::kUpdatePublicKey;
  c.updater.target = build_config::kUpdateTarget;
  c.updater.current_version = c.version;
  c.updater.program = own_program();
#if MARLIX_TEST_AUTOMATION
  // Test builds point the updater at a local manifest and a test key; shipped builds cannot.
  c.updater.allow_loopback_http = true;
  c.updater.endpoint = env_or("MARLIX_UPDATE_ENDPOINT", c.updater.endpoint);
  c.updater.public_key = env_or("MARLIX_UPDATE_PUBKEY", c.updater.public_key);
#endif
#ifndef NDEBUG
  // Page work against the development server (port 1420); debug builds only, and only when asked for.
  c.dev_origin = env_or("MARLIX_DEV_URL", "");  // e.g. http://localhost:1420
  while (c.dev_origin.ends_with('/')) c.dev_origin.pop_back();
#endif
  return c;
}

Result<AppContext> build_app_context_on_context_thread() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // 8 << 20 is 8388608 bytes, the 8 MiB that the error text below names.
  pthread_attr_setstacksize(&attr, std::size_t{8} << 20);
  ContextJob job;
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, &run_context_job, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) return fail("unable to create thread with 8MiB stack");
  // The worker writes into this function's local job, so it must have ended before job is read or
  // goes out of scope.
  pthread_join(thread, nullptr);
  if (job.fault) {
    try {
      std::rethrow_exception(job.fault);
    } catch (const std::exception& e) {
      return fail(e.what());
    } catch (...) {
      return fail("unknown error");
    }
  }
  return std::move(*job.context);
}

}  // namespace marlix::gtk_shell
