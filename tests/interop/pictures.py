#!/usr/bin/env python3
"""Real readers against raw2bmp-card's JPEG, PNG and TIFF pictures.

A card of three RAW files (C633 1024 x 768 and 2848 x 2132, whose 2132 rows
are no whole number of JPEG's 16-row blocks, and the C330's 2304 x 1728),
each made by make_raw from a photo-like picture written here, dated
2009-06-14 10:00:00 UTC, is converted by raw2bmp-card in every format, with
and without -i, and by raw2bmp for the BMP.  One reader checks what it can:

  pillow       PNG and TIFF pixels equal the BMP's; the JPEG's sampling;
               DateTimeOriginal of JPEG, PNG and TIFF
  imagemagick  PNG and TIFF pixels; the JPEG's sampling; DateTimeOriginal of
               JPEG and TIFF (ImageMagick 6.9 reads no PNG eXIf)
  ffmpeg       PNG and TIFF pixels; the JPEG's planes, read back as stored
               (yuvj420p, yuvj422p), against the RAW's own samples at quality
               92 and 100 (within BOUNDS), and nearer them (the sum of the
               squared differences, and the largest) than the planes of the
               BMP, made without and with -i, encoded at the same quality
               and sampling by ImageMagick
  exiftool     DateTimeOriginal, DateTimeDigitized, DateTime, Make, Model,
               Software, the pixel dimensions and ColorSpace of all three, and
               PNG's tIME (UTC)

The dates are read under two time zones (TZ=UTC and TZ=Asia/Kolkata): the
camera's clock wrote local time onto the card, so the pictures say the RAW's
time as local time.  Every picture's own modification time is the RAW's.
Exits 77, which CTest reports as skipped, when the reader is missing.

    pictures.py READER RAW2BMP_CARD RAW2BMP MAKE_RAW

With RAW2BMP_RUNNER set (Wine), RAW2BMP_CARD is the Windows program, run
through it; raw2bmp and make_raw stay the native references.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import readers  # noqa: E402  (the BMP readers' test beside this one)

SKIP = 77
MODES = {"c633-1024x768": (1024, 768, "C633"), "c633-2848x2132": (2848, 2132, "C633"),
         "c330-2304x1728": (2304, 1728, "C330")}
WHEN = 1244973600  # 2009-06-14 10:00:00 UTC
ZONES = {"UTC": "2009:06:14 10:00:00", "Asia/Kolkata": "2009:06:14 15:30:00"}
# The same zones for the Windows program: its C runtime knows no tzdata
# names and reads TZ as NAME, hours west of UTC and a daylight-saving name
# (it takes "Asia/Kolkata" for a zone "Asi" with US daylight saving).
WINDOWS_ZONES = {"UTC": "UTC0", "Asia/Kolkata": "IST-5:30"}
EXTENSIONS = {"jpeg": "jpg", "png": "png", "tiff": "tif"}
# The JPEG's planes against the RAW's samples: the largest difference of
# any sample, and the mean, at each quality.  Measured on these pictures
# (their chroma moved at random, as below, which JPEG finds hard): at 92 at
# most 21 and 2.33 on average, at 100 at most 2 and 0.093.
BOUNDS = {92: (24, 2.6), 100: (3, 0.12)}

failures = 0


def fail(text):
    global failures
    failures += 1
    print("FAIL: " + text)


def magick():
    return "/usr/bin/convert" if os.path.exists("/usr/bin/convert") else shutil.which("convert")


def available(reader):
    try:
        import numpy  # noqa: F401
    except ImportError:
        return "numpy is not installed (Debian: python3-numpy)"
    if reader == "exiftool":
        return None if shutil.which("exiftool") else "exiftool is not installed (Debian: libimage-exiftool-perl)"
    # ffmpeg's check also makes the BMP-then-JPEG route with ImageMagick.
    return readers.available(reader) or (reader == "ffmpeg" and readers.available("imagemagick")) or None


def photo(width, height, path):
    """A photo-like RGB picture as a binary PPM: smooth gradients and waves
    with a little grain, the same every run."""
    import numpy as np
    y, x = np.mgrid[0:height, 0:width].astype(np.float64)
    rng = np.random.default_rng(5)
    r = 128 + 90 * np.sin(x / 97.0) * np.cos(y / 61.0) + rng.normal(0, 3, (height, width))
    g = 120 + 100 * np.sin((x + y) / 143.0) + rng.normal(0, 3, (height, width))
    b = 40 + 180 * (y / height) + 20 * np.cos(x / 23.0) + rng.normal(0, 3, (height, width))
    rgb = np.clip(np.stack([r, g, b], axis=-1), 0, 255).astype(np.uint8)
    with open(path, "wb") as f:
        f.write(b"P6\n%d %d\n255\n" % (width, height))
        f.write(rgb.tobytes())


def saturate(mode, path):
    """The chroma samples moved a little at random, as a camera's are: some
    pixels then lie beyond what RGB holds, and a picture that went through
    RGB has lost them."""
    import numpy as np
    width, height, camera = MODES[mode]
    with open(path, "rb") as f:
        raw = np.frombuffer(f.read(), dtype=np.uint8).copy()
    rng = np.random.default_rng(11)
    if camera == "C633":
        chroma = raw.reshape(height // 2, 3, width)[:, 1]
    else:
        chroma = raw.reshape(height, 4768)[:, 1:2 * width:2]
    moved = chroma.astype(np.int32) + rng.integers(-12, 13, chroma.shape)
    chroma[...] = np.clip(moved, 0, 255).astype(np.uint8)
    with open(path, "wb") as f:
        f.write(raw.tobytes())


def raw_planes(mode, data):
    """The RAW's own Y, Cb and Cr samples, read from its layout here."""
    import numpy as np
    width, height, camera = MODES[mode]
    raw = np.frombuffer(data, dtype=np.uint8)
    if camera == "C633":
        blocks = raw.reshape(height // 2, 3, width)
        y = np.empty((height, width), np.uint8)
        y[0::2], y[1::2] = blocks[:, 0], blocks[:, 2]
        return y, blocks[:, 1, 0::2], blocks[:, 1, 1::2]
    rows = raw.reshape(height, 4768)[:, :2 * width]
    return rows[:, 0::2], rows[:, 1::4], rows[:, 3::4]


def jpeg_planes(path, mode):
    """The JPEG's planes as stored, by ffmpeg without conversion."""
    import numpy as np
    width, height, camera = MODES[mode]
    pix = "yuvj420p" if camera == "C633" else "yuvj422p"
    out = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-f", "rawvideo", "-pix_fmt", pix, "-"], check=True,
                         capture_output=True).stdout
    cw, ch = width // 2, height // 2 if camera == "C633" else height
    planes = np.frombuffer(out, dtype=np.uint8)
    y = planes[:width * height].reshape(height, width)
    cb = planes[width * height:width * height + cw * ch].reshape(ch, cw)
    cr = planes[width * height + cw * ch:].reshape(ch, cw)
    return y, cb, cr


