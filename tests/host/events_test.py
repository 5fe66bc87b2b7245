#!/usr/bin/env python3
"""Events reach every subscriber of the browser host's event socket, in order, with the payload's own key order.

A second WebSocket implementation (Python's websockets) is the peer, so the test does not share code with the host.
Usage: events_test.py PATH_TO_BROWSER_HOST
"""
import asyncio
import json
import os
import subprocess
import sys
import tempfile
import urllib.request

import websockets


def start_host(binary, home):
    env = dict(os.environ, HOME=home, XDG_DATA_HOME=home + "/data", XDG_CACHE_HOME=home + "/cache",
               XDG_CONFIG_HOME=home + "/config", MARLIX_HOST_PORT="0", MARLIX_HOST_TOKEN="tok-123",
               MARLIX_PLUGIN_PORT="0")
    proc = subprocess.Popen([binary], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    prefix = "marlix-browser-host listening on http://127.0.0.1:"
    # The plugin server announces itself on the same output, before or after the host.
    for _ in range(4):
        line = proc.stdout.readline()
        if line.startswith(prefix) or not line:
            break
    assert line.startswith(prefix), line
    return proc, int(line[len(prefix):].strip().rstrip("/"))


def post(port, path, body, token="tok-123"):
    req = urllib.request.Request(f"http://127.0.0.1:{port}/{path}", data=body.encode(), method="POST",
                                 headers={"Authorization": f"Bearer {token}", "Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=10) as r:
        return r.status, r.read().decode()


async def check(port):
    # A wrong token is refused at the handshake.
    try:
        async with websockets.connect(f"ws://127.0.0.1:{port}/ipc/events?token=wrong"):
            raise AssertionError("handshake with a wrong token succeeded")
    except websockets.exceptions.InvalidStatusCode as e:
        assert e.status_code == 401, e.status_code

    url = f"ws://127.0.0.1:{port}/ipc/events?token=tok-123"
    async with websockets.connect(url) as a, websockets.connect(url) as b:
        # Both are subscribed once their handshakes are answered: no pause before emitting.
        for i in range(20):
            payload = json.dumps({"z": i, "a": "中文", "m": None}, ensure_ascii=False)
            post(port, "test/emit", '{"event":"sidecar-log","payload":' + payload + "}")
        for ws in (a, b):
            for i in range(20):
                frame = await asyncio.wait_for(ws.recv(), 30)
                expected = '{"event":"sidecar-log","payload":{"z":%d,"a":"中文","m":null}}' % i
                assert frame == expected, frame
        # A client frame that is no call is answered as such; the socket stays usable for events.
        await a.send("hello")
        post(port, "test/emit", '{"event":"batch-item-event","payload":{"k":1}}')
        frames = [await asyncio.wait_for(a.recv(), 30) for _ in range(2)]
        assert '{"event":"batch-item-event","payload":{"k":1}}' in frames, frames


def main():
    binary = sys.argv[1]
    with tempfile.TemporaryDirectory() as home:
        proc, port = start_host(binary, home)
        try:
            asyncio.run(check(port))
        finally:
            proc.terminate()
            proc.wait(10)
    print("events: ok")


if __name__ == "__main__":
    main()
