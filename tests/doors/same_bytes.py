"""The same bytes from every door: a table of maps (BMPs of each layout,
PNGs of each colour type and bit depth, TIFFs of each compression and
layout), each converted into a grey BMP, PNG and TIFF by

  linux    the Linux program (the reference: every other door must write
           its bytes, byte for byte, for every map and format)
  wine     the Windows program, monovert.exe, under Wine
  chromium, firefox, webkit
           the page, monovert.html, opened from its file in each engine,
           all maps picked at once (page_bytes.mjs), each grey map's bytes
           as the page keeps them for its download
  convert  monovert.convert(src, dst), from the installed Python module
  command  the command `monovert` that pip installs

Each map is picked by the page under the name of the format its grey map is
to have (the page names the output after the map, and the program reads a
map by its contents): Fe.png holding a BMP gives Fe-grey.png.  The same
files go through every door.  Every run must end with status 0; a grey map
that differs is named by its map, its format and the door.

  same_bytes.py WORK LINUX_PROGRAM MONOVERT_EXE PAGE_HTML VENV [DOOR...]

WORK is made anew; VENV is an environment with the wheel installed; the
doors (all of them by default) may be named to run only those.  Wine runs
in $WINEPREFIX (made if missing).  Ends 0 when every door agrees, 1 with a
line for each difference.
"""
import concurrent.futures
import json
import os
import random
import shutil
import struct
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "codecs"))
from codecs_test import png_bytes, random_png, random_rgb, tiff_bytes  # noqa: E402

FORMATS = (".bmp", ".png", ".tif")
DOORS = ("linux", "wine", "chromium", "firefox", "webkit", "convert", "command")


# ---- The maps --------------------------------------------------------------

def bmp_bytes(rgb, top_down=False, resolution=(0, 0), header=40, table=0, trailing=0):
    """A 24-bit BMP of rows of (r, g, b): bottom-up unless `top_down`, its
    rows padded to 4 bytes; an information header of `header` bytes (40,
    or 124 for the fifth version), `table` colours of a colour table that
    a 24-bit map may carry (biClrUsed) between it and the pixels, and
    `trailing` bytes after them."""
    height, width = len(rgb), len(rgb[0])
    stride = (3 * width + 3) // 4 * 4
    rows = [bytes(v for r, g, b in row for v in (b, g, r)).ljust(stride, b"\0") for row in rgb]
    pixels = b"".join(rows if top_down else reversed(rows))
    offset = 14 + header + 4 * table
    info = struct.pack("<IiiHHIIiiII", header, width, -height if top_down else height, 1, 24, 0,
                       len(pixels), resolution[0], resolution[1], table, 0).ljust(header, b"\0")
    colours = bytes(range(4 * table))
    size = offset + len(pixels) + trailing
    return b"BM" + struct.pack("<IHHI", size, 0, 0, offset) + info + colours + pixels + bytes(trailing)