def errors(got, want):
    """The largest difference of any sample, the mean difference and the
    sum of the squared differences, over the three planes."""
    import numpy as np
    d = [np.abs(a.astype(np.int64) - b.astype(np.int64)) for a, b in zip(got, want)]
    return (max(int(x.max()) for x in d), float(sum(x.sum() for x in d)) / sum(x.size for x in d),
            int(sum((x * x).sum() for x in d)))


def decoded(reader, path):
    if reader == "pillow":
        from PIL import Image
        with Image.open(path) as image:
            return image.size, image.mode, image.convert("RGB").tobytes()
    if reader == "imagemagick":
        size = subprocess.run([magick(), path, "-format", "%w %h", "info:"], check=True, capture_output=True).stdout
        pixels = subprocess.run([magick(), path, "-depth", "8", "rgb:-"], check=True, capture_output=True).stdout
        return tuple(int(v) for v in size.split()), "RGB", pixels
    pixels = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-f", "rawvideo", "-pix_fmt", "rgb24", "-"],
                            check=True, capture_output=True).stdout
    return None, "RGB", pixels


def sampling(reader, path):
    if reader == "pillow":
        from PIL import Image
        with Image.open(path) as image:
            return ",".join("%dx%d" % (h, v) for _, h, v, _ in image.layer)
    verbose = subprocess.run(["identify", "-verbose", path], capture_output=True, text=True).stdout
    for line in verbose.splitlines():
        if "jpeg:sampling-factor:" in line:
            return line.split(":", 2)[2].strip()
    return None


