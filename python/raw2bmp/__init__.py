"""Kodak C633 and C330 RAW files as numpy arrays, BMP files and Pillow images.

The cameras write their YCbCr samples with no header: a file's size alone
tells the camera, the resolution and the layout (see :func:`modes`).  Every
call here takes a whole RAW file in memory (any bytes-like object) and gives
exactly the pixels the ``raw2bmp`` command writes::

    import raw2bmp
    rgb = raw2bmp.read("YRGB0001.RAW", interpolate=True)   # (height, width, 3) uint8
    y, cb, cr = raw2bmp.planes(open("YRGB0001.RAW", "rb").read())

Importing the package also teaches Pillow to open these files (when Pillow
is installed)::

    from PIL import Image
    with Image.open("YRGB0001.RAW") as im:                # an "RGB" image
        im.save("YRGB0001.png")

Pillow repeats each chroma sample over its pixels unless told to
interpolate: ``raw2bmp.register_pillow(interpolate=True)`` changes that for
the images opened afterwards (as the command's ``-i``).

Conversions run without the GIL, so threads convert files at once.  A file
of any other size raises :class:`UnknownSizeError` (a ``ValueError``).
"""

import importlib.util
import os
from typing import IO, NamedTuple, Optional, Tuple, Union

import numpy as np

from . import _raw2bmp

__all__ = [
    "Mode",
    "UnknownSizeError",
    "decode",
    "detect",
    "modes",
    "planes",
    "read",
    "register_pillow",
    "to_bmp",
    "__version__",
]

#: The library's version, as ``raw2bmp_version()`` gives it.
__version__: str = _raw2bmp.version()

BytesLike = Union[bytes, bytearray, memoryview, np.ndarray]
PathOrFile = Union[str, bytes, os.PathLike, IO[bytes]]

# Pixel formats: the library's flags, and bytes a pixel.
_FORMATS = {
    "RGB": (_raw2bmp.RGB, 3),
    "BGR": (0, 3),
    "RGBA": (_raw2bmp.RGB | _raw2bmp.ALPHA, 4),
    "BGRA": (_raw2bmp.ALPHA, 4),
}
_LAYOUTS = {_raw2bmp.PLANAR: "planar", _raw2bmp.PACKED: "packed"}


class Mode(NamedTuple):
    """One camera mode: what a RAW file of ``raw_bytes`` bytes holds."""

    camera: str  #: "C633" or "C330"
    layout: str  #: "planar" (line-interleaved 4:2:0) or "packed" (4:2:2, padded rows)
    width: int
    height: int
    raw_bytes: int  #: the RAW file's size
    bmp_bytes: int  #: the BMP file's size


# The library's modes, with the size of each chroma plane beside them.
_MODES = tuple(
    (Mode(camera, _LAYOUTS[layout], width, height, raw_bytes, bmp_bytes), (chroma_height, chroma_width))
    for camera, layout, width, height, chroma_width, chroma_height, raw_bytes, bmp_bytes in _raw2bmp.modes()
)


class UnknownSizeError(ValueError):
    """No camera mode has this many bytes (the file is not one of these RAW
    files, or was cut short).  ``size`` is the size given."""

    def __init__(self, size: int) -> None:
        self.size = size
        accepted = ", ".join(f"{mode.raw_bytes} ({mode.camera} {mode.width} x {mode.height})" for mode in modes())
        super().__init__(
            f"{size} bytes is not the size of a Kodak C633 or C330 RAW file; the sizes accepted: {accepted}"
        )


def modes() -> Tuple[Mode, ...]:
    """Every supported mode, in the order the command's banner lists them."""
    return tuple(mode for mode, _ in _MODES)


def detect(size: int) -> Optional[Mode]:
    """The mode of a RAW file of ``size`` bytes, or ``None`` when none has it."""
    if isinstance(size, bool) or not isinstance(size, (int, np.integer)):
        raise TypeError(f"size must be an int, not {type(size).__name__}")
    size = int(size)
    if not 0 <= size < 2**63:
        return None
    index = _raw2bmp.detect(size)
    return None if index < 0 else _MODES[index][0]


def _view(data: BytesLike) -> memoryview:
    """data as a contiguous view of its bytes, or TypeError."""
    if isinstance(data, str):
        raise TypeError("data must be a bytes-like object holding a RAW file, not str")
    try:
        view = memoryview(data)
    except TypeError:
        raise TypeError(f"data must be a bytes-like object holding a RAW file, not {type(data).__name__}") from None
    if not view.c_contiguous:
        raise ValueError("data must be contiguous in memory")
    return view.cast("B") if view.format != "B" or view.ndim != 1 else view


