// A player of the LAN lobby as its own process, driven through the
// launcher's netplay table exactly as the product hands it to the launcher.
// The test appends numbered commands to <program folder>/commands; between
// commands the table is pumped every few milliseconds, as the launcher's
// frame loop does. Every command's answer ends with "done <n>".
// Commands (after the number):
//   name NAME                 set the player's name
//   create PASSWORD|- ENDPOINT|-   -> "create rc=R endpoint=E"
//   rescan                    start a LAN browse (the list slot's refresh)
//   list                      -> "row I id=ID name=NAME rtt=MS players=N/M pw=P"
//   join ID PASSWORD|-        -> "join rc=R"
//   members                   -> "member seat=S name=N host=H local=L"
//   inlobby                   -> "inlobby N"
//   chat TEXT                 -> "chat rc=R"
//   chats                     -> "chatline from=NAME system=S own=O text=TEXT"
//   swap SEAT / answer 0|1    -> "swap rc=R" / "answer rc=R"
//   swapstate                 -> "swapstate incoming=I asker=NAME seat=S outgoing=O"
//   kick SEAT                 -> "kick rc=R"
//   start                     -> "start rc=R"
//   launch                    -> "pending P" and, when 1, the filled record:
//     "launch valid=V slot=S bind=B peer=P session=I delay=D prediction=R
//      rollback=B bios=T players=N mask=M seats=a,b,..."
//   leave                     -> "leave rc=R"
// Online (a lobby server):
//   url URL / connect         -> "connect rc=R"; connected -> "connected N"
//   ocreate BIND              -> "create rc=R endpoint=E" (an online room)
//   ojoin ID BIND             -> "join rc=R"
//   ready                     -> "ready rc=R"; allready -> "allready N"
//   quit
// Usage: lan_table_client SECONDS (the program's own folder holds the
// lobby's state file and the commands file).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "host/startup/frontend_state.h"
#include "host/hooks/launcher_hooks.h"
#include "host/platform/psx_paths.h"

extern "C" const VantleLauncherCNetplayCallbacks* psx_netplay_launcher_table(void);

