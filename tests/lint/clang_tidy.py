#!/usr/bin/env python3
"""Runs clang-tidy (the checks of .clang-tidy) over every source file of src/ in the build's compile commands and
fails on any finding, naming each once (a header's finding is met in every file that includes it).

clang-tidy takes a quarter of a minute of processor time per file here, most of it in the Asio and JSON headers, so
it runs over the build's translation units: in a unity build (MARLIX_UNITY_BUILD) each unity file checks the sources
it includes in one pass over the headers they share, and their findings name the sources. The units run side by
side and each unit's result is kept: a unit is checked again only when its compile command, the checks, or a file it
includes (the build's dependency record) changed. A tree without that record checks every unit every time. The
results live beside the compiler cache ($MARLIX_TIDY_CACHE, else ~/.cache/marlix-clang-tidy), keyed with the
checkout's and the build's folders left out, so a fresh clone elsewhere (CI's) finds them too.

clang_tidy.py SOURCE BUILD [--jobs N]
"""
import argparse
import concurrent.futures
import hashlib
import json
import os
import re
import shlex
import shutil
import subprocess
import sys
import time

FINDING = re.compile(r"^(?P<file>[^\s:][^:]*):(?P<line>\d+):(?P<col>\d+): (?:warning|error): .*$")
# Where a diagnostic line names a file (findings and their notes).
LOCATION = re.compile(r"^(?P<file>[^\s:][^:]*)(?=:\d+:\d+: )", re.M)
# The first line of a unity file of marlix_unity (CMakeLists.txt) and its includes of the sources it compiles.
UNITY_MARK = "// Unity translation unit (marlix_unity"
UNITY_SOURCE = re.compile(r'^#include "(?P<path>[^"]+\.cpp)"', re.M)


def unity_sources(path):
    """The sources a unity file compiles (real paths), or None when the file is no unity file."""
    try:
        with open(path, encoding="utf-8") as f:
            text = f.read()
    except OSError:
        return None
    if not text.startswith(UNITY_MARK):
        return None
    here = os.path.dirname(path)
    return [os.path.realpath(os.path.join(here, m["path"])) for m in UNITY_SOURCE.finditer(text)]


def real_locations(text):
    """Diagnostics with each file named by its real path: a unity file names its sources relative to itself."""
    return LOCATION.sub(lambda m: os.path.realpath(m["file"]) if os.path.isabs(m["file"]) else m["file"], text)


def ninja_deps(build):
    """The object -> included files record of a Ninja build, or {} when there is none."""
    if not os.path.exists(os.path.join(build, "build.ninja")) or not shutil.which("ninja"):
        return {}
    out = subprocess.run(["ninja", "-C", build, "-t", "deps"], capture_output=True, text=True)
    if out.returncode != 0:
        return {}
    deps, current = {}, None
    for line in out.stdout.splitlines():
        if not line.strip():
            current = None
        elif not line.startswith(" "):
            name, _, state = line.partition(":")
            current = [] if "(VALID)" in state else None
            if current is not None:
                deps[os.path.normpath(os.path.join(build, name))] = current
        elif current is not None:
            current.append(os.path.normpath(os.path.join(build, line.strip())))
    return deps


class Fingerprints:
    """The source tree's and the build's files by their content (a checkout or a new build folder changes times, not
    texts: the unity files and the generated headers are written anew in each); outside files by size and time."""

    def __init__(self, source, build):
        self.inside = (source + os.sep, build + os.sep)
        self.known = {}

    def of(self, path):
        if path not in self.known:
            try:
                if path.startswith(self.inside):
                    with open(path, "rb") as f:
                        self.known[path] = hashlib.sha256(f.read()).hexdigest()
                else:
                    st = os.stat(path)
                    self.known[path] = f"{st.st_size}:{st.st_mtime_ns}"
            except OSError:
                self.known[path] = "missing"
        return self.known[path]


def object_of(entry):
    if "output" in entry:
        return entry["output"]
    args = entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])
    return args[args.index("-o") + 1] if "-o" in args else ""


class Roots:
    """Writes the checkout's and the build's folders as placeholders, so that keys and kept results hold in any
    clone, and puts them back."""

    def __init__(self, source, build):
        self.pairs = [(build + os.sep, "<build>/"), (source + os.sep, "<source>/")]

    def hide(self, text):
        for real, mark in self.pairs:
            text = text.replace(real, mark)
        return text

    def show(self, text):
        for real, mark in self.pairs:
            text = text.replace(mark, real)
        return text


