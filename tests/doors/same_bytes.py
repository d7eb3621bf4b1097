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

Then a folder of maps with names a Windows disk holds but that are hard to
tell apart or to carry (FOLDER below: case, .tif beside .tiff, Japanese,
%, !, spaces, a folder two deep, a file named as a map that is none, a
grey map of an earlier run beside its map) goes through every door as a
folder job:

  linux    monovert TREE OUT (the reference, and itself held against the
           names the rule gives, written out by hand, and against the
           single-map run's bytes of the same map)
  wine     monovert.exe TREE OUT under Wine
  drop     monovert-drop.exe COPY under Wine (beside monovert.exe), COPY a
           copy of the tree: the files it made or changed there, by their
           paths in the tree
  chromium, firefox, webkit
           the folder given to the page (picked in Chromium; dropped in the
           others, whose drivers cannot pick a folder), the zip of all its
           grey maps as downloaded, by the names in it below the folder's
  convert  monovert.convert(TREE, OUT), which raises ConversionError
  command  the pip command's monovert TREE OUT

Every door must write the same files, by their paths below OUT, with the
Linux program's bytes, and end as it ends: status 5 for the map that is
none (the drop target's 1; monovert.convert's error's .status; the page's
card of each map, and monovert.convert's results, each map's outcome, grey
map and status as the Linux program's lines tell them).  A difference is a
line naming the door, the path and what differs.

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
import re
import shutil
import subprocess
import sys
import time
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "codecs"))
sys.path.insert(0, os.path.join(HERE, ".."))
from bmp_fixture import bmp_bytes  # noqa: E402
from codecs_test import png_bytes, random_png, random_rgb, tiff_bytes  # noqa: E402

FORMATS = (".bmp", ".png", ".tif")
DOORS = ("linux", "wine", "chromium", "firefox", "webkit", "convert", "command")
FOLDER_DOORS = DOORS + ("drop",)


# ---- The maps --------------------------------------------------------------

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


def win(path):
    return "Z:" + path.replace("/", "\\")


