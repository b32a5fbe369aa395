// ICE agent over libnice. The agent record owns one libnice agent, one GLib
// main context with the thread that runs it, and the queues the library's
// callbacks fill: received datagrams (64 x 2048 bytes) and local candidate
// lines (32 x 280). The callbacks take the agent mutex and touch only the
// state, the gathering-done flag and those queues; a full queue drops its
// oldest entry so the library's thread never blocks.
//
// Invariant: a libnice agent's callbacks never outlive it. Swapping or
// destroying the libnice agent first stops and joins the GLib thread, then
// detaches every handler and the receive function, then drops the agent, so
// no callback can reach a reset or freed record. libnice also emits some
// signals on the thread that calls into it; no owner call holds the agent
// mutex while it calls libnice.
#include "net/ice/vnet_ice_agent.h"

#include <agent.h>
#include <arpa/inet.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <mutex>

#include "net/platform/vnet_platform.h"

namespace {

// Both receive limits bound on_recv: a datagram over 2048 bytes is dropped whole, and the limit
// must stay within uint16_t because recv_len stores lengths in that type.
constexpr int kRecvSlots = 64;
constexpr int kRecvBytes = 2048;
constexpr int kCandSlots = 32;
// A longer candidate line is cut by copy_text to 279 characters plus the terminator.
constexpr int kCandBytes = 280;

}  // namespace

struct VNetIceAgent {
  std::mutex mu;
  VNetSignalSink sink;
  void* user;

  // libnice side (owner's thread swaps these, with the loop stopped)
  NiceAgent* nice;
  guint stream;
  // The record holds one reference, created in make_nice and released at the end of drop_nice, so
  // each libnice agent gets a fresh context.
  GMainContext* ctx;
  // Null until make_nice reaches its last step, which is how drop_nice knows whether there is a
  // thread to join.
  GThread* thread;
  // Atomic because the owner sets it while the GLib thread reads it outside the mutex.
  std::atomic<bool> stop;

  // guarded by mu
  uint32_t state;
  // Latched by on_gathering_done and cleared by poll, so each report from the library yields one
  // end-of-candidates signal.
  bool gathering_done;
  uint8_t recv_data[kRecvSlots][kRecvBytes];
  uint16_t recv_len[kRecvSlots];
  // Ring buffer: head is the oldest entry and the next write goes to (head + count) % slots. With
  // head 62 and count 3 the entries sit in 62, 63 and 0, and the next goes to slot 1.
  int recv_head, recv_count;
  char cand[kCandSlots][kCandBytes];
  int cand_head, cand_count;

  // configuration copies
  char stun_host[128];
  uint16_t stun_port;
  char turn_host[128];
  char turn_user[192];
  char turn_password[128];
  uint16_t turn_port;
  // Set only at creation, when host, user and password were all given; the relay fallback depends
  // on it.
  bool has_turn;
  char bind_address[64];
  // Zero leaves the choice of port to libnice; any other value pins the component to that single
  // port.
  uint16_t local_port;

  // reset_runtime clears gathered, gather_pending, pair_logged and remote_applied for each new
  // libnice agent; offerer, force_relay and fallback_done survive a restart.
  bool offerer, gathered, gather_pending, pair_logged, force_relay, fallback_done, remote_applied;
  // Counts of separately signalled remote candidates that passed the relay filter, and of those
  // whose address class is 1; candidates inside a remote description are not counted.
  uint32_t remote_candidates, remote_public;
};

