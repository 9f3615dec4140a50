"""The include map check (scripts/check_layout.py) on small trees made for each case."""
import os
import subprocess
import sys
import tempfile
import textwrap
import unittest

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "check_layout.py")

MAP = textwrap.dedent("""\
    # Layout

    | group | folder | holds | runs in | may include |
    |---|---|---|---|---|
    | api | `include/kelvana` | headers | app | api |
    | base | `sensor/base` | tools | both | api |
    | app | `sensor/app` | objects | app | base, api |

    | file | includes | why |
    |---|---|---|
    | `sensor/base/log/sink.cpp` | `sensor/app/hub/hub.h` | a reason |
    """)


class LayoutCheck(unittest.TestCase):
    def run_check(self, files, layout=MAP):
        with tempfile.TemporaryDirectory() as root:
            for path, text in {"docs/layout.md": layout, "sensor/app/hub/hub.h": "", **files}.items():
                os.makedirs(os.path.join(root, os.path.dirname(path)), exist_ok=True)
                with open(os.path.join(root, path), "w") as f:
                    f.write(text)
            done = subprocess.run([sys.executable, CHECK, "--root", root], capture_output=True, text=True)
            return done.returncode, done.stdout + done.stderr

    def test_includes_the_map_allows_pass(self):
        cases = {
            "down the map": {"sensor/app/hub/hub.cpp": '#include "sensor/base/log/log.h"\n'},
            "its own group": {"sensor/app/hub/a.cpp": '#include "sensor/app/hub/hub.h"\n'},
            "beside the file": {"sensor/base/log/log.cpp": '#include "log.h"\n', "sensor/base/log/log.h": ""},
            "the public headers": {"sensor/base/log/log.cpp": "#include <kelvana/trace_log.h>\n"},
            "system headers": {"sensor/base/log/log.cpp": "#include <vector>\n#include <asio.hpp>\n"},
            "an exception of the map": {"sensor/base/log/sink.cpp": '#include "sensor/app/hub/hub.h"\n'},
        }
        for name, files in cases.items():
            with self.subTest(name):
                status, out = self.run_check(files)
                self.assertEqual((status, out), (0, ""))

    def test_includes_against_the_map_are_named_with_file_line_and_groups(self):
        cases = {
            "up the map": ({"sensor/base/log/log.cpp": '// x\n#include "sensor/app/hub/hub.h"\n'},
                           'sensor/base/log/log.cpp:2: includes "sensor/app/hub/hub.h": '
                           "group 'base' may not include group 'app'"),
            "an exception is for its own file only": (
                {"sensor/base/log/other.cpp": '#include "sensor/app/hub/hub.h"\n'},
                "sensor/base/log/other.cpp:1: includes \"sensor/app/hub/hub.h\""),
            "the public headers into test code": (
                {"include/kelvana/a.h": '#include "tests/support/fixture.h"\n'},
                "include/kelvana/a.h:1: includes \"tests/support/fixture.h\": group 'api' may not include test code"),
        }
        for name, (files, expected) in cases.items():
            with self.subTest(name):
                status, out = self.run_check(files)
                self.assertEqual(status, 1, out)
                self.assertIn(expected, out)

    def test_a_map_that_cannot_be_read_is_an_error_not_a_pass(self):
        cases = {
            "no map": "# Layout\n",
            "an unknown group": MAP.replace("| base, api |", "| base, nowhere |"),
        }
        for name, layout in cases.items():
            with self.subTest(name):
                status, out = self.run_check({}, layout)
                self.assertEqual(status, 2, out)
                self.assertIn("check_layout: docs/layout.md", out)


if __name__ == "__main__":
    unittest.main()
