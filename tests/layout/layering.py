"""The layering of src/: which subsystem folder includes which, which
library links which, and the cycles in either graph."""

import os
import re

INCLUDE = re.compile(r'^\s*#\s*include\s+"([a-z0-9_]+)/[^"]+"', re.M)


def include_graph(src):
    """{folder: {included folder: [files that include it]}} for the folders
    below src (sources and headers)."""
    folders = sorted(d for d in os.listdir(src) if os.path.isdir(os.path.join(src, d)))
    graph = {f: {} for f in folders}
    for folder in folders:
        top = os.path.join(src, folder)
        for root, _, names in os.walk(top):
            for name in sorted(names):
                if not name.endswith((".h", ".cpp")):
                    continue
                path = os.path.join(root, name)
                with open(path, encoding="utf-8", errors="replace") as f:
                    text = f.read()
                for target in INCLUDE.findall(text):
                    if target != folder and target in graph:
                        graph[folder].setdefault(target, []).append(os.path.relpath(path, src))
    return graph


def files_naming(src, pattern, exclude=()):
    """The files below src, outside the folders in exclude, whose text
    matches the regular expression."""
    found = []
    expression = re.compile(pattern)
    for folder in sorted(os.listdir(src)):
        if folder in exclude or not os.path.isdir(os.path.join(src, folder)):
            continue
        for root, _, names in os.walk(os.path.join(src, folder)):
            for name in sorted(names):
                if name.endswith((".h", ".cpp")):
                    with open(os.path.join(root, name), encoding="utf-8", errors="replace") as f:
                        if expression.search(f.read()):
                            found.append(os.path.relpath(os.path.join(root, name), src))
    return found


def link_graph(path):
    """{library: [libraries it links]} from the file the build writes, one
    line "target:dep;dep;..." per library; only our own libraries count."""
    graph = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.strip()
            if not line:
                continue
            target, _, links = line.partition(":")
            graph[target] = [l for l in links.split(";") if l]
    for target in graph:
        graph[target] = [l for l in graph[target] if l in graph and l != target]
    return graph


def cycles(graph):
    """The cycles of a graph {node: iterable of nodes}, each as a list of
    nodes from its smallest back to it; one per strongly connected part
    with more than one node (found by Tarjan's algorithm)."""
    index, low, stack, on_stack, parts = {}, {}, [], set(), []

    def visit(node):
        index[node] = low[node] = len(index)
        stack.append(node)
        on_stack.add(node)
        for nxt in graph.get(node, ()):
            if nxt not in index:
                visit(nxt)
                low[node] = min(low[node], low[nxt])
            elif nxt in on_stack:
                low[node] = min(low[node], index[nxt])
        if low[node] == index[node]:
            part = []
            while True:
                top = stack.pop()
                on_stack.discard(top)
                part.append(top)
                if top == node:
                    break
            if len(part) > 1:
                parts.append(set(part))

    for node in sorted(graph):
        if node not in index:
            visit(node)
    return [one_cycle(graph, part) for part in parts]


def one_cycle(graph, part):
    """A closed path through the smallest node of a strongly connected part."""
    start = min(part)
    # Breadth-first from start back to start, inside the part.
    paths = {start: [start]}
    queue = [start]
    while queue:
        node = queue.pop(0)
        for nxt in sorted(graph.get(node, ())):
            if nxt not in part:
                continue
            if nxt == start:
                return paths[node] + [start]
            if nxt not in paths:
                paths[nxt] = paths[node] + [nxt]
                queue.append(nxt)
    return sorted(part)


def describe(cycle, graph):
    """A cycle with, for an include graph, the first file of each step."""
    steps = []
    for a, b in zip(cycle, cycle[1:]):
        files = graph[a][b] if isinstance(graph[a], dict) else None
        steps.append("%s -> %s%s" % (a, b, " (%s)" % files[0] if files else ""))
    return "; ".join(steps)
