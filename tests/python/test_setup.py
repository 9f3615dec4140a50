"""pip's build (setup.py) picks its build folder: one named by KELVANA_BUILD_DIR, else the source
tree's build/release when it was configured for the same interpreter (no second full build), else
build/pip. Run on a stand-in source tree, with `setup.py --version`, which builds nothing."""
import os
import shutil
import subprocess
import sys

import pytest

SETUP = os.path.join(os.environ.get("KELVANA_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", "..")),
                     "setup.py")


@pytest.mark.parametrize("configured_python, build_dir_variable, chosen", [
    (sys.executable, None, "build/release"),
    (os.path.realpath(sys.executable), None, "build/release"),  # the same interpreter by another name
    ("/usr/bin/no-such-python3", None, "build/pip"),
    (None, None, "build/pip"),  # build/release configured without the Python module
    (sys.executable, "elsewhere", "elsewhere"),
])
def test_setup_builds_in_the_folder_made_for_this_interpreter(tmp_path, configured_python, build_dir_variable,
                                                              chosen):
    (tmp_path / "CMakeLists.txt").write_text("project(kelvana VERSION 9.8.7 LANGUAGES CXX)\n")
    shutil.copy(SETUP, tmp_path)
    release = tmp_path / "build" / "release"
    release.mkdir(parents=True)
    lines = ["CMAKE_BUILD_TYPE:STRING=RelWithDebInfo"]
    if configured_python:
        lines.append(f"KELVANA_PYTHON_EXECUTABLE:INTERNAL={configured_python}")
    (release / "CMakeCache.txt").write_text("\n".join(lines) + "\n")
    env = {k: v for k, v in os.environ.items() if k != "KELVANA_BUILD_DIR"}
    if build_dir_variable:
        env["KELVANA_BUILD_DIR"] = build_dir_variable
    out = subprocess.run([sys.executable, "setup.py", "--version"], cwd=tmp_path, env=env, capture_output=True,
                         text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split()[-1] == "9.8.7"
    # setuptools' own files go beside the chosen build.
    made = sorted(str(p.parent.relative_to(tmp_path)) for p in tmp_path.rglob("setuptools") if p.is_dir())
    assert made == [chosen]
