#!/usr/bin/python3
"""Scripted lobby server for the lobby client's tests.

A small, real lobby over WebSocket (Debian's python3-websockets): welcome,
hello, list, create, join, leave, kick, seat moves and swaps, ready state,
chat, the host's start (answered by a launch to every member), TURN credentials and the relay of ICE signals between the members of a
lobby. Every text frame it receives is appended to the record file before it
is handled, one line each: "<connection>\t<text>" with backslash and line
feed escaped as \\ and \n.

Control through the named pipe --control, one JSON object per line, each answered "OK" on
standard output:
  {"cmd": "send", "to": "<player id>" | "*", "text": "..."}  raw text frame
  {"cmd": "close", "to": "<player id>" | "*"}                 close handshake
  {"cmd": "lobby", "lobby": {...}}                            add a listed lobby
  {"cmd": "quit"}
The script file (--script) may hold:
  "no_welcome": true           the server does not greet
  "replies": {"<op>": [texts]} answer that op with these texts instead of
                               handling it
  "lobbies": [{...}]           extra rows the lobby_list carries
  "players": [{...}]           extra players the lobby_list carries
Once listening it prints "PORT <n>".

A test fixture, not a product.
"""
import argparse
import asyncio
import json
import os
import ssl
import threading

import websockets


class Lobby:
    def __init__(self, lobby_id, name, host, req):
        self.lobby_id = lobby_id
        self.name = name
        self.host = host
        self.password = req.get("password", "")
        self.max_slots = int(req.get("max_slots", 2) or 2)
        self.allow_spectators = bool(req.get("allow_spectators", False))
        self.game_name = req.get("game_name", "")
        self.game_version = req.get("game_version", "")
        # A host bound to a concrete address is reachable there; a wildcard
        # bind is advertised as the loopback default.
        bind = req.get("host_bind", "")
        self.host_endpoint = bind if bind and not bind.startswith("0.0.0.0") else "127.0.0.1:7777"
        self.guest_endpoint = "127.0.0.1:7778"
        self.seats = {}  # seat -> client
        self.spectators = {}  # seat (64..67) -> client


class Client:
    def __init__(self, ws, number):
        self.ws = ws
        self.number = number
        self.player_id = "p%d" % number
        self.display_name = ""
        self.game_name = ""
        self.session = ""
        self.lobby = None
        self.ready = False
        self.bios_offer = None
        self.memcard_offer = None