def maps():
    """Each map's name and bytes."""
    rng = random.Random(29)
    table = {}
    # BMPs: rows padded by 0, 1, 2 and 3 bytes (widths 4, 1, 2, 3), and the
    # layouts of the header and the rows a BMP may have.
    for width in (4, 1, 2, 3):
        table[f"bmp-w{width}-pad{-3 * width % 4}"] = bmp_bytes(random_rgb(rng, width, 5))
    table["bmp-top-down"] = bmp_bytes(random_rgb(rng, 13, 7), top_down=True)
    table["bmp-resolution"] = bmp_bytes(random_rgb(rng, 6, 4), resolution=(3780, 11811))
    table["bmp-colour-table"] = bmp_bytes(random_rgb(rng, 5, 3), table=3)
    table["bmp-v5-header"] = bmp_bytes(random_rgb(rng, 7, 3), header=124)
    table["bmp-trailing-bytes"] = bmp_bytes(random_rgb(rng, 5, 4), trailing=7)
    table["bmp-one-row"] = bmp_bytes(random_rgb(rng, 37, 1))
    # PNGs: each colour type at each bit depth it has.
    kinds = {0: ("grey", (1, 2, 4, 8, 16)), 4: ("grey-alpha", (8, 16)), 2: ("rgb", (8, 16)),
             6: ("rgba", (8, 16)), 3: ("palette", (1, 2, 4, 8))}
    for colour_type, (kind, depths) in kinds.items():
        for depth in depths:
            table[f"png-{kind}-{depth}"] = random_png(rng, colour_type, depth)[0]
    table["png-rgb-8-interlaced"] = random_png(rng, 2, 8, interlace=True)[0]
    table["png-palette-2-interlaced"] = random_png(rng, 3, 2, width=11, height=9, interlace=True)[0]
    table["png-resolution"] = png_bytes(4, 3, 2, 8, random_rgb(rng, 4, 3), phys=(3780, 7874))
    # TIFFs: each compression in strips and tiles, chunky and planar, of RGB
    # and of a palette (whose colour map holds 16 bits a value).
    width, height = 19, 11
    rgb = random_rgb(rng, width, height)
    palette = [tuple(257 * rng.randrange(256) for _ in range(3)) for _ in range(40)]
    indexes = [[rng.randrange(40) for _ in range(width)] for _ in range(height)]
    layouts = {"strips": dict(rows_per_strip=3), "planar-strips": dict(planar=True, rows_per_strip=4),
               "tiles": dict(tile=(16, 16)), "planar-tiles": dict(planar=True, tile=(16, 16))}
    for compression, name in ((1, "none"), (5, "lzw"), (8, "deflate"), (32773, "packbits")):
        for layout, options in layouts.items():
            table[f"tif-{name}-{layout}"] = tiff_bytes(width, height, rgb, compression=compression, **options)
        table[f"tif-{name}-palette"] = tiff_bytes(width, height, indexes, palette=palette,
                                                  compression=compression, rows_per_strip=5)
    table["tif-deflate-palette-tiles"] = tiff_bytes(width, height, indexes, palette=palette, compression=8,
                                                    tile=(16, 16))
    table["tif-resolution"] = tiff_bytes(4, 3, random_rgb(rng, 4, 3), extra_tags=[
        (282, 5, [(378, 10)]), (283, 5, [(7874, 100)]), (296, 3, [3])])
    return table


# ---- The doors -------------------------------------------------------------
# Each converts every (input, output) pair and returns its status for each
# output that it did not end with 0 (a message, or the status); a door that
# could not be run at all raises Unrun.

class Unrun(Exception):
    pass


def run_each(command, runs, **options):
    """A process a run, as many at once as there are processors (each run
    of the pip command starts an interpreter and loads NumPy)."""
    def run(pair):
        r = subprocess.run(command(*pair), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.PIPE, **options)
        return pair[1], r.returncode, r.stderr.decode(errors="replace")[-300:]
    with concurrent.futures.ThreadPoolExecutor(os.cpu_count() or 2) as pool:
        return {dst: f"status {status} {err}".strip() for dst, status, err in pool.map(run, runs) if status != 0}