namespace {

// Copies at most cap - 1 characters and terminates.
void copy_text(char* dst, size_t cap, const char* src) {
  // Without this check cap - 1 would wrap around to the largest size_t.
  if (cap == 0) return;
  size_t n = src ? strnlen(src, cap - 1) : 0;
  if (n) memcpy(dst, src, n);
  dst[n] = 0;
}

// Thread body that runs the context until stop is set. An iteration may block with nothing to do,
// so whoever sets stop must also wake the context, as drop_nice does.
gpointer loop_main(gpointer data) {
  auto* a = static_cast<VNetIceAgent*>(data);
  // A flag rather than g_main_loop_quit: a quit that comes before the loop
  // starts running would be lost.
  g_main_context_push_thread_default(a->ctx);
  while (!a->stop.load()) g_main_context_iteration(a->ctx, TRUE);
  g_main_context_pop_thread_default(a->ctx);
  return nullptr;
}

void log_selected_pair(VNetIceAgent* a);

void on_candidate(NiceAgent* nice, NiceCandidate* c, gpointer data) {
  auto* a = static_cast<VNetIceAgent*>(data);
  // The line is built before the mutex is taken, so the mutex is not held across a libnice call;
  // the string is ours to free.
  gchar* line = nice_agent_generate_local_candidate_sdp(nice, c);
  if (!line) return;
  {
    std::lock_guard<std::mutex> lock(a->mu);
    // Under force_relay the other candidate types are dropped here and so never reach poll or the
    // peer.
    if (*line && (!a->force_relay || strstr(line, " typ relay"))) {
      // With 32 lines queued and head 5, head moves to 6 and count to 31, so the new line lands in
      // slot (6 + 31) % 32 = 5, the one just given up.
      if (a->cand_count == kCandSlots) {
        a->cand_head = (a->cand_head + 1) % kCandSlots;
        a->cand_count--;
      }
      copy_text(a->cand[(a->cand_head + a->cand_count) % kCandSlots], kCandBytes, line);
      a->cand_count++;
    }
  }
  g_free(line);
}

void on_gathering_done(NiceAgent*, guint, gpointer data) {
  auto* a = static_cast<VNetIceAgent*>(data);
  std::lock_guard<std::mutex> lock(a->mu);
  a->gathering_done = true;
}

void on_state(NiceAgent*, guint, guint, guint state, gpointer data) {
  auto* a = static_cast<VNetIceAgent*>(data);
  bool log_pair = false;
  {
    std::lock_guard<std::mutex> lock(a->mu);
    // libnice's states line up with 1..5; "ready" counts as completed.
    a->state = state >= 1 && state <= 5 ? state : 0;
    // Either connected state may come first; the flag limits the log to one pair per libnice
    // agent.
    if ((a->state == 3 || a->state == 4) && !a->pair_logged) {
      a->pair_logged = true;
      log_pair = true;
    }
  }
  if (state == 5) {
    printf("vnet_ice: state=FAILED (check STUN/TURN / NAT path)\n");
    fflush(stdout);
  }
  // Done after the mutex is released, because logging the pair calls back into libnice.
  if (log_pair) log_selected_pair(a);
}

void on_recv(NiceAgent*, guint, guint, guint len, gchar* buf, gpointer data) {
  auto* a = static_cast<VNetIceAgent*>(data);
  // Rejecting oversized datagrams keeps the copy below within its slot; they are not truncated,
  // since a partial datagram would look like a whole one to the receiver.
  if (len == 0 || len > kRecvBytes) return;
  std::lock_guard<std::mutex> lock(a->mu);
  if (a->recv_count == kRecvSlots) {
    a->recv_head = (a->recv_head + 1) % kRecvSlots;
    a->recv_count--;
  }
  int slot = (a->recv_head + a->recv_count) % kRecvSlots;
  // The bytes must be copied because the buffer belongs to libnice and is valid only during the
  // callback.
  memcpy(a->recv_data[slot], buf, len);
  a->recv_len[slot] = uint16_t(len);
  a->recv_count++;
}

// Candidate lines of the selected pair ("" when none).
bool selected_pair(VNetIceAgent* a, NiceCandidate** local, NiceCandidate** remote) {
  *local = *remote = nullptr;
  if (!a->nice) return false;
  // Component 1 is the only one: make_nice adds the stream with a single component.
  return nice_agent_get_selected_pair(a->nice, a->stream, 1, local, remote) != FALSE;
}

// Formats remote candidates as well as local ones. The output needs room for at least the
// terminator, and a null candidate gives an empty string.
void candidate_line(VNetIceAgent* a, NiceCandidate* c, char* out, size_t cap) {
  out[0] = 0;
  if (!c) return;
  gchar* line = nice_agent_generate_local_candidate_sdp(a->nice, c);
  if (line) copy_text(out, cap, line);
  // g_free accepts null, so a failed conversion needs no separate path.
  g_free(line);
}

void candidate_address(NiceCandidate* c, char* out, size_t cap) {
  out[0] = 0;
  if (!c) return;
  char ip[NICE_ADDRESS_STRING_LEN];
  nice_address_to_string(&c->addr, ip);
  snprintf(out, cap, "%s:%u", ip, nice_address_get_port(&c->addr));
}

void log_selected_pair(VNetIceAgent* a) {
  NiceCandidate *lc, *rc;
  char l[512], r[512];
  // The result can be ignored: null candidates turn into empty strings below and print as
  // "(none)".
  selected_pair(a, &lc, &rc);
  candidate_line(a, lc, l, sizeof l);
  candidate_line(a, rc, r, sizeof r);
  printf("vnet_ice: selected candidates\n  local:  %s\n  remote: %s\n", *l ? l : "(none)", *r ? r : "(none)");
  if (a->force_relay && !(strstr(l, " typ relay") && strstr(r, " typ relay")))
    printf("vnet_ice: force_relay but pair is local=%s remote=%s (libjuice still gathers local host; non-relay was "
           "stripped from signaled SDP/trickle)\n",
           vnet_ice_candidate_type(l), *r ? vnet_ice_candidate_type(r) : "unknown");
  char la[256], ra[256];
  candidate_address(lc, la, sizeof la);
  candidate_address(rc, ra, sizeof ra);
  printf("vnet_ice: selected addresses local=%s remote=%s\n", *la ? la : "(none)", *ra ? ra : "(none)");
  fflush(stdout);
}

// Stops the GLib thread, detaches every callback and drops the libnice
// agent; afterwards nothing of the library refers to the record.
void drop_nice(VNetIceAgent* a) {
  // The flag must be set before the wakeup, otherwise the loop could wake, see it clear and block
  // again. A wakeup sent while the loop is not blocking makes its next iteration return at once,
  // so it is not lost.
  if (a->thread) {
    a->stop = true;
    g_main_context_wakeup(a->ctx);
    g_thread_join(a->thread);
    a->thread = nullptr;
  }
  if (a->nice) {
    // Matches by user data, so it removes all three handlers that make_nice connected with this
    // record.
    g_signal_handlers_disconnect_by_data(a->nice, a);
    // A null function detaches the receive callback.
    nice_agent_attach_recv(a->nice, a->stream, 1, a->ctx, nullptr, nullptr);
    nice_agent_remove_stream(a->nice, a->stream);
    g_object_unref(a->nice);
    // Cleared pointers make a second call harmless and let the public functions see that there is
    // no agent.
    a->nice = nullptr;
  }
  // Let the context run what the agent's teardown left behind.
  if (a->ctx)
    while (g_main_context_iteration(a->ctx, FALSE)) {
    }
  // Released last, because the agent's teardown and the drain above still use the context.
  if (a->ctx) g_main_context_unref(a->ctx);
  a->ctx = nullptr;
}

// Clears what belonged to the previous libnice agent. Stale candidate lines must go, or the next
// poll would signal candidates of sockets that no longer exist.
void reset_runtime(VNetIceAgent* a) {
  std::lock_guard<std::mutex> lock(a->mu);
  a->state = 0;
  a->gathering_done = false;
  a->recv_head = a->recv_count = 0;
  a->cand_head = a->cand_count = 0;
  a->gathered = a->gather_pending = a->pair_logged = a->remote_applied = false;
  a->remote_candidates = a->remote_public = 0;
}

// Builds the context, agent, stream and thread in that order. On failure the parts already built
// stay in the record, and drop_nice releases them.
bool make_nice(VNetIceAgent* a) {
  a->ctx = g_main_context_new();
  // Still true from the last drop_nice after a restart; left set, it would end the new thread at
  // once.
  a->stop = false;
  a->nice = nice_agent_new(a->ctx, NICE_COMPATIBILITY_RFC5245);
  if (!a->nice) return false;
  g_object_set(a->nice, "controlling-mode", a->offerer ? TRUE : FALSE, "upnp", FALSE, NULL);
  if (a->force_relay && a->has_turn) g_object_set(a->nice, "force-relay", TRUE, NULL);
  // A STUN server only yields non-relay candidates, so relay mode skips it. A failed lookup is
  // tolerated and the agent goes on without STUN, whereas a failed TURN lookup below fails the
  // whole build.
  if (a->stun_host[0] && !a->force_relay) {
    sockaddr_in sa{};
    if (vnet_os_resolve_sockaddr(a->stun_host, a->stun_port, &sa) == 0) {
      char ip[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, &sa.sin_addr, ip, sizeof ip);
      g_object_set(a->nice, "stun-server", ip, "stun-server-port", guint(a->stun_port), NULL);
    }
  }
  if (a->bind_address[0]) {
    NiceAddress addr;
    nice_address_init(&addr);
    // Text that is not a numeric address is ignored, and libnice then finds the local addresses
    // itself.
    if (nice_address_set_from_string(&addr, a->bind_address)) nice_agent_add_local_address(a->nice, &addr);
  }
  a->stream = nice_agent_add_stream(a->nice, 1);
  if (a->stream == 0) return false;
  // The name goes into the media line of the SDP; libnice cannot parse a description whose stream
  // is unnamed.
  nice_agent_set_stream_name(a->nice, a->stream, "application");
  if (a->local_port) nice_agent_set_port_range(a->nice, a->stream, 1, a->local_port, a->local_port);
  if (a->has_turn) {
    sockaddr_in sa{};
    if (vnet_os_resolve_sockaddr(a->turn_host, a->turn_port, &sa) != 0) return false;
    char ip[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &sa.sin_addr, ip, sizeof ip);
    if (!nice_agent_set_relay_info(a->nice, a->stream, 1, ip, a->turn_port, a->turn_user, a->turn_password,
                                   NICE_RELAY_TYPE_TURN_UDP))
      return false;
  }
  // Handlers are connected before gathering can start, so no candidate or state change is missed.
  g_signal_connect(a->nice, "new-candidate-full", G_CALLBACK(on_candidate), a);
  g_signal_connect(a->nice, "candidate-gathering-done", G_CALLBACK(on_gathering_done), a);
  g_signal_connect(a->nice, "component-state-changed", G_CALLBACK(on_state), a);
  nice_agent_attach_recv(a->nice, a->stream, 1, a->ctx, on_recv, a);
  // Started last, when everything the callbacks use is in place; from here on they can run on this
  // thread.
  a->thread = g_thread_new("vnet_ice", loop_main, a);
  return a->thread != nullptr;
}

// Calls the sink on the caller's thread without the agent mutex. The signal lives on the stack, so
// the sink must copy what it wants to keep.
void emit(VNetIceAgent* a, uint32_t type, uint8_t flag, const char* text) {
  if (!a->sink) return;
  VNetSignal s{};
  s.type = type;
  s.flag = flag;
  copy_text(s.text, sizeof s.text, text);
  a->sink(&s, a->user);
}

int gather_now(VNetIceAgent* a) {
  // A repeated call is a successful no-op; only a missing libnice agent is an error here.
  if (!a->nice || a->gathered) return a->nice ? 0 : -1;
  if (!nice_agent_gather_candidates(a->nice, a->stream)) return -1;
  // Set only once gathering has started, so a failed attempt can be repeated.
  a->gathered = true;
  a->gather_pending = false;
  gchar* sdp = nice_agent_generate_local_sdp(a->nice);
  if (!sdp) return 0;
  char desc[4096];
  copy_text(desc, sizeof desc, sdp);
  g_free(sdp);
  if (a->force_relay) {
    char stripped[4096];
    if (vnet_ice_strip_non_relay(desc, stripped, sizeof stripped) == 0) copy_text(desc, sizeof desc, stripped);
  }
  // Sent directly from this call, while gathered candidates wait in the queue for poll, so the
  // sink sees the description before the candidate lines.
  emit(a, VNET_SIGNAL_LOCAL_DESCRIPTION, 0, desc);
  return 0;
}

// The order matters: the old thread has to be joined before the reset, or a late callback could
// refill the queues. Pending gathering is forgotten too, so callers that need it set it again
// afterwards.
int recreate(VNetIceAgent* a) {
  drop_nice(a);
  reset_runtime(a);
  return make_nice(a) ? 0 : -1;
}

}  // namespace

