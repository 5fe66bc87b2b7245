#!/usr/bin/env python3
"""An asset item's events as the page receives them from the browser host's event socket, against the simulator:
"item_started" then "item_completed" with their 18 keys in byte order, on the server route and each direct backend,
and the reply's seven keys in order.

Usage: asset_events_test.py PATH_TO_BROWSER_HOST PATH_TO_SIM_SERVER
"""
import asyncio
import json
import os
import struct
import subprocess
import sys
import tempfile
import urllib.request
import zlib

import websockets

TOKEN = "tok-asset-events"
SIM_TOKEN = "simtok-demo-00000000000000000000"
EVENT_KEYS = sorted(["type", "batchRunId", "itemId", "index", "total", "fileName", "assetType", "quality", "source",
                     "originalPath", "outputPath", "currentResultPath", "outputTargetPath", "status", "progressText",
                     "errorMessage", "retryCount", "creditsCost"])
REPLY_KEYS = ["itemId", "outputPath", "creditsCost", "cloudTaskId", "serverResultUrl", "status", "errorMessage"]


def ordered(text):
    return json.loads(text, object_pairs_hook=list)


def tiny_png():
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    raw = b"".join(b"\x00" + b"\x80\x40\x20" * 4 for _ in range(3))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 4, 3, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def start_line(proc, prefix):
    for _ in range(8):
        line = proc.stdout.readline()
        if line.startswith(prefix) or not line:
            return line
    return ""


def post(port, path, body):
    req = urllib.request.Request(f"http://127.0.0.1:{port}/{path}", data=body.encode(), method="POST",
                                 headers={"Authorization": f"Bearer {TOKEN}", "Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=120) as r:
        return r.read().decode()


async def next_asset_event(ws):
    while True:
        frame = ordered(await asyncio.wait_for(ws.recv(), 60))
        frame = dict(frame) if isinstance(frame, list) else frame
        if frame.get("event") == "asset-batch-item-event":
            return frame["payload"]


async def check(port, sim_url, work):
    ref = os.path.join(work, "ref.png")
    with open(ref, "wb") as f:
        f.write(tiny_png())
    async with websockets.connect(f"ws://127.0.0.1:{port}/ipc/events?token={TOKEN}") as ws:
        # The subscription is in place once an event sent through the host arrives.
        post(port, "test/emit", '{"event":"ready","payload":1}')
        while ordered(await asyncio.wait_for(ws.recv(), 10))[0][1] != "ready":
            pass
        for backend in ["xais", "xais_async", "ai521_async", "dbgoc_async"]:
            output = os.path.join(work, backend, "hero.JPG")
            item = {"item_id": "i-" + backend, "batch_run_id": "run", "index": 3, "total": 6, "asset": "hero",
                    "asset_type": "character", "model": "gpt-image-2", "quality": "high", "aspect_ratio": "1:1",
                    "references": ["", ref], "prompt": "a knight", "source": "s", "output": " " + output,
                    "backend": backend, "base_url": "", "api_key": "", "cloud_server": sim_url, "token": SIM_TOKEN}
            loop = asyncio.get_running_loop()
            call = loop.run_in_executor(None, post, port, "ipc/generate_asset_batch_item", json.dumps({"input": item}))
            started = await next_asset_event(ws)
            completed = await next_asset_event(ws)
            reply = ordered(await call)
            reply = dict(reply)
            assert reply["ok"] is True, (backend, reply)
            value = reply["value"]
            assert [k for k, _ in value] == REPLY_KEYS, (backend, value)
            assert dict(value)["outputPath"] == output, (backend, value)
            for payload, kind, progress in [(started, "item_started", "正在生成"),
                                            (completed, "item_completed", "已完成")]:
                keys = [k for k, _ in payload]
                assert keys == EVENT_KEYS, (backend, keys)
                p = dict(payload)
                assert p["type"] == kind and p["progressText"] == progress, (backend, p)
                assert p["retryCount"] == 0 and p["itemId"] == "i-" + backend and p["originalPath"] == ref, p
            assert dict(completed)["outputPath"] == output, completed
            with open(output, "rb") as f:
                assert f.read(3) == b"\xff\xd8\xff", backend


def main():
    host_binary, sim_server = sys.argv[1], sys.argv[2]
    with tempfile.TemporaryDirectory() as home:
        sim = subprocess.Popen(["node", sim_server, "--port", "0", "--parent-pid", str(os.getpid())],
                               stdout=subprocess.PIPE, text=True)
        try:
            line = start_line(sim, "marlix-sim listening on ")
            assert line, "simulator did not start"
            sim_url = line.strip()[len("marlix-sim listening on "):].rstrip("/")
            with urllib.request.urlopen(sim_url + "/__sim/origins", timeout=10) as r:
                settings = json.loads(r.read())["settings"]
            urllib.request.urlopen(urllib.request.Request(sim_url + "/__sim/clock", data=b'{"speed":20}',
                                                          method="POST",
                                                          headers={"Content-Type": "application/json"}), timeout=10)
            env = dict(os.environ, HOME=home, XDG_DATA_HOME=home + "/data", XDG_CACHE_HOME=home + "/cache",
                       XDG_CONFIG_HOME=home + "/config", MARLIX_HOST_PORT="0", MARLIX_HOST_TOKEN=TOKEN,
                       MARLIX_PLUGIN_PORT="0")
            for key, value in settings.items():
                if key != "cloud_server":
                    env["MARLIX_" + key.upper()] = value
            host = subprocess.Popen([host_binary], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                    text=True)
            try:
                prefix = "marlix-browser-host listening on http://127.0.0.1:"
                line = start_line(host, prefix)
                assert line.startswith(prefix), line
                port = int(line[len(prefix):].strip().rstrip("/"))
                work = os.path.join(home, "work")
                os.makedirs(work)
                asyncio.run(check(port, sim_url, work))
            finally:
                host.terminate()
                host.wait(10)
        finally:
            sim.terminate()
            sim.wait(10)
    print("asset events: ok")


if __name__ == "__main__":
    main()
