#!/usr/bin/env python3
"""The README's pictures, made from the fixture encoder and the program.

    doc/make_pictures.py BUILD_DIR [WHOLE_PROCESS_TABLE]

- doc/picture-bars.png: make_raw's colour bars as a C633 1024 x 768 RAW
  file, converted with -i, as PNG at half size.
- doc/picture-interpolation.png: one crop of a picture with fine colour
  detail, as it was drawn, converted without and with -i, enlarged with
  nearest-neighbour scaling so that the 2 x 2 chroma blocks show.
- doc/performance.png, when the output of bench/whole_process.sh is given:
  its milliseconds as a bar chart, drawn by gnuplot.

Needs Pillow (Debian: python3-pil) and, for the chart, gnuplot (Debian:
gnuplot-nox).  Nothing in the program depends on them.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

try:
    from PIL import Image, ImageDraw
except ImportError:
    sys.exit(f"make_pictures.py needs Pillow for {sys.executable} (Debian: python3-pil; "
             "or run it with /usr/bin/python3)")

DOC = os.path.dirname(os.path.abspath(__file__))
WIDTH, HEIGHT = 1024, 768  # the C633 mode used throughout
CROP = (392, 284, 440, 316)  # 48 x 32 pixels of the detail picture
SCALE = 6


def convert(build, work, raw, options):
    """raw2bmp on raw in work (names relative: '/' starts an option)."""
    subprocess.run([os.path.join(build, "raw2bmp"), *options, raw, "out.bmp"], cwd=work, check=True)
    with Image.open(os.path.join(work, "out.bmp")) as image:
        return image.convert("RGB")


def detail_picture():
    """Thin coloured lines, diagonal edges and saturated dots on grey and
    white: the detail that 4:2:0 chroma blurs."""
    image = Image.new("RGB", (WIDTH, HEIGHT), (200, 200, 200))
    draw = ImageDraw.Draw(image)
    cx, cy = 416, 300
    for i, colour in enumerate([(220, 20, 20), (20, 160, 20), (30, 60, 230), (240, 200, 0)]):
        draw.line([(cx - 60, cy - 40 + 3 * i), (cx + 60, cy + 40 + 3 * i)], fill=colour, width=1)
    draw.rectangle([cx - 20, cy - 14, cx - 2, cy + 14], fill=(250, 250, 250))
    for k in range(6):
        draw.point((cx - 17 + 3 * k, cy - 10 + k), fill=(255, 0, 255))
    draw.line([(cx - 30, cy + 10), (cx + 30, cy + 10)], fill=(255, 0, 0), width=1)
    draw.line([(cx - 30, cy - 12), (cx + 30, cy - 12)], fill=(0, 0, 255), width=2)
    return image


def panel(image, label):
    crop = image.crop(CROP).resize(((CROP[2] - CROP[0]) * SCALE, (CROP[3] - CROP[1]) * SCALE), Image.NEAREST)
    out = Image.new("RGB", (crop.width, crop.height + 16), (255, 255, 255))
    out.paste(crop, (0, 16))
    ImageDraw.Draw(out).text((4, 2), label, fill=(0, 0, 0))
    return out


def interpolation_picture(build, work):
    source = detail_picture()
    with open(os.path.join(work, "detail.ppm"), "wb") as f:
        f.write(b"P6 %d %d 255\n" % (WIDTH, HEIGHT) + source.tobytes())
    subprocess.run([os.path.join(build, "make_raw"), "c633-1024x768", "detail.ppm", "detail.raw"], cwd=work,
                   check=True)
    panels = [panel(source, "as drawn"), panel(convert(build, work, "detail.raw", []), "raw2bmp (repeated)"),
              panel(convert(build, work, "detail.raw", ["-i"]), "raw2bmp -i (interpolated)")]
    gap = 8
    out = Image.new("RGB", (sum(p.width for p in panels) + gap * (len(panels) - 1), panels[0].height),
                    (255, 255, 255))
    x = 0
    for p in panels:
        out.paste(p, (x, 0))
        x += p.width + gap
    out.save(os.path.join(DOC, "picture-interpolation.png"), optimize=True)


def bars_picture(build, work):
    subprocess.run([os.path.join(build, "make_raw"), "c633-1024x768", "bars", "bars.raw"], cwd=work, check=True)
    image = convert(build, work, "bars.raw", ["-i"]).resize((WIDTH // 2, HEIGHT // 2), Image.BOX)
    image.save(os.path.join(DOC, "picture-bars.png"), optimize=True)


def performance_chart(table, work):
    """Bars of milliseconds from the whole-process table's rows."""
    rows = []
    for line in open(table):
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if len(cells) < 3 or not re.match(r"^[0-9.]+$", cells[1]):
            continue
        command = cells[0].strip("`")
        if command.startswith("ffmpeg"):
            label = "ffmpeg (C330)"
        elif command.startswith("convert"):
            label = "ImageMagick (C633)"
        else:
            label = re.sub(r"^raw2bmp ", "raw2bmp ", command).replace(".raw out.bmp", "").replace(" c", " C")
        rows.append((label, float(cells[1]), float(cells[2])))
    data = os.path.join(work, "bars.dat")
    with open(data, "w") as f:
        for label, ms, floor in rows:
            f.write(f'"{label}" {ms} {floor}\n')
    script = f"""
set terminal pngcairo size 760,360 font ",10"
set output "{os.path.join(DOC, 'performance.png')}"
set title "Whole conversion, milliseconds (median; less is better)"
set style data histogram
set style histogram clustered gap 1
set style fill solid 0.8 border -1
set boxwidth 0.9
set logscale y
set yrange [5:*]
set ytics (5, 10, 20, 50, 100, 200, 500)
set xtics rotate by -20 scale 0
set key top left Left reverse
set grid ytics
plot "{data}" using 2:xtic(1) title "command" linecolor rgb "#3060c0", \\
     "" using 3 title "I/O floor (read the input, write as many bytes)" linecolor rgb "#b0b0b0"
"""
    subprocess.run(["gnuplot"], input=script, text=True, check=True)


def main():
    if len(sys.argv) not in (2, 3):
        sys.exit("Usage: doc/make_pictures.py BUILD_DIR [WHOLE_PROCESS_TABLE]")
    build = os.path.abspath(sys.argv[1])
    for program in ("raw2bmp", "make_raw"):
        if not os.access(os.path.join(build, program), os.X_OK):
            sys.exit(f"make_pictures.py: no {program} in {build}: build the project first")
    if len(sys.argv) > 2 and shutil.which("gnuplot") is None:
        sys.exit("make_pictures.py: the chart needs gnuplot (Debian: gnuplot-nox)")
    with tempfile.TemporaryDirectory() as work:
        bars_picture(build, work)
        interpolation_picture(build, work)
        if len(sys.argv) > 2:
            performance_chart(os.path.abspath(sys.argv[2]), work)


if __name__ == "__main__":
    main()
