"""PNG and TIFF maps, end to end, against a second encoder and decoder.

Inputs are encoded here: PNGs and TIFFs by hand (every colour type, bit
depth and layout, and the hostile files), LZW TIFFs and BMPs by Pillow,
BMPs stored top-down or of a stated resolution by ../bmp_fixture.py.
Outputs are decoded by Pillow.  The levels a map must hold are the tone
function's of the pixels the input holds, as worked out here (palette
colours, low bit depths scaled to 0..255, 16 bits rounded to 8 by
v * 255 / 65535), from TONE_LEVELS, a program of the tone function alone.

The Windows program is tested by the same cases, run through MONOVERT_RUNNER
(Wine), its line ends (CR LF) read as "\n"; with MONOVERT_REFERENCE, the
Linux program, each run is made by both, which must end with the same
status and transcript and leave the same bytes (the grey PNG, TIFF or BMP,
or what a failed run leaves).
"""
import io
import os
import random
import shlex
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
import zlib

from PIL import Image

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from bmp_fixture import bmp_bytes  # noqa: E402

PROGRAM = os.environ.get("MONOVERT")
RUNNER = shlex.split(os.environ.get("MONOVERT_RUNNER", ""))
REFERENCE = os.environ.get("MONOVERT_REFERENCE")
TONE_LEVELS = os.environ.get("TONE_LEVELS")
TRAILER = "monovert: EPMA map to grey\n"


def levels(rgb_pixels):
    data = bytes(v for p in rgb_pixels for v in p)
    out = subprocess.run([TONE_LEVELS], input=data, capture_output=True, check=True).stdout
    assert len(out) == len(rgb_pixels)
    return list(out)


def to_8(v):
    return (v * 255 + 32767) // 65535


# ---- PNG, encoded by hand --------------------------------------------------

def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def pack_row(samples, depth):
    if depth == 16:
        return b"".join(struct.pack(">H", s) for s in samples)
    if depth == 8:
        return bytes(samples)
    out, acc, n = bytearray(), 0, 0
    for s in samples:
        acc = acc << depth | s
        n += depth
        if n == 8:
            out.append(acc)
            acc, n = 0, 0
    if n:
        out.append(acc << (8 - n))
    return bytes(out)


ADAM7 = [(0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4), (1, 0, 2, 2), (0, 1, 1, 2)]


def png_bytes(width, height, colour_type, depth, pixels, palette=None, trns=None, interlace=False,
              phys=None, ihdr=None):
    """pixels: rows of tuples of samples (channels of the colour type)."""
    def raw_rows(rows):
        return b"".join(b"\0" + pack_row([s for p in row for s in p], depth) for row in rows)
    if interlace:
        raw = b""
        for x0, y0, dx, dy in ADAM7:
            sub = [row[x0::dx] for row in pixels[y0::dy]]
            if sub and sub[0]:
                raw += raw_rows(sub)
    else:
        raw = raw_rows(pixels)
    out = b"\x89PNG\r\n\x1a\n"
    out += chunk(b"IHDR", ihdr or struct.pack(">IIBBBBB", width, height, depth, colour_type, 0, 0,
                                                  1 if interlace else 0))
    if phys:
        out += chunk(b"pHYs", struct.pack(">IIB", phys[0], phys[1], 1))
    if palette:
        out += chunk(b"PLTE", bytes(v for c in palette for v in c))
    if trns is not None:
        out += chunk(b"tRNS", trns)
    out += chunk(b"IDAT", zlib.compress(raw))
    out += chunk(b"IEND", b"")
    return out


