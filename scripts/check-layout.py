#!/usr/bin/env python3
"""Fails when a source file includes a folder of src/ that its own folder may not use, or when
two headers define a type of the same name.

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


def main() -> int:
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent)
    problems = check(root)
    for p in problems:
        print(p, file=sys.stderr)
    if problems:
        print(f"check-layout: {len(problems)} problem(s) with the layer order or type names", file=sys.stderr)
        return 1
    print("check-layout: every include follows the layer order; no type name is defined twice")
    return 0


if __name__ == "__main__":
    sys.exit(main())