VNetIceAgent* vnet_ice_agent_create(const VNetIceConfig* config, VNetSignalSink sink, void* user) {
  if (!config) return nullptr;
  // The parentheses zero the whole record, which gives the flags, counters, pointers and empty
  // strings their starting values.
  auto* a = new VNetIceAgent();
  a->sink = sink;
  a->user = user;
  if (config->stun_host && *config->stun_host) {
    copy_text(a->stun_host, sizeof a->stun_host, config->stun_host);
    a->stun_port = config->stun_port ? config->stun_port : 3478;
  }
  // All three TURN values are required; with one missing the agent is built without a relay.
  if (config->turn_host && *config->turn_host && config->turn_user && config->turn_password) {
    copy_text(a->turn_host, sizeof a->turn_host, config->turn_host);
    copy_text(a->turn_user, sizeof a->turn_user, config->turn_user);
    copy_text(a->turn_password, sizeof a->turn_password, config->turn_password);
    a->turn_port = config->turn_port ? config->turn_port : 3478;
    a->has_turn = true;
  }
  copy_text(a->bind_address, sizeof a->bind_address, config->bind_address);
  a->local_port = config->local_port;
  a->offerer = config->offerer != 0;
  a->force_relay = config->force_relay != 0;
  if (!make_nice(a)) {
    // Releases whatever make_nice had finished before it failed.
    drop_nice(a);
    delete a;
    return nullptr;
  }
  if (a->force_relay) {
    if (a->has_turn)
      printf("vnet_ice: force_relay — strip non-relay from SDP/trickle (no STUN/srflx; libjuice may still gather "
             "local host)\n");
    else
      printf("vnet_ice: force_relay set but no TURN server in VNetIceConfig — agent created without relay\n");
    fflush(stdout);
  }
  return a;
}