class Server:
    def __init__(self, args):
        self.args = args
        self.script = {}
        if args.script:
            with open(args.script) as f:
                self.script = json.load(f)
        self.record = open(args.record, "a", encoding="utf-8")
        self.clients = []
        self.lobbies = {}
        self.extra_lobbies = list(self.script.get("lobbies", []))
        self.count = 0
        self.lobby_count = 0
        self.mid = 0
        self.launches = 0

    def note(self, client, text):
        esc = text.replace("\\", "\\\\").replace("\n", "\\n")
        self.record.write("%d\t%s\n" % (client.number, esc))
        self.record.flush()

    async def send(self, client, obj):
        text = obj if isinstance(obj, str) else json.dumps(obj)
        try:
            await client.ws.send(text)
        except websockets.ConnectionClosed:
            pass

    def seat_of(self, lobby, client):
        for seat, c in list(lobby.seats.items()) + list(lobby.spectators.items()):
            if c is client:
                return seat
        return None

    def member(self, lobby, seat, c):
        m = {"slot": seat, "player_id": c.player_id, "display_name": c.display_name,
             "ready": c.ready}
        if c.bios_offer is not None:
            m["bios_offer"] = c.bios_offer
        if c.memcard_offer is not None:
            m["memcard_offer"] = c.memcard_offer
        return m

    def room(self, lobby):
        slots = [self.member(lobby, s, c) for s, c in sorted(lobby.seats.items())]
        specs = [self.member(lobby, s, c) for s, c in sorted(lobby.spectators.items())]
        players = len(lobby.seats)
        return {"lobby_id": lobby.lobby_id, "session_id": 1, "max_slots": lobby.max_slots,
                "player_count": players, "host_player_id": lobby.host.player_id,
                "host_endpoint": lobby.host_endpoint, "guest_endpoint": lobby.guest_endpoint,
                "allow_spectators": lobby.allow_spectators, "max_spectators": 4,
                "spectator_count": len(specs), "spectator_slot_base": 64,
                "all_ready": players > 1 and all(c.ready for c in lobby.seats.values()),
                "slots": slots, "spectators": specs}

    async def update(self, lobby):
        body = dict(self.room(lobby), op="lobby_update")
        for c in list(lobby.seats.values()) + list(lobby.spectators.values()):
            await self.send(c, body)

    def members(self, lobby):
        return list(lobby.seats.values()) + list(lobby.spectators.values())

    async def remove(self, client, op):
        lobby = client.lobby
        if lobby is None:
            return
        seat = self.seat_of(lobby, client)
        lobby.seats.pop(seat, None)
        lobby.spectators.pop(seat, None)
        client.lobby = None
        client.ready = False
        if op:
            await self.send(client, {"op": op})
        if lobby.host is client:
            for c in self.members(lobby):
                c.lobby = None
                await self.send(c, {"op": "lobby_closed"})
            self.lobbies.pop(lobby.lobby_id, None)
        elif self.members(lobby):
            await self.update(lobby)

    def lobby_rows(self):
        rows = []
        for lobby in self.lobbies.values():
            rows.append({"lobby_id": lobby.lobby_id, "name": lobby.name, "game_name": lobby.game_name,
                         "game_version": lobby.game_version, "player_count": len(lobby.seats),
                         "max_slots": lobby.max_slots, "has_password": bool(lobby.password),
                         "allow_spectators": lobby.allow_spectators,
                         "host_endpoint": "127.0.0.1:7777"})
        return rows + self.extra_lobbies

    async def handle(self, client, text):
        try:
            msg = json.loads(text)
        except ValueError:
            return
        if not isinstance(msg, dict):
            return
        op = msg.get("op", "")
        replies = self.script.get("replies", {})
        if op in replies:
            for r in replies[op]:
                await self.send(client, r)
            return
        lobby = client.lobby
        if op == "hello":
            client.display_name = msg.get("display_name", "")
            client.game_name = msg.get("game_name", "")
            client.session = msg.get("session", "")
        elif op == "list":
            players = [{"display_name": c.display_name, "game_name": c.game_name,
                        "tag": c.player_id[:11],
                        "lobby_id": c.lobby.lobby_id if c.lobby else "",
                        "lobby_name": c.lobby.name if c.lobby else "",
                        "hosting": bool(c.lobby and c.lobby.host is c)}
                       for c in self.clients if c.display_name]
            players += self.script.get("players", [])
            await self.send(client, {"op": "lobby_list", "lobbies": self.lobby_rows(), "players": players})
        elif op == "get_turn_credentials":
            await self.send(client, {"op": "turn_credentials", "ok": True, "stun_host": "127.0.0.1",
                                     "turn_host": "127.0.0.1", "username": "u", "password": "p",
                                     "stun_port": 3478, "turn_port": 3478, "ttl_secs": 600})
        elif op == "create":
            if lobby is not None:
                await self.send(client, {"op": "error", "code": "already_in_lobby"})
                return
            self.lobby_count += 1
            lobby = Lobby("L%d" % self.lobby_count, msg.get("name", ""), client, msg)
            self.lobbies[lobby.lobby_id] = lobby
            lobby.seats[0] = client
            client.lobby = lobby
            client.display_name = msg.get("display_name", client.display_name)
            await self.send(client, dict(self.room(lobby), op="created", local_slot=0))
        elif op == "join":
            target = self.lobbies.get(msg.get("lobby_id", ""))
            if target is None:
                await self.send(client, {"op": "error", "code": "gone"})
                return
            if lobby is not None:
                await self.send(client, {"op": "error", "code": "already_in_lobby"})
                return
            if target.password and msg.get("password", "") != target.password:
                await self.send(client, {"op": "error", "code": "bad_password"})
                return
            free = [s for s in range(target.max_slots) if s not in target.seats]
            if not free:
                await self.send(client, {"op": "error", "code": "full"})
                return
            target.seats[free[0]] = client
            client.lobby = target
            bind = msg.get("guest_bind", "")
            if bind and not bind.startswith("0.0.0.0"):
                target.guest_endpoint = bind
            client.display_name = msg.get("display_name", client.display_name)
            await self.send(client, dict(self.room(target), op="joined", local_slot=free[0]))
            await self.update(target)
        elif op == "leave":
            await self.remove(client, "left")
        elif lobby is None:
            return
        elif op == "kick":
            if lobby.host is not client:
                return
            seat = msg.get("slot")
            victim = lobby.seats.get(seat) or lobby.spectators.get(seat)
            if victim is not None and victim is not client:
                await self.remove(victim, "kicked")
        elif op in ("move", "seat_move"):
            if op == "move" and lobby.host is not client:
                return
            frm = msg.get("from_slot") if op == "move" else self.seat_of(lobby, client)
            to = msg.get("to_slot")
            who = lobby.seats.get(frm) or lobby.spectators.get(frm)
            if who is None or to in lobby.seats or to in lobby.spectators:
                return
            lobby.seats.pop(frm, None)
            lobby.spectators.pop(frm, None)
            (lobby.spectators if isinstance(to, int) and to >= 64 else lobby.seats)[to] = who
            await self.update(lobby)
        elif op == "seat_swap_request":
            target = lobby.seats.get(msg.get("target_slot"))
            if target is not None:
                await self.send(target, {"op": "seat_swap_ask", "asker_player_id": client.player_id,
                                         "asker_name": client.display_name,
                                         "from_slot": self.seat_of(lobby, client)})
        elif op == "seat_swap_answer":
            asker = next((c for c in self.members(lobby) if c.player_id == msg.get("asker_player_id")), None)
            if asker is None:
                return
            accept = bool(msg.get("accept"))
            if accept:
                a, b = self.seat_of(lobby, asker), self.seat_of(lobby, client)
                lobby.seats[a], lobby.seats[b] = client, asker
            await self.send(asker, {"op": "seat_swap_result", "accept": accept})
            if accept:
                await self.update(lobby)
        elif op == "set_ready":
            client.ready = bool(msg.get("ready"))
            client.bios_offer = msg.get("bios_offer")
            client.memcard_offer = msg.get("memcard_offer")
            await self.update(lobby)
        elif op == "start":
            # The match starts: every member gets the room, its endpoints,
            # a fresh session id and the host's match caps.
            if lobby.host is not client:
                return
            self.launches += 1
            body = dict(self.room(lobby), op="launch", session_id=100 + self.launches, transport="lan")
            if isinstance(msg.get("match_caps"), dict):
                body["match_caps"] = msg["match_caps"]
            for c in self.members(lobby):
                await self.send(c, body)
        elif op == "chat":
            self.mid += 1
            for c in self.members(lobby):
                await self.send(c, {"op": "chat", "text": msg.get("text", ""), "from_player_id": client.player_id,
                                    "from": client.display_name, "mid": "m%d" % self.mid})
        elif op == "signal":
            # The ICE signalling relay: to one member, or to every other one.
            to = msg.get("to_player_id", "")
            out = {"op": "signal", "type": msg.get("type", 0), "flag": msg.get("flag", 0),
                   "text": msg.get("text", ""), "from_player_id": client.player_id}
            for c in self.members(lobby):
                if c is not client and (not to or c.player_id == to):
                    await self.send(c, out)

    async def serve_client(self, ws, path=None):
        self.count += 1
        client = Client(ws, self.count)
        self.clients.append(client)
        try:
            if not self.script.get("no_welcome"):
                await self.send(client, {"op": "welcome", "player_id": client.player_id})
            async for message in ws:
                if isinstance(message, bytes):
                    continue
                self.note(client, message)
                await self.handle(client, message)
        except websockets.ConnectionClosed:
            pass
        finally:
            self.clients.remove(client)
            await self.remove(client, None)

    async def control(self, line):
        cmd = json.loads(line)
        what = cmd.get("cmd")
        if what == "quit":
            return False
        targets = [c for c in self.clients if cmd.get("to", "*") in ("*", c.player_id)]
        if what == "send":
            for c in targets:
                await self.send(c, cmd["text"])
        elif what == "close":
            # Not awaited: the handshake finishes while the test pumps its client.
            for c in targets:
                asyncio.get_running_loop().create_task(c.ws.close())
        elif what == "lobby":
            self.extra_lobbies.append(cmd["lobby"])
        return True


async def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--record", required=True)
    ap.add_argument("--control", required=True)
    ap.add_argument("--script")
    ap.add_argument("--tls-cert")
    ap.add_argument("--tls-key")
    args = ap.parse_args()
    server = Server(args)
    ctx = None
    if args.tls_cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.tls_cert, args.tls_key)
    loop = asyncio.get_running_loop()
    lines = asyncio.Queue()

    def read_control():
        with open(args.control, encoding="utf-8") as control:
            for line in control:
                loop.call_soon_threadsafe(lines.put_nowait, line)
        loop.call_soon_threadsafe(lines.put_nowait, None)

    async with websockets.serve(server.serve_client, "127.0.0.1", 0, ssl=ctx, ping_interval=None,
                                compression=None) as ws_server:
        port = ws_server.sockets[0].getsockname()[1]
        print("PORT %d" % port, flush=True)
        threading.Thread(target=read_control, daemon=True).start()
        while True:
            line = await lines.get()
            if line is None:
                break
            if not line.strip():
                continue
            go_on = await server.control(line)
            print("OK", flush=True)
            if not go_on:
                # No waiting for clients that are still connected.
                server.record.flush()
                os._exit(0)


if __name__ == "__main__":
    asyncio.run(main())