def random_png(rng, colour_type, depth, width=13, height=7, interlace=False):
    """A PNG of random samples, and the (R, G, B) of its pixels."""
    top = (1 << depth) - 1
    channels = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}[colour_type]
    palette = None
    if colour_type == 3:
        palette = [tuple(rng.randrange(256) for _ in range(3)) for _ in range(1 << depth)]
    pixels = [[tuple(rng.randint(0, top) for _ in range(channels)) for _ in range(width)]
              for _ in range(height)]
    trns = bytes([0, 255]) if colour_type == 3 else None  # a transparency, which is ignored

    def colour(p):
        if colour_type == 3:
            return palette[p[0]]
        scale = (lambda v: to_8(v)) if depth == 16 else (lambda v: v * 255 // top)
        if colour_type in (0, 4):
            return (scale(p[0]),) * 3
        return tuple(scale(v) for v in p[:3])
    expected = [colour(p) for row in pixels for p in row]
    return png_bytes(width, height, colour_type, depth, pixels, palette, trns, interlace), expected


# ---- TIFF, encoded by hand -------------------------------------------------

def packbits(rows):
    """Each row packed on its own (as TIFF wants), in literal runs and, for
    runs of one byte, repeats."""
    out = bytearray()
    for data in rows:
        i = 0
        while i < len(data):
            run = 1
            while i + run < len(data) and run < 128 and data[i + run] == data[i]:
                run += 1
            if run >= 3:
                out += bytes([257 - run, data[i]])
                i += run
                continue
            piece = data[i:i + 128]
            out.append(len(piece) - 1)
            out += piece
            i += len(piece)
    return bytes(out)


def lzw(rows):
    """TIFF's LZW: codes of 9 to 12 bits, the most significant bit first, a
    clear code first and whenever the table is full, one bit more from
    the code 511 (the early change that TIFF's readers expect), an end
    code last."""
    out, acc, bits = bytearray(), 0, 0

    def emit(code, width):
        nonlocal acc, bits
        acc, bits = acc << width | code, bits + width
        while bits >= 8:
            bits -= 8
            out.append(acc >> bits & 0xFF)
    table, width = {}, 9

    def clear():
        nonlocal table, width
        emit(256, width)
        table, width = {bytes([i]): i for i in range(256)}, 9
    clear()
    known = b""
    for byte in b"".join(rows):
        longer = known + bytes([byte])
        if longer in table:
            known = longer
            continue
        emit(table[known], width)
        table[longer] = len(table) + 2  # (after the clear and end codes)
        if len(table) + 2 == 4094:
            clear()
        elif len(table) + 2 > (1 << width) - 1:
            width += 1
        known = bytes([byte])
    if known:
        emit(table[known], width)
        # (the reader's table grows by this code too, one code later)
        if len(table) + 3 > (1 << width) - 1:
            width += 1
    emit(257, width)
    if bits:
        out.append(acc << (8 - bits) & 0xFF)
    return bytes(out)


COMPRESSORS = {1: b"".join, 5: lzw, 8: lambda rows: zlib.compress(b"".join(rows)), 32773: packbits}


def tiff_bytes(width, height, planes_rgb, compression=1, planar=False, tile=None, rows_per_strip=None,
               palette=None, extra_tags=(), bits=8, photometric=None, sample_format=None,
               offsets_shift=0, encoder=None):
    """planes_rgb: rows of (r, g, b) tuples, or of palette indexes.  Little-endian classic TIFF.
    encoder: the rows of a strip or tile into its bytes (by default, the
    compression's).  extra_tags: (tag, type, values), or (tag, None, None)
    for a tag left out."""
    encoder = encoder or COMPRESSORS[compression]
    samples = 1 if palette else 3

    def plane_rows(p):
        return [bytes(px[p] if not palette else px for px in row) for row in planes_rgb]

    def chunky_rows():
        return [bytes(v for px in row for v in ((px,) if palette else px)) for row in planes_rgb]

    units = []  # the encoded strips or tiles, in the order of TIFF's index
    spp_in_unit = 1 if planar else samples
    sources = [plane_rows(p) for p in range(samples)] if planar else [chunky_rows()]
    for rows in sources:
        if tile:
            tw, tl = tile
            for ty in range(0, height, tl):
                for tx in range(0, width, tw):
                    data = []
                    for y in range(ty, ty + tl):
                        row = rows[y] if y < height else bytes(width * spp_in_unit)
                        piece = row[tx * spp_in_unit:(tx + tw) * spp_in_unit]
                        data.append(piece + bytes(tw * spp_in_unit - len(piece)))
                    units.append(encoder(data))
        else:
            rps = rows_per_strip or height
            for y in range(0, height, rps):
                units.append(encoder(rows[y:y + rps]))
    body = bytearray(b"II*\0\0\0\0\0")
    offsets = []
    for u in units:
        offsets.append(len(body) + offsets_shift)
        body += u
        if len(body) % 2:
            body += b"\0"
    tags = {256: (4, [width]), 257: (4, [height]), 258: (3, [bits] * samples), 259: (3, [compression]),
            262: (3, [photometric if photometric is not None else (3 if palette else 2)]),
            277: (3, [samples]), 284: (3, [2 if planar else 1])}
    if sample_format is not None:
        tags[339] = (3, [sample_format] * samples)
    if tile:
        tags.update({322: (4, [tile[0]]), 323: (4, [tile[1]]), 324: (4, offsets),
                     325: (4, [len(u) for u in units])})
    else:
        tags.update({273: (4, offsets), 278: (4, [rows_per_strip or height]),
                     279: (4, [len(u) for u in units])})
    if palette:
        colours = palette + [(0, 0, 0)] * (256 - len(palette))
        tags[320] = (3, [c[i] for i in range(3) for c in colours])
    for tag, kind, values in extra_tags:
        if kind is None:
            del tags[tag]
        else:
            tags[tag] = (kind, values)
    # The directory, its values that do not fit in 4 bytes after it.
    ifd_at = len(body)
    body[4:8] = struct.pack("<I", ifd_at)
    n = len(tags)
    extra_at = ifd_at + 2 + 12 * n + 4
    entries, extra = b"", b""
    for tag in sorted(tags):
        kind, values = tags[tag]
        fmt = {3: "H", 4: "I", 5: "II"}[kind]
        data = b"".join(struct.pack("<" + fmt, *(v if isinstance(v, tuple) else (v,))) for v in values)
        if len(data) <= 4:
            field = data + bytes(4 - len(data))
        else:
            field = struct.pack("<I", extra_at + len(extra))
            extra += data + (b"\0" if len(data) % 2 else b"")
        entries += struct.pack("<HHI", tag, kind, len(values)) + field
    body += struct.pack("<H", n) + entries + b"\0\0\0\0" + extra
    return bytes(body)


def random_rgb(rng, width, height):
    return [[tuple(rng.randrange(256) for _ in range(3)) for _ in range(width)] for _ in range(height)]


def pillow_bytes(image, fmt, **options):
    out = io.BytesIO()
    image.save(out, fmt, **options)
    return out.getvalue()


# ---- Runs ------------------------------------------------------------------

class Case(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="monovert-codecs-")
        self.reference_dir = tempfile.mkdtemp(prefix="monovert-codecs-") if REFERENCE else None
        self.rng = random.Random(1234)

    def tearDown(self):
        shutil.rmtree(self.dir)
        if self.reference_dir:
            shutil.rmtree(self.reference_dir)

    def path(self, name):
        return os.path.join(self.dir, name)

    def run_program(self, data, in_name, out_name, reference=True, env=None):
        with open(self.path(in_name), "wb") as f:
            f.write(data)
        if RUNNER:
            # Windows finds an earlier output whose name differs in case only.
            for name in os.listdir(self.dir):
                if name.lower() == out_name.lower() and name != out_name:
                    os.remove(self.path(name))
        if RUNNER:
            # Into files, not pipes: the first program that Wine starts
            # starts its services too, which keep its standard streams open.
            # Wine now and then ends a run it never started, status 1 and
            # not a byte printed (seen in a new prefix, a few runs in a
            # hundred): the program ends no run without a word, so such a
            # run is made again, twice at the most.
            for attempt in range(3):
                with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
                    r = subprocess.run(RUNNER + [PROGRAM, self.path(in_name), self.path(out_name)],
                                       stdin=subprocess.DEVNULL, stdout=out, stderr=err, env=env)
                    out.seek(0)
                    err.seek(0)
                    r.stdout, r.stderr = out.read().replace(b"\r\n", b"\n"), err.read()
                if not (r.returncode == 1 and r.stdout == b"" and r.stderr == b""):
                    break
        else:
            r = subprocess.run([PROGRAM, self.path(in_name), self.path(out_name)], capture_output=True, env=env)
        self.assertEqual(r.stderr, b"", "nothing goes to standard error")
        text = r.stdout
        if REFERENCE and reference:
            self.same_as_reference(data, in_name, out_name, r.returncode, text)
        return r.returncode, text.decode("cp932")

    def same_as_reference(self, data, in_name, out_name, status, text):
        """The same run by the reference program, in a folder of its own."""
        where = self.reference_dir
        for name in os.listdir(where):
            os.remove(os.path.join(where, name))
        with open(os.path.join(where, in_name), "wb") as f:
            f.write(data)
        r = subprocess.run([REFERENCE, os.path.join(where, in_name), os.path.join(where, out_name)],
                           capture_output=True)
        self.assertEqual(status, r.returncode, f"the reference's status; the program said {text!r}")
        self.assertEqual(text, r.stdout.replace(where.encode(), self.dir.encode()), "the reference's transcript")
        def held(path):
            if not os.path.exists(path):
                return None
            with open(path, "rb") as f:
                return f.read()
        self.assertTrue(held(self.path(out_name)) == held(os.path.join(where, out_name)),
                        f"{out_name}: the bytes of the reference's")

    def convert(self, data, in_name, out_name, width, height, env=None):
        """A successful run: its transcript checked, the output decoded."""
        status, text = self.run_program(data, in_name, out_name, env=env)
        self.assertEqual(status, 0, text)
        yokoall = (3 * width + 3) // 4 * 4
        expected = (f"一番目の引数は[{self.path(in_name)}]\n二番目の引数は[{self.path(out_name)}]\n"
                    f"入力ファイル{self.path(in_name)}をオープンしました。\n"
                    f"出力ファイル{self.path(out_name)}をオープンしました。\n"
                    f"tate0={height}    yoko0={width}\n"
                    f"yokoall(横幅*3+α)={yokoall}   redund(α)={yokoall - 3 * width}\n"
                    "ピクセルの読み込みと書き込みを行います。\n"
                    "       行目の処理をしています。　　　　\r"
                    + "".join(f"現在の処理行={r:6d}" + "　" * 19 + "\r" for r in range(1, height + 1))
                    + "処理が完了しました。\n" + TRAILER)
        self.assertEqual(text, expected)
        return Image.open(self.path(out_name))

    def grey_levels(self, image):
        """The levels of a grey output: L of a PNG or TIFF, three equal bytes of a BMP."""
        if image.format == "BMP":
            self.assertEqual(image.mode, "RGB")
            rgb = list(image.getdata())
            self.assertTrue(all(p[0] == p[1] == p[2] for p in rgb))
            return [p[0] for p in rgb]
        self.assertEqual(image.mode, "L")
        return list(image.getdata())

    def expect_map(self, data, in_name, expected_rgb, width, height, out_name="out.png"):
        image = self.convert(data, in_name, out_name, width, height)
        self.assertEqual(image.size, (width, height))
        self.assertEqual(self.grey_levels(image), levels(expected_rgb))
        return image


class PngInputs(Case):
    def test_every_colour_type_and_depth(self):
        kinds = [(0, d) for d in (1, 2, 4, 8, 16)] + [(3, d) for d in (1, 2, 4, 8)] + \
                [(2, 8), (2, 16), (4, 8), (4, 16), (6, 8), (6, 16)]
        for colour_type, depth in kinds:
            for interlace in (False, True):
                with self.subTest(colour_type=colour_type, depth=depth, interlace=interlace):
                    data, expected = random_png(self.rng, colour_type, depth, interlace=interlace)
                    # The second decoder agrees on the pixels made here.
                    seen = list(Image.open(io.BytesIO(data)).convert("RGB").getdata())
                    if depth != 16:
                        self.assertEqual(seen, expected)
                    self.expect_map(data, "in.png", expected, 13, 7)

    def test_sixteen_bits_round_to_nearest(self):
        # v / 257 rounded: 128 -> 0, 129 -> 1, 385 -> 1, 386 -> 2, 65406 -> 254.
        samples = [0, 128, 129, 385, 386, 32767, 32896, 65406, 65535]
        pixels = [[(v, 0, 0) for v in samples]]
        data = png_bytes(len(samples), 1, 2, 16, pixels)
        expected = [(r, 0, 0) for r in (0, 0, 1, 1, 2, 127, 128, 254, 255)]
        self.assertEqual([to_8(v) for v in samples], [p[0] for p in expected])
        self.expect_map(data, "in.png", expected, len(samples), 1)

    def test_named_by_content_not_by_name(self):
        data, expected = random_png(self.rng, 2, 8)
        self.expect_map(data, "map.bmp", expected, 13, 7, out_name="out.bmp")


class TiffInputs(Case):
    def test_layouts_and_compressions(self):
        width, height = 19, 11
        rgb = random_rgb(self.rng, width, height)
        flat = [p for row in rgb for p in row]
        palette = [tuple(self.rng.randrange(256) for _ in range(3)) for _ in range(40)]
        indexes = [[self.rng.randrange(40) for _ in range(width)] for _ in range(height)]
        # The colour map holds 16 bits a value: 257 × v here, 256 × v from
        # Pillow (below); either gives back v.
        wide_palette = [tuple(257 * v for v in c) for c in palette]
        palette_flat = [palette[i] for row in indexes for i in row]
        cases = []
        for compression in (1, 8, 32773):
            cases += [
                ("strips", dict(compression=compression, rows_per_strip=3)),
                ("planar strips", dict(compression=compression, planar=True, rows_per_strip=4)),
                ("tiles", dict(compression=compression, tile=(16, 16))),
                ("planar tiles", dict(compression=compression, planar=True, tile=(16, 16))),
            ]
        for name, options in cases:
            with self.subTest(layout=name, compression=options["compression"]):
                data = tiff_bytes(width, height, rgb, **options)
                self.assertEqual(list(Image.open(io.BytesIO(data)).convert("RGB").getdata()), flat)
                self.expect_map(data, "in.tif", flat, width, height)
            with self.subTest(layout=name, compression=options["compression"], palette=True):
                data = tiff_bytes(width, height, indexes, palette=wide_palette, **options)
                self.expect_map(data, "in.tif", palette_flat, width, height)

    def test_packbits_runs_that_go_on_into_the_next_row(self):
        # Packed as one stream a strip (as some writers do, though TIFF
        # wants each row packed on its own): readers that decode the strip
        # whole, Pillow among them, read the map; so must the program.
        width, height = 5, 12
        rgb = random_rgb(self.rng, width, height)
        rgb[4] = [(9, 9, 9)] * width  # a repeat that goes on into row 5 too
        rgb[5][:2] = [(9, 9, 9)] * 2
        flat = [p for row in rgb for p in row]
        for rows_per_strip in (4, 12):
            with self.subTest(rows_per_strip=rows_per_strip):
                data = tiff_bytes(width, height, rgb, compression=32773, rows_per_strip=rows_per_strip,
                                  encoder=lambda rows: packbits([b"".join(rows)]))
                self.assertEqual(list(Image.open(io.BytesIO(data)).convert("RGB").getdata()), flat)
                self.expect_map(data, "in.tif", flat, width, height)

    def test_pillow_compressions(self):
        width, height = 21, 9
        rgb = random_rgb(self.rng, width, height)
        image = Image.new("RGB", (width, height))
        image.putdata([p for row in rgb for p in row])
        quantized = image.quantize(colors=50)
        for compression in ("raw", "tiff_lzw", "tiff_adobe_deflate", "packbits"):
            for source in (image, quantized):
                with self.subTest(compression=compression, mode=source.mode):
                    data = pillow_bytes(source, "TIFF", compression=compression)
                    expected = list(source.convert("RGB").getdata())
                    self.expect_map(data, "in.tiff", expected, width, height, out_name="out.bmp")


class Outputs(Case):
    def test_each_writer_from_each_reader(self):
        width, height = 10, 6
        rgb = random_rgb(self.rng, width, height)
        flat = [p for row in rgb for p in row]
        image = Image.new("RGB", (width, height))
        image.putdata(flat)
        # The same map stored top-down (its rows reversed, a negative height),
        # at Pillow's 96 dots per inch.
        top_down = bmp_bytes(rgb, top_down=True, resolution=(3780, 3780))
        row = (3 * width + 3) // 4 * 4
        inputs = {"in.bmp": pillow_bytes(image, "BMP"), "top-down.bmp": top_down,
                  "in.png": png_bytes(width, height, 2, 8, rgb),
                  "in.tif": tiff_bytes(width, height, rgb, compression=8)}
        for in_name, data in inputs.items():
            for out_name in ("out.png", "OUT.PNG", "out.tif", "out.TIFF", "out.bmp", "out.dat"):
                if in_name.endswith(".bmp") and out_name in ("out.bmp", "out.dat"):
                    continue  # the bitmap stream's, tested on its own
                with self.subTest(input=in_name, output=out_name):
                    out = self.expect_map(data, in_name, flat, width, height, out_name=out_name)
                    fmt = {".png": "PNG", ".tif": "TIFF", "tiff": "TIFF"}.get(out_name[-4:].lower(), "BMP")
                    self.assertEqual(out.format, fmt)
                    if fmt == "BMP":
                        raw = open(self.path(out_name), "rb").read()
                        self.assertEqual(len(raw), 54 + height * row)
                        # top-down (a negative height): the rows in the order they are read
                        self.assertEqual(struct.unpack("<IiiHH", raw[14:30]), (40, width, -height, 1, 24))
                    if fmt == "PNG":
                        self.assertEqual(open(self.path(out_name), "rb").read()[24:26], b"\x08\x00")

    def test_every_colour_on_one_thread_and_on_two(self):
        # A map of more than 262,144 pixels is read and toned on one thread
        # and written on a second, through a ring of grey rows; told
        # MONOVERT_THREADS=1 (as the page, which has no second thread) it
        # is written on the first.  Every one of the 16,777,216 colours
        # (4096 x 4096, red by rows of 16, then green, then blue) through
        # each writer, both ways: the levels are the tone function's, and
        # the bytes the same either way.
        n = 1 << 24
        rgb = bytearray(3 * n)
        rgb[0::3] = b"".join(bytes([v]) * 65536 for v in range(256))
        rgb[1::3] = bytes(v for v in range(256) for _ in range(256)) * 256
        rgb[2::3] = bytes(range(256)) * 65536
        want = subprocess.run([TONE_LEVELS], input=bytes(rgb), capture_output=True, check=True).stdout
        self.assertEqual(len(want), n)
        data = pillow_bytes(Image.frombytes("RGB", (4096, 4096), bytes(rgb)), "PNG", compress_level=1)
        del rgb
        one, two = dict(os.environ, MONOVERT_THREADS="1"), dict(os.environ)
        two.pop("MONOVERT_THREADS", None)
        for out_name in ("out.png", "out.tif", "out.bmp"):
            written = {}
            for threads, env in (("one thread", one), ("two threads", two)):
                with self.subTest(output=out_name, threads=threads):
                    image = self.convert(data, "in.png", out_name, 4096, 4096, env=env)
                    grey = image.tobytes()
                    if image.format == "BMP":
                        self.assertEqual(image.mode, "RGB")
                        self.assertTrue(grey[0::3] == grey[1::3] == grey[2::3])
                        grey = grey[0::3]
                    else:
                        self.assertEqual(image.mode, "L")
                    self.assertTrue(grey == want, "the levels of every colour")
                    with open(self.path(out_name), "rb") as f:
                        written[threads] = f.read()
            self.assertTrue(written["one thread"] == written["two threads"], f"{out_name}: the same bytes")

    def test_a_name_that_ends_in_dots_or_spaces(self):
        # Windows drops them from the name it saves ("grey.png. " is saved
        # as grey.png): the format is that of the name saved, a PNG for a
        # grey.png.  Elsewhere the name is kept as typed, whose end is no
        # PNG's: a BMP.
        rgb = random_rgb(self.rng, 4, 3)
        data = png_bytes(4, 3, 2, 8, rgb)
        for typed, kept, fmt in [("out.png.", "out.png", "PNG"), ("out.tif ", "out.tif", "TIFF"),
                                 ("out.TIFF. . ", "out.TIFF", "TIFF"), ("out.png.bmp..", "out.png.bmp", "BMP")]:
            with self.subTest(output=typed):
                status, text = self.run_program(data, "in.png", typed, reference=False)
                self.assertEqual(status, 0, text)
                saved = kept if RUNNER else typed
                self.assertEqual(sorted(os.listdir(self.dir)), sorted(["in.png", saved]))
                self.assertEqual(Image.open(self.path(saved)).format, fmt if RUNNER else "BMP")
                os.remove(self.path(saved))

    def test_resolution_goes_along(self):
        rgb = random_rgb(self.rng, 4, 3)
        bmp = bmp_bytes(rgb, resolution=(3780, 7874))  # 96 and 200 dots per inch
        png = png_bytes(4, 3, 2, 8, rgb, phys=(3780, 7874))
        tif = tiff_bytes(4, 3, rgb, extra_tags=[(282, 5, [(378, 10)]), (283, 5, [(7874, 100)]),
                                                (296, 3, [3])])
        for in_name, data in (("in.bmp", bmp), ("in.png", png), ("in.tif", tif)):
            for out_name in ("out.png", "out.tif", "out.bmp"):
                if in_name == "in.bmp" and out_name == "out.bmp":
                    continue
                with self.subTest(input=in_name, output=out_name):
                    self.convert(data, in_name, out_name, 4, 3)
                    raw = open(self.path(out_name), "rb").read()
                    if out_name == "out.bmp":
                        self.assertEqual(struct.unpack("<ii", raw[38:46]), (3780, 7874))
                    elif out_name == "out.png":
                        at = raw.index(b"pHYs")
                        self.assertEqual(struct.unpack(">IIB", raw[at + 4:at + 13]), (3780, 7874, 1))
                    else:
                        image = Image.open(self.path(out_name))
                        self.assertEqual(image.tag_v2[296], 3)
                        self.assertAlmostEqual(float(image.tag_v2[282]), 37.8, places=3)
                        self.assertAlmostEqual(float(image.tag_v2[283]), 78.74, places=3)


class HostileFiles(Case):
    DAMAGED_PNG = "\nPNGファイルのデータが壊れています。終了します。\n"
    DAMAGED_TIFF = "\nTIFFファイルのデータが壊れています。終了します。\n"
    ENDS_EARLY = "\n入力ファイルが途中で終わっています。終了します。\n"
    OUTSIDE = "\nTIFFファイルのタグがファイルの外を指しています。終了します。\n"

    def test_each_is_told_with_its_status(self):
        rng = self.rng
        good, _ = random_png(rng, 2, 8, width=40, height=30)
        idat = good.index(b"IDAT")
        bad_crc = bytearray(good)
        bad_crc[idat + 10] ^= 0x55  # a byte of the compressed data, the CRC left as it was
        # A broken deflate stream under a correct CRC.
        raw = zlib.compress(bytes(31 * 30))
        broken = bytearray(raw)
        broken[2] = 0xFF  # a reserved block type
        broken_stream = good[:idat - 4] + chunk(b"IDAT", bytes(broken)) + chunk(b"IEND", b"")
        rgb = random_rgb(rng, 8, 8)
        strip_outside = tiff_bytes(8, 8, rgb, offsets_shift=100000)
        deflated = bytearray(tiff_bytes(8, 8, rgb, compression=8))
        deflated[8 + 2] = 0xFF  # the strip's first deflate block
        ifd_outside = bytearray(tiff_bytes(8, 8, rgb))
        ifd_outside[4:8] = struct.pack("<I", 10 ** 7)
        huge = png_bytes(0, 0, 2, 8, [], ihdr=struct.pack(">IIBBBBB", 2000000, 10, 8, 2, 0, 0, 0))
        held = png_bytes(0, 0, 2, 8, [], ihdr=struct.pack(">IIBBBBB", 20000, 20000, 16, 6, 0, 0, 1))
        zero = png_bytes(0, 0, 2, 8, [], ihdr=struct.pack(">IIBBBBB", 0, 10, 8, 2, 0, 0, 0))
        # Planar RGB, 16 × 8 in strips of 8 rows: three strips, of which
        # the file lists one (libtiff leaves the others at offset 0, no bytes).
        px = bytes(range(128))
        e = [(256, 4, 1, 16), (257, 4, 1, 8), (258, 3, 1, 8), (259, 3, 1, 1), (262, 3, 1, 2), (273, 4, 1, 8),
             (277, 3, 1, 3), (278, 4, 1, 8), (279, 4, 1, 128), (284, 3, 1, 2)]
        missing_strips = (b"II*\0" + struct.pack("<I", 136) + px + struct.pack("<H", len(e)) +
                          b"".join(struct.pack("<HHII", *x) for x in e) + b"\0" * 4)
        indexes = [[(x + y) % 4 for x in range(8)] for y in range(8)]
        # 1000 samples a pixel, a million pixels a row: a row of 1 GB.
        wide_samples = tiff_bytes(8, 8, rgb, compression=8, extra_tags=[
            (256, 4, [1000000]), (257, 4, [2]), (258, 3, [8] * 1000), (277, 3, [1000])])
        # One strip of 100000 × 1000 RGB pixels: 300 MB decoded.
        big_strip = tiff_bytes(8, 8, rgb, compression=8, extra_tags=[(256, 4, [100000]), (257, 4, [1000]),
                                                                  (278, 4, [1000])])
        # Units that libtiff would hold beyond 256 MiB, in maps of a size
        # that converts in small strips or tiles: one tile of 32768 × 4096
        # RGB pixels (384 MiB); a row of 3907 tiles of 256 × 256 across a
        # million pixels (732 MiB, each tile 192 KiB); planar strips of
        # 100000 × 1000, one of each plane held at once (3 × 95 MiB).  The
        # tiles and strips listed are those of the 8 × 8 map, inside the
        # file: the map is refused before any is read.
        big_tile = tiff_bytes(8, 8, rgb, tile=(16, 16), extra_tags=[
            (256, 4, [32768]), (257, 4, [4096]), (322, 4, [32768]), (323, 4, [4096])])
        wide_tiles = tiff_bytes(8, 8, rgb, tile=(16, 16), extra_tags=[
            (256, 4, [1000000]), (257, 4, [256]), (322, 4, [256]), (323, 4, [256]),
            (324, 4, [8] * 3907), (325, 4, [16 * 16 * 3] * 3907)])
        planar_strips = tiff_bytes(8, 8, rgb, planar=True, extra_tags=[
            (256, 4, [100000]), (257, 4, [1000]), (278, 4, [1000])])
        # A text chunk that claims 2 GB in a file of a few hundred bytes
        # (libpng would take such a chunk whole, in a zeroed buffer of the
        # length it states).
        claims_2gb = good[:33] + struct.pack(">I", 0x7FFFFFFF) + b"tEXt" + b"a" * 100

        def pointing_outside(tag, data):
            """data with the value offset of the directory entry `tag` beyond its end."""
            data = bytearray(data)
            ifd = struct.unpack("<I", data[4:8])[0]
            for e in range(struct.unpack("<H", data[ifd:ifd + 2])[0]):
                at = ifd + 2 + 12 * e
                if struct.unpack("<H", data[at:at + 2])[0] == tag:
                    data[at + 8:at + 12] = struct.pack("<I", len(data) + 1000)
                    return bytes(data)
            raise AssertionError(f"no tag {tag}")
        size = "この画像の大きさ（幅{}、高さ{}）は扱えません。終了します。\n"
        held_tiff = "このTIFFファイルの{}は大きすぎます：{}を一度に読み込むため、{}256 MiBを超えます。終了します。\n"
        kind = "このTIFFファイルの{}には対応していません。\n"
        cases = [
            ("bad CRC", good[:idat] + bytes(bad_crc[idat:]), "in.png", 4, self.DAMAGED_PNG),
            ("broken deflate stream", broken_stream, "in.png", 4, self.DAMAGED_PNG),
            ("truncated PNG", good[:idat + 40], "in.png", 3, self.ENDS_EARLY),
            ("PNG without its end", good[:-12], "in.png", 3, self.ENDS_EARLY),
            ("width 0", zero, "in.png", 4, self.DAMAGED_PNG),
            ("wider than the limit", huge, "in.png", 26, size.format(2000000, 10)),
            ("interlaced, larger than held", held, "in.png", 26,
             "このPNGファイルはインターレースのため画像全体を一度に読み込みますが、256 MiBを超えます。終了します。\n"),
            ("a chunk that claims 2 GB", claims_2gb, "in.png", 3, self.ENDS_EARLY),
            # Indexes 2 and 3 with two colours in the palette (libpng draws
            # them black, Pillow as grey (i, i, i): no level is the map's).
            ("palette indexes past the palette", png_bytes(8, 8, 3, 8, [[(i,) for i in row] for row in indexes],
                                                           palette=[(255, 0, 0), (0, 0, 255)]),
             "in.png", 4, self.DAMAGED_PNG),
            ("palette indexes past the palette, 2 bits", png_bytes(8, 8, 3, 2,
                                                                   [[(i,) for i in row] for row in indexes],
                                                                   palette=[(255, 0, 0), (0, 0, 255)]),
             "in.png", 4, self.DAMAGED_PNG),
            ("strips outside the file", strip_outside, "in.tif", 3, self.OUTSIDE),
            ("strip offsets outside the file", pointing_outside(273, tiff_bytes(8, 8, rgb, rows_per_strip=2)),
             "in.tif", 3, self.OUTSIDE),
            ("colour map outside the file", pointing_outside(320, tiff_bytes(8, 8, indexes, palette=[(0, 0, 0)])),
             "in.tif", 3, self.OUTSIDE),
            ("resolution outside the file", pointing_outside(282, tiff_bytes(8, 8, rgb, extra_tags=[
                (282, 5, [(300, 1)]), (283, 5, [(300, 1)])])), "in.tif", 3, self.OUTSIDE),
            ("directory outside the file", bytes(ifd_outside), "in.tif", 3, self.OUTSIDE),
            ("truncated TIFF", tiff_bytes(8, 8, rgb)[:120], "in.tif", 3, self.OUTSIDE),
            ("broken deflate strip", bytes(deflated), "in.tif", 4, self.DAMAGED_TIFF),
            ("planar strips missing", missing_strips, "in.tif", 4, self.DAMAGED_TIFF),
            ("a strip of no bytes", tiff_bytes(8, 8, rgb, rows_per_strip=4,
                                                        extra_tags=[(279, 4, [96, 0])]), "in.tif", 4,
             self.DAMAGED_TIFF),
            ("colour map of 48 values", tiff_bytes(8, 8, indexes, palette=[(0, 0, 0)],
                                                   extra_tags=[(320, 3, [7] * 48)]), "in.tif", 4,
             self.DAMAGED_TIFF),
            ("colour map of 1000 values", tiff_bytes(8, 8, indexes, palette=[(0, 0, 0)],
                                                     extra_tags=[(320, 3, [7] * 1000)]), "in.tif", 4,
             self.DAMAGED_TIFF),
            ("palette of 3 samples, no colour map", tiff_bytes(8, 8, rgb, photometric=3), "in.tif", 4,
             self.DAMAGED_TIFF),
            ("palette, Photometric a LONG, no colour map",
             tiff_bytes(8, 8, rgb, extra_tags=[(262, 4, [3])]), "in.tif", 4, self.DAMAGED_TIFF),
            ("a row beyond the limit", wide_samples, "in.tif", 26, held_tiff.format("ストリップ", "1本", "")),
            ("a strip beyond the limit", big_strip, "in.tif", 26, held_tiff.format("ストリップ", "1本", "")),
            ("a tile beyond the limit", big_tile, "in.tif", 26, held_tiff.format("タイル", "1枚", "")),
            ("a row of tiles beyond the limit", wide_tiles, "in.tif", 26,
             held_tiff.format("横一列のタイル", "一列", "")),
            ("planar strips beyond the limit together", planar_strips, "in.tif", 26,
             held_tiff.format("ストリップ", "色ごとの1本ずつ", "合わせて")),
            ("JPEG-compressed", tiff_bytes(8, 8, rgb, extra_tags=[(259, 3, [7])]), "in.tif", 25,
             kind.format("圧縮方式（Compression=7）")),
            ("float samples", tiff_bytes(8, 8, rgb, bits=32, sample_format=3), "in.tif", 25,
             kind.format("画素の形式（BitsPerSample=32、SampleFormat=3）")),
            ("16-bit samples", tiff_bytes(8, 8, rgb, bits=16), "in.tif", 25,
             kind.format("画素の形式（BitsPerSample=16、SampleFormat=1）")),
            ("grey", tiff_bytes(8, 8, [[v[0] for v in row] for row in rgb], palette=[(0, 0, 0)],
                                photometric=1), "in.tif", 25,
             kind.format("色の形式（Photometric=1、SamplesPerPixel=1）")),
            # No Photometric at all is told as none, not as a value; 65535
            # written in the file is a value.
            ("RGB without Photometric", tiff_bytes(8, 8, rgb, extra_tags=[(262, None, None)]), "in.tif", 25,
             "このTIFFファイルには色の形式（Photometric）が書かれていません（SamplesPerPixel=3）。\n"),
            ("palette without Photometric", tiff_bytes(8, 8, indexes, palette=[(0, 0, 0)],
                                                       extra_tags=[(262, None, None)]), "in.tif", 25,
             "このTIFFファイルには色の形式（Photometric）が書かれていません（SamplesPerPixel=1）。\n"),
            ("Photometric 65535", tiff_bytes(8, 8, rgb, photometric=65535), "in.tif", 25,
             kind.format("色の形式（Photometric=65535、SamplesPerPixel=3）")),
            ("neither BMP, PNG nor TIFF", b"GIF89a" + bytes(100), "in.gif", 42,
             "このファイルはbmpファイルではありません。\n"
             "このプログラムが読めるのはBMP（24ビット）、PNG、TIFFのファイルです。\n"),
        ]
        for name, data, in_name, status, message in cases:
            for out_name in ("out.png", "out.tif", "out.bmp"):
                with self.subTest(case=name, output=out_name):
                    got, text = self.run_program(data, in_name, out_name)
                    self.assertEqual(got, status, text)
                    self.assertTrue(text.endswith(message), repr(text[-200:]))
                    self.assertNotIn(TRAILER, text)

    def test_a_png_cut_short_leaves_only_the_rows_converted_in_a_bmp(self):
        # A PNG whose image data ends after its first row: what a BMP run
        # that ends early leaves is the header and the rows converted, no
        # more; never a file of the full claimed size whose other rows read
        # as black pixels (nor, for a small file claiming a large map, a file
        # of gigabytes, which a file system without holes fills with zeros).
        for width, height in ((40, 30), (4000, 4000)):
            with self.subTest(width=width, height=height):
                co = zlib.compressobj()
                first_row = co.compress(b"\0" + bytes(range(256)) * (width // 256) + bytes(width % 256))
                data = (png_bytes(0, 0, 0, 8, [], ihdr=struct.pack(">IIBBBBB", width, height, 8, 0, 0, 0, 0))
                        [:33] + chunk(b"IDAT", first_row + co.flush(zlib.Z_SYNC_FLUSH)))
                status, text = self.run_program(data, "in.png", "out.bmp")
                self.assertEqual(status, 3, text)
                self.assertTrue(text.endswith(self.ENDS_EARLY), repr(text[-200:]))
                row = (3 * width + 3) // 4 * 4
                self.assertLessEqual(os.path.getsize(self.path("out.bmp")), 54 + row)



class HostileSystem(Case):
    READ_FAILED = "\n入力ファイルを読み込めませんでした。終了します。\n"

    def opened(self, in_name, out_name):
        return (f"一番目の引数は[{self.path(in_name)}]\n二番目の引数は[{self.path(out_name)}]\n"
                f"入力ファイル{self.path(in_name)}をオープンしました。\n"
                f"出力ファイル{self.path(out_name)}をオープンしました。\n")

    def test_each_failed_read_ends_as_a_read_error(self):
        # Each read of the input in turn fails (EIO, injected by strace),
        # until a run makes no read that fails: each such run ends with
        # status 3 and says that the input could not be read, never 0 (a
        # read libtiff lets pass, as that of the next directory's place) nor
        # 42 (the first bytes that failed taken for a BMP's).
        if shutil.which("strace") is None:
            self.skipTest("strace is not installed")
        # Nor where it cannot trace a program (ptrace withheld, as in some containers).
        probe = subprocess.run(["strace", "-f", "-qq", "-o", "/dev/null", "true"], capture_output=True, text=True)
        if probe.returncode != 0:
            self.skipTest("strace cannot trace a program here (no ptrace): " + probe.stderr.strip())
        rgb = random_rgb(self.rng, 6, 5)
        image = Image.new("RGB", (6, 5))
        image.putdata([p for row in rgb for p in row])
        inputs = [("in.tif", tiff_bytes(6, 5, rgb, compression=8, rows_per_strip=2), "out.bmp"),
                  ("in.png", png_bytes(6, 5, 2, 8, rgb), "out.tif"),
                  ("in.bmp", pillow_bytes(image, "BMP"), "out.png")]
        log = self.path("strace.log")
        env = dict(os.environ)
        # (LeakSanitizer, in the sanitizers' build, cannot work under strace.)
        env["ASAN_OPTIONS"] = (env.get("ASAN_OPTIONS", "") + ":detect_leaks=0").lstrip(":")
        for in_name, data, out_name in inputs:
            with open(self.path(in_name), "wb") as f:
                f.write(data)
            traced = os.path.realpath(self.path(in_name))
            for n in range(1, 100):
                with self.subTest(input=in_name, failing_read=n):
                    r = subprocess.run(["strace", "-f", "-qq", "-o", log, "-e", "trace=pread64", "-P", traced,
                                        "-e", f"inject=pread64:error=EIO:when={n}", PROGRAM,
                                        self.path(in_name), self.path(out_name)],
                                       capture_output=True, env=env)
                    text = r.stdout.decode("cp932")
                    injected = "(INJECTED)" in open(log).read()
                    if not injected:
                        self.assertGreater(n, 1, "no read was made")
                        self.assertEqual(r.returncode, 0, text)
                        self.assertTrue(text.endswith(TRAILER))
                        break
                    self.assertEqual(r.returncode, 3, text)
                    self.assertTrue(text.endswith(self.READ_FAILED), repr(text[-200:]))
                    if n == 1:
                        self.assertEqual(text, self.opened(in_name, out_name) + self.READ_FAILED)
            else:
                self.fail("reads without end")

    def test_memory_running_out_never_ends_as_success(self):
        # Each allocation in turn fails (a library loaded first), until a
        # run makes none that fails: a run whose allocation failed ends with
        # a failure status, or with 0 and the whole grey map, never 0 with a
        # grey map short of anything (as a TIFF without its directory).
        fail_alloc = os.environ.get("FAIL_ALLOC")
        if not fail_alloc or RUNNER:
            self.skipTest("no library that makes allocations fail (the Linux build has it)")
        if b"libasan" in subprocess.run(["ldd", PROGRAM], capture_output=True).stdout:
            self.skipTest("the sanitizers' allocator stands in the place of the C library's")
        rgb = random_rgb(self.rng, 40, 30)
        image = Image.new("RGB", (40, 30))
        image.putdata([p for row in rgb for p in row])
        inputs = {"in.tif": tiff_bytes(40, 30, rgb, compression=5, rows_per_strip=4),
                  "in.png": png_bytes(40, 30, 2, 8, rgb), "in.bmp": pillow_bytes(image, "BMP")}
        mark = self.path("reached")
        for in_name, data in inputs.items():
            with open(self.path(in_name), "wb") as f:
                f.write(data)
            for out_name in ("out.tif", "out.png", "out.bmp"):
                whole = subprocess.run([PROGRAM, self.path(in_name), self.path(out_name)], capture_output=True)
                self.assertEqual(whole.returncode, 0)
                with open(self.path(out_name), "rb") as f:
                    expected = f.read()
                for n in range(1, 2000):
                    with self.subTest(input=in_name, output=out_name, failing_allocation=n):
                        if os.path.exists(mark):
                            os.remove(mark)
                        os.remove(self.path(out_name))
                        env = dict(os.environ, LD_PRELOAD=fail_alloc, FAIL_ALLOC_AT=str(n), FAIL_ALLOC_MARK=mark)
                        r = subprocess.run([PROGRAM, self.path(in_name), self.path(out_name)],
                                           capture_output=True, env=env)
                        with open(self.path(out_name), "rb") as f:
                            written = f.read()
                        if not os.path.exists(mark):  # (a BMP into a BMP allocates nothing)
                            self.assertEqual((r.returncode, written), (0, expected))
                            break
                        # (libtiff 4.5 follows a null pointer where some of
                        # its allocations fail: a crash, not a success.)
                        if r.returncode == 0:
                            self.assertEqual(written, expected, "status 0 with a grey map not whole")
                else:
                    self.fail("allocations without end")

    def test_a_missing_library_is_told_before_the_walk(self):
        # The library of the output's format hidden (/dev/null mounted over
        # it, in a mount namespace of the run's own): the run says so before
        # any row, with status 25, and writes nothing.
        # (A container without CAP_SYS_ADMIN, or a chroot whose root is no
        # mount, makes no mount namespace.)
        probe = subprocess.run(["unshare", "--mount", "mount", "--bind", "/dev/null", "/dev/null"],
                               capture_output=True, text=True)
        if probe.returncode != 0:
            self.skipTest("no mount namespace may be made here (unshare --mount, then a bind mount): "
                          + probe.stderr.strip())
        listed = subprocess.run(["ldconfig", "-p"], capture_output=True, text=True).stdout.split("\n")

        def files(prefix):
            return sorted({os.path.realpath(line.split("=>")[1].strip()) for line in listed
                           if line.strip().startswith(prefix) and "=>" in line})
        rgb = random_rgb(self.rng, 4, 3)
        image = Image.new("RGB", (4, 3))
        image.putdata([p for row in rgb for p in row])
        bmp = pillow_bytes(image, "BMP")
        no_png = "PNGファイルを扱うライブラリ（libpng）が見つかりません。終了します。\n"
        no_tiff = "TIFFファイルを扱うライブラリ（libtiff）が見つかりません。終了します。\n"
        cases = [("libpng", "in.bmp", bmp, "out.png", no_png),
                 ("libtiff.so", "in.bmp", bmp, "out.tif", no_tiff),
                 ("libtiff.so", "in.png", png_bytes(4, 3, 2, 8, rgb), "out.tif", no_tiff)]
        for prefix, in_name, data, out_name, message in cases:
            with self.subTest(hidden=prefix, input=in_name, output=out_name):
                hidden = files(prefix)
                self.assertTrue(hidden, f"no {prefix} listed by ldconfig")
                with open(self.path(in_name), "wb") as f:
                    f.write(data)
                script = ('program=$0 in=$1 out=$2; shift 2; '
                          'for f in "$@"; do mount --bind /dev/null "$f" || exit 99; done; '
                          'exec "$program" "$in" "$out"')
                r = subprocess.run(["unshare", "--mount", "sh", "-c", script, PROGRAM, self.path(in_name),
                                    self.path(out_name)] + hidden, capture_output=True)
                text = r.stdout.decode("cp932")
                self.assertEqual(r.returncode, 25, text)
                self.assertEqual(text, self.opened(in_name, out_name) + message)
                self.assertEqual(os.path.getsize(self.path(out_name)), 0)


def write_seeds(folder):
    """The fuzzers' starting PNGs and TIFFs (fuzz/make-seeds.sh): small maps
    of every colour type and bit depth, interlaced or not, and of every
    compression and layout, into folder/png and folder/tiff."""
    rng = random.Random(1234)
    for kind in ("png", "tiff"):
        os.makedirs(os.path.join(folder, kind), exist_ok=True)

    def seed(kind, name, data):
        assert len(data) <= 8192, name
        with open(os.path.join(folder, kind, name), "wb") as f:
            f.write(data)
    for colour_type, depths in ((0, (1, 2, 4, 8, 16)), (2, (8, 16)), (3, (1, 2, 4, 8)), (4, (8, 16)),
                                (6, (8, 16))):
        for depth in depths:
            for interlace in (False, True):
                data, _ = random_png(rng, colour_type, depth, width=5, height=3, interlace=interlace)
                seed("png", f"type{colour_type}-{depth}bit{'-interlaced' if interlace else ''}.png", data)
    seed("png", "resolution.png", png_bytes(2, 2, 2, 8, random_rgb(rng, 2, 2), phys=(3780, 7874)))
    width, height = 6, 5
    rgb = random_rgb(rng, width, height)
    indexes = [[rng.randrange(4) for _ in range(width)] for _ in range(height)]
    palette = [tuple(257 * rng.randrange(256) for _ in range(3)) for _ in range(4)]
    for compression in (1, 8, 32773):
        for layout, options in (("strips", dict(rows_per_strip=2)), ("planar-strips", dict(planar=True)),
                                ("tiles", dict(tile=(16, 16))), ("planar-tiles", dict(planar=True, tile=(16, 16)))):
            seed("tiff", f"rgb-{compression}-{layout}.tif",
                 tiff_bytes(width, height, rgb, compression=compression, **options))
            seed("tiff", f"palette-{compression}-{layout}.tif",
                 tiff_bytes(width, height, indexes, compression=compression, palette=palette, **options))
    image = Image.new("RGB", (width, height))
    image.putdata([p for row in rgb for p in row])
    seed("tiff", "rgb-lzw.tif", pillow_bytes(image, "TIFF", compression="tiff_lzw"))
    seed("tiff", "palette-lzw.tif", pillow_bytes(image.quantize(colors=4), "TIFF", compression="tiff_lzw"))
    seed("tiff", "resolution.tif", tiff_bytes(2, 2, random_rgb(rng, 2, 2), extra_tags=[
        (282, 5, [(378, 10)]), (283, 5, [(7874, 100)]), (296, 3, [3])]))


if __name__ == "__main__":
    import sys
    if len(sys.argv) == 3 and sys.argv[1] == "--seeds":
        write_seeds(sys.argv[2])
    else:
        # A run whose every test was skipped ends with 77, which CTest
        # counts as a skip (SKIP_RETURN_CODE), not as a pass.
        result = unittest.main(exit=False).result
        if not result.wasSuccessful():
            sys.exit(1)
        sys.exit(77 if result.testsRun and len(result.skipped) == result.testsRun else 0)