void vnet_ice_agent_destroy(VNetIceAgent* a) {
  if (!a) return;
  drop_nice(a);
  // The password leaves no copy behind in freed memory.
  volatile char* p = a->turn_password;
  // The volatile pointer keeps the compiler from removing writes to memory that is about to be
  // freed.
  for (size_t i = 0; i < sizeof a->turn_password; i++) p[i] = 0;
  delete a;
}

int vnet_ice_agent_start_gathering(VNetIceAgent* a) {
  if (!a || !a->nice) return -1;
  // The answering side reports success but only notes the request; applying the remote
  // description, or a change of role to offerer, starts the gathering.
  if (!a->offerer && !a->remote_applied) {
    a->gather_pending = true;
    return 0;
  }
  return gather_now(a);
}

void vnet_ice_agent_poll(VNetIceAgent* a) {
  if (!a) return;
  // Kept off the stack and shared by all agents polled on this thread, so a sink must not call
  // poll itself while lines are being emitted.
  static thread_local char lines[kCandSlots][kCandBytes];
  int n = 0;
  bool done;
  {
    std::lock_guard<std::mutex> lock(a->mu);
    while (a->cand_count > 0 && n < kCandSlots) {
      memcpy(lines[n++], a->cand[a->cand_head], kCandBytes);
      a->cand_head = (a->cand_head + 1) % kCandSlots;
      a->cand_count--;
    }
    // Read under the same lock as the drain, so lines queued before gathering finished are emitted
    // ahead of the end signal.
    done = a->gathering_done;
    a->gathering_done = false;
  }
  // Emitting after the lock is released lets the sink call functions that take the mutex, such as
  // the state query.
  for (int i = 0; i < n; i++) emit(a, VNET_SIGNAL_LOCAL_CANDIDATE, 0, lines[i]);
  if (done) emit(a, VNET_SIGNAL_END_OF_CANDIDATES, 0, "");
}

