#!/usr/bin/env python3
"""g++ 12 destroys a temporary built inside a co_await expression twice when it owns memory: a brace-initialised
aggregate (`co_await f(Req{...})`) or a lambda that captures by value (`co_await blocking(rt, [x] { ... })`). Both
must be named before the co_await; a lambda capturing only references is trivially destroyed and safe. This check
finds them in the sources, tests and benchmarks.
Usage: co_await_temporaries.py ROOT
"""
import pathlib
import re
import sys

# The statement from `co_await` to its `;`, searched for a braced temporary or a lambda introducer.
AGGREGATE = re.compile(r"[A-Za-z0-9_>]\{[^}]")
LAMBDA = re.compile(r"\[([^\]\[]*)\]\s*(\([^)]*\))?\s*(mutable\s*)?(->[^{;]*)?\{")
COMMENT = re.compile(r"//[^\n]*")


def owning_lambda(stmt):
    for m in LAMBDA.finditer(stmt):
        captures = [c.strip() for c in m.group(1).split(",") if c.strip()]
        if any(not c.startswith("&") and c != "this" for c in captures):
            return True
    return False


def statements(text):
    for m in re.finditer(r"\bco_await\b", text):
        end = text.find(";", m.end())
        yield m.start(), text[m.start(): end if end >= 0 else len(text)]


def main():
    root = pathlib.Path(sys.argv[1])
    found = []
    for path in sorted(list(root.glob("src/**/*.[ch]pp")) + list(root.glob("tests/**/*.[ch]pp")) +
                       list(root.glob("bench/**/*.cpp"))):
        text = COMMENT.sub("", path.read_text(encoding="utf-8", errors="replace"))
        for start, stmt in statements(text):
            if AGGREGATE.search(stmt) or owning_lambda(stmt):
                line = text.count("\n", 0, start) + 1
                found.append(f"{path.relative_to(root)}:{line}: {stmt.splitlines()[0].strip()}")
    if found:
        print("temporaries inside co_await (name them first):")
        print("\n".join(found))
        return 1
    print("co_await temporaries: none")
    return 0


if __name__ == "__main__":
    sys.exit(main())
