"""The module against the command: pixels in every mode and format, the
BMP byte for byte, the planes against the file read here, and errors."""
import io
import mmap
import pathlib

import numpy as np
import pytest

import raw2bmp
from conftest import MODE_NAMES

FORMATS = {"RGB": [0, 1, 2], "BGR": [2, 1, 0], "RGBA": [0, 1, 2], "BGRA": [2, 1, 0]}


@pytest.mark.parametrize("mode_name", MODE_NAMES)
@pytest.mark.parametrize("interpolate", [False, True])
def test_pixels_and_bmp_are_the_commands(samples, mode_name, interpolate):
    raw = samples.raw(mode_name)
    assert raw2bmp.to_bmp(raw, interpolate=interpolate) == samples.bmp(mode_name, interpolate)
    rgb = samples.rgb(mode_name, interpolate)
    for pixel_format, order in FORMATS.items():
        pixels = raw2bmp.decode(raw, interpolate=interpolate, pixel_format=pixel_format)
        assert pixels.dtype == np.uint8 and pixels.flags.c_contiguous
        assert pixels.shape == rgb.shape[:2] + (len(pixel_format),), pixel_format
        assert np.array_equal(pixels[..., :3], rgb[..., order]), pixel_format
        if len(pixel_format) == 4:
            assert (pixels[..., 3] == 255).all(), pixel_format