void vnet_ice_agent_push_signal(VNetIceAgent* a, const VNetSignal* s) {
  if (!a || !s) return;
  // Text without its terminator inside the record is cut there.
  char text[sizeof s->text];
  memcpy(text, s->text, sizeof text);
  text[sizeof text - 1] = 0;
  switch (s->type) {
    case VNET_SIGNAL_REMOTE_DESCRIPTION: {
      if (!text[0]) return;
      // A second remote description means the peer restarted ICE, so the local agent is rebuilt
      // before the new one is applied. With TURN configured this side also switches to relay, and
      // marking the fallback as done keeps it from starting another restart of its own.
      if (a->remote_applied) {
        if (a->has_turn && !a->force_relay) {
          a->force_relay = true;
          a->fallback_done = true;
          printf("vnet_ice: peer ICE restart — adopting force_relay\n");
          fflush(stdout);
        }
        if (recreate(a) != 0) return;
      }
      char desc[4096];
      copy_text(desc, sizeof desc, text);
      if (a->force_relay) {
        char stripped[4096];
        if (vnet_ice_strip_non_relay(desc, stripped, sizeof stripped) == 0) copy_text(desc, sizeof desc, stripped);
      }
      // Only a negative result is a failure; zero means the description carried no candidates,
      // which can still arrive separately.
      if (!a->nice || nice_agent_parse_remote_sdp(a->nice, desc) < 0) return;
      a->remote_applied = true;
      // An answerer gathers now that the remote description is known.
      if (a->gather_pending || !a->offerer) gather_now(a);
      return;
    }
    case VNET_SIGNAL_REMOTE_CANDIDATE: {
      if (!text[0] || !a->nice) return;
      // Filtered before counting, so in relay mode only relay candidates affect the counters.
      if (a->force_relay && !strstr(text, " typ relay")) return;
      a->remote_candidates++;
      if (vnet_ice_candidate_address_class(text) == 1) a->remote_public++;
      // Two extra bytes for the "a=" prefix libnice's parser expects: "candidate:..." becomes
      // "a=candidate:...", and a line that already has the prefix is passed unchanged.
      char line[sizeof text + 2];
      snprintf(line, sizeof line, "%s%s", strncmp(text, "a=", 2) == 0 ? "" : "a=", text);
      NiceCandidate* c = nice_agent_parse_remote_candidate_sdp(a->nice, a->stream, line);
      if (!c) return;
      GSList* list = g_slist_append(nullptr, c);
      nice_agent_set_remote_candidates(a->nice, a->stream, 1, list);
      // libnice keeps its own copies, so the list and the candidate in it are freed here.
      g_slist_free_full(list, reinterpret_cast<GDestroyNotify>(nice_candidate_free));
      return;
    }
    case VNET_SIGNAL_END_OF_CANDIDATES:
      // Tells libnice to expect no more remote candidates, so its checks can come to a final
      // result.
      if (a->nice) nice_agent_peer_candidate_gathering_done(a->nice, a->stream);
      return;
    case VNET_SIGNAL_ROLE:
      a->offerer = s->flag != 0;
      if (a->nice) g_object_set(a->nice, "controlling-mode", a->offerer ? TRUE : FALSE, NULL);
      // Becoming the offerer removes the reason to wait for a remote description, so a postponed
      // gathering starts here.
      if (a->offerer && a->gather_pending) gather_now(a);
      return;
    default:
      return;
  }
}

