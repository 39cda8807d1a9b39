"""Builds the package with pip from this repository:

    python3 -m venv --system-site-packages VENV
    VENV/bin/pip install --no-index --no-build-isolation ./python

The extension takes the library in with it, compiled here from the
repository's sources (src/) as CMakeLists.txt compiles them: the list of
sources is read from there, each vector kernel gets the instruction set
its file is built for (and is chosen at run time only on a CPU that has
it), and the header is written from src/api/raw2bmp.h.in with the
project's version.  So the package needs no installed libraw2bmp, and the
module exports nothing but its entry point.  The metadata is in
pyproject.toml, the version CMakeLists.txt's.
"""

import os
import platform
import re
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

HERE = Path(__file__).resolve().parent
SOURCE = HERE.parent
CMAKE_LISTS = SOURCE / "CMakeLists.txt"


def cmake_set(name, text):
    match = re.search(r"set\(" + name + r"\s+([^)]*)\)", text)
    if match is None:
        raise SystemExit(f"{CMAKE_LISTS}: no set({name} ...)")
    return match.group(1).split()


def kernels():
    """The vector kernels of this CPU, their flags and the definitions that
    choose among them, as CMakeLists.txt has them."""
    machine = platform.machine().lower()
    if re.fullmatch(r"x86_64|amd64|i[3-6]86|x86", machine):
        return ({"src/color/row_kernels_ssse3.cpp": ["-mssse3"],
                 "src/color/row_kernels_avx2.cpp": ["-mavx2"],
                 "src/color/row_kernels_avx512.cpp": ["-mavx2", "-mavx512f", "-mavx512bw",
                                                      "-Wno-maybe-uninitialized", "-Wno-uninitialized"],
                 "src/color/row_kernels_avx512vbmi.cpp": ["-mavx2", "-mavx512f", "-mavx512bw", "-mavx512vbmi",
                                                          "-Wno-maybe-uninitialized", "-Wno-uninitialized"]},
                [("RAW2BMP_X86_KERNELS", None)])
    if machine in ("aarch64", "arm64"):
        return {"src/color/row_kernels_neon.cpp": []}, [("RAW2BMP_NEON_KERNELS", None)]
    if re.fullmatch(r"armv7.*|armhf|arm", machine) and platform.system() == "Linux":
        return {"src/color/row_kernels_neon.cpp": ["-mfpu=neon"]}, [("RAW2BMP_NEON_KERNELS", None)]
    return {}, []  # the portable kernels alone


class BuildWithLibrary(build_ext):
    def build_extension(self, ext):
        text = CMAKE_LISTS.read_text()
        major, minor, patch = re.search(r"project\(raw2bmp VERSION (\d+)\.(\d+)\.(\d+)", text).groups()
        generated = Path(self.build_temp) / "generated"
        (generated / "api").mkdir(parents=True, exist_ok=True)
        header = (SOURCE / "src/api/raw2bmp.h.in").read_text()
        for name, value in (("PROJECT_VERSION_MAJOR", major), ("PROJECT_VERSION_MINOR", minor),
                            ("PROJECT_VERSION_PATCH", patch), ("PROJECT_VERSION", f"{major}.{minor}.{patch}"),
                            ("raw2bmp_version_number", str(int(major) * 10000 + int(minor) * 100 + int(patch)))):
            header = header.replace(f"@{name}@", value)
        (generated / "api/raw2bmp.h").write_text(header)

        vector, definitions = kernels()
        sources = cmake_set("raw2bmp_engine_sources", text) + list(vector)
        include_dirs = [str(generated), str(SOURCE / "src")]
        common = ["-std=c++20", "-O2", "-g0", "-fvisibility=hidden", "-fvisibility-inlines-hidden", "-Wall", "-Wextra",
                  "-Wpedantic", "-D_FILE_OFFSET_BITS=64"]

        def compile_one(source):
            return self.compiler.compile([str(SOURCE / source)], output_dir=os.path.join(self.build_temp, "library"),
                                         macros=definitions, include_dirs=include_dirs,
                                         extra_postargs=common + vector.get(source, []))

        jobs = int(os.environ.get("RAW2BMP_JOBS", os.cpu_count() or 1))
        with ThreadPoolExecutor(max(1, jobs)) as pool:
            ext.extra_objects = [obj for objects in pool.map(compile_one, sources) for obj in objects]
        ext.include_dirs = [str(generated / "api")]
        # The module's one export: its entry point (the library's functions,
        # which its header makes visible, stay inside).
        exports = Path(self.build_temp) / "exports.map"
        exports.write_text("{ global: PyInit__raw2bmp; local: *; };\n")
        ext.extra_link_args = [f"-Wl,--version-script={exports}"]
        super().build_extension(ext)


setup(
    version=re.search(r"project\(raw2bmp VERSION (\d+\.\d+\.\d+)", CMAKE_LISTS.read_text()).group(1),
    ext_modules=[Extension("raw2bmp._raw2bmp", ["src/_raw2bmp.c"], language="c++",
                           extra_compile_args=["-std=c99", "-Wall", "-Wextra", "-Wpedantic"], py_limited_api=True)],
    cmdclass={"build_ext": BuildWithLibrary},
    # The extension keeps to the stable ABI of CPython 3.11 (Py_LIMITED_API
    # in its source): one wheel for 3.11 and every later version.
    options={"bdist_wheel": {"py_limited_api": "cp311"}},
)
