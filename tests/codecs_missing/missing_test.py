"""A build without libpng and libtiff meets PNG and TIFF maps.

Each run that reads a PNG or TIFF (known by its signature) or is to write
one (known by the output's name) ends with status 25 and the words of a
build whose library cannot be loaded, once both files are open, and leaves
the output empty.  A BMP's own checks come first, as in every build; a
file that only nearly has a signature is no PNG or TIFF.  MONOVERT names
the program; MONOVERT_PYTHONPATH, where the module is built, the folder
that holds it, for monovert.convert's cases.
"""
import os
import struct
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from bmp_fixture import bmp_bytes  # noqa: E402

PROGRAM = os.environ["MONOVERT"]
MODULE_PATH = os.environ.get("MONOVERT_PYTHONPATH")
NO_PNG = "PNGファイルを扱うライブラリ（libpng）が見つかりません。終了します。\n"
NO_TIFF = "TIFFファイルを扱うライブラリ（libtiff）が見つかりません。終了します。\n"
NOT_BMP = "このファイルはbmpファイルではありません。\n"

PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


def bmp_2x1():
    """A 24-bit BMP of two pixels, red and blue: its row padded to 8 bytes."""
    return bmp_bytes([[(255, 0, 0), (0, 0, 255)]], resolution=(2835, 2835))


# (what the input holds, the output's name, status, the last line)
CASES = [
    ("PNG", PNG_SIGNATURE + struct.pack(">I", 13) + b"IHDR", "out.bmp", 25, NO_PNG),
    ("PNG, its signature alone", PNG_SIGNATURE, "out.bmp", 25, NO_PNG),
    ("TIFF, little-endian", b"II*\0\x08\0\0\0", "out.bmp", 25, NO_TIFF),
    ("TIFF, big-endian", b"MM\0*\0\0\0\x08", "out.bmp", 25, NO_TIFF),
    ("BigTIFF, little-endian", b"II+\0\x08\0\0\0", "out.bmp", 25, NO_TIFF),
    ("BigTIFF, big-endian", b"MM\0+\0\x08\0\0", "out.bmp", 25, NO_TIFF),
    ("PNG into a TIFF", PNG_SIGNATURE, "out.tif", 25, NO_PNG),
    ("BMP", bmp_2x1(), "out.png", 25, NO_PNG),
    ("BMP", bmp_2x1(), "out.PNG", 25, NO_PNG),
    ("BMP", bmp_2x1(), "out.tif", 25, NO_TIFF),
    ("BMP", bmp_2x1(), "out.tiff", 25, NO_TIFF),
    ("no BMP into a PNG", b"not a map at all", "out.png", 42, NOT_BMP),
    ("a PNG signature short of its last byte", PNG_SIGNATURE[:7], "out.bmp", 42, NOT_BMP),
    ("TIFF's order mark with another number", b"II\x2c\0\x08\0\0\0", "out.bmp", 42, NOT_BMP),
]


class PngAndTiffMaps(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)

    def path(self, name):
        return os.path.join(self.dir.name, name)

    def test_the_program(self):
        for kind, data, out_name, status, last in CASES:
            with self.subTest(input=kind, output=out_name):
                src, dst = self.path("in"), self.path(out_name)
                with open(src, "wb") as f:
                    f.write(data)
                with open(dst, "wb") as f:
                    f.write(b"an older map")
                run = subprocess.run([PROGRAM, src, dst], capture_output=True, timeout=60)
                text = run.stdout.decode("cp932")
                self.assertEqual(run.returncode, status, text)
                opened = (f"一番目の引数は[{src}]\n二番目の引数は[{dst}]\n"
                          f"入力ファイル{src}をオープンしました。\n出力ファイル{dst}をオープンしました。\n")
                if status == 25:
                    self.assertEqual(text, opened + last)
                    self.assertEqual(os.path.getsize(dst), 0)
                else:  # a BMP's checks, as in every build (what follows is theirs)
                    self.assertTrue(text.startswith(opened + last), text)

    def test_the_python_module(self):
        if MODULE_PATH is None:
            self.skipTest("the Python module is not built here")
        sys.path.insert(0, MODULE_PATH)
        import monovert
        for kind, data, out_name, status, last in CASES:
            with self.subTest(input=kind, output=out_name):
                src, dst = self.path("in"), self.path(out_name)
                with open(src, "wb") as f:
                    f.write(data)
                with self.assertRaises(monovert.ConversionError) as raised:
                    monovert.convert(src, dst)
                self.assertEqual(raised.exception.status, status)
                self.assertEqual(raised.exception.message_ja.split("\n")[0], last.rstrip("\n"))


if __name__ == "__main__":
    unittest.main()
