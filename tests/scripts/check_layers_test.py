#!/usr/bin/env python3
"""scripts/check-layers on small source trees made in a temporary folder."""

import os
import subprocess
import sys
import tempfile
import unittest

CHECKER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts",
                       "check-layers")

TABLE = """\
# a comment line, then a blank line

main
app
pregen discovery   # two folders of one layer
platform
util
"""


def make_tree(root, files):
    for rel, text in files.items():
        path = os.path.join(root, "src", rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)


def run_checker(root):
    done = subprocess.run([sys.executable, CHECKER, os.path.join(root, "src")],
                          capture_output=True, text=True, check=False)
    return done.returncode, done.stdout.splitlines(), done.stderr


class CheckLayersTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.root = self.tmp.name
        self.addCleanup(self.tmp.cleanup)

    def test_reports_upward_and_sideways_includes_only(self):
        make_tree(self.root, {
            "LAYERS": TABLE,
            "main.cc": '#include "app/start.h"\n#include "util/text.h"\n',
            "app/start.h": '#pragma once\n#include "pregen/run.h"\n',
            # Sideways inside one folder, beside the file and from the source root: fine.
            "pregen/run.h": '#include "pregen/plan.h"\n#include "plan.h"\n',
            "pregen/plan.h": "",
            # Sideways to the other folder of the same layer, then upward.
            "pregen/run.cc": '#include "pregen/run.h"\n#include "discovery/reply.h"\n'
                             '// #include "app/start.h" is fine in a comment\n'
                             '#include <vector>\n#include "app/start.h"\n',
            "discovery/reply.h": '#include "util/text.h"\n',
            "util/text.h": "",
            # platform/posix/ is part of platform.
            "platform/posix/files.cc": '#include "platform/files.h"\n#include "util/text.h"\n',
            "platform/files.h": "",
        })
        status, lines, err = run_checker(self.root)
        self.assertEqual(status, 1, err)
        self.assertEqual(lines, [
            "src/pregen/run.cc:2: pregen includes discovery",
            "src/pregen/run.cc:5: pregen includes app",
        ])

    def test_a_tree_that_points_down_passes_silently(self):
        make_tree(self.root, {
            "LAYERS": TABLE,
            "main.cc": '#include "app/start.h"\n',
            "app/start.h": '#include "discovery/reply.h"\n#include "platform/files.h"\n',
            "discovery/reply.h": '#include "util/text.h"\n',
            "platform/files.h": '#include "util/text.h"\n',
            "util/text.h": "",
        })
        self.assertEqual(run_checker(self.root), (0, [], ""))

    def test_folders_missing_from_the_table_are_reported(self):
        make_tree(self.root, {
            "LAYERS": TABLE,
            "app/start.cc": '#include "extra/thing.h"\n',
            "extra/thing.h": "",
        })
        status, lines, _ = run_checker(self.root)
        self.assertEqual(status, 1)
        self.assertEqual(lines, [
            "src/app/start.cc:1: app includes extra, which is not in the layer table",
            "src/extra/thing.h: extra is not in the layer table",
        ])

    def test_a_broken_table_is_an_error_not_a_pass(self):
        for name, files in [
            ("missing", {"app/start.h": ""}),
            ("empty", {"LAYERS": "# nothing\n", "app/start.h": ""}),
            ("folder twice", {"LAYERS": "app\nutil app\n", "app/start.h": ""}),
        ]:
            with self.subTest(name), tempfile.TemporaryDirectory() as root:
                make_tree(root, files)
                status, lines, err = run_checker(root)
                self.assertEqual(status, 2)
                self.assertEqual(lines, [])
                self.assertIn("check-layers:", err)


if __name__ == "__main__":
    unittest.main()