def own_planes(raw, mode):
    """The samples as the layouts put them, read without the library."""
    data = np.frombuffer(raw, np.uint8)
    if mode.layout == "planar":
        blocks = data.reshape(mode.height // 2, 3, mode.width)
        y = np.empty((mode.height, mode.width), np.uint8)
        y[0::2], y[1::2] = blocks[:, 0], blocks[:, 2]
        return y, blocks[:, 1, 0::2], blocks[:, 1, 1::2]
    rows = data.reshape(mode.height, -1)[:, : 2 * mode.width]
    return rows[:, 0::2], rows[:, 1::4], rows[:, 3::4]


@pytest.mark.parametrize("mode_name", ["c633-1024x768", "c633-2848x2132", "c330-2304x1728"])
def test_planes_are_the_files_samples(samples, mode_name):
    raw = samples.raw(mode_name)
    mode = raw2bmp.detect(len(raw))
    for got, want, name in zip(raw2bmp.planes(raw), own_planes(raw, mode), "y cb cr".split()):
        assert got.dtype == np.uint8 and got.shape == want.shape, name
        assert np.array_equal(got, want), name
    y, cb, _ = raw2bmp.planes(raw)
    assert y.shape == (mode.height, mode.width)
    assert cb.shape == ((mode.height // 2, mode.width // 2) if mode.layout == "planar" else (mode.height, mode.width // 2))


def test_modes_follow_the_layouts():
    # The sizes as the header's description of the layouts counts them.
    modes = raw2bmp.modes()
    assert [(m.camera, m.width, m.height) for m in modes] == [
        ("C633", 2848, 2132), ("C633", 2848, 1896), ("C633", 2304, 1728), ("C633", 1600, 1200), ("C633", 1024, 768),
        ("C330", 2304, 1728)]
    for mode in modes:
        raw_bytes = mode.width * mode.height * 3 // 2 if mode.layout == "planar" else 4768 * mode.height
        assert mode.layout == ("planar" if mode.camera == "C633" else "packed")
        assert (mode.raw_bytes, mode.bmp_bytes) == (raw_bytes, mode.width * mode.height * 3 + 56)
        assert raw2bmp.detect(mode.raw_bytes) == mode and isinstance(mode, raw2bmp.Mode)
        assert raw2bmp.detect(mode.raw_bytes - 1) is None and raw2bmp.detect(mode.raw_bytes + 1) is None
    for size in (0, -1, 2**63, 2**100, np.int64(modes[0].raw_bytes)):
        assert raw2bmp.detect(size) == (modes[0] if size == modes[0].raw_bytes else None)


def test_every_bytes_like_and_file_gives_the_same_pixels(samples, tmp_path):
    raw = samples.raw("c633-1024x768")
    want = samples.rgb("c633-1024x768", True)
    path = samples.raw_path("c633-1024x768")
    with open(path, "rb") as file, mmap.mmap(file.fileno(), 0, access=mmap.ACCESS_READ) as mapped:
        for data in (bytearray(raw), memoryview(raw), np.frombuffer(raw, np.uint8), np.frombuffer(raw, np.uint16),
                     mapped):
            assert np.array_equal(raw2bmp.decode(data, interpolate=True), want), type(data)
    for source in (str(path), path, bytes(path), io.BytesIO(raw)):
        assert np.array_equal(raw2bmp.read(source, interpolate=True), want), type(source)
    with open(path, "rb") as file:
        assert np.array_equal(raw2bmp.read(file, interpolate=True), want)


ACCEPTED = ", ".join(str(mode.raw_bytes) for mode in raw2bmp.modes())


@pytest.mark.parametrize("size", [0, 1000, 1179648 - 1, 9107904 + 1])
def test_unknown_size_names_the_size_and_the_accepted_ones(size):
    for call in (raw2bmp.decode, raw2bmp.planes, raw2bmp.to_bmp):
        with pytest.raises(raw2bmp.UnknownSizeError) as error:
            call(bytes(size))
        assert isinstance(error.value, ValueError) and error.value.size == size
        message = str(error.value)
        assert f"{size} bytes" in message
        assert all(str(mode.raw_bytes) in message for mode in raw2bmp.modes()), message


def test_a_truncated_file_is_refused_by_its_size(samples):
    raw = samples.raw("c330-2304x1728")
    with pytest.raises(raw2bmp.UnknownSizeError, match=f"^{len(raw) - 4768} bytes"):
        raw2bmp.decode(raw[:-4768])
    with pytest.raises(raw2bmp.UnknownSizeError):
        raw2bmp.read(io.BytesIO(raw[:-1]))


@pytest.mark.parametrize("call, error", [
    (lambda raw: raw2bmp.decode("a str"), TypeError),
    (lambda raw: raw2bmp.decode(12345), TypeError),
    (lambda raw: raw2bmp.decode(None), TypeError),
    (lambda raw: raw2bmp.decode([0] * 1179648), TypeError),
    (lambda raw: raw2bmp.decode(raw, True), TypeError),
    (lambda raw: raw2bmp.decode(raw, interpolate="no"), TypeError),
    (lambda raw: raw2bmp.decode(raw, interpolate=None), TypeError),
    (lambda raw: raw2bmp.decode(raw, pixel_format="rgb"), ValueError),
    (lambda raw: raw2bmp.decode(raw, pixel_format="YUV"), ValueError),
    (lambda raw: raw2bmp.decode(raw, pixel_format=3), TypeError),
    (lambda raw: raw2bmp.decode(raw, pixels="RGB"), TypeError),
    (lambda raw: raw2bmp.decode(np.frombuffer(raw * 2, np.uint8)[::2]), ValueError),
    (lambda raw: raw2bmp.planes(1.5), TypeError),
    (lambda raw: raw2bmp.to_bmp(raw, interpolate=[]), TypeError),
    (lambda raw: raw2bmp.detect("1179648"), TypeError),
    (lambda raw: raw2bmp.detect(1179648.0), TypeError),
    (lambda raw: raw2bmp.read(12.5), TypeError),
    (lambda raw: raw2bmp.read(io.StringIO("text")), TypeError),
    (lambda raw: raw2bmp.read("/nonexistent/YRGB0001.RAW"), FileNotFoundError),
], ids=lambda value: "" if callable(value) else value.__name__)
def test_bad_arguments(samples, call, error):
    with pytest.raises(error):
        call(samples.raw("c633-1024x768"))


def test_a_closed_file(samples):
    with open(samples.raw_path("c633-1024x768"), "rb") as file:
        pass
    with pytest.raises(ValueError, match="closed"):
        raw2bmp.read(file)


def test_the_package_documents_and_types_itself():
    package = pathlib.Path(raw2bmp.__file__).parent
    assert (package / "py.typed").is_file()
    assert raw2bmp.__version__.count(".") == 2
    for name in raw2bmp.__all__:
        assert name == "__version__" or getattr(raw2bmp, name).__doc__, name