def wine(exe, runs, work):
    """All runs in one cmd.exe (a Wine process each costs much more when
    started from Linux), the statuses written beside."""
    def win(path):
        return "Z:" + path.replace("/", "\\")
    statuses = os.path.join(work, "wine-statuses.txt")
    lines = ["@echo off"]
    for k, (src, dst) in enumerate(runs):
        lines += [f'"{win(exe)}" "{win(src)}" "{win(dst)}" >nul', f'>>"{win(statuses)}" echo {k} %errorlevel%']
    script = os.path.join(work, "all.bat")
    with open(script, "w", newline="\r\n") as f:
        f.write("\n".join(lines) + "\n")
    wine_program = "/usr/lib/wine/wine64" if os.access("/usr/lib/wine/wine64", os.X_OK) else "wine"
    env = dict(os.environ, WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=")
    # (Into a file, not a pipe: the services Wine starts keep its streams open.)
    with open(os.path.join(work, "wine.log"), "wb") as log:
        subprocess.run([wine_program, "cmd", "/c", win(script)], stdin=subprocess.DEVNULL, stdout=log,
                       stderr=log, env=env, check=False)
    told = {}
    if os.path.exists(statuses):
        for line in open(statuses):
            k, status = line.split()
            told[int(k)] = int(status)
    return {dst: f"status {told.get(k, 'not told')}" for k, (src, dst) in enumerate(runs) if told.get(k) != 0}


def page(engine, page_html, runs, work):
    """All maps picked at once; page_bytes.mjs writes each grey map the page
    keeps into the outputs' folder, and the statuses of those it did not
    convert."""
    folder = os.path.dirname(runs[0][1])
    r = subprocess.run(["node", os.path.join(HERE, "page_bytes.mjs"), engine, page_html,
                        os.path.dirname(runs[0][0]), folder, os.path.join(work, f"{engine}-downloads")],
                       stdin=subprocess.DEVNULL, capture_output=True, timeout=1200)
    if r.returncode != 0:
        raise Unrun(f"page_bytes.mjs ended {r.returncode}: {r.stderr.decode(errors='replace')[-1000:]}")
    told = json.loads(r.stdout)
    return {os.path.join(folder, name): f"status {status}" for name, status in told.items() if status != 0}


CONVERT = """
import json, sys
import monovert
venv, runs = sys.argv[1], json.load(sys.stdin)
assert monovert.__file__.startswith(venv), monovert.__file__
failed = {}
for src, dst in runs:
    try:
        monovert.convert(src, dst)
    except monovert.ConversionError as e:
        failed[dst] = f"status {e.status}: {e}"
json.dump(failed, sys.stdout)
"""


def convert(venv, runs):
    r = subprocess.run([os.path.join(venv, "bin", "python"), "-c", CONVERT, venv], input=json.dumps(runs).encode(),
                       capture_output=True, cwd="/")
    if r.returncode != 0:
        raise Unrun(f"the module ended {r.returncode}: {r.stderr.decode(errors='replace')[-1000:]}")
    return json.loads(r.stdout)


# ---- The comparison --------------------------------------------------------

def first_difference(a, b):
    for k, (x, y) in enumerate(zip(a, b)):
        if x != y:
            return f"first at byte {k}"
    return f"{len(a)} bytes against {len(b)}"


def main(argv):
    if len(argv) < 6:
        print(__doc__, file=sys.stderr)
        return 2
    work, linux, exe, page_html, venv = (os.path.abspath(a) for a in argv[1:6])
    doors = argv[6:] or list(DOORS)
    unknown = set(doors) - set(DOORS)
    if unknown:
        print(f"same_bytes: no door {', '.join(sorted(unknown))} (the doors: {', '.join(DOORS)})", file=sys.stderr)
        return 2
    if "linux" not in doors:
        doors.insert(0, "linux")
    shutil.rmtree(work, ignore_errors=True)
    inputs = os.path.join(work, "in")
    os.makedirs(inputs)
    table = maps()
    for name, data in table.items():
        for fmt in FORMATS:
            with open(os.path.join(inputs, name + fmt), "wb") as f:
                f.write(data)

    def runs(door):
        folder = os.path.join(work, door)
        os.makedirs(folder, exist_ok=True)
        return [(os.path.join(inputs, name + fmt), os.path.join(folder, f"{name}-grey{fmt}"))
                for name in table for fmt in FORMATS]

    doors_run = {
        "linux": lambda r: run_each(lambda s, d: [linux, s, d], r),
        "wine": lambda r: wine(exe, r, work),
        "convert": lambda r: convert(venv, r),
        "command": lambda r: run_each(lambda s, d: [os.path.join(venv, "bin", "monovert"), s, d], r, cwd="/"),
    }
    for engine in ("chromium", "firefox", "webkit"):
        doors_run[engine] = lambda r, engine=engine: page(engine, page_html, r, work)

    faults = []
    failed_reference = False
    unrun = []
    for door in doors:
        started = time.monotonic()
        try:
            failed = doors_run[door](runs(door))
        except Unrun as e:
            faults.append(f"{door}: not run: {e}")
            unrun.append(door)
            continue
        print(f"same_bytes: {door}: {len(table) * len(FORMATS)} grey maps in {time.monotonic() - started:.1f} s",
              flush=True)
        for dst, why in sorted(failed.items()):
            faults.append(f"{os.path.basename(dst)}: {door}: did not convert ({why})")
        if door == "linux" and failed:
            failed_reference = True
            break  # (a map of the table the reference does not convert: nothing to compare with)
    compared = () if failed_reference else table
    for name in compared:
        for fmt in FORMATS:
            grey = f"{name}-grey{fmt}"
            with open(os.path.join(work, "linux", grey), "rb") as f:
                want = f.read()
            for door in [d for d in doors[1:] if d not in unrun]:
                path = os.path.join(work, door, grey)
                if not os.path.exists(path):
                    faults.append(f"{name} into {fmt}: {door}: no grey map")
                    continue
                with open(path, "rb") as f:
                    got = f.read()
                if got != want:
                    faults.append(f"{name} into {fmt}: {door}: not the Linux program's bytes "
                                  f"({first_difference(got, want)})")
    for fault in faults:
        print(f"same_bytes: {fault}", file=sys.stderr)
    if faults:
        print(f"same_bytes: failed ({len(faults)} {'fault' if len(faults) == 1 else 'faults'})", file=sys.stderr)
        return 1
    print(f"same_bytes: {len(table)} maps into {', '.join(FORMATS)}, the same bytes from {', '.join(doors)}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
