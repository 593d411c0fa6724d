#!/usr/bin/env python3
"""The layer check passes on the real tree and fails on includes that break the order."""
import pathlib
import subprocess
import sys
import tempfile
import unittest

ROOT = pathlib.Path(__file__).resolve().parents[2]
SCRIPT = ROOT / "scripts" / "check-layout.py"


def run(root: pathlib.Path) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, str(SCRIPT), str(root)], capture_output=True, text=True)


class CheckLayout(unittest.TestCase):
    def test_real_tree_passes(self):
        r = run(ROOT)
        self.assertEqual(r.returncode, 0, r.stderr)

    def test_breaking_includes_fail(self):
        cases = [
            ("core/x.cpp", '#include "sync/threading.h"', True),
            ("base/x.h", '#include "core/sqlite.h"', True),
            ("platform/x.cpp", '#include "reading/mailbox_list.h"', True),
            ("sync/x.cpp", '#include "accounts/credentials.h"', True),
            ("focus/x.cpp", '#include "reading/mailbox_list.h"', True),
            ("host/x.cpp", '#include "app/lib.h"', True),
            ("nowhere/x.cpp", '#include "base/result.h"', True),
            ("reading/x.cpp", '#include "sync/threading.h"', False),
            ("app/x.cpp", '#include "host/host.h"', False),
            ("base/x.cpp", '#include "base/result.h"', False),
            ("core/x.cpp", '  #  include "compose/draft_input.h"', True),
        ]
        for rel, line, fails in cases:
            with self.subTest(rel=rel, line=line), tempfile.TemporaryDirectory() as d:
                f = pathlib.Path(d) / "src" / rel
                f.parent.mkdir(parents=True)
                f.write_text(f"{line}\nint x;\n")
                r = run(pathlib.Path(d))
                self.assertEqual(r.returncode != 0, fails, r.stderr)

    def test_one_type_name_in_two_headers_fails(self):
        cases = [
            ("enum class Kind { A, B };", "enum class Kind { A, C };", True),
            ("struct Header {", "class Header : public Base {", True),
            ("struct Header;", "struct Header {", False),  # a forward declaration defines nothing
            ("struct Header {", "struct Header::Parts {", False),  # a member defined out of its class
            ("struct Header {", "struct HeaderList {", False),
        ]
        for first, second, fails in cases:
            with self.subTest(first=first, second=second), tempfile.TemporaryDirectory() as d:
                for rel, text in (("compose/a.h", first), ("sync/b.h", second)):
                    f = pathlib.Path(d) / "src" / rel
                    f.parent.mkdir(parents=True)
                    f.write_text(f"namespace lunaro {{\n{text}\n}}\n")
                r = run(pathlib.Path(d))
                self.assertEqual(r.returncode != 0, fails, r.stderr)


if __name__ == "__main__":
    unittest.main()
