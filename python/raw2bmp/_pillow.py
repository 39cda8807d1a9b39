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
        self.tile = [(FORMAT, (0, 0) + self._size, 0, (_interpolate,))]


class _Decoder(ImageFile.PyDecoder):
    """The whole file at once, converted to R G B 255 and copied into the
    image as Pillow keeps "RGB" (4 bytes a pixel: a plain copy)."""

    _pulls_fd = True

    def decode(self, buffer: bytes):
        (interpolate,) = self.args
        self.fd.seek(0)
        data = self.fd.read()
        # Pillow's decoders take bytes, not arrays.
        pixels = to_pixel_bytes(data, interpolate=interpolate, pixel_format="RGBA")
        self.set_as_raw(pixels, "RGBX")
        return -1, 0


def register(interpolate: bool) -> None:
    global _interpolate
    _interpolate = interpolate
    Image.register_open(FORMAT, KodakRawImageFile, _accept)
    Image.register_decoder(FORMAT, _Decoder)
    Image.register_extension(FORMAT, ".raw")
    # First of all, however many times registered.
    while FORMAT in Image.ID:
        Image.ID.remove(FORMAT)
    Image.ID.insert(0, FORMAT)

