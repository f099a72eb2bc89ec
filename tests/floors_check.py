#!/usr/bin/env python3
"""Fails when a source file includes a folder above its own floor or a sibling on it.

    floors_check.py [ROOT]     checks the tree at ROOT (default: the repository)
    floors_check.py --self-test

The floors, lowest first: base < engine < mining < (pool, solo, status, tools, host) < app. A file
may include its own folder and the floors below it. tests/<folder> may include the same, plus
the test utilities: headers at the top of tests/ and in its own tests/<folder>. Includes that
name no folder of the tree (library headers, the generated kuv/version.h) are not judged.
Prints one line per offending include and exits 1; exits 0 when there is none.
"""

import contextlib
import io
import os
import re
import sys
import tempfile
import unittest

FLOORS = {"base": 0, "engine": 1, "mining": 2, "pool": 3, "solo": 3, "status": 3, "tools": 3,
          "host": 3, "app": 4}
SOURCE_SUFFIXES = (".h", ".cpp")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.MULTILINE)


def below(folder):
    """The folders a file of `folder` may include besides its own, lowest first."""
    return [f for f in FLOORS if FLOORS[f] < FLOORS[folder]]


def rule_text(folder):
    lower = below(folder)
    if not lower:
        return f"{folder}/ may include nothing outside {folder}/"
    return f"{folder}/ may include only " + ", ".join(f + "/" for f in lower)


def resolve(root, including, included):
    """The repository path `included` names, or None when it names nothing in the tree."""
    first = included.split("/", 1)[0]
    if first in FLOORS or first == "tests":
        return os.path.normpath(included)
    relative = os.path.normpath(os.path.join(os.path.dirname(including), included))
    if os.path.exists(os.path.join(root, relative)):
        return relative
    return None


def judge(including, target):
    """The rule broken when file `including` includes repository path `target`, else None."""
    parts = including.split("/")
    in_tests = parts[0] == "tests"
    folder = parts[1] if in_tests else parts[0]
    target_parts = target.split("/")
    if target_parts[0] == "tests":
        if not in_tests:
            return f"{folder}/ may not include test code"
        if len(target_parts) == 2 or target_parts[1] == folder:
            return None  # a test utility
        target_folder = target_parts[1]
    else:
        target_folder = target_parts[0]
    if target_folder not in FLOORS:
        return None
    if target_folder == folder or FLOORS[target_folder] < FLOORS[folder]:
        return None
    prefix = f"tests/{folder}/" if in_tests else f"{folder}/"
    if in_tests:
        return rule_text(folder).replace(f"{folder}/ may", prefix + " may", 1)
    return rule_text(folder)


def sources(root):
    for folder in FLOORS:
        for top in (folder, os.path.join("tests", folder)):
            directory = os.path.join(root, top)
            if not os.path.isdir(directory):
                continue
            for dirpath, _, names in os.walk(directory):
                for name in sorted(names):
                    if name.endswith(SOURCE_SUFFIXES):
                        yield os.path.relpath(os.path.join(dirpath, name), root)


def violations(root):
    found = []
    for path in sorted(sources(root)):
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as source:
            text = source.read()
        for included in INCLUDE.findall(text):
            target = resolve(root, path, included)
            if target is None:
                continue
            rule = judge(path, target)
            if rule:
                found.append(f"{path} includes {included}: {rule}")
    return found


def main(argv):
    if argv[1:] == ["--self-test"]:
        suite = unittest.defaultTestLoader.loadTestsFromTestCase(SelfTest)
        return 0 if unittest.TextTestRunner(verbosity=1).run(suite).wasSuccessful() else 1
    if len(argv) > 2 or (len(argv) == 2 and argv[1].startswith("-")):
        print(f"usage: {argv[0]} [ROOT] | --self-test", file=sys.stderr)
        return 2
    root = argv[1] if len(argv) == 2 else os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    found = violations(root)
    for line in found:
        print(line)
    if found:
        print(f"{len(found)} include(s) break the floors "
              "base < engine < mining < (pool, solo, status, tools, host) < app", file=sys.stderr)
        return 1
    return 0


class SelfTest(unittest.TestCase):
    """Runs the check on small trees made for the purpose."""

    def tree(self, files):
        directory = tempfile.TemporaryDirectory()
        self.addCleanup(directory.cleanup)
        for path, text in files.items():
            full = os.path.join(directory.name, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w", encoding="utf-8") as out:
                out.write(text)
        return directory.name

    def test_downward_includes_pass(self):
        root = self.tree({
            "base/hex.h": "#pragma once\n#include <vector>\n",
            "engine/e.h": '#include "base/hex.h"\n#include <randomx.h>\n',
            "mining/m.cpp": '#include "mining/m.h"\n#include "engine/e.h"\n',
            "mining/m.h": "",
            "pool/p.cpp": '#include "mining/m.h"\n#include "base/hex.h"\n',
            "app/a.cpp": '#include "pool/p.h"\n#include "solo/s.h"\n#include "kuv/version.h"\n',
            "tests/loopback.h": "",
            "tests/pool/util.h": "",
            "tests/pool/p_test.cpp": '#include "util.h"\n#include "tests/loopback.h"\n'
                                     '#include "pool/p.h"\n#include "mining/m.h"\n',
        })
        self.assertEqual(violations(root), [])
        self.assertEqual(main(["floors_check.py", root]), 0)

    def test_each_upward_or_sideways_include_is_named(self):
        root = self.tree({
            "base/b.cpp": '#include "engine/e.h"\n',
            "engine/e.cpp": '#include "base/hex.h"\n  #  include "mining/shared_state.h"\n',
            "pool/p.cpp": '#include "solo/s.h"\n',
            "tools/t.cpp": '#include "app/options.h"\n',
            "solo/s.h": '#include "tests/loopback.h"\n',
            "tests/engine/e_test.cpp": '#include "mining/worker.h"\n',
            "tests/pool/p_test.cpp": '#include "tests/solo/util.h"\n',
        })
        self.assertEqual(violations(root), [
            "base/b.cpp includes engine/e.h: base/ may include nothing outside base/",
            "engine/e.cpp includes mining/shared_state.h: engine/ may include only base/",
            "pool/p.cpp includes solo/s.h: pool/ may include only base/, engine/, mining/",
            "solo/s.h includes tests/loopback.h: solo/ may not include test code",
            "tests/engine/e_test.cpp includes mining/worker.h: "
            "tests/engine/ may include only base/",
            "tests/pool/p_test.cpp includes tests/solo/util.h: "
            "tests/pool/ may include only base/, engine/, mining/",
            "tools/t.cpp includes app/options.h: "
            "tools/ may include only base/, engine/, mining/",
        ])
        printed = io.StringIO()
        with contextlib.redirect_stdout(printed), contextlib.redirect_stderr(io.StringIO()):
            self.assertEqual(main(["floors_check.py", root]), 1)
        self.assertIn("pool/p.cpp includes solo/s.h: ", printed.getvalue())


if __name__ == "__main__":
    sys.exit(main(sys.argv))
