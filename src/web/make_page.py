#!/usr/bin/python3
"""Writes the page: index.html.in with its style, its script and its
worker (the two modules' single-file scripts, each with its wasm inside,
followed by worker.js) put inside, and a Content-Security-Policy that allows exactly
these: the inline script and style by their SHA-256, the worker from a
Blob URL, WebAssembly compiled from bytes, thumbnails drawn on canvases;
no connection, no frame, no form, no other host.  Its footer names the
version the build gives and where the source is: a link when the build
names an address (a link the user may follow; the page itself fetches
nothing from it), else words that say there is none yet.  Its "Save as"
offers the formats the build's modules encode (FORMATS: "bmp", or
"bmp jpeg png" where the codecs were built in).

The codecs' licence texts (LICENCES: the codecs prefix's share/licenses,
or empty without the codecs) go into the footer, with the words
libjpeg's licence asks of any program that carries it: the page is the
one file that carries them.

make_page.py VERSION SOURCE_URL FORMATS LICENCES TEMPLATE STYLE WORKER_JS SIMD_MODULE_JS SCALAR_MODULE_JS SCRIPT... OUTPUT
(SOURCE_URL and LICENCES may be empty)
"""
import base64
import hashlib
import html
import os
import sys


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def source_hash(text):
    return "'sha256-" + base64.b64encode(hashlib.sha256(text.encode("utf-8")).digest()).decode("ascii") + "'"


def main(argv):
    version, source_url, formats, licences, template, style_path, worker_path, simd_path, scalar_path = argv[1:10]
    script_paths, output = argv[10:-1], argv[-1]
    labels = {"bmp": "BMP", "jpeg": "JPEG", "png": "PNG"}
    names = formats.split()
    if not names or names[0] != "bmp" or any(name not in labels for name in names):
        sys.exit(f"make_page.py: the formats must be bmp and any of jpeg, png, not {formats!r}")
    options = "".join(f'<option value="{name}">{labels[name]}</option>' for name in names)
    codecs = ""
    if names != ["bmp"]:
        if not licences:
            sys.exit("make_page.py: a page with the codecs needs their licences")
        texts = []
        for codec, files in (("libjpeg-turbo", ("LICENSE.md", "README.ijg")), ("libpng", ("LICENSE",)),
                             ("zlib", ("LICENSE",))):
            folder = os.path.join(licences, "libpng1.6" if codec == "libpng" else codec)
            for name in files:
                texts.append(f"== {codec}: {name}\n\n" + read(os.path.join(folder, name)))
        codecs = ("<br>JPEG and PNG are made with libjpeg-turbo, libpng and zlib, each free software under its own "
                  "licence. This software is based in part on the work of the Independent JPEG Group. "
                  "<details><summary>Their licences</summary><pre>" + html.escape("\n".join(texts)) +
                  "</pre></details>")
    if not source_url:
        source = "its source code has no public address yet"
    elif source_url.startswith("https://"):
        source = (f'source code: <a href="{html.escape(source_url)}" rel="noreferrer">'
                  f"{html.escape(source_url)}</a>")
    else:
        sys.exit(f"make_page.py: the source's address must be an https:// one, not {source_url!r}")
    style = read(style_path)
    # Each module's code in a scope of its own whose fetch is undefined: its
    # loader then decodes the wasm from the script itself instead of
    # fetching a data: URL, which the policy would refuse.
    worker = ""
    for path, factory in ((simd_path, "createRaw2bmp"), (scalar_path, "createRaw2bmpScalar")):
        worker += ("(function () {\nvar fetch = undefined;\n" + read(path) +
                   f"\nself.{factory} = {factory};\n}})();\n")
    worker += read(worker_path)
    script = "\n".join(read(p) for p in script_paths)
    for name, text in (("worker", worker), ("script", script), ("style", style)):
        if "</script" in text.lower() or "</style" in text.lower():
            sys.exit(f"make_page.py: the {name} would end its element early")
    policy = "; ".join([
        "default-src 'none'",
        "script-src " + source_hash(script) + " 'wasm-unsafe-eval'",
        "worker-src blob:",
        "style-src " + source_hash(style),
        "img-src blob: data:",
        "connect-src 'none'",
        "base-uri 'none'",
        "form-action 'none'",
    ])
    page = read(template)
    for key, value in (("@VERSION@", html.escape(version)), ("@FORMATS@", options), ("@CODECS@", codecs), ("@SOURCE@", source), ("@POLICY@", policy),
                       ("@STYLE@", style), ("@SCRIPT@", script), ("@WORKER@", worker)):
        if page.count(key) != 1:
            sys.exit(f"make_page.py: {key} must appear once in the template")
        page = page.replace(key, value)
    with open(output, "w", encoding="utf-8") as f:
        f.write(page)


if __name__ == "__main__":
    main(sys.argv)
