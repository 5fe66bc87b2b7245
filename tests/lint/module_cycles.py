#!/usr/bin/env python3
"""The modules of src/ form a layering only while their link graph has no cycle: CMake links cyclic static
libraries without complaint, so a link added the wrong way would pass unnoticed. Reads the graph CMake writes at
configure time (one line "module: dependency ..." per module), prints each module's dependencies among the
modules, and fails naming a cycle when there is one.
Usage: module_cycles.py MODULE_GRAPH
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


def main():
    graph = read_graph(sys.argv[1])
    if not graph:
        print("no modules in " + sys.argv[1])
        return 1
    for module in sorted(graph):
        print(f"{module}: {' '.join(sorted(graph[module])) or '-'}")
    cycle = find_cycle(graph)
    if cycle:
        print("cycle in the module graph: " + " -> ".join(cycle))
        return 1
    print(f"{len(graph)} modules, no cycle")
    return 0


if __name__ == "__main__":
    sys.exit(main())
