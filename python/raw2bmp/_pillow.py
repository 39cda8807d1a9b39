"""The Pillow plugin: Kodak C633 and C330 RAW files open as "RGB" images.

The files have no header, so Pillow's ``accept``, which sees 16 bytes, cannot
tell them; ``_open`` judges by the file's size and declines any other size
with ``SyntaxError``, as Pillow's own plugins decline, so that the next
plugin is tried.  The plugin goes first in Pillow's order of formats
whatever the order of imports: placed after Pillow's own it would meet
plugins that take almost anything (TGA) or that fail on it with an error
(BMP, for a picture whose first two luma samples read "BM") before it is
asked.  Files that start with the signature of PNG, GIF, TIFF or WebP are
left to their plugins whatever their size.
"""

from __future__ import annotations

import io

from PIL import Image, ImageFile

from . import _to_pixel_bytes as to_pixel_bytes
from . import detect

FORMAT = "KODAK_RAW"
_SIGNATURES = (b"\x89PNG\r\n\x1a\n", b"GIF87a", b"GIF89a", b"II*\x00", b"MM\x00*")

# What register() was last given: the images opened after it take it.
_interpolate = False


def _accept(prefix: bytes) -> bool:
    if prefix.startswith(_SIGNATURES):
        return False
    return not (prefix[:4] == b"RIFF" and prefix[8:12] == b"WEBP")


class KodakRawImageFile(ImageFile.ImageFile):
    format = FORMAT
    format_description = "Kodak C633/C330 RAW (header-less YCbCr)"

    def _open(self) -> None:
        self.fp.seek(0, io.SEEK_END)
        size = self.fp.tell()
        self.fp.seek(0)
        mode = detect(size)
        if mode is None:
            raise SyntaxError(f"not a Kodak C633 or C330 RAW file ({size} bytes)")
        # Pillow 10.1 made mode a property over _mode.
        if isinstance(getattr(type(self), "mode", None), property):
            self._mode = "RGB"
        else:
            self.mode = "RGB"
        self._size = (mode.width, mode.height)
        self.info["camera"] = mode.camera
        self.info["raw_mode"] = mode
        self.info["interpolate"] = _interpolate
        # Read by load() (no decoder of Pillow's).
        self.tile = [(FORMAT, (0, 0) + self._size, 0, None)]
        self._interpolate = _interpolate

    def load(self):
        # The whole file at once, converted to R G B 255, the layout in which
        # Pillow keeps "RGB": the image takes those bytes as they are
        # (Image.frombuffer shares them, read-only, copied on a first
        # change), with no copy of its own.
        if self.tile:
            self.fp.seek(0)
            pixels = to_pixel_bytes(self.fp.read(), interpolate=self._interpolate, pixel_format="RGBA")
            self.im = Image.frombuffer("RGB", self.size, pixels, "raw", "RGBX", 0, 1).im
            self.readonly = 1
            self.tile = []
            if self._exclusive_fp and getattr(self, "_close_exclusive_fp_after_loading", True):
                self.fp.close()
                self.fp = None
        return Image.Image.load(self)


def register(interpolate: bool) -> None:
    global _interpolate
    _interpolate = interpolate
    Image.register_open(FORMAT, KodakRawImageFile, _accept)
    Image.register_extension(FORMAT, ".raw")
    # First of all, however many times registered.
    while FORMAT in Image.ID:
        Image.ID.remove(FORMAT)
    Image.ID.insert(0, FORMAT)

