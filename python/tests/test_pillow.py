"""The Pillow plugin: the files open with the command's pixels, files that
are not ours open as they would without it, and it comes first whatever
the order of imports."""
import io
import json
import subprocess
import sys

import numpy as np
import pytest
from PIL import Image

import raw2bmp
from conftest import MODE_NAMES


@pytest.fixture
def interpolating():
    raw2bmp.register_pillow(interpolate=True)
    yield
    raw2bmp.register_pillow()


def test_every_mode_opens_as_the_commands_bmp(samples, tmp_path):
    for name in MODE_NAMES:
        # The camera's upper-case name, as it is on the card.
        path = tmp_path / "YRGB0001.RAW"
        path.write_bytes(samples.raw(name))
        with Image.open(path) as image, Image.open(samples.bmp_path(name, False)) as bmp:
            mode = raw2bmp.detect(path.stat().st_size)
            assert (image.format, image.mode, image.size) == ("KODAK_RAW", "RGB", (mode.width, mode.height))
            assert (image.info["camera"], image.info["raw_mode"], image.info["interpolate"]) == (
                mode.camera, mode, False)
            assert image.tobytes() == bmp.convert("RGB").tobytes(), name


def test_interpolation_when_registered_so(samples, interpolating):
    for name in ("c633-1024x768", "c330-2304x1728"):
        with Image.open(io.BytesIO(samples.raw(name))) as image:
            assert image.info["interpolate"] is True
            assert np.array_equal(np.asarray(image), samples.rgb(name, True)), name


def test_saved_as_png_and_read_back_exactly(samples):
    want = samples.rgb("c330-2304x1728", False)
    with Image.open(samples.raw_path("c330-2304x1728")) as image:
        png = io.BytesIO()
        image.save(png, "PNG")
        assert image.fp is None  # closed once read
        with Image.open(png) as back:
            assert back.format == "PNG" and np.array_equal(np.asarray(back), want)
        # The image shares the converted pixels until its first change.
        image.paste((1, 2, 3), (0, 0, 4, 4))
        changed = np.asarray(image)
        assert (changed[:4, :4] == (1, 2, 3)).all() and np.array_equal(changed[4:], want[4:])


def opened(paths, before=""):
    """What a Python of its own, after the statements before, makes of each
    file: its format, mode and size, or the error's class."""
    script = f"""
import json, sys
{before}
from PIL import Image
results = []
for path in sys.argv[1:]:
    try:
        with Image.open(path) as image:
            image.load()
            results.append([image.format, image.mode, list(image.size), image.tobytes()[:30].hex()])
    except Exception as error:
        results.append(type(error).__name__)
print(json.dumps(results))
"""
    run = subprocess.run([sys.executable, "-c", script] + [str(p) for p in paths], check=True, capture_output=True,
                         text=True)
    return json.loads(run.stdout)


def tga_header():
    # 16 x 16, 24 bits, top-down: what Pillow's TGA plugin takes.
    return bytes([0, 0, 2]) + bytes(9) + (16).to_bytes(2, "little") * 2 + bytes([24, 0x20])


def test_other_files_named_raw_open_as_without_the_plugin(tmp_path):
    random = np.random.default_rng(7)
    files = {
        "noise.raw": random.bytes(1000),
        "short.RAW": random.bytes(1179648 - 1),
        "targa.raw": tga_header() + random.bytes(16 * 16 * 3),
        "ppm.raw": b"P6 4 2 255\n" + random.bytes(4 * 2 * 3),
    }
    png = io.BytesIO()
    Image.new("RGB", (32, 24), (10, 20, 30)).save(png, "PNG")
    files["png.raw"] = png.getvalue()
    # A file of a mode's size that starts as a PNG file does.
    files["png-sized.raw"] = png.getvalue()[:16] + random.bytes(1179648 - 16)
    for name, data in files.items():
        (tmp_path / name).write_bytes(data)
    paths = [tmp_path / name for name in files]
    without = opened(paths)
    assert without[2][0] == "TGA" and without[3][0] == "PPM" and without[4][0] == "PNG", without
    assert opened(paths, "import raw2bmp") == without


@pytest.mark.parametrize("before", [
    "import raw2bmp",
    "import PIL.Image; PIL.Image.init(); import raw2bmp",
    "from PIL import TgaImagePlugin, BmpImagePlugin; import raw2bmp",
    "import raw2bmp; from PIL import Image; Image.init()",
])
def test_the_plugin_comes_first_whatever_the_order(tmp_path, before):
    # RAW files whose first samples TGA would take, or BMP fail on.
    random = np.random.default_rng(11)
    targa = tga_header() + random.bytes(1179648 - 18)
    bmp = b"BM" + bytes(12) + (99).to_bytes(4, "little") + random.bytes(1179648 - 18)
    (tmp_path / "a.raw").write_bytes(targa)
    (tmp_path / "b.raw").write_bytes(bmp)
    want = [["KODAK_RAW", "RGB", [1024, 768], raw2bmp.decode(data)[0, :10].tobytes().hex()] for data in (targa, bmp)]
    assert opened([tmp_path / "a.raw", tmp_path / "b.raw"], before) == want
