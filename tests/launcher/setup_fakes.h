// Fake setup callbacks of the host for the launcher's job tests: each job
// reports the scripted progress, stops at a gate the test opens, and ends
// with the scripted result, output and message. Shared by the sanitizer
// test program and the ThreadSanitizer one.
#pragma once

#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "launcher/model/launcher_model.h"

namespace setup_fake {

struct Script {
  std::vector<std::pair<std::string, float>> progress;  // sent before the gate
  int result = 1;
  std::string output;   // copied into the output buffer
  std::string message;  // copied into the message buffer
  bool unterminated = false;  // fill both buffers to the last byte instead
};

struct State {
  std::mutex mu;
  std::condition_variable cv;
  int allowed = 1 << 30;  // jobs that may pass their gate
  int entered = 0;  // jobs that reached their gate
  int finished = 0;
  std::vector<std::string> calls;  // "<name> <input>" (toolchain: "toolchain <mode> <archive>")
  Script scripts[5];               // by kind
  // The progress function and value the running job got, for a test that
  // reports as the host would.
  VantleLauncherCProgressFn progress_fn = nullptr;
  void* progress_user = nullptr;
};

inline State& state() {
  static State s;
  return s;
}

inline void reset(bool gate_open = true) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  s.allowed = gate_open ? 1 << 30 : 0;
  s.entered = s.finished = 0;
  s.calls.clear();
  for (Script& sc : s.scripts) sc = Script{};
}

// Lets the first n jobs (counted since the reset) pass their gate.
inline void allow(int n) {
  State& s = state();
  {
    std::lock_guard<std::mutex> lock(s.mu);
    s.allowed = n;
  }
  s.cv.notify_all();
}
inline void open_gate() { allow(1 << 30); }

// Waits until n jobs reached their gate; false after the timeout.
inline bool wait_entered(int n, int timeout_ms = 10000) {
  State& s = state();
  std::unique_lock<std::mutex> lock(s.mu);
  return s.cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return s.entered >= n; });
}

inline std::vector<std::string> calls() {
  std::lock_guard<std::mutex> lock(state().mu);
  return state().calls;
}

inline int run(int kind, const char* name, const char* input, char* out, size_t out_size, char* message,
               size_t message_size, VantleLauncherCProgressFn progress, void* user) {
  State& s = state();
  Script sc;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    s.calls.push_back(std::string(name) + " " + (input ? input : "(null)"));
    sc = s.scripts[kind];
    s.progress_fn = progress;
    s.progress_user = user;
  }
  for (const auto& p : sc.progress)
    if (progress) progress(user, p.first.c_str(), p.second);
  {
    std::unique_lock<std::mutex> lock(s.mu);
    const int index = ++s.entered;
    s.cv.notify_all();
    s.cv.wait(lock, [&] { return index <= s.allowed; });
  }
  if (sc.unterminated) {
    if (out && out_size) std::memset(out, 'o', out_size);
    if (message && message_size) std::memset(message, 'm', message_size);
  } else {
    if (out && out_size) std::snprintf(out, out_size, "%s", sc.output.c_str());
    if (message && message_size) std::snprintf(message, message_size, "%s", sc.message.c_str());
  }
  {
    std::lock_guard<std::mutex> lock(s.mu);
    ++s.finished;
  }
  return sc.result;
}

inline int generate(const char* in, char* out, size_t os, char* msg, size_t ms, VantleLauncherCProgressFn p, void* u) {
  return run(0, "generate", in, out, os, msg, ms, p, u);
}
inline int rebuild(const char* in, char* out, size_t os, char* msg, size_t ms, VantleLauncherCProgressFn p, void* u) {
  return run(1, "rebuild", in, out, os, msg, ms, p, u);
}
inline int pgo(const char* in, char* out, size_t os, char* msg, size_t ms, VantleLauncherCProgressFn p, void* u) {
  return run(3, "pgo", in, out, os, msg, ms, p, u);
}
inline int fmv(const char* in, char* out, size_t os, char* msg, size_t ms, VantleLauncherCProgressFn p, void* u) {
  return run(4, "fmv", in, out, os, msg, ms, p, u);
}
inline int toolchain(int mode, const char* archive, char* msg, size_t ms, VantleLauncherCProgressFn p, void* u) {
  const std::string label = std::to_string(mode) + " " + (archive ? archive : "(null)");
  return run(2, "toolchain", label.c_str(), nullptr, 0, msg, ms, p, u);
}

// Polls as the wizard page does, once a "frame", until the job ended or
// the time ran out; returns whether it ended.
inline bool poll_until_idle(LauncherModel* m, int timeout_ms = 10000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (m->job_running && std::chrono::steady_clock::now() < end) {
    launcher_model_poll_prepare_disc(m);
    if (m->job_running) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return !m->job_running;
}

}  // namespace setup_fake
