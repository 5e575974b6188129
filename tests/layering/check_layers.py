#!/usr/bin/env python3
"""Checks that every #include of the kernel and of the UI library points down its floors.

The floors are read from the ```floors blocks of docs/ARCHITECTURE.md: one block per program
part, its top floor first, each line one floor holding one or more package groups (path
prefixes; a file belongs to the longest prefix that holds it). A file may include its own group
and the groups of the floors below its own; an include of a group on its own floor or above is
an upward arrow. Arrows that are known and not yet removed are listed in known_arrows.txt; an
entry that matches no include any more fails the check too, so that the list only shrinks.
"""
import argparse
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
SOURCE_SUFFIXES = ('.h', '.hpp', '.cpp', '.cc', '.inc')


class Tower:
    def __init__(self, floors):
        self.floor_of = {}
        for level, groups in enumerate(reversed(floors)):
            for group in groups:
                if group in self.floor_of:
                    raise ValueError(f'{group} stands on two floors')
                self.floor_of[group] = level
        self.roots = {group.split('/')[0] for group in self.floor_of}

    def group_of(self, path):
        best = None
        for group in self.floor_of:
            if (path == group or path.startswith(group + '/')) and (
                    best is None or len(group) > len(best)):
                best = group
        return best

    def holds(self, path):
        return path.split('/')[0] in self.roots


def read_floors(doc_path):
    towers, block = [], None
    with open(doc_path, encoding='utf-8') as doc:
        for line in doc:
            stripped = line.strip()
            if block is None:
                if stripped == '```floors':
                    block = []
            elif stripped.startswith('```'):
                towers.append(Tower(block))
                block = None
            else:
                stripped = stripped.split('#')[0].strip()
                if stripped:
                    block.append(stripped.split())
    if block is not None:
        raise ValueError(f'{doc_path}: a floors block is not closed')
    if not towers:
        raise ValueError(f'{doc_path}: no floors block')
    return towers


def read_known(path):
    known = []
    if not os.path.exists(path):
        return known
    with open(path, encoding='utf-8') as listing:
        for number, line in enumerate(listing, 1):
            text = line.split('#')[0].strip()
            if not text:
                continue
            parts = [part.strip() for part in text.split('->')]
            if len(parts) != 2 or not all(parts):
                raise ValueError(f'{path}:{number}: expected "<from> -> <to>"')
            known.append((parts[0], parts[1], number))
    return known


def within(path, prefix):
    return path == prefix or path.startswith(prefix + '/')


def sources(root, tops):
    for top in sorted(tops):
        for directory, subdirs, files in os.walk(os.path.join(root, top)):
            subdirs.sort()
            for name in sorted(files):
                if name.endswith(SOURCE_SUFFIXES):
                    full = os.path.join(directory, name)
                    yield os.path.relpath(full, root), full


def check(root, doc, known_path):
    towers = read_floors(doc)
    known = read_known(known_path)
    used = set()
    problems = []
    for tower in towers:
        for path, full in sources(root, tower.roots):
            group = tower.group_of(path)
            if group is None:
                problems.append(f'{path}: stands on no floor (add its group to {doc})')
                continue
            with open(full, encoding='utf-8', errors='replace') as source:
                for number, line in enumerate(source, 1):
                    match = INCLUDE.match(line)
                    if not match or not tower.holds(match.group(1)):
                        continue
                    target = match.group(1)
                    target_group = tower.group_of(target)
                    if target_group is None or target_group == group:
                        continue
                    if tower.floor_of[target_group] < tower.floor_of[group]:
                        continue
                    allowed = [k for k in known if within(path, k[0]) and within(target, k[1])]
                    if allowed:
                        used.update(k[2] for k in allowed)
                        continue
                    where = 'its own floor' if tower.floor_of[target_group] == tower.floor_of[
                        group] else 'a higher floor'
                    problems.append(f'{path}:{number}: {group} includes {target} of {target_group}, '
                                    f'which stands on {where}')
    for source_prefix, target_prefix, number in known:
        if number not in used:
            problems.append(f'{known_path}:{number}: {source_prefix} -> {target_prefix} is gone: '
                            'remove it from the list')
    return problems


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument('root', help='the source tree')
    parser.add_argument('--doc', help='the document with the floors (docs/ARCHITECTURE.md)')
    parser.add_argument('--known', help='the known upward arrows (known_arrows.txt)')
    args = parser.parse_args()
    doc = args.doc or os.path.join(args.root, 'docs', 'ARCHITECTURE.md')
    known = args.known or os.path.join(os.path.dirname(os.path.abspath(__file__)), 'known_arrows.txt')
    try:
        problems = check(args.root, doc, known)
    except (OSError, ValueError) as error:
        print(f'layering: {error}', file=sys.stderr)
        return 2
    for problem in problems:
        print(problem)
    if problems:
        print(f'layering: {len(problems)} problem(s) with the floors', file=sys.stderr)
        return 1
    return 0


if __name__ == '__main__':
    sys.exit(main())
