#!/usr/bin/env python3
"""Writes a sanitizer tree's test list as tests of the ordinary run: each test the tree's own CTest would run (its
label), under PREFIX.{name}, through run.sh, with the tree's own command, folder, environment and limits, labelled
"sanitize" and PREFIX, and needing FIXTURE (the step that builds the tree). EXCLUDE names single tests the suites'
programs leave out (GoogleTest's "Suite.Test:Suite.Other", given to them as GTEST_FILTER).

mirror.py CTEST TREE RUN PREFIX FIXTURE OUT LABEL [EXCLUDE]
"""
import json
import os
import subprocess
import sys

# What a test of the tree brings along; its labels and fixtures are the tree's own business.
KEPT = (
    "WORKING_DIRECTORY",
    "ENVIRONMENT",
    "SKIP_REGULAR_EXPRESSION",
    "PASS_REGULAR_EXPRESSION",
    "FAIL_REGULAR_EXPRESSION",
    "SKIP_RETURN_CODE",
    "WILL_FAIL",
    "DISABLED",
    "TIMEOUT",
    "PROCESSORS",
)


def quoted(value):
    text = str(value)
    fence = "="
    while f"]{fence}]" in text:
        fence += "="
    return f"[{fence}[{text}]{fence}]"


def cmake_value(value):
    if isinstance(value, list):
        return quoted(";".join(str(v) for v in value))
    if isinstance(value, bool):
        return "ON" if value else "OFF"
    if isinstance(value, float) and value.is_integer():
        return str(int(value))
    return quoted(value)


def main():
    ctest, tree, run, prefix, fixture, out, label = sys.argv[1:8]
    exclude = sys.argv[8] if len(sys.argv) > 8 else ""
    args = [ctest, "--test-dir", tree, "--show-only=json-v1", "-L", label]
    listed = subprocess.run(args, check=True, capture_output=True, text=True).stdout
    lines = []
    for test in json.loads(listed)["tests"]:
        name = f"{prefix}.{test['name']}"
        command = [run] + test["command"]
        lines.append(f"add_test({quoted(name)} {' '.join(quoted(c) for c in command)})")
        props = [f"LABELS {quoted('sanitize;' + prefix)}", f"FIXTURES_REQUIRED {quoted(fixture)}"]
        environment = [f"GTEST_FILTER=-{exclude}"] if exclude else []
        for prop in test.get("properties", []):
            if prop["name"] == "ENVIRONMENT":
                environment = prop["value"] + environment
            elif prop["name"] in KEPT:
                props.append(f"{prop['name']} {cmake_value(prop['value'])}")
        if environment:
            props.append(f"ENVIRONMENT {cmake_value(environment)}")
        lines.append(f"set_tests_properties({quoted(name)} PROPERTIES {' '.join(props)})")
    with open(out + ".tmp", "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")
    os.replace(out + ".tmp", out)


if __name__ == "__main__":
    main()
