#!/usr/bin/python3
"""A local plugin written against another WebSocket implementation (Debian's python3-websockets).

plugin_peer.py URL MODE [ARG]
  listen          print "connected", then "message {text}" per frame, then "closed {code}"
  chatter         send a text and a binary frame and a ping, print "pong", then as listen
  close           print "connected", close, print "closed {code}"
  origin ORIGIN   handshake with that Origin header: print "accepted" or "refused {status}"
"""
import asyncio
import sys

import websockets


async def listen(ws):
    print("connected", flush=True)
    try:
        async for message in ws:
            print("message " + message, flush=True)
    except websockets.exceptions.ConnectionClosed:
        pass
    print(f"closed {ws.close_code}", flush=True)


async def main():
    sys.stdout.reconfigure(encoding="utf-8")
    url, mode = sys.argv[1], sys.argv[2]
    if mode == "origin":
        try:
            async with websockets.connect(url, origin=sys.argv[3]):
                print("accepted", flush=True)
        except websockets.exceptions.InvalidStatusCode as e:
            print(f"refused {e.status_code}", flush=True)
        return
    async with websockets.connect(url) as ws:
        if mode == "listen":
            await listen(ws)
        elif mode == "chatter":
            await ws.send("hello from the plugin")
            await ws.send(b"\x00\x01\x02")
            pong = await ws.ping(b"are you there")
            await asyncio.wait_for(pong, 10)
            print("pong", flush=True)
            await listen(ws)
        elif mode == "close":
            print("connected", flush=True)
            await ws.close()
            print(f"closed {ws.close_code}", flush=True)


asyncio.run(main())
