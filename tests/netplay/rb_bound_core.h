// A rollback core bound as a match binds it: a real two-seat session whose
// local pads rest, an input history and a hash confirmation, the stamp and
// the seat, delay and seat-count records the binding points at. The base of
// the rollback core's test fixtures; each sets its own values before binding.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "net/protocol/vnet_protocol.h"
#include "netplay/session/psx_netplay_rb.h"

namespace rb_test {

inline void idle_pads(uint32_t, VNetInputFrame* out, void*) {
  out->length = 8;
  out->payload[0] = out->payload[1] = 0xFF;
  out->valid = 1;
}
inline void no_publish(uint32_t, const VNetInputFrame*, int, void*) {}

class BoundCore : public ::testing::Test {
 protected:
  // A two-seat session (delay 2, redundancy 3) and empty history and hash
  // confirmation for two seats.
  void make_session(uint32_t session_id) {
    VNetSessionConfig sc{};
    sc.seats = 2;
    sc.delay = 2;
    sc.redundancy = 3;
    sc.session_id = session_id;
    sc.magic = kVNetMagic;
    VNetSessionCallbacks cb{};
    cb.sample_local = idle_pads;
    cb.publish = no_publish;
    session_ = vnet_session_create(&sc, &cb);
    ASSERT_NE(session_, nullptr);
    make_records();
  }
  void make_records() {
    hist_.reset(new RbeInputHistory);
    rbe_ih_reset(hist_.get(), 2);
    hc_.reset(new RbeHashConfirm);
    rbe_hc_reset(hc_.get());
  }
  void bind_core() {
    PsxNetplayRbBinding b{};
    b.session = &session_;
    b.cpu = &cpu_ptr_;
    b.history = hist_.get();
    b.hash_confirm = hc_.get();
    b.bios_checksum = &bios_;
    b.entry_pc = &entry_;
    b.seats = &seats_;
    b.local_seat = &local_;
    b.input_delay = &delay_;
    psx_netplay_rb_bind(&b);
  }
  // Starts the bound core; returns its start-up lines.
  std::string start_core() {
    testing::internal::CaptureStderr();
    psx_netplay_rb_start();
    return testing::internal::GetCapturedStderr();
  }
  // Shuts the core down and starts it again over the same binding.
  std::string restart_core() {
    psx_netplay_rb_shutdown();
    return start_core();
  }
  // Shuts the core down, unbinds it and destroys the session made here.
  void stop_core() {
    psx_netplay_rb_shutdown();
    psx_netplay_rb_bind(nullptr);
    if (session_) vnet_session_destroy(session_);
    session_ = nullptr;
  }

  VNetSession* session_ = nullptr;
  CPUState* cpu_ptr_ = nullptr;
  std::unique_ptr<RbeInputHistory> hist_;
  std::unique_ptr<RbeHashConfirm> hc_;
  uint32_t bios_ = 0x1234u, entry_ = 0x80010000u, local_ = 0;
  int32_t seats_ = 2, delay_ = 2;
};

}  // namespace rb_test
