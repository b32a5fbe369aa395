// The background-compile job's configuration and state. No compiler runs
// inside this process, so the job state stays "idle" (0) and a request
// answers 0; the state machine (0 idle, 1 running, 2 done, back to 0 when
// polled) and its statistics are kept for the status report. State: the
// command, folders and statistics below, all on the emulation thread; the
// toolchain answer is searched once and cached (-1 until then).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "runcode/code_provider.h"
#include "runcode/overlay_loader.h"

namespace {

// Paths as long as the capture store may be (it accepts up to 767 bytes),
// so none is cut short here; the command holds nine such paths.
constexpr size_t kPathBytes = 768;
char s_command[8192];
char s_working_folder[kPathBytes];
char s_cache_folder[kPathBytes];
char s_captures_path[kPathBytes];
char s_degraded_reason[600];
int32_t s_job_state = 0;
uint32_t s_fails = 0, s_rescans = 0, s_consecutive_fails = 0;
uint64_t s_retry_ms = 0;
uint32_t s_shard_fail_total = 0;
int32_t s_shard_result_seen = 0;
int32_t s_toolchain = -1;

constexpr size_t kEscapeCut = 712;

void store(char* out, size_t cap, const char* text) {
  snprintf(out, cap, "%s", text ? text : "");
}

const char* state_name(int32_t state) {
  switch (state) {
    case 1: return "running";
    case 2: return "done";
    default: return "idle";
  }
}

}  // namespace

extern "C" {

void autocompile_configure(const char* command, const char* working_folder) {
  // A command or folder cut short would run something else: keep none.
  if ((command && strlen(command) >= sizeof s_command) ||
      (working_folder && strlen(working_folder) >= sizeof s_working_folder)) {
    fputs("tarnwheel: overlay autocompile command too long; background compile off\n", stderr);
    s_command[0] = 0;
    s_working_folder[0] = 0;
    return;
  }
  store(s_command, sizeof s_command, command);
  store(s_working_folder, sizeof s_working_folder, working_folder);
}

void autocompile_set_cache_paths(const char* cache_folder, const char* captures_path) {
  store(s_cache_folder, sizeof s_cache_folder, cache_folder);
  store(s_captures_path, sizeof s_captures_path, captures_path);
}

int autocompile_configured(void) { return s_command[0] != 0; }

const char* autocompile_command(void) { return s_command; }

const char* autocompile_working_folder(void) { return s_working_folder; }

int autocompile_path_has_compiler(const char* path_list) {
  if (!path_list) return 0;
  static const char* const kNames[] = {"gcc", "cc", "clang"};
  const char* at = path_list;
  for (;;) {
    const char* colon = strchr(at, ':');
    const size_t len = colon ? size_t(colon - at) : strlen(at);
    if (len >= 480 && !colon) return 0;
    if (len >= 1 && len < 480) {
      for (const char* name : kNames) {
        char file[1024];
        snprintf(file, sizeof file, "%.*s/%s", int(len), at, name);
        if (FILE* f = fopen(file, "r")) {
          fclose(f);
          return 1;
        }
      }
    }
    if (!colon) return 0;
    at = colon + 1;
  }
}

int autocompile_toolchain_available(void) {
  if (s_toolchain < 0) s_toolchain = autocompile_path_has_compiler(getenv("PATH"));
  return s_toolchain;
}

int autocompile_request(void) { return 0; }

int autocompile_busy(void) { return s_job_state != 0; }

void autocompile_poll_main(void) {
  if (s_job_state != 2) return;
  s_job_state = 0;
  overlay_loader_rescan();
  s_rescans += 1;
  s_fails += 1;
  const uint32_t n = s_consecutive_fails;
  if (n <= 30) s_consecutive_fails = n + 1;
  if (n == 0) {
    s_retry_ms = 1000;
  } else {
    const uint64_t delay = 1000ull << (n < 18 ? n : 18);
    s_retry_ms = delay > 300000 ? 300000 : delay;
  }
}

const char* autocompile_degraded_reason(void) { return s_degraded_reason[0] ? s_degraded_reason : nullptr; }

void autocompile_shutdown(void) {}

size_t autocompile_json_escape(const char* text, char* out, size_t size) {
  size_t n = 0;
  auto put = [&](const char* s, size_t len) {
    for (size_t i = 0; i < len && n + 1 < size; ++i) out[n++] = s[i];
  };
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text ? text : ""); *p && n < kEscapeCut;
       ++p) {
    const unsigned char c = *p;
    if (c == '"') put("\\\"", 2);
    else if (c == '\\') put("\\\\", 2);
    else if (c == '\n') put("\\n", 2);
    else if (c == '\t') put("\\t", 2);
    else if (c == '\r') continue;
    else if (c < 0x20 || c >= 0x80) {
      char u[8];
      snprintf(u, sizeof u, "\\u%04x", c);
      put(u, 6);
    } else {
      const char ch = char(c);
      put(&ch, 1);
    }
  }
  if (size) out[n < size ? n : size - 1] = 0;
  return n;
}

void autocompile_status_json(char* buffer, size_t size) {
  if (!buffer || size == 0) return;
  char reason[kEscapeCut + 8];
  autocompile_json_escape(s_degraded_reason, reason, sizeof reason);
  const int n = snprintf(
      buffer, size,
      "{\"degraded\":%d,\"degraded_reason\":\"%s\",\"configured\":%d,\"state\":\"%s\",\"runs\":0,\"fails\":%u,"
      "\"rescans\":%u,\"last_exit\":-1,\"consecutive_fails\":%u,\"retry_ms\":%llu,\"shard_ok\":0,"
      "\"shard_fail\":0,\"shard_skipped\":0,\"shard_fail_total\":%u,\"shard_result_seen\":%d,"
      "\"publish_ready\":0,\"publish_ready_highwater\":0,\"publish_preparing\":0,\"publish_prepare_count\":0,"
      "\"publish_prepare_fail\":0,\"publish_prepare_retry\":0,\"publish_prepare_giveup\":0,"
      "\"publish_prepare_total_us\":0,\"publish_prepare_max_us\":0,\"publish_prepare_last_us\":0,"
      "\"output_tail\":\"\"}",
      s_degraded_reason[0] ? 1 : 0, reason, autocompile_configured(), state_name(s_job_state), s_fails, s_rescans,
      s_consecutive_fails, static_cast<unsigned long long>(s_retry_ms), s_shard_fail_total, s_shard_result_seen);
  if (n < 0) buffer[0] = 0;
}

}  // extern "C"