int vnet_ice_agent_send(VNetIceAgent* a, const void* data, size_t length) {
  if (!a || !a->nice || !data || length == 0 || length > 65535) return -1;
  // Takes and releases the mutex before the libnice call below; sending needs state 3 or 4.
  uint32_t st = vnet_ice_agent_state(a);
  if (st != 3 && st != 4) return -1;
  gint n = nice_agent_send(a->nice, a->stream, 1, guint(length), static_cast<const gchar*>(data));
  // Anything but the full length, including a socket that would block, is reported as -1.
  return n == gint(length) ? n : -1;
}

// Takes the oldest datagram without waiting: 0 when one was delivered, -1 when the queue is empty.
int vnet_ice_agent_recv(VNetIceAgent* a, void* buffer, size_t capacity, size_t* length) {
  if (!a || !buffer) return -1;
  std::lock_guard<std::mutex> lock(a->mu);
  if (a->recv_count == 0) return -1;
  size_t n = a->recv_len[a->recv_head];
  // The excess is lost, not kept for the next call: a 1200-byte datagram read with a capacity of
  // 1000 gives length 1000 and drops 200 bytes.
  if (n > capacity) n = capacity;
  memcpy(buffer, a->recv_data[a->recv_head], n);
  if (length) *length = n;
  a->recv_head = (a->recv_head + 1) % kRecvSlots;
  a->recv_count--;
  return 0;
}

