"""Times monovert.gray against NumPy copying the same array, and against the
tone function written in NumPy, on 4096 x 4096 maps of each kind; then the
element map in other memory layouts against the same map in C order.

    PYTHONPATH=build-python/python /usr/bin/python3 bench/python_bench.py [BUILD_DIR] [RUNS]

BUILD_DIR holds examples/make_map (default build-python); each figure is the
median over RUNS (default 21) runs, gray and copy alternately.  Each ratio is
printed with its target, the most it may be, and whether it is met (the
Fortran order has none).  doc/performance.md
keeps the figures measured.
"""
import os
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

import monovert

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "python", "tests"))
from test_monovert import read_bmp_pixels, tone  # noqa: E402

build = sys.argv[1] if len(sys.argv) > 1 else "build-python"
runs = int(sys.argv[2]) if len(sys.argv) > 2 else 21
make_map = os.path.join(build, "examples", "make_map")
# Each kind of map with its target: gray(image) at most so many times image.copy().
kinds = [("element map", [], 1.5), ("enlarged", ["--enlarged"], 2), ("JPEG-like", ["--jpeg-like"], 2),
         ("all colours", ["--all-colours"], 2)]


def target_met(ratio, target):
    """The target and met columns: "≤ 1.5 | yes", or "– | –" for none."""
    return "– | –" if target is None else f"≤ {target:g} | {'yes' if ratio <= target else 'no'}"


def seconds(f):
    t0 = time.perf_counter()
    f()
    return time.perf_counter() - t0


with tempfile.TemporaryDirectory() as work:
    print("| map, 4096 × 4096 | `image.copy()` | `gray(image)` | ratio | target | met | NumPy formulation | "
          "`gray` faster by |")
    print("|---|---|---|---|---|---|---|---|")
    for name, flags, target in kinds:
        path = os.path.join(work, "map.bmp")
        size = [] if flags == ["--all-colours"] else ["4096", "4096"]
        subprocess.run([make_map, *flags, *size, path], check=True)
        image = np.ascontiguousarray(read_bmp_pixels(path)[..., ::-1])  # RGB, as Pillow gives it
        out = np.empty(image.shape[:-1], np.uint8)
        monovert.gray(image, out=out)
        copies, grays = [], []
        for _ in range(runs):
            copies.append(seconds(lambda: image.copy()))
            grays.append(seconds(lambda: monovert.gray(image)))
        formulation = min(seconds(lambda: tone(image)) for _ in range(2))
        copy_ms, gray_ms = statistics.median(copies) * 1e3, statistics.median(grays) * 1e3
        ratios = statistics.median(g / c for g, c in zip(grays, copies))
        print(f"| {name} | {copy_ms:.1f} ms | {gray_ms:.1f} ms | {ratios:.2f} | {target_met(ratios, target)} | "
              f"{formulation * 1e3:.0f} ms | {formulation * 1e3 / gray_ms:.0f} × |")
        if name == "element map":
            element = image

    print()
    print("| element map, 4096 × 4096, laid out | `gray(image)` | C order | ratio | target | met |")
    print("|---|---|---|---|---|---|")
    layouts = [("Fortran order (channels in planes)", np.asfortranarray(element), None),
               ("transposed view", element.transpose(1, 0, 2), 1.5), ("reversed rows", element[::-1], 1.5),
               ("new axis (`image[:, :, None]`)", element[:, :, None], 1.5)]
    for name, layout, target in layouts:
        c_order, other = [], []
        for _ in range(runs):
            c_order.append(seconds(lambda: monovert.gray(element)))
            other.append(seconds(lambda: monovert.gray(layout)))
        ratios = statistics.median(o / c for o, c in zip(other, c_order))
        print(f"| {name} | {statistics.median(other) * 1e3:.1f} ms | {statistics.median(c_order) * 1e3:.1f} ms | "
              f"{ratios:.2f} | {target_met(ratios, target)} |")