def wine_run(argv, log, cwd=None):
    """A Windows program under Wine, its exit status."""
    wine_program = "/usr/lib/wine/wine64" if os.access("/usr/lib/wine/wine64", os.X_OK) else "wine"
    env = dict(os.environ, WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=")
    # (Into a file, not a pipe: the services Wine starts keep its streams open.)
    with open(log, "wb") as f:
        return subprocess.run([wine_program, *argv], stdin=subprocess.DEVNULL, stdout=f, stderr=f, env=env,
                              cwd=cwd, check=False).returncode


def wine(exe, runs, work):
    """All runs in one cmd.exe (a Wine process each costs much more when
    started from Linux), the statuses written beside."""
    statuses = os.path.join(work, "wine-statuses.txt")
    lines = ["@echo off"]
    for k, (src, dst) in enumerate(runs):
        lines += [f'"{win(exe)}" "{win(src)}" "{win(dst)}" >nul', f'>>"{win(statuses)}" echo {k} %errorlevel%']
    script = os.path.join(work, "all.bat")
    with open(script, "w", newline="\r\n") as f:
        f.write("\n".join(lines) + "\n")
    wine_run(["cmd", "/c", win(script)], os.path.join(work, "wine.log"))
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


# ---- The folder -------------------------------------------------------------
# One tree of maps, each file its path in the tree, what it holds (a map of
# the table, by its name there, or bytes) and its grey map's path as the
# rule in src/folder/names.h gives it, written out here by hand: None for a
# file that is no map to convert, a status for a map whose conversion fails.

FOLDER = (
    # Names that differ in case alone: the first in byte order ("E" before
    # "e") keeps the plain name.  An extension in capitals gives a small one.
    ("FE.BMP", "bmp-top-down", "FE-grey.bmp"),
    ("Fe.bmp", "bmp-w3-pad3", "Fe-grey-2.bmp"),
    # .tif beside .tiff: both grey maps are .tif.
    ("Fe.tif", "tif-lzw-strips", "Fe-grey.tif"),
    ("Fe.tiff", "tif-deflate-planar-tiles", "Fe-grey-2.tif"),
    # What a shell, a batch file or an address takes for its own.
    ("100% Si!.bmp", "bmp-v5-header", "100% Si!-grey.bmp"),
    ("readme.txt", b"no map's name\n", None),
    ("試料 1/鉄 Kα.png", "png-palette-4", "試料 1/鉄 Kα-grey.png"),
    ("試料 1/マップ.tiff", "tif-packbits-palette", "試料 1/マップ-grey.tif"),
    # An earlier run's grey map beside its map is no map (the drop target,
    # converting beside the maps, replaces it).
    ("s1/Ti.png", "png-rgb-16", "s1/Ti-grey.png"),
    ("s1/Ti-grey.png", "png-grey-8", None),
    # A map's name, but none of BMP, PNG and TIFF: status 42, nothing left.
    ("s1/notes.bmp", b"not a map, a note\n", 42),
    ("s1/deep er/Mg.PNG", "png-rgba-8", "s1/deep er/Mg-grey.png"),
)
FOLDER_STATUS = 5  # (a map failed)
# The drop target's status where the folder job's is that: its window's 1
# for any map that failed.
DROP_STATUS = {0: 0, 5: 1}


def files_below(root):
    """Every file below `root`, hidden ones too, by its path there ("s1/Fe.bmp")."""
    found = {}
    for at, folders, files in os.walk(root):
        for name in files:
            path = os.path.join(at, name)
            with open(path, "rb") as f:
                found[os.path.relpath(path, root).replace(os.sep, "/")] = f.read()
    return found


def below(path, top):
    """`path` below `top/`, or None where it is not."""
    return path[len(top) + 1:] if path.startswith(top + "/") else None


def results_told(transcript, tree, out):
    """Each map's result as the folder job's lines tell it, by its path in the
    tree: ("converted", grey path), ("failed", status), ("skipped", None).
    (Run as `monovert tree out` into a file: the texts are in code page 932,
    the paths the bytes of their names.)"""
    done, failed, skipped, arrow = ("[完了] ".encode("cp932"), "[失敗] ".encode("cp932"),
                                    "[スキップ] ".encode("cp932"), " → ".encode("cp932"))
    status_at_end = re.compile(re.escape("（終了ステータス ".encode("cp932")) + rb"(\d+)" +
                               re.escape("）".encode("cp932")) + b"$")
    results = {}
    for line in transcript.splitlines():
        if line.startswith(done) and arrow in line:
            m, g = (os.fsdecode(p) for p in line[len(done):].split(arrow, 1))
            results[below(m, tree) or m] = ("converted", below(g, out) or g)
        elif line.startswith(failed) and b": " in line:
            m, why = line[len(failed):].split(b": ", 1)
            status = status_at_end.search(why)
            results[below(os.fsdecode(m), tree) or os.fsdecode(m)] = (
                "failed", int(status.group(1)) if status else why.decode("cp932", errors="replace"))
        elif line.startswith(skipped) and b": " in line:
            m = os.fsdecode(line[len(skipped):].split(b": ", 1)[0])
            results[below(m, tree) or m] = ("skipped", None)
    return results


def told_as(result):
    if result is None:
        return "not there"
    outcome, what = result
    return {"converted": f"converted into {what}", "failed": f"failed with status {what}"}.get(
        outcome, f"{outcome} ({what})" if what is not None else outcome)


FOLDER_CONVERT = """
import json, os, sys
import monovert
venv, tree, out = sys.argv[1:]
assert monovert.__file__.startswith(venv), monovert.__file__
try:
    results, status = monovert.convert(tree, out), 0
except monovert.ConversionError as e:
    results, status = e.results or [], e.status
json.dump({"status": status, "results": [[os.path.relpath(r.map, tree), r.grey and os.path.relpath(r.grey, out),
                                          r.outcome, r.status] for r in results]}, sys.stdout)
"""


def folder_doors(work, tree, linux, exe, page_html, venv):
    """Each door's folder job on `tree`: the files it wrote, by their paths
    below its output, its status (None where it has none), and each map's
    result where the door tells them (None where not)."""
    def linux_door(out):
        r = subprocess.run([linux, "tree", os.path.basename(out)], cwd=work, stdin=subprocess.DEVNULL,
                           capture_output=True)
        with open(out + ".log", "wb") as f:
            f.write(r.stdout + r.stderr)
        return files_below(out), r.returncode, results_told(r.stdout, "tree", os.path.basename(out))

    def wine_door(out):
        status = wine_run([exe, win(tree), win(out)], out + ".log")
        return files_below(out), status, None

    def drop_door(out):
        # Beside the maps, in a copy of the tree: what it made or changed there.
        shutil.copytree(tree, out)
        drop = os.path.join(os.path.dirname(exe), "monovert-drop.exe")
        status = wine_run([drop, win(out)], out + ".log", cwd=out)
        before, after = files_below(tree), files_below(out)
        gone = sorted(set(before) - set(after))
        if gone:
            raise Unrun(f"files of the tree gone after the drop: {', '.join(gone)}")
        return {p: b for p, b in after.items() if before.get(p) != b}, status, None

    def page_door(engine, out):
        r = subprocess.run(["node", os.path.join(HERE, "page_bytes.mjs"), engine, page_html, "--folder", tree, out,
                            out + "-downloads"], stdin=subprocess.DEVNULL, capture_output=True, timeout=1200)
        if r.returncode != 0:
            raise Unrun(f"page_bytes.mjs ended {r.returncode}: {r.stderr.decode(errors='replace')[-1000:]}")
        files, top = {}, os.path.basename(tree)
        with zipfile.ZipFile(os.path.join(out, "monovert-grey.zip")) as z:
            broken = z.testzip()
            if broken is not None:
                raise Unrun(f"the zip's {broken} does not match its CRC-32")
            for entry in z.infolist():
                name = below(entry.filename, top) or f"(outside {top}/) {entry.filename}"
                if name in files:
                    raise Unrun(f"the zip holds {entry.filename} twice")
                files[name] = z.read(entry)
        results = {}
        for m, told in json.loads(r.stdout).items():
            status, grey = told["status"], told["grey"]
            results[below(m, top) or m] = (("converted", below(grey, top) or grey) if status == 0 else
                                           ("failed", status) if isinstance(status, int) else
                                           ("unread", told["error"]))
        return files, None, results

    def convert_door(out):
        r = subprocess.run([os.path.join(venv, "bin", "python"), "-c", FOLDER_CONVERT, venv, tree, out],
                           capture_output=True, cwd="/")
        if r.returncode != 0:
            raise Unrun(f"the module ended {r.returncode}: {r.stderr.decode(errors='replace')[-1000:]}")
        told = json.loads(r.stdout)
        results = {m: ("converted", grey) if outcome == "converted" else
                   ("failed", status) if outcome == "failed" else (outcome, None)
                   for m, grey, outcome, status in told["results"]}
        return files_below(out), told["status"], results

    def command_door(out):
        r = subprocess.run([os.path.join(venv, "bin", "monovert"), tree, out], cwd="/", stdin=subprocess.DEVNULL,
                           capture_output=True)
        with open(out + ".log", "wb") as f:
            f.write(r.stdout + r.stderr)
        return files_below(out), r.returncode, None

    doors = {"linux": linux_door, "wine": wine_door, "drop": drop_door, "convert": convert_door,
             "command": command_door}
    for engine in ("chromium", "firefox", "webkit"):
        doors[engine] = lambda out, engine=engine: page_door(engine, out)
    return doors


def folder(work, table, doors, linux, exe, page_html, venv):
    """The tree through every door; a line for each difference."""
    work = os.path.join(work, "folder")
    tree = os.path.join(work, "tree")
    for path, what, grey in FOLDER:
        os.makedirs(os.path.dirname(os.path.join(tree, path)), exist_ok=True)
        with open(os.path.join(tree, path), "wb") as f:
            f.write(table[what] if isinstance(what, str) else what)
    run = folder_doors(work, tree, linux, exe, page_html, venv)
    faults, got = [], {}
    for door in doors:
        started = time.monotonic()
        try:
            got[door] = run[door](os.path.join(work, door))
        except (Unrun, OSError, ValueError, KeyError, zipfile.BadZipFile, subprocess.TimeoutExpired) as e:
            faults.append(f"folder: {door}: not run: {e}")
            continue
        print(f"same_bytes: folder: {door}: {len(got[door][0])} grey maps in {time.monotonic() - started:.1f} s",
              flush=True)
    if "linux" not in got:
        return faults
    # The reference against the rule: each map's grey map by the names above,
    # its bytes the single-map run's of the same map into the same format.
    files, status, results = got["linux"]
    want = {path: ("converted", grey) if isinstance(grey, str) else ("failed", grey)
            for path, what, grey in FOLDER if grey is not None}
    for path in sorted(set(want) | set(results)):
        if results.get(path) != want.get(path):
            faults.append(f"folder: linux: {path}: {told_as(results.get(path))}, where the rule says "
                          f"{told_as(want.get(path))}")
    if status != FOLDER_STATUS:
        faults.append(f"folder: linux: status {status}, not {FOLDER_STATUS}")
    for path, what, grey in FOLDER:
        if not isinstance(grey, str) or grey not in files:
            continue
        single = os.path.join(os.path.dirname(work), "linux", f"{what}-grey{os.path.splitext(grey)[1]}")
        if os.path.exists(single):
            with open(single, "rb") as f:
                if f.read() != files[grey]:
                    faults.append(f"folder: linux: {grey}: not the bytes of {what}'s single-map run")
    # Every other door against the reference.
    for door in [d for d in doors if d != "linux" and d in got]:
        door_files, door_status, door_results = got[door]
        for path in sorted(set(files) | set(door_files)):
            if path not in door_files:
                faults.append(f"folder: {door}: {path}: missing (the Linux program writes it)")
            elif path not in files:
                faults.append(f"folder: {door}: {path}: a file the Linux program does not write "
                              f"({len(door_files[path])} bytes)")
            elif door_files[path] != files[path]:
                faults.append(f"folder: {door}: {path}: not the Linux program's bytes "
                              f"({first_difference(door_files[path], files[path])})")
        want_status = DROP_STATUS.get(status, status) if door == "drop" else status
        if door_status is not None and door_status != want_status:
            faults.append(f"folder: {door}: status {door_status}, where the Linux program's is {status}" +
                          (f" (the drop target's {want_status})" if door == "drop" else ""))
        if door_results is not None:
            for path in sorted(set(results) | set(door_results)):
                if door_results.get(path) != results.get(path):
                    faults.append(f"folder: {door}: {path}: {told_as(door_results.get(path))}, where the Linux "
                                  f"program's line says {told_as(results.get(path))}")
    return faults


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
    folder_doors_named = argv[6:] or list(FOLDER_DOORS)
    unknown = set(folder_doors_named) - set(FOLDER_DOORS)
    if unknown:
        print(f"same_bytes: no door {', '.join(sorted(unknown))} (the doors: {', '.join(FOLDER_DOORS)})",
              file=sys.stderr)
        return 2
    if "linux" not in folder_doors_named:
        folder_doors_named.insert(0, "linux")
    doors = [d for d in folder_doors_named if d in DOORS]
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
    faults += folder(work, table, folder_doors_named, linux, exe, page_html, venv)
    for fault in faults:
        print(f"same_bytes: {fault}", file=sys.stderr)
    if faults:
        print(f"same_bytes: failed ({len(faults)} {'fault' if len(faults) == 1 else 'faults'})", file=sys.stderr)
        return 1
    print(f"same_bytes: {len(table)} maps into {', '.join(FORMATS)}, the same bytes from {', '.join(doors)}; "
          f"a folder of {len(FOLDER)} files, the same grey maps from {', '.join(folder_doors_named)}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