def run_one(entry, build, config, key, cache_dir, roots):
    cached = os.path.join(cache_dir, key + ".txt") if key else None
    if cached and os.path.exists(cached):
        with open(cached, encoding="utf-8") as f:
            return entry["file"], 0, roots.show(f.read()), True
    # The checkout's checks by name: a unity file lies in the build folder, which may be outside the checkout.
    out = subprocess.run(["clang-tidy", f"--config-file={config}", "-p", build, "--quiet", entry["file"]],
                         capture_output=True, text=True)
    text = real_locations(out.stdout + out.stderr)
    if out.returncode == 0 and cached:
        tmp = f"{cached}.{os.getpid()}.tmp"
        with open(tmp, "w", encoding="utf-8") as f:
            f.write(roots.hide(text))
        os.replace(tmp, cached)
    return entry["file"], out.returncode, text, False


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("source")
    parser.add_argument("build")
    # The cores this process may run on (a CI container's or a taskset's), not the machine's.
    parser.add_argument("--jobs", type=int, default=len(os.sched_getaffinity(0)))
    args = parser.parse_args()
    source = os.path.realpath(args.source)
    build = os.path.realpath(args.build)
    if not shutil.which("clang-tidy"):
        print("clang-tidy is not installed (scripts/install-deps installs it): the checks cannot run")
        return 1
    with open(os.path.join(build, "compile_commands.json"), encoding="utf-8") as f:
        commands = json.load(f)
    src = os.path.join(source, "src") + os.sep
    entries, checked_files = [], set()
    for e in commands:
        path = os.path.realpath(os.path.join(e["directory"], e["file"]))
        sources = unity_sources(path) if path.startswith(build + os.sep) else [path]
        ours = [f for f in sources or [] if f.startswith(src)]
        if ours:
            entries.append(e)
            checked_files.update(ours)
    if not entries:
        print(f"no file of {src} in {build}/compile_commands.json")
        return 1

    version = subprocess.run(["clang-tidy", "--version"], capture_output=True, text=True).stdout
    with open(os.path.join(source, ".clang-tidy"), encoding="utf-8") as f:
        config = f.read()
    deps = ninja_deps(build)
    prints = Fingerprints(source, build)
    cache_dir = os.environ.get("MARLIX_TIDY_CACHE") or os.path.join(os.path.expanduser("~"), ".cache", "marlix-clang-tidy")
    os.makedirs(cache_dir, exist_ok=True)
    roots = Roots(source, build)
    keys = {}
    for e in entries:
        obj = os.path.normpath(os.path.join(e["directory"], object_of(e)))
        included = deps.get(obj)
        if included is None:
            continue
        h = hashlib.sha256()
        for part in (version, config, roots.hide(e.get("command", " ".join(e.get("arguments", []))))):
            h.update(part.encode())
        for path in sorted(set(included) | {os.path.realpath(e["file"])}):
            h.update(f"{roots.hide(path)}={prints.of(path)}\n".encode())
        keys[e["file"]] = h.hexdigest()

    # The longest units first (the files a unit includes stand for its length), so that the last to end is a short
    # one: on two cores the lint is the longest test of a cold run.
    def included_count(e):
        return len(deps.get(os.path.normpath(os.path.join(e["directory"], object_of(e))), ()))

    entries.sort(key=included_count, reverse=True)
    started = time.monotonic()
    findings, broken, reused = {}, [], 0
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, args.jobs)) as pool:
        config_file = os.path.join(source, ".clang-tidy")
        jobs = [pool.submit(run_one, e, build, config_file, keys.get(e["file"]), cache_dir, roots) for e in entries]
        for job in concurrent.futures.as_completed(jobs):
            file, code, text, was_cached = job.result()
            reused += was_cached
            if code != 0:
                broken.append((file, text))
            lines = text.splitlines()
            for i, line in enumerate(lines):
                m = FINDING.match(line)
                if m and not os.path.realpath(m["file"]).startswith(build + os.sep):
                    where = os.path.relpath(os.path.realpath(m["file"]), source)
                    findings.setdefault(f"{where}:{m['line']}:{m['col']}", (line, lines[i + 1 : i + 3]))

    for file, text in broken:
        print(f"clang-tidy failed on {file}:\n{text}")
    for where in sorted(findings):
        line, context = findings[where]
        print(line)
        for c in context:
            print(c)
    elapsed = time.monotonic() - started
    print(f"{len(checked_files)} files in {len(entries)} units ({reused} unchanged since their last check), "
          f"{len(findings)} findings, {elapsed:.0f} s with {args.jobs} jobs")
    return 1 if findings or broken else 0


if __name__ == "__main__":
    sys.exit(main())
