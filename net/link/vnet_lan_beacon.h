// LAN room beacon: a host announces its room by UDP broadcast once a second;
// a listener keeps the rooms heard in the last five seconds (32 entries) and
// looks a room's endpoint up by name. Only private IPv4 endpoints are sent
// or accepted. Single-threaded; non-blocking sockets.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct VNetLanRoom {
  char room_name[40];
  char endpoint[64];
  char info[64];
  char detail[32];
  char extra[64];
  int32_t has_password;
  int32_t players;
  int32_t max_players;
  int32_t started;
};

struct VNetLanBeacon;

int vnet_lan_beacon_publish_open(VNetLanBeacon** out, uint16_t port);
int vnet_lan_beacon_publish_set(VNetLanBeacon* b, const char* name, const char* endpoint, const char* info);
int vnet_lan_beacon_publish_set_room(VNetLanBeacon* b, const VNetLanRoom* room);
int vnet_lan_beacon_publish_tick(VNetLanBeacon* b);
int vnet_lan_beacon_format_announce(const VNetLanRoom* room, char* buffer, size_t size);
int vnet_lan_beacon_listen_open(VNetLanBeacon** out, uint16_t port);
int vnet_lan_beacon_listen_pump(VNetLanBeacon* b);
// The announce parser the listener runs on each datagram: 1 accepted, 0 not.
int vnet_lan_beacon_accept_announce(VNetLanBeacon* b, const char* data, size_t length);
bool vnet_lan_beacon_lookup(VNetLanBeacon* b, const char* name, char* buffer, size_t size);
int vnet_lan_beacon_count(VNetLanBeacon* b);
bool vnet_lan_beacon_get(VNetLanBeacon* b, int index, VNetLanRoom* out);
void vnet_lan_beacon_close(VNetLanBeacon** b);
// The endpoint rule: "a.b.c.d:port" in a private range, port 1..65535.
bool vnet_lan_endpoint_valid(const char* endpoint);
