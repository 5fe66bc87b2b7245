#!/usr/bin/env python3
"""The modules of src/ form a layering only while their link graph has no cycle: CMake links cyclic static
libraries without complaint, so a link added the wrong way would pass unnoticed. Reads the graph CMake writes at
configure time (one line "module: dependency ..." per module), prints each module's dependencies among the
modules, and fails naming a cycle when there is one.
Usage: module_cycles.py MODULE_GRAPH
       module_cycles.py --expect-cycle "a -> b -> a" MODULE_GRAPH   (its own test: passes only on that cycle's report)
"""
import re
import sys


def read_graph(path):
    graph = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            if ":" not in line:
                continue
            module, deps = line.split(":", 1)
            graph[module.strip()] = [d for d in re.split(r"[\s,]+", deps) if d]
    # Outside libraries (SQLite, Boost, ...) are leaves, not modules.
    return {m: [d for d in deps if d in graph] for m, deps in graph.items()}


def find_cycle(graph):
    state = {}  # absent: not seen; 1: on the current path; 2: done
    path = []

    def visit(node):
        state[node] = 1
        path.append(node)
        for dep in graph[node]:
            if state.get(dep) == 1:
                return path[path.index(dep):] + [dep]
            if dep not in state:
                found = visit(dep)
                if found:
                    return found
        path.pop()
        state[node] = 2
        return None

    for node in sorted(graph):
        if node not in state:
            found = visit(node)
            if found:
                return found
    return None


def check(path):
    """Prints the graph and the verdict; answers the exit status and the report line."""
    graph = read_graph(path)
    if not graph:
        report = "no modules in " + path
        print(report)
        return 1, report
    for module in sorted(graph):
        print(f"{module}: {' '.join(sorted(graph[module])) or '-'}")
    cycle = find_cycle(graph)
    if cycle:
        report = "cycle in the module graph: " + " -> ".join(cycle)
        print(report)
        return 1, report
    print(f"{len(graph)} modules, no cycle")
    return 0, None


def main():
    args = sys.argv[1:]
    if len(args) == 3 and args[0] == "--expect-cycle":
        status, report = check(args[2])
        expected = "cycle in the module graph: " + args[1]
        if status != 0 and report == expected:
            return 0
        print(f"expected a failure reporting \"{expected}\"")
        return 1
    if len(args) != 1:
        print(__doc__)
        return 2
    return check(args[0])[0]


if __name__ == "__main__":
    sys.exit(main())