def date_original(reader, path, zone):
    env = dict(os.environ, TZ=zone)
    if reader == "pillow":
        script = ("import sys\nfrom PIL import Image\nwith Image.open(sys.argv[1]) as i:\n"
                  "    print(i.getexif().get_ifd(0x8769).get(36867))")
        return subprocess.run([sys.executable, "-c", script, path], env=env, capture_output=True,
                              text=True).stdout.strip()
    return subprocess.run(["identify", "-format", "%[EXIF:DateTimeOriginal]", path], env=env, capture_output=True,
                          text=True).stdout.strip()


def run_card(card, args, **options):
    """The card tool's run, its status checked, its output (standard output
    and error) handed back.  Through a file, not a pipe: the first program
    Wine runs starts Wine's services, which would hold a pipe open after the
    program ends."""
    with tempfile.TemporaryFile() as out:
        status = subprocess.run([*card, *args], stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                                **options).returncode
        out.seek(0)
        said = out.read().decode()
    if status != 0:
        sys.exit("raw2bmp-card %s: status %d\n%s" % (" ".join(args), status, said))
    return said


def main():
    reader = sys.argv[1]
    card_tool, raw2bmp, make_raw = (os.path.abspath(path) for path in sys.argv[2:5])
    runner = os.environ.get("RAW2BMP_RUNNER")
    card = [runner, card_tool] if runner else [card_tool]
    missing = available(reader)
    if missing:
        print("SKIPPED: " + missing)
        return SKIP
    with tempfile.TemporaryDirectory() as work:
        os.makedirs(os.path.join(work, "card/DCIM"))
        names = {}
        for mode, (width, height, _) in MODES.items():
            photo(width, height, os.path.join(work, mode + ".ppm"))
            raw = os.path.join(work, "card/DCIM", mode.upper() + ".RAW")
            subprocess.run([make_raw, mode, mode + ".ppm", raw], cwd=work, check=True, capture_output=True)
            saturate(mode, raw)
            os.utime(raw, (WHEN, WHEN))
            names[mode] = mode.upper()
        for zone in ZONES if reader in ("pillow", "imagemagick", "exiftool") else ["UTC"]:
            env = dict(os.environ, TZ=WINDOWS_ZONES[zone] if runner else zone)
            for options in ([], ["-i"]):
                suffix = "-i" if options else ""
                for fmt in EXTENSIONS:
                    target = os.path.join(work, "%s%s-%s" % (fmt, suffix, zone.replace("/", "-")))
                    run_card(card, ["-f", fmt, *options, "card", target], cwd=work, env=env)
                if zone == "UTC":
                    for mode in MODES:
                        subprocess.run([raw2bmp, *options, "card/DCIM/%s.RAW" % names[mode],
                                        "%s%s.bmp" % (mode, suffix)], cwd=work, check=True, capture_output=True)
            if reader == "ffmpeg":
                for quality in BOUNDS:
                    run_card(card, ["-f", "jpeg", "-q", str(quality), "card", "q%d" % quality], cwd=work)

        def picture(fmt, mode, suffix="", zone="UTC"):
            return os.path.join(work, "%s%s-%s" % (fmt, suffix, zone.replace("/", "-")), "DCIM",
                                "%s.%s" % (names[mode], EXTENSIONS[fmt]))

        for mode, (width, height, camera) in MODES.items():
            raw_path = os.path.join(work, "card/DCIM/%s.RAW" % names[mode])
            for suffix in ("", "-i"):
                bmp = os.path.join(work, "%s%s.bmp" % (mode, suffix))
                for fmt in ("png", "tiff"):
                    path = picture(fmt, mode, suffix)
                    if os.stat(path).st_mtime != WHEN:
                        fail("%s is not dated like its RAW" % path)
                    if reader in ("pillow", "imagemagick", "ffmpeg"):
                        size, kind, pixels = decoded(reader, path)
                        _, _, want = decoded("ffmpeg" if reader == "ffmpeg" else reader, bmp)
                        if size is not None and size != (width, height):
                            fail("%s: %s says %s" % (path, reader, size))
                        if kind != "RGB" or pixels != want:
                            fail("%s: %s decodes other pixels than the BMP's" % (path, reader))
            jpeg = picture("jpeg", mode)
            if reader in ("pillow", "imagemagick"):
                want = "2x2,1x1,1x1" if camera == "C633" else "2x1,1x1,1x1"
                if sampling(reader, jpeg) != want:
                    fail("%s: %s reads the sampling %r, not %s" % (jpeg, reader, sampling(reader, jpeg), want))
            if reader == "ffmpeg":
                with open(raw_path, "rb") as f:
                    samples = raw_planes(mode, f.read())
                for quality, (most, mean) in BOUNDS.items():
                    path = os.path.join(work, "q%d/DCIM/%s.jpg" % (quality, names[mode]))
                    ours = errors(jpeg_planes(path, mode), samples)
                    print("%s q%d: planes against the RAW's samples: at most %d, mean %.4f, squares %d" % (
                        mode, quality, *ours))
                    if ours[0] > most or ours[1] > mean:
                        fail("%s q%d: the JPEG's planes are further from the RAW's than %d, %.2f" % (mode, quality,
                                                                                                    most, mean))
                    # The route users take today: the BMP (without and with
                    # -i) into a JPEG of the same quality and sampling by
                    # ImageMagick.
                    for suffix in ("", "-i"):
                        routed = os.path.join(work, "routed-%s%s-q%d.jpg" % (mode, suffix, quality))
                        subprocess.run([magick(), os.path.join(work, mode + suffix + ".bmp"), "-quality",
                                        str(quality), "-sampling-factor", "2x2" if camera == "C633" else "2x1",
                                        routed], check=True)
                        theirs = errors(jpeg_planes(routed, mode), samples)
                        print("  through the BMP%s and ImageMagick: at most %d, mean %.4f, squares %d" % (
                            suffix and " -i", *theirs))
                        if ours[2] >= theirs[2] or ours[0] > theirs[0]:
                            fail("%s q%d: no nearer the RAW than the BMP%s-then-JPEG route" % (mode, quality,
                                                                                               suffix))
            for zone, local in ZONES.items():
                for fmt in EXTENSIONS:
                    path = picture(fmt, mode, "", zone)
                    if reader in ("pillow", "imagemagick"):
                        if reader == "imagemagick" and fmt == "png":
                            continue
                        said = date_original(reader, path, zone)
                        if said != local:
                            fail("%s under TZ=%s: %s reads DateTimeOriginal %r, not %s" % (path, zone, reader, said,
                                                                                          local))
                    if reader == "exiftool":
                        tags = json.loads(subprocess.run(
                            ["exiftool", "-j", "-G1", "-n", path], env=dict(os.environ, TZ=zone), check=True,
                            capture_output=True, text=True).stdout)[0]
                        want = {"ExifIFD:DateTimeOriginal": local, "ExifIFD:CreateDate": local,
                                "IFD0:ModifyDate": local, "IFD0:Make": "Kodak", "IFD0:Model": camera,
                                "IFD0:Software": "raw2bmp-card " + run_card(card, ["--version"]).split()[1],
                                "ExifIFD:ColorSpace": 1, "ExifIFD:ExifImageWidth": width,
                                "ExifIFD:ExifImageHeight": height}
                        if fmt == "png":
                            want["PNG:ModifyDate"] = "2009:06:14 10:00:00"  # tIME, UTC by its definition
                        for tag, value in want.items():
                            if tags.get(tag) != value:
                                fail("%s under TZ=%s: exiftool reads %s %r, not %r" % (path, zone, tag,
                                                                                      tags.get(tag), value))
                        for tag in tags:
                            if tag.startswith("ExifTool:Warning") or tag.startswith("ExifTool:Error"):
                                fail("%s: exiftool says %s" % (path, tags[tag]))
    print("%s: %d failures" % (reader, failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
