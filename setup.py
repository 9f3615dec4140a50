"""Builds the Python module `kelvana` through CMake for pip (docs/python.md, "Installing with pip").

    python3 -m pip install --no-build-isolation --no-index <source tree>

The package holds the module and, in kelvana.libs/ beside it, libkelvana.so with the worker executable
the kit starts and the dongle setup scripts (tools/), both of which the kit looks for beside its library;
the module finds the library through its run path.
KELVANA_BUILD_DIR names an already configured build folder (absolute, or relative to the source tree)
to build and take them from, as the tests do with theirs. Without it, build/release of the source tree
(scripts/setup.sh release, scripts/run.sh) serves when it was configured for this interpreter: only what
is missing there is built. Else the kit is built in build/pip of the source tree, which takes minutes
(KELVANA_JOBS: parallel jobs; `pip install -v` shows the build's progress).
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

here = os.path.dirname(os.path.abspath(__file__))


def configured_for_this_python(build):
    """Whether `build` is a configured build folder whose Python module is built for this interpreter."""
    try:
        with open(os.path.join(build, "CMakeCache.txt")) as f:
            found = re.search(r"^KELVANA_PYTHON_EXECUTABLE:[A-Z]*=(.*)$", f.read(), re.MULTILINE)
    except OSError:
        return False
    return bool(found) and os.path.realpath(found.group(1)) == os.path.realpath(sys.executable)


def chosen_build_dir():
    if os.environ.get("KELVANA_BUILD_DIR"):
        return os.path.abspath(os.path.join(here, os.environ["KELVANA_BUILD_DIR"]))
    release = os.path.join(here, "build", "release")
    return release if configured_for_this_python(release) else os.path.join(here, "build", "pip")


build_dir = chosen_build_dir()
# setuptools' own files go beside the CMake build, not into the source tree.
setuptools_dir = os.path.join(build_dir, "setuptools")
os.makedirs(setuptools_dir, exist_ok=True)


def version():
    with open(os.path.join(here, "CMakeLists.txt")) as f:
        return re.search(r"project\(kelvana VERSION ([0-9.]+)", f.read()).group(1)


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        cmake = shutil.which("cmake") or sys.exit("setup.py: cmake is needed to build the module")
        print(f"setup.py: building the module in {build_dir}", file=sys.stderr, flush=True)
        if not os.path.exists(os.path.join(build_dir, "CMakeCache.txt")):
            generator = ["-G", "Ninja"] if shutil.which("ninja") else []
            subprocess.check_call([cmake, "-S", here, "-B", build_dir, *generator, "-DCMAKE_BUILD_TYPE=Release",
                                   f"-DPython_EXECUTABLE={sys.executable}", "-DKELVANA_BUILD_TESTS=OFF",
                                   "-DKELVANA_BUILD_BENCH=OFF"])
        jobs = os.environ.get("KELVANA_JOBS", str(os.cpu_count() or 1))
        subprocess.check_call([cmake, "--build", build_dir, "-j", jobs, "--target", "kelvana_python", "kelvana_worker"])
        # Installed into a folder of its own: the installed module carries its run path relative to itself.
        # Stripped: build/release carries line tables, which a package has no use for.
        with tempfile.TemporaryDirectory() as prefix:
            for component in ("python", "library", "worker"):
                subprocess.check_call([cmake, "--install", build_dir, "--prefix", prefix, "--component", component,
                                       "--strip"], stdout=subprocess.DEVNULL)
            module = self.get_ext_fullpath(ext.name)
            libs = os.path.join(os.path.dirname(module), "kelvana.libs")
            os.makedirs(libs, exist_ok=True)
            for root, _, files in os.walk(prefix):
                for name in files:
                    path = os.path.join(root, name)
                    if name.startswith("kelvana.") and name.endswith(".so"):
                        shutil.copy2(path, module)
                    # The library under the name the module asks for (a wheel holds no links).
                    elif re.fullmatch(r"libkelvana\.so\.[0-9]+", name) or name == "kelvana_worker":
                        shutil.copy2(path, os.path.join(libs, name))
                    # The kit looks for its dongle setup scripts in "tools" beside its library.
                    if re.fullmatch(r"libkelvana\.so\.[0-9]+", name):
                        shutil.copytree(os.path.join(root, "tools"), os.path.join(libs, "tools"), dirs_exist_ok=True)


setup(
    name="kelvana",
    version=version(),
    description="Wearable biosignal sensors over BLE: the kelvana kit's Python module",
    python_requires=">=3.9",
    install_requires=["numpy"],
    ext_modules=[Extension("kelvana", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    options={"build": {"build_base": setuptools_dir}, "egg_info": {"egg_base": setuptools_dir}},
    zip_safe=False,
)
