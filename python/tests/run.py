#!/usr/bin/env python3
"""Runs some of the package's tests with pytest, or exits 77 (CTest's
skipped), naming the Debian package to install, when pytest, numpy or (for
the plugin's tests) Pillow is missing.

    run.py TEST_FILE ...

The package is imported from PYTHONPATH; RAW2BMP_EXECUTABLE and
RAW2BMP_MAKE_RAW name the command and the fixture encoder.
"""
import importlib.util
import os
import sys
import tempfile

SKIP = 77
NEEDED = {"pytest": "python3-pytest", "numpy": "python3-numpy"}


def main():
    files = sys.argv[1:]
    needed = dict(NEEDED)
    if "test_pillow.py" in files:
        needed["PIL"] = "python3-pil"
    for module, package in needed.items():
        if importlib.util.find_spec(module) is None:
            print(f"SKIPPED: {module} is not installed (Debian: {package})")
            return SKIP
    import pytest
    here = os.path.dirname(os.path.abspath(__file__))
    # A folder of this run's own: pytest's shared one is cleaned by every
    # run, those running beside this one too.
    with tempfile.TemporaryDirectory(prefix="raw2bmp-pytest.") as temporary:
        return pytest.main(["-q", "-p", "no:cacheprovider", "--rootdir", here, "--basetemp", temporary] +
                           [os.path.join(here, f) for f in files])


if __name__ == "__main__":
    sys.exit(main())
