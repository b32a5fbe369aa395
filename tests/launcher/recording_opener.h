// A recording "xdg-open" first on PATH: each run appends its arguments, one
// a line, and a "--" line to a log, so a test sees exactly what a link or
// folder button started. PATH is restored when the object goes away.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "tests/support/testsupport.h"

namespace tw_test {

class RecordingOpener {
 public:
  RecordingOpener() {
    const char* old = getenv("PATH");
    old_path_ = old ? old : "";
    log_ = dir_ / "opened.log";
    const fs::path script = dir_ / "xdg-open";
    write_text(script, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + log_.string() +
                           "'; done\necho -- >> '" + log_.string() + "'\n");
    fs::permissions(script, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    setenv("PATH", (dir_.str() + ":" + old_path_).c_str(), 1);
  }
  ~RecordingOpener() { setenv("PATH", old_path_.c_str(), 1); }
  RecordingOpener(const RecordingOpener&) = delete;
  RecordingOpener& operator=(const RecordingOpener&) = delete;

  // The log once `runs` runs have finished (the opener is not waited for by
  // the launcher); what there is after five seconds otherwise.
  std::string wait_log(int runs = 1) const {
    for (int i = 0; i < 500; ++i) {
      if (fs::exists(log_)) {
        const std::string text = read_text(log_);
        int ends = 0;
        for (size_t p = text.find("--\n"); p != std::string::npos; p = text.find("--\n", p + 3)) ++ends;
        if (ends >= runs) return text;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return fs::exists(log_) ? read_text(log_) : std::string();
  }

 private:
  TempDir dir_;
  fs::path log_;
  std::string old_path_;
};

}  // namespace tw_test