namespace {

long long mono_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

const char* opt(const std::string& s) { return s == "-" ? "" : s.c_str(); }

void run(const VantleLauncherCNetplayCallbacks* t, const std::string& verb, std::istringstream& in) {
  std::string a, b;
  if (verb == "name") {
    in >> a;
    t->set_player_name(nullptr, a.c_str());
  } else if (verb == "create") {
    in >> a >> b;
    char endpoint[96] = "";  // the create slot writes up to 96 bytes
    snprintf(endpoint, sizeof endpoint, "%s", opt(b));
    const int rc = t->create(nullptr, "Den", endpoint, opt(a), nullptr, 1, 0);
    printf("create rc=%d endpoint=%s\n", rc, endpoint);
  } else if (verb == "rescan") {
    t->request_list(nullptr);
  } else if (verb == "list") {
    for (int i = 0; i < t->list_count(nullptr); ++i) {
      VantleLauncherCNetplayLobby r{};
      if (t->list_get(nullptr, i, &r))
        printf("row %d id=%s name=%s rtt=%d players=%d/%d pw=%d\n", i, r.lobby_id, r.name, r.rtt_ms,
               r.player_count, r.max_slots, r.has_password);
    }
  } else if (verb == "join") {
    in >> a >> b;
    char local[64] = "";
    printf("join rc=%d\n", t->join(nullptr, a.c_str(), opt(b), local));
  } else if (verb == "members") {
    for (int i = 0; i < t->member_count(nullptr); ++i) {
      VantleLauncherCNetplayMember m{};
      if (t->member_get(nullptr, i, &m))
        printf("member seat=%d name=%s host=%d local=%d\n", m.seat, m.display_name, m.is_host, m.is_local);
    }
  } else if (verb == "inlobby") {
    printf("inlobby %d\n", t->in_lobby(nullptr));
  } else if (verb == "chat") {
    std::getline(in >> std::ws, a);
    printf("chat rc=%d\n", t->chat_send(nullptr, a.c_str()));
  } else if (verb == "chats") {
    for (int i = 0; i < t->chat_count(nullptr); ++i) {
      VantleLauncherCNetplayChatMessage c{};
      if (t->chat_get(nullptr, i, &c))
        printf("chatline from=%s system=%d own=%d text=%s\n", c.from_name, c.system, c.own, c.text);
    }
  } else if (verb == "swap") {
    int seat = -1;
    in >> seat;
    printf("swap rc=%d\n", t->seat_swap_request(nullptr, seat));
  } else if (verb == "answer") {
    int yes = 0;
    in >> yes;
    printf("answer rc=%d\n", t->seat_swap_respond(nullptr, yes));
  } else if (verb == "swapstate") {
    char name[64] = "";
    int seat = -1;
    const int incoming = t->seat_swap_incoming(nullptr, name, sizeof name, &seat);
    printf("swapstate incoming=%d asker=%s seat=%d outgoing=%d\n", incoming, name, seat,
           t->seat_swap_outgoing(nullptr));
  } else if (verb == "kick") {
    int seat = -1;
    in >> seat;
    printf("kick rc=%d\n", t->kick_member(nullptr, seat));
  } else if (verb == "start") {
    printf("start rc=%d\n", t->request_start(nullptr, nullptr));
  } else if (verb == "launch") {
    const int pending = t->launch_pending(nullptr);
    printf("pending %d\n", pending);
    VantleLauncherCNetplayLaunch l{};
    if (pending && t->fill_launch(nullptr, &l)) {
      std::string seats;
      for (int s : l.slot_seats) seats += (seats.empty() ? "" : ",") + std::to_string(s);
      printf("launch valid=%d slot=%d bind=%s peer=%s session=%u delay=%d prediction=%d rollback=%d bios=%s "
             "players=%d mask=%u seats=%s\n",
             l.valid, l.local_slot, l.bind, l.peer, l.session_id, l.input_delay, l.input_prediction, l.rollback,
             g_lnch_session_bios.c_str(), l.player_count, l.slot_mask, seats.c_str());
    }
  } else if (verb == "url") {
    in >> a;
    t->set_lobby_url(nullptr, a.c_str());
  } else if (verb == "connect") {
    printf("connect rc=%d\n", t->connect(nullptr));
  } else if (verb == "connected") {
    printf("connected %d\n", t->connected(nullptr));
  } else if (verb == "ocreate") {
    in >> a;
    char endpoint[96] = "";  // the create slot writes up to 96 bytes
    snprintf(endpoint, sizeof endpoint, "%s", a.c_str());
    const int rc = t->create(nullptr, "Den", endpoint, "", nullptr, 0, 0);
    printf("create rc=%d endpoint=%s\n", rc, endpoint);
  } else if (verb == "ojoin") {
    in >> a >> b;
    char local[96] = "";
    snprintf(local, sizeof local, "%s", b.c_str());
    printf("join rc=%d\n", t->join(nullptr, a.c_str(), "", local));
  } else if (verb == "ready") {
    printf("ready rc=%d\n", t->set_ready(nullptr, 1));
  } else if (verb == "allready") {
    printf("allready %d\n", t->all_ready(nullptr));
  } else if (verb == "leave") {
    t->leave(nullptr);
    printf("leave rc=0\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s seconds\n", argv[0]);
    return 2;
  }
  setvbuf(stdout, nullptr, _IOLBF, 0);
  g_lnch_argv0 = argv[0];
  const std::string commands = (exe_dir_from_argv(argv[0]) / "commands").string();
  const VantleLauncherCNetplayCallbacks* t = psx_netplay_launcher_table();
  const long long end = mono_ms() + atoi(argv[1]) * 1000LL;
  size_t done_lines = 0;
  while (mono_ms() < end) {
    t->pump(nullptr);
    // The lobby room reads its chat every frame; its first look in a new
    // lobby starts the ring afresh.
    if (t->in_lobby(nullptr)) t->chat_count(nullptr);
    std::ifstream f(commands);
    std::string line;
    size_t n = 0;
    while (std::getline(f, line)) {
      if (n++ < done_lines) continue;
      done_lines = n;
      std::istringstream in(line);
      std::string id, verb;
      in >> id >> verb;
      if (verb == "quit") {
        printf("done %s\n", id.c_str());
        return 0;
      }
      run(t, verb, in);
      printf("done %s\n", id.c_str());
    }
    usleep(3000);
  }
  return 0;
}
