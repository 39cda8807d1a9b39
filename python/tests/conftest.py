"""Fixtures: RAW files of every mode made by the fixture encoder, and the
BMP files the command writes of them, each made once a session.

RAW2BMP_EXECUTABLE and RAW2BMP_MAKE_RAW name the command and make_raw of a
build (CTest sets them).
"""
import os
import subprocess

import numpy as np
import pytest

MODE_NAMES = ["c633-2848x2132", "c633-2848x1896", "c633-2304x1728", "c633-1600x1200", "c633-1024x768",
              "c330-2304x1728"]


def tool(variable):
    path = os.environ.get(variable)
    if not path:
        pytest.skip(f"{variable} is not set: run the tests through CTest, or name the build's program")
    return os.path.abspath(path)


class Samples:
    def __init__(self, folder):
        self.folder = folder
        self.command = tool("RAW2BMP_EXECUTABLE")
        self.make_raw = tool("RAW2BMP_MAKE_RAW")
        self._raws = {}
        self._bmps = {}

    def raw_path(self, mode_name, picture="noise"):
        name = f"{mode_name}-{picture}.raw"
        path = self.folder / name
        if name not in self._raws:
            subprocess.run([self.make_raw, mode_name, picture, name], cwd=self.folder, check=True,
                           stdout=subprocess.DEVNULL)
            self._raws[name] = path.read_bytes()
        return path

    def raw(self, mode_name, picture="noise"):
        self.raw_path(mode_name, picture)
        return self._raws[f"{mode_name}-{picture}.raw"]

    def bmp(self, mode_name, interpolate, picture="noise"):
        key = (mode_name, interpolate, picture)
        if key not in self._bmps:
            raw = self.raw_path(mode_name, picture).name
            out = f"{mode_name}-{picture}-{int(interpolate)}.bmp"
            subprocess.run([self.command] + (["-i"] if interpolate else []) + [raw, out], cwd=self.folder,
                           check=True, stdout=subprocess.DEVNULL)
            self._bmps[key] = (self.folder / out).read_bytes()
        return self._bmps[key]

    def bmp_path(self, mode_name, interpolate, picture="noise"):
        self.bmp(mode_name, interpolate, picture)
        return self.folder / f"{mode_name}-{picture}-{int(interpolate)}.bmp"

    def rgb(self, mode_name, interpolate, picture="noise"):
        """The command's pixels, R G B, read out of its BMP as the header
        describes it (a 54-byte header, top-down rows of B G R)."""
        bmp = self.bmp(mode_name, interpolate, picture)
        width = int.from_bytes(bmp[18:22], "little", signed=True)
        height = -int.from_bytes(bmp[22:26], "little", signed=True)
        bgr = np.frombuffer(bmp, np.uint8, width * height * 3, 54).reshape(height, width, 3)
        return bgr[..., ::-1]


@pytest.fixture(scope="session")
def samples(tmp_path_factory):
    return Samples(tmp_path_factory.mktemp("samples"))
