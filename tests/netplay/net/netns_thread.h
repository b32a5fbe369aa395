// Moves the calling thread into a test network namespace for a scope.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "tests/support/net_fixtures.h"

namespace tw_test {

// Sockets made while this is alive belong to the namespace; the thread goes
// back to its own namespace when it ends.
class InNamespace {
 public:
  explicit InNamespace(const NetNamespace& ns) : home_(open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC)) {
    const int fd = open(("/run/netns/" + ns.name()).c_str(), O_RDONLY | O_CLOEXEC);
    ok_ = home_ >= 0 && fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
    if (fd >= 0) close(fd);
  }
  ~InNamespace() {
    if (home_ >= 0) {
      if (setns(home_, CLONE_NEWNET) != 0) abort();
      close(home_);
    }
  }
  bool ok() const { return ok_; }

 private:
  int home_;
  bool ok_ = false;
};

}  // namespace tw_test
