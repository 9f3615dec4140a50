#!/usr/bin/env python3
"""Checks that every include of the kit's code follows the map in docs/layout.md.

    scripts/check_layout.py [--root DIR]

The map's first table names each group, its folder and the groups it may include; the second
lists single includes allowed against it, each with its reason. Prints one line per include
the map does not allow (file, line, the include, the two groups) and exits 1 if there is any.
"""
import argparse
import os
import re
import sys

MAP_FILE = "docs/layout.md"
SOURCE_SUFFIXES = (".h", ".hpp", ".cpp", ".cc", ".inc")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^">]+)[">]')
CODE = re.compile(r"`([^`]*)`")


class MapError(Exception):
    pass


def table_rows(text, first_header):
    """The rows of the markdown table whose first header cell is `first_header`, as cell lists."""
    rows, inside = [], False
    for line in text.splitlines():
        cells = [c.strip() for c in line.strip().strip("|").split("|")] if line.startswith("|") else None
        if cells is None:
            if inside:
                break
            continue
        if not inside:
            inside = cells[0] == first_header
            continue
        if set("".join(cells)) <= set("-: "):
            continue
        rows.append(cells)
    return rows


def unquote(cell):
    match = CODE.search(cell)
    return match.group(1) if match else cell


def read_map(root):
    try:
        text = open(os.path.join(root, MAP_FILE), encoding="utf-8").read()
    except OSError as e:
        raise MapError(f"{MAP_FILE}: {e.strerror}")
    groups = {}  # name -> (folder, allowed group names)
    for cells in table_rows(text, "group"):
        if len(cells) < 5:
            raise MapError(f"{MAP_FILE}: a row of the map has {len(cells)} cells, not 5: {cells}")
        name, folder, allowed = cells[0], unquote(cells[1]).rstrip("/"), cells[4]
        groups[name] = (folder, {g.strip() for g in allowed.split(",") if g.strip()} | {name})
    if not groups:
        raise MapError(f"{MAP_FILE}: no map (a table whose first column is 'group')")
    for name, (_, allowed) in groups.items():
        unknown = allowed - groups.keys()
        if unknown:
            raise MapError(f"{MAP_FILE}: group '{name}' may include unknown groups: {', '.join(sorted(unknown))}")
    exceptions = {(unquote(c[0]), unquote(c[1])) for c in table_rows(text, "file") if len(c) >= 2}
    return groups, exceptions


def group_of(path, groups):
    """The group whose folder holds `path` (the longest folder that is a prefix), or None."""
    best = None
    for name, (folder, _) in groups.items():
        if path == folder or path.startswith(folder + "/"):
            if best is None or len(folder) > len(groups[best][0]):
                best = name
    return best


def included_path(spelled, including_file, root):
    """The repository path an include names: relative to the including file when it is there,
    an application-facing header ("kelvana/x.h") in include/, else from the repository root."""
    beside = os.path.normpath(os.path.join(os.path.dirname(including_file), spelled))
    if os.path.exists(os.path.join(root, beside)):
        return beside
    if spelled.startswith("kelvana/"):
        return "include/" + spelled
    return os.path.normpath(spelled)


def source_files(root, groups):
    for folder, _ in groups.values():
        for dirpath, dirnames, filenames in os.walk(os.path.join(root, folder)):
            dirnames.sort()
            for name in sorted(filenames):
                if name.endswith(SOURCE_SUFFIXES):
                    yield os.path.relpath(os.path.join(dirpath, name), root)


def violations(root):
    groups, exceptions = read_map(root)
    found = []
    for path in source_files(root, groups):
        own = group_of(path, groups)
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
            for number, line in enumerate(f, 1):
                match = INCLUDE.match(line)
                if not match:
                    continue
                bracket, spelled = match.groups()
                # A system header, unless it names the kit's own application-facing headers.
                if bracket == "<" and not spelled.startswith("kelvana/"):
                    continue
                target = included_path(spelled, path, root)
                target_group = group_of(target, groups)
                if target_group is None:
                    # Outside every group: a third-party or generated header, unless it is the
                    # kit's own tests.
                    if target.split("/")[0] in ("tests", "bench", "fuzz"):
                        found.append(f"{path}:{number}: includes \"{spelled}\": group '{own}' may not include test code")
                    continue
                if target_group in groups[own][1] or (path, target) in exceptions:
                    continue
                found.append(f"{path}:{number}: includes \"{spelled}\": group '{own}' may not include group "
                             f"'{target_group}' ({MAP_FILE})")
    return found


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    args = parser.parse_args()
    try:
        found = violations(os.path.abspath(args.root))
    except MapError as e:
        print(f"check_layout: {e}", file=sys.stderr)
        return 2
    for line in found:
        print(line)
    if found:
        print(f"check_layout: {len(found)} include(s) against the map in {MAP_FILE}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
