#!/usr/bin/python3
"""The README's PNG and TIFF lines (the ```sh block after the paragraph on
PNG and TIFF maps), run as printed in a folder holding the sample map as
Fe_map.png and Fe_map.tif (written by Pillow), with the program first in
PATH: each line must end 0 and write a grey map whose levels are those of
the sample map's grey BMP.

    readme_lines_test.py SOURCE_DIR PROGRAM
"""
import os
import pathlib
import subprocess
import sys
import tempfile

from PIL import Image

source, program = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2]).resolve()
readme = (source / "README.md").read_text(encoding="utf-8")
at = readme.find("monovert also reads PNG maps")
assert at >= 0, "no paragraph on PNG and TIFF maps in the README"
start = readme.index("\n```sh\n", at) + len("\n```sh\n")
lines = [line for line in readme[start:readme.index("\n```", start)].splitlines() if line]
assert lines, "no lines after the paragraph on PNG and TIFF maps"

with tempfile.TemporaryDirectory() as work:
    work = pathlib.Path(work)
    (work / "bin").mkdir()
    (work / "bin" / "monovert").symlink_to(program)
    subprocess.run([program, source / "examples/epma-map.bmp", work / "expected.bmp"],
                   check=True, stdout=subprocess.DEVNULL)
    expected = Image.open(work / "expected.bmp").convert("L").tobytes()
    rgb = Image.open(source / "examples/epma-map.bmp").convert("RGB")
    rgb.save(work / "Fe_map.png")
    rgb.save(work / "Fe_map.tif", compression="tiff_lzw")
    env = dict(os.environ, PATH=f"{work / 'bin'}:{os.environ['PATH']}")
    for line in lines:
        print("the README's line:", line)
        run = subprocess.run(["sh", "-eu", "-c", line], cwd=work, env=env, stdout=subprocess.DEVNULL)
        assert run.returncode == 0, f"{line}: status {run.returncode}"
        grey = pathlib.Path(work / line.split()[-1])
        image = Image.open(grey)
        assert image.mode == "L", f"{grey.name}: mode {image.mode}, not an 8-bit grey image"
        assert image.tobytes() == expected, f"{grey.name}: levels other than the grey BMP's"
print(f"each of the {len(lines)} lines writes the sample map's grey levels")
