#!/usr/bin/env python3
"""Fails when a source file includes a folder of src/ that its own folder may not use, when
two headers define a type of the same name, or when the page's modules (ui/src) import each other
in a circle or one view of the main window imports another.

The allowed uses are listed in src/README.md's layer table; this is that table in code. Every
header puts its types in one namespace, so two definitions of one name are two different types
the linker takes for one (the one-definition rule).
"""
import pathlib
import re
import sys

ALLOWED = {
    "base": set(),
    "core": {"base"},
    "platform": {"base", "core"},
    "focus": {"base", "core", "platform"},
    "sync": {"base", "core", "platform", "focus"},
    "reading": {"base", "core", "platform", "focus", "sync"},
    "compose": {"base", "core", "platform", "sync"},
    "accounts": {"base", "core", "platform", "sync", "focus"},
    "host": {"base", "core", "platform"},
    "app": {"base", "core", "platform", "focus", "sync", "reading", "compose", "accounts", "host"},
}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
# A type defined at namespace scope (the code does not indent inside namespaces); not a forward
# declaration, not a member defined out of its class.
TYPE_DEFINITION = re.compile(r"^(?:struct|class|union|enum(?:\s+(?:class|struct))?)\s+([A-Za-z_]\w*)(?![\w:])(?!\s*(?:;|::))")


def duplicate_types(src: pathlib.Path) -> list[str]:
    where: dict[str, list[str]] = {}
    for path in sorted(src.rglob("*.h")):
        for n, line in enumerate(path.read_text(encoding="utf-8", errors="replace").splitlines(), 1):
            m = TYPE_DEFINITION.match(line)
            if m:
                where.setdefault(m.group(1), []).append(f"{path.relative_to(src)}:{n}")
    return [f"type {name} is defined in more than one header: {', '.join(places)}"
            for name, places in sorted(where.items()) if len(places) > 1]


def check(root: pathlib.Path) -> list[str]:
    src = root / "src"
    problems = []
    for path in sorted(src.rglob("*")):
        if path.suffix not in {".h", ".hpp", ".c", ".cc", ".cpp"}:
            continue
        rel = path.relative_to(src)
        folder = rel.parts[0] if len(rel.parts) > 1 else None
        if folder not in ALLOWED:
            problems.append(f"{rel}: src/{folder or ''} is not a known folder")
            continue
        for n, line in enumerate(path.read_text(encoding="utf-8", errors="replace").splitlines(), 1):
            m = INCLUDE.match(line)
            if not m:
                continue
            target = m.group(1).split("/")[0]
            if "/" not in m.group(1) or target not in ALLOWED:
                continue  # generated headers and includes relative to the file
            if target != folder and target not in ALLOWED[folder]:
                problems.append(f"{rel}:{n}: {folder}/ may not include {m.group(1)}")
    return problems + duplicate_types(src)


# The main window's views: each draws one part of the window. A view asks another for something
# through the command layer (router), never by importing it, so the page has one direction: state
# and helpers at the bottom, views above them, the router and the entry module at the top.
PAGE_VIEWS = {"actions", "compose", "focus", "folders", "keyboard", "list", "reader", "shell", "sync"}
PAGE_TOP = {"main", "router"}
IMPORT = re.compile(r"""^\s*(?:import|export)\b[^"']*?\bfrom\s+["'](\.{1,2}/[^"']+)["']|^\s*import\s+["'](\.{1,2}/[^"']+)["']""")


def page_imports(ui_src: pathlib.Path) -> dict[str, list[tuple[str, int]]]:
    graph: dict[str, list[tuple[str, int]]] = {}
    for path in sorted(ui_src.rglob("*.ts")):
        rel = path.relative_to(ui_src).with_suffix("").as_posix()
        edges = graph.setdefault(rel, [])
        for n, line in enumerate(path.read_text(encoding="utf-8", errors="replace").splitlines(), 1):
            m = IMPORT.match(line)
            if not m:
                continue
            target = (path.parent / (m.group(1) or m.group(2))).resolve()
            try:
                edges.append((target.relative_to(ui_src.resolve()).as_posix().removesuffix(".ts"), n))
            except ValueError:
                continue  # outside ui/src
    return graph


def page_cycles(graph: dict[str, list[tuple[str, int]]]) -> list[list[str]]:
    """The strongly connected components with more than one module (or a module importing itself)."""
    index: dict[str, int] = {}
    low: dict[str, int] = {}
    stack: list[str] = []
    on_stack: set[str] = set()
    found: list[list[str]] = []
    counter = [0]

    def visit(v: str) -> None:
        work = [(v, iter(graph.get(v, [])))]
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on_stack.add(v)
        while work:
            node, edges = work[-1]
            advanced = False
            for target, _ in edges:
                if target not in graph:
                    continue
                if target not in index:
                    index[target] = low[target] = counter[0]
                    counter[0] += 1
                    stack.append(target)
                    on_stack.add(target)
                    work.append((target, iter(graph.get(target, []))))
                    advanced = True
                    break
                if target in on_stack:
                    low[node] = min(low[node], index[target])
            if advanced:
                continue
            work.pop()
            if work:
                low[work[-1][0]] = min(low[work[-1][0]], low[node])
            if low[node] == index[node]:
                component = []
                while True:
                    w = stack.pop()
                    on_stack.discard(w)
                    component.append(w)
                    if w == node:
                        break
                if len(component) > 1 or any(t == node for t, _ in graph.get(node, [])):
                    found.append(sorted(component))

    for v in sorted(graph):
        if v not in index:
            visit(v)
    return found


def check_page(root: pathlib.Path) -> list[str]:
    ui_src = root / "ui" / "src"
    if not ui_src.is_dir():
        return []
    graph = page_imports(ui_src)
    problems = [f"ui/src: modules import each other in a circle: {', '.join(c)}" for c in page_cycles(graph)]
    for module, edges in sorted(graph.items()):
        folder, _, name = module.rpartition("/")
        for target, n in edges:
            t_folder, _, t_name = target.rpartition("/")
            if t_folder != "main" or target == module:
                continue
            if t_name in PAGE_TOP and not (folder == "main" and name in PAGE_TOP):
                problems.append(f"ui/src/{module}.ts:{n}: only the entry module may import {target}")
            elif folder == "main" and name in PAGE_VIEWS and t_name in PAGE_VIEWS:
                problems.append(f"ui/src/{module}.ts:{n}: the view {name} may not import the view {t_name}; ask through the router")
            elif t_name in PAGE_VIEWS and not (folder == "main" and name in PAGE_TOP):
                problems.append(f"ui/src/{module}.ts:{n}: {module} is below the views and may not import {target}")
    return problems


def main() -> int:
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent)
    problems = check(root) + check_page(root)
    for p in problems:
        print(p, file=sys.stderr)
    if problems:
        print(f"check-layout: {len(problems)} problem(s) with the layer order, type names or page modules", file=sys.stderr)
        return 1
    print("check-layout: every include follows the layer order; no type name is defined twice; the page's modules depend one way")
    return 0


if __name__ == "__main__":
    sys.exit(main())