def _mode_of(view: memoryview) -> int:
    index = _raw2bmp.detect(view.nbytes)
    if index < 0:
        raise UnknownSizeError(view.nbytes)
    return index


def _flag(interpolate: object) -> int:
    if not isinstance(interpolate, (bool, int, np.bool_, np.integer)):
        raise TypeError(f"interpolate must be True or False, not {type(interpolate).__name__}")
    return _raw2bmp.INTERPOLATE if interpolate else 0


def decode(data: BytesLike, *, interpolate: bool = False, pixel_format: str = "RGB") -> np.ndarray:
    """A whole RAW file in memory as a new ``uint8`` array of its pixels.

    The shape is (height, width, 3) for ``pixel_format`` "RGB" (red first)
    and "BGR" (blue first, as in the BMP), (height, width, 4) for "RGBA" and
    "BGRA", whose fourth byte is 255.  ``interpolate`` blends the chroma
    between its samples, as the command's ``-i`` does; without it each
    chroma sample is repeated over its pixels.

    Raises :class:`UnknownSizeError` when no mode has ``len(data)`` bytes.
    """
    if not isinstance(pixel_format, str):
        raise TypeError(f"pixel_format must be a str, not {type(pixel_format).__name__}")
    if pixel_format not in _FORMATS:
        raise ValueError(f"pixel_format must be one of {', '.join(_FORMATS)}, not {pixel_format!r}")
    flags, channels = _FORMATS[pixel_format]
    flags |= _flag(interpolate)
    view = _view(data)
    mode = _MODES[_mode_of(view)][0]
    pixels = np.empty((mode.height, mode.width, channels), np.uint8)
    _raw2bmp.to_pixels(view, flags, pixels)
    return pixels


def _to_pixel_bytes(data: BytesLike, *, interpolate: bool, pixel_format: str) -> bytes:
    """decode() into a bytes object, for Pillow."""
    view = _view(data)
    _mode_of(view)
    return _raw2bmp.to_pixels(view, _FORMATS[pixel_format][0] | _flag(interpolate), None)


def _read_all(source: PathOrFile) -> bytes:
    if isinstance(source, (str, bytes, os.PathLike)):
        with open(source, "rb") as file:
            return file.read()
    read = getattr(source, "read", None)
    if read is None:
        raise TypeError(f"expected a path or a file opened for binary reading, not {type(source).__name__}")
    data = read()
    if not isinstance(data, (bytes, bytearray)):
        raise TypeError("the file must be opened in binary mode ('rb')")
    return data


def read(source: PathOrFile, *, interpolate: bool = False, pixel_format: str = "RGB") -> np.ndarray:
    """:func:`decode` of a file: a path, or a file opened for binary reading
    (read from where it stands to its end)."""
    return decode(_read_all(source), interpolate=interpolate, pixel_format=pixel_format)


def planes(data: BytesLike) -> Tuple[np.ndarray, np.ndarray, np.ndarray]:
    """The camera's own samples, unconverted: ``(y, cb, cr)``, ``uint8``
    arrays of shapes (height, width) and, each, (height / 2, width / 2) for
    planar files (I420) or (height, width / 2) for packed ones (I422)."""
    view = _view(data)
    mode, chroma = _MODES[_mode_of(view)]
    y = np.empty((mode.height, mode.width), np.uint8)
    cb = np.empty(chroma, np.uint8)
    cr = np.empty(chroma, np.uint8)
    _raw2bmp.to_planes(view, y, cb, cr)
    return y, cb, cr


def to_bmp(data: BytesLike, *, interpolate: bool = False) -> bytes:
    """The BMP file of a RAW file, byte for byte what ``raw2bmp`` (``-i``
    with ``interpolate``) writes."""
    flags = _flag(interpolate)
    view = _view(data)
    _mode_of(view)
    return _raw2bmp.to_bmp(view, flags)


def register_pillow(*, interpolate: bool = False) -> bool:
    """Registers the Pillow plugin (done on import), first of Pillow's
    formats, with ``interpolate`` for the images opened from then on.
    Returns False when Pillow is not installed."""
    if importlib.util.find_spec("PIL") is None:
        return False
    from . import _pillow

    _pillow.register(bool(_flag(interpolate)))
    return True


register_pillow()
