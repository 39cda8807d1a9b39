#!/usr/bin/python3
"""The page's JPEG and PNG pictures as real readers see them, for the page's
tests: each picture against its RAW file and the raw2bmp command's BMP.

  PNG   its pixels, decoded by Pillow, are the BMP's (made with the same
        "Interpolate colours")
  JPEG  its sampling (Pillow: 2x2 for the C633's planar files, 2x1 for the
        C330's packed ones); its planes as stored, read by ffmpeg without
        conversion, against the RAW's own samples (at quality 100 within
        3 levels, 0.2 on average, even for pictures of noise); its luma
        quantization table that of libjpeg's scaling of the standard table
        at its quality, computed here
  both  exiftool's DateTimeOriginal, CreateDate and ModifyDate (the RAW's
        modification time in the zone the browser ran in), Make, Model,
        Software, ColorSpace and the pixel dimensions, PNG's tIME (UTC),
        and no warning

Each picture is named on the command line as
FORMAT:PICTURE:RAW:BMP:QUALITY:MODIFIED (BMP and QUALITY may be empty where
they mean nothing; MODIFIED is the RAW's modification time in seconds);
ZONE is the time zone the browser ran in.  Exits 1 after every failure is
printed.

    check_pictures.py ZONE PICTURE...
"""
import json
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "interop"))
import pictures  # noqa: E402  (the card's readers' test: the RAW's planes, ffmpeg's JPEG planes)

MODES = {9107904: "c633-2848x2132", 1179648: "c633-1024x768", 8239104: "c330-2304x1728"}
# The JPEG standard's luminance table (Annex K, in natural order).
LUMA = [16, 11, 10, 16, 24, 40, 51, 61, 12, 12, 14, 19, 26, 58, 60, 55, 14, 13, 16, 24, 40, 57, 69, 56, 14, 17, 22,
        29, 51, 87, 80, 62, 18, 22, 37, 56, 68, 109, 103, 77, 24, 35, 55, 64, 81, 104, 113, 92, 49, 64, 78, 87, 103,
        121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99]


def luma_table(quality):
    """libjpeg's jpeg_set_quality with force_baseline."""
    scale = 5000 // quality if quality < 50 else 200 - quality * 2
    return [min(255, max(1, (v * scale + 50) // 100)) for v in LUMA]


def check(fmt, path, raw_path, bmp_path, quality, modified, zone):
    from PIL import Image
    problems = []
    with open(raw_path, "rb") as f:
        raw = f.read()
    mode = MODES[len(raw)]
    width, height, camera = pictures.MODES[mode]
    with Image.open(path) as image:
        if image.size != (width, height):
            problems.append("Pillow reads the size %s" % (image.size,))
        if fmt == "png":
            with Image.open(bmp_path) as bmp:
                if image.mode != "RGB" or image.tobytes() != bmp.convert("RGB").tobytes():
                    problems.append("Pillow decodes other pixels than the BMP's")
        else:
            layers = ",".join("%dx%d" % (h, v) for _, h, v, _ in image.layer)
            want = "2x2,1x1,1x1" if camera == "C633" else "2x1,1x1,1x1"
            if layers != want:
                problems.append("the sampling is %s, not %s" % (layers, want))
            if sorted(image.quantization[0]) != sorted(luma_table(quality)):
                problems.append("the luma table is not quality %d's" % quality)
    if fmt == "jpeg" and quality == 100:
        most, mean, _ = pictures.errors(pictures.jpeg_planes(path, mode), pictures.raw_planes(mode, raw))
        if most > 3 or mean > 0.2:
            problems.append("the planes are %d at most, %.3f on average from the RAW's" % (most, mean))
    os.environ["TZ"] = zone
    time.tzset()
    local = time.strftime("%Y:%m:%d %H:%M:%S", time.localtime(modified))
    tags = json.loads(subprocess.run(["exiftool", "-j", "-G1", "-n", path], check=True, capture_output=True,
                                     text=True).stdout)[0]
    want = {"ExifIFD:DateTimeOriginal": local, "ExifIFD:CreateDate": local, "IFD0:ModifyDate": local,
            "IFD0:Make": "Kodak", "IFD0:Model": camera, "ExifIFD:ColorSpace": 1, "ExifIFD:ExifImageWidth": width,
            "ExifIFD:ExifImageHeight": height}
    if fmt == "png":
        want["PNG:ModifyDate"] = time.strftime("%Y:%m:%d %H:%M:%S", time.gmtime(modified))
    for tag, value in want.items():
        if tags.get(tag) != value:
            problems.append("exiftool reads %s %r, not %r" % (tag, tags.get(tag), value))
    if not str(tags.get("IFD0:Software", "")).startswith("raw2bmp page "):
        problems.append("exiftool reads Software %r" % tags.get("IFD0:Software"))
    for tag in tags:
        if tag.startswith("ExifTool:Warning") or tag.startswith("ExifTool:Error"):
            problems.append("exiftool says %s" % tags[tag])
    return problems


def main():
    zone = sys.argv[1]
    failures = 0
    for picture in sys.argv[2:]:
        fmt, path, raw_path, bmp_path, quality, modified = picture.split(":")
        for problem in check(fmt, path, raw_path, bmp_path, int(quality or 0), int(modified), zone):
            failures += 1
            print("FAIL: %s: %s" % (os.path.basename(path), problem))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
