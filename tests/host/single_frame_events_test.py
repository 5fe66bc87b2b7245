#!/usr/bin/env python3
"""A confirmation and a restore through the browser host send their events after the commit, the batch item first,
with the keys and values the page reads. Rows and files are planted with Python's own sqlite3, so the test shares no
code with the core.

Usage: single_frame_events_test.py PATH_TO_BROWSER_HOST APP_IDENTIFIER
"""
import asyncio
import json
import os
import sqlite3
import subprocess
import sys
import tempfile
import urllib.request

import websockets

TOKEN = "tok-single-frame"
ITEM_KEYS = ["batchRunId", "creditsCost", "currentResultPath", "errorMessage", "fileName", "index", "inputImageUrl",
             "itemId", "originalPath", "outputPath", "outputTargetPath", "progressText", "retryCount",
             "reviewStatus", "status", "total", "type"]


def start_host(binary, home):
    env = dict(os.environ, HOME=home, XDG_DATA_HOME=home + "/data", XDG_CACHE_HOME=home + "/cache",
               XDG_CONFIG_HOME=home + "/config", MARLIX_HOST_PORT="0", MARLIX_HOST_TOKEN=TOKEN,
               MARLIX_PLUGIN_PORT="0")
    proc = subprocess.Popen([binary], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    prefix = "marlix-browser-host listening on http://127.0.0.1:"
    for _ in range(4):
        line = proc.stdout.readline()
        if line.startswith(prefix) or not line:
            break
    assert line.startswith(prefix), line
    return proc, int(line[len(prefix):].strip().rstrip("/"))


def call(port, command, args):
    return post(port, f"ipc/{command}", args)


def post(port, path, args):
    req = urllib.request.Request(f"http://127.0.0.1:{port}/{path}", data=json.dumps(args).encode(),
                                 method="POST",
                                 headers={"Authorization": f"Bearer {TOKEN}", "Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=30) as r:
        return json.loads(r.read().decode())


def plant(db_path, out, candidate):
    con = sqlite3.connect(db_path)
    target = os.path.join(out, "a.png")
    con.execute("INSERT INTO batch_runs (id, input_dir, output_dir, status, total_count) "
                "VALUES ('r', '/in', ?, 'failed', 0)", (out,))
    con.execute("INSERT INTO batch_items (id, batch_run_id, item_index, file_name, original_path, output_path, "
                "status, credits_cost) VALUES ('i', 'r', 4, 'a.png', '/in/a.png', ?, 'completed', 2)", (target,))
    con.execute("INSERT INTO single_frame_tasks (id, source_type, status, source_batch_run_id, "
                "source_batch_item_id, output_target_path, error_message) "
                "VALUES ('t', 'batch_result_rework', 'failed', 'r', 'i', ?, 'old error')", (target,))
    con.execute("INSERT INTO single_frame_candidates (id, task_id, path, status) VALUES ('c', 't', ?, 'generated')",
                (candidate,))
    con.commit()
    con.close()
    return target


async def check(port, target):
    async with websockets.connect(f"ws://127.0.0.1:{port}/ipc/events?token={TOKEN}") as ws:
        # Once a marker comes back the subscription is registered.
        post(port, "test/emit", {"event": "ready", "payload": {}})
        assert json.loads(await asyncio.wait_for(ws.recv(), 10))["event"] == "ready"
        reply = await asyncio.get_running_loop().run_in_executor(
            None, call, port, "confirm_single_frame_candidate", {"taskId": "t", "candidateId": "c"})
        assert reply["ok"], reply
        first = json.loads(await asyncio.wait_for(ws.recv(), 10))
        second = json.loads(await asyncio.wait_for(ws.recv(), 10))
        assert first["event"] == "batch-item-event", first
        item = first["payload"]
        assert list(item) == ITEM_KEYS, list(item)
        assert item["type"] == "item_completed" and item["progressText"] == "已单帧返修", item
        assert item["outputPath"] == target and item["outputTargetPath"] == target, item
        assert item["status"] == "reworked" and item["reviewStatus"] == "approved", item
        assert item["total"] == 5 and item["index"] == 4 and item["creditsCost"] == 2.0, item  # no total: index + 1
        assert second == {"event": "single-frame-event",
                          "payload": {"errorMessage": None, "message": "候选图已确认并写回澜影", "status": "confirmed",
                                      "taskId": "t", "type": "task_completed"}}, second
        assert list(reply["value"]) == ["task", "batchItem", "version"], reply
        assert "creditsCost" not in reply["value"]["batchItem"], reply

        version = reply["value"]["version"]["id"]
        reply = await asyncio.get_running_loop().run_in_executor(
            None, call, port, "restore_batch_item_version", {"versionId": version})
        assert reply["ok"], reply
        restored = json.loads(await asyncio.wait_for(ws.recv(), 10))
        assert restored["event"] == "batch-item-event", restored
        assert restored["payload"]["progressText"] == "已回滚澜影版本", restored
        assert restored["payload"]["reviewStatus"] == "unreviewed", restored
        # A restore sends no single-frame event: the next frame is the marker emitted here.
        post(port, "test/emit", {"event": "marker", "payload": {}})
        marker = json.loads(await asyncio.wait_for(ws.recv(), 10))
        assert marker["event"] == "marker", marker


def main():
    binary, identifier = sys.argv[1], sys.argv[2]
    with tempfile.TemporaryDirectory() as home:
        proc, port = start_host(binary, home)
        try:
            out = os.path.join(home, "out")
            os.makedirs(out)
            candidate = os.path.join(home, "c.png")
            with open(candidate, "wb") as f:
                f.write(b"new\x00bytes")
            target = plant(os.path.join(home, "data", identifier, "marlix.db"), out, candidate)
            with open(target, "wb") as f:
                f.write(b"old\x00bytes")
            asyncio.run(check(port, target))
            with open(target, "rb") as f:
                assert f.read() == b"old\x00bytes"
        finally:
            proc.terminate()
            proc.wait(10)
    print("single-frame events: ok")


if __name__ == "__main__":
    main()