uint32_t vnet_ice_agent_state(const VNetIceAgent* a) {
  if (!a) return 0;
  // The cast is needed because the mutex is not mutable and locking changes it.
  std::lock_guard<std::mutex> lock(const_cast<VNetIceAgent*>(a)->mu);
  return a->state;
}

int vnet_ice_agent_has_turn(const VNetIceAgent* a) { return a && a->has_turn ? 1 : 0; }
int vnet_ice_agent_is_force_relay(const VNetIceAgent* a) { return a && a->force_relay ? 1 : 0; }
int vnet_ice_agent_relay_fallback_done(const VNetIceAgent* a) { return a && a->fallback_done ? 1 : 0; }
// Uses up the fallback without restarting anything; vnet_ice_agent_restart_force_relay then
// returns -1.
void vnet_ice_agent_mark_relay_fallback_done(VNetIceAgent* a) {
  if (a) a->fallback_done = true;
}
// False until at least one remote candidate has been counted. Three candidates with none public
// give 1; a single public one turns the answer to 0.
int vnet_ice_agent_remote_only_private(const VNetIceAgent* a) {
  return a && a->remote_candidates > 0 && a->remote_public == 0 ? 1 : 0;
}

int vnet_ice_agent_restart_force_relay(VNetIceAgent* a) {
  if (!a || !a->has_turn || a->fallback_done) return -1;
  a->force_relay = true;
  // Set before the rebuild, so a failed attempt also counts and the fallback runs at most once.
  a->fallback_done = true;
  printf("vnet_ice: auto TURN fallback — restarting ICE with force_relay (STUN/host path failed or stalled)\n");
  fflush(stdout);
  if (recreate(a) != 0) return -1;
  // The offerer gathers at once and emits a new description, which a peer running this code takes
  // as a restart.
  if (a->offerer) return gather_now(a);
  // Has to follow recreate, which clears this flag; the answerer then gathers when the peer's next
  // description is applied.
  a->gather_pending = true;
  return 0;
}

void vnet_ice_agent_selected_info(VNetIceAgent* a, char* type, size_t type_size, char* local_addr,
                                  size_t local_size, char* remote_addr, size_t remote_size) {
  // The outputs are emptied first, so every early return leaves valid empty strings; null or
  // zero-sized outputs are skipped.
  if (type && type_size) type[0] = 0;
  if (local_addr && local_size) local_addr[0] = 0;
  if (remote_addr && remote_size) remote_addr[0] = 0;
  if (!a || !a->nice) return;
  NiceCandidate *lc, *rc;
  if (!selected_pair(a, &lc, &rc)) return;
  char l[512], r[512];
  candidate_line(a, lc, l, sizeof l);
  candidate_line(a, rc, r, sizeof r);
  const char* lt = vnet_ice_candidate_type(l);
  const char* t = lt;
  // A relay on either side decides the type; otherwise the remote type wins, and the local one
  // stands in when the remote is unknown. Local "host" with remote "srflx" gives "srflx", local
  // "relay" with remote "host" gives "relay".
  if (rc) {
    const char* rt = vnet_ice_candidate_type(r);
    if (strcmp(lt, "relay") == 0 || strcmp(rt, "relay") == 0)
      t = "relay";
    else if (strcmp(rt, "unknown") != 0)
      t = rt;
  }
  if (type && type_size) snprintf(type, type_size, "%s", t);
  char la[256], ra[256];
  candidate_address(lc, la, sizeof la);
  candidate_address(rc, ra, sizeof ra);
  if (local_addr && local_size) snprintf(local_addr, local_size, "%s", la);
  if (remote_addr && remote_size) snprintf(remote_addr, remote_size, "%s", ra);
}
