#!/usr/bin/env python3
"""Writes a sanitizer tree's test list as tests of the ordinary run: each test the tree's own CTest would run (its
label), under PREFIX.{name}, through run.sh, with the tree's own command, folder, environment and limits, labelled
"sanitize" and PREFIX, and needing FIXTURE (the step that builds the tree), with the CTest COST given. EXCLUDE names
single tests the suites' programs leave out (GoogleTest's "Suite.Test:Suite.Other", given to them as GTEST_FILTER).
A few suites of one program run as one test (--marlix_suite=A:B:C): a sanitized process spends half a second of
processor time starting and ending, on a par with a whole small suite.

mirror.py CTEST TREE RUN PREFIX FIXTURE OUT LABEL COST [EXCLUDE]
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


# Suites per test: enough to make the start a small share, few enough that the tests still spread over the cores.
GROUP = 6
SUITE_FLAG = "--marlix_suite="


def suite_of(test):
    command = test["command"]
    if len(command) == 2 and command[1].startswith(SUITE_FLAG):
        return command[1][len(SUITE_FLAG):]
    return None


def grouped(tests):
    """The tests with consecutive suites of one program and the same properties as one: (name, command, properties)."""
    out = []
    for test in tests:
        suite = suite_of(test)
        last = out[-1] if out else None
        if (suite and last and last["suites"] and len(last["suites"]) < GROUP
                and last["command"][0] == test["command"][0] and last["properties"] == test.get("properties", [])):
            last["suites"].append(suite)
            continue
        out.append({"suites": [suite] if suite else [], "name": test["name"], "command": test["command"],
                    "properties": test.get("properties", [])})
    for entry in out:
        if len(entry["suites"]) > 1:
            entry["name"] = "+".join(entry["suites"])
            entry["command"] = [entry["command"][0], SUITE_FLAG + ":".join(entry["suites"])]
    return out


def main():
    ctest, tree, run, prefix, fixture, out, label, cost = sys.argv[1:9]
    exclude = sys.argv[9] if len(sys.argv) > 9 else ""
    args = [ctest, "--test-dir", tree, "--show-only=json-v1", "-L", label]
    listed = subprocess.run(args, check=True, capture_output=True, text=True).stdout
    lines = []
    for test in grouped(json.loads(listed)["tests"]):
        name = f"{prefix}.{test['name']}"
        command = [run] + test["command"]
        lines.append(f"add_test({quoted(name)} {' '.join(quoted(c) for c in command)})")
        props = [f"LABELS {quoted('sanitize;' + prefix)}", f"FIXTURES_REQUIRED {quoted(fixture)}", f"COST {cost}"]
        environment = [f"GTEST_FILTER=-{exclude}"] if exclude else []
        for prop in test["properties"]:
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
