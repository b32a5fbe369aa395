// The worker behind the Mods pages' install button. Invariant: the worker
// touches only the provider and the job's own result fields, which the UI
// thread reads after `done` is seen set; the thread is joined before a new
// one starts and at exit.
#include "launcher/mods/mod_install_job.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

namespace {

struct Job {
  std::thread worker;
  std::atomic<bool> done{false};
  bool started = false;
  bool ok = false;
  std::string error;
  std::string name;  // the archive's file name, for the progress line
  std::chrono::steady_clock::time_point since;
  // Closing the launcher mid-install waits for it: the process must not end
  // with the package half published.
  ~Job() {
    if (worker.joinable()) worker.join();
  }
};

Job& job() {
  static Job j;
  return j;
}

}  // namespace

bool mod_install_job_start(LauncherModel* model, const char* archive) {
  Job& j = job();
  const VantleLauncherCModProvider* p = model ? model->mod_provider : nullptr;
  if (j.started || !p || !p->install || !archive) return false;
  if (j.worker.joinable()) j.worker.join();
  j.started = true;
  j.done.store(false);
  j.ok = false;
  j.error.clear();
  j.name = std::filesystem::path(archive).filename().string();
  j.since = std::chrono::steady_clock::now();
  j.worker = std::thread([p, path = std::string(archive)] {
    Job& w = job();
    w.ok = p->install(p->ctx, path.c_str()) != 0;
    if (!w.ok && p->error) {
      const char* e = p->error(p->ctx);
      w.error = e ? e : "";
    }
    w.done.store(true, std::memory_order_release);
  });
  mod_install_job_poll(model);
  return true;
}

bool mod_install_job_running() { return job().started; }

void mod_install_job_poll(LauncherModel* model) {
  Job& j = job();
  if (!j.started || !model) return;
  if (!j.done.load(std::memory_order_acquire)) {
    const long seconds = static_cast<long>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - j.since).count());
    std::snprintf(model->mod_status, sizeof model->mod_status, "Installing %s... (%ld s)", j.name.c_str(), seconds);
    return;
  }
  j.worker.join();
  j.started = false;
  const char* line = j.ok ? "Package installed. Changes apply when you press PLAY."
                          : (j.error.empty() ? "The mod operation failed." : j.error.c_str());
  std::snprintf(model->mod_status, sizeof model->mod_status, "%s", line);
}
