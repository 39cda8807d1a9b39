#!/usr/bin/env python3
"""Real BMP readers against raw2bmp's output.

For a planar and a packed mode, with and without -i, a RAW file is made,
converted, and the BMP decoded by one reader (Pillow, ImageMagick or
ffmpeg).  The size it reports must be the mode's, and the pixels it returns
exactly those of the tests' reference decoder (reference_rgb), which knows
nothing of the file under test.  Exits 77, which CTest reports as skipped,
when the reader is not installed, naming the package to install.

    readers.py READER RAW2BMP MAKE_RAW REFERENCE_RGB
"""
import os
import shutil
import subprocess
import sys
import tempfile

# Mode names and the picture sizes they stand for.
MODES = {"c633-1024x768": (1024, 768), "c330-2304x1728": (2304, 1728)}
SKIP = 77


def pillow(path):
    from PIL import Image
    with Image.open(path) as image:
        return image.size, image.convert("RGB").tobytes()


def imagemagick(path):
    tool = shutil.which("magick") or shutil.which("convert")
    size = subprocess.run([tool, "identify", "-format", "%w %h", path] if tool.endswith("magick")
                          else ["identify", "-format", "%w %h", path], check=True, capture_output=True).stdout.split()
    pixels = subprocess.run([tool, path, "-depth", "8", "rgb:-"], check=True, capture_output=True).stdout
    return (int(size[0]), int(size[1])), pixels


def ffmpeg(path):
    probe = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "stream=width,height",
                            "-of", "csv=p=0", path], check=True, capture_output=True, text=True).stdout.strip().split(",")
    pixels = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-f", "rawvideo", "-pix_fmt", "rgb24", "-"],
                            check=True, capture_output=True).stdout
    return (int(probe[0]), int(probe[1])), pixels


def available(reader):
    if reader == "pillow":
        try:
            import PIL  # noqa: F401
            return None
        except ImportError:
            return "Pillow is not installed (Debian: python3-pil)"
    if reader == "imagemagick":
        tool = shutil.which("magick") or shutil.which("convert")
        if tool is None or b"Version: ImageMagick" not in subprocess.run([tool, "-version"], capture_output=True).stdout:
            return "ImageMagick is not installed (Debian: imagemagick)"
        return None
    if shutil.which("ffmpeg") is None or shutil.which("ffprobe") is None:
        return "ffmpeg is not installed (Debian: ffmpeg)"
    return None


def main():
    reader = sys.argv[1]
    raw2bmp, make_raw, reference_rgb = (os.path.abspath(path) for path in sys.argv[2:5])
    missing = available(reader)
    if missing:
        print("SKIPPED: " + missing)
        return SKIP
    decode = {"pillow": pillow, "imagemagick": imagemagick, "ffmpeg": ffmpeg}[reader]
    failures = 0
    with tempfile.TemporaryDirectory() as work:
        for mode, mode_size in MODES.items():
            subprocess.run([make_raw, mode, "noise", "in.raw"], cwd=work, check=True)
            for options in ([], ["-i"]):
                subprocess.run([raw2bmp, *options, "in.raw", "out.bmp"], cwd=work, check=True)
                subprocess.run([reference_rgb, mode, "in.raw", options[0] if options else "-r", "want.rgb"], cwd=work,
                               check=True)
                with open(os.path.join(work, "want.rgb"), "rb") as f:
                    want = f.read()
                size, got = decode(os.path.join(work, "out.bmp"))
                label = f"{reader} {mode} {' '.join(options)}"
                if size != mode_size or got != want:
                    failures += 1
                    print(f"FAIL {label}: size {size}, {sum(a != b for a, b in zip(got, want))} bytes differ")
                else:
                    print(f"ok   {label}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
