"""The folder job end to end: `monovert MAPS GREY` on trees made here.

Every grey map of a folder job must hold the bytes of that map's own run,
`monovert MAP OUT` (which the other end-to-end tests hold against Pillow and
the tone function); the names are written out by hand from the rule of
src/folder/names.h.  Maps are made by Pillow (BMP, PNG, TIFF) and by hand.

The Windows program runs the same cases through MONOVERT_RUNNER (Wine),
with names that Windows can hold; with MONOVERT_REFERENCE, the Linux
program, the same tree is converted by both, which must give the same names,
bytes and exit status.
"""
import os
import pty
import random
import select
import shlex
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import unittest

from PIL import Image

PROGRAM = os.environ.get("MONOVERT")
RUNNER = shlex.split(os.environ.get("MONOVERT_RUNNER", ""))
REFERENCE = os.environ.get("MONOVERT_REFERENCE")
CRASH_ON_OPEN = os.environ.get("CRASH_ON_OPEN")
TRAILER = "monovert: EPMA map to grey"
WINDOWS = bool(RUNNER)


def random_image(rng, width, height):
    image = Image.new("RGB", (width, height))
    image.putdata([(rng.randrange(256), rng.randrange(256), rng.randrange(256)) for _ in range(width * height)])
    return image


def map_bytes(rng, fmt, width=23, height=7):
    """A small map of random colours in the given format, as bytes."""
    import io
    buf = io.BytesIO()
    image = random_image(rng, width, height)
    if fmt == "TIFF":
        image.save(buf, "TIFF", compression="tiff_lzw")
    else:
        image.save(buf, fmt)
    return buf.getvalue()


FORMAT_OF = {".bmp": "BMP", ".png": "PNG", ".tif": "TIFF", ".tiff": "TIFF"}


def files_below(root):
    """Every file below root, as relative paths with '/'."""
    found = set()
    for where, _, names in os.walk(root):
        for n in names:
            found.add(os.path.relpath(os.path.join(where, n), root).replace(os.sep, "/"))
    return found


def J(text):
    """A text of the program's, as it prints it into a file: code page 932."""
    return text.encode("cp932")


def P(path):
    """A path as the program prints it into a file: the Linux program its
    bytes as given, the Windows program its code page 932 bytes."""
    return path.encode("cp932") if WINDOWS else os.fsencode(path)


def read(path):
    with open(path, "rb") as f:
        return f.read()


class Case(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="monovert-folder-")
        self.rng = random.Random(2027)

    def tearDown(self):
        for where, dirs, _ in os.walk(self.dir):
            for d in dirs:
                try:
                    os.chmod(os.path.join(where, d), 0o755)
                except OSError:
                    pass
        shutil.rmtree(self.dir, ignore_errors=True)

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def make_tree(self, root, names, broken=()):
        """Maps of the formats their names say, below root; `broken` ones
        hold bytes that are no map."""
        made = {}
        for name in names:
            full = os.path.join(root, *name.split("/"))
            os.makedirs(os.path.dirname(full), exist_ok=True)
            ext = os.path.splitext(name)[1].lower()
            data = b"no map at all" if name in broken else map_bytes(self.rng, FORMAT_OF.get(ext, "BMP"))
            with open(full, "wb") as f:
                f.write(data)
            made[name] = data
        return made

    def program_for_nobody(self):
        """The program as user 65534 may start it: a checkout below a folder
        closed to others (root's home, mode 0700) is out of its reach, and
        so would be the conversions the folder job starts by the program's
        path; a copy in the test's own folder is not."""
        if os.geteuid() != 0 or subprocess.run(
                ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "test", "-x", PROGRAM]
        ).returncode == 0:
            return PROGRAM
        copy = os.path.join(self.dir, "program", os.path.basename(PROGRAM))
        os.makedirs(os.path.dirname(copy), exist_ok=True)
        shutil.copy2(PROGRAM, copy)
        os.chmod(os.path.dirname(copy), 0o755)
        os.chmod(copy, 0o755)
        return copy

    def run_program(self, args, program=None, **kw):
        """Runs the program (through the runner); its status and text."""
        command = RUNNER + [program or PROGRAM] + args
        for attempt in range(3):
            with tempfile.TemporaryFile() as out:
                r = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.PIPE,
                                   timeout=600, **kw)
                out.seek(0)
                text = out.read().replace(b"\r\n", b"\n")
            # (Wine now and then ends a run it never started: made again.)
            if not (RUNNER and r.returncode == 1 and text == b""):
                break
        self.assertEqual(r.stderr, b"", "nothing goes to standard error")
        return r.returncode, text

    def single(self, map_path, grey_name):
        """The bytes of the one-map run of `map_path` into a file named as
        the grey map (its extension chooses the format)."""
        where = tempfile.mkdtemp(dir=self.dir, prefix="single-")
        out = os.path.join(where, "single" + os.path.splitext(grey_name)[1])
        status, _ = self.run_program([map_path, out])
        data = read(out) if status == 0 else None
        shutil.rmtree(where)
        return status, data

    def check_greys(self, maps_root, grey_root, expected):
        """`expected`: map's relative path -> grey map's relative path.
        Each grey map holds its map's one-map run's bytes."""
        for map_rel, grey_rel in expected.items():
            with self.subTest(map=map_rel):
                status, data = self.single(os.path.join(maps_root, *map_rel.split("/")), grey_rel)
                self.assertEqual(status, 0)
                self.assertEqual(read(os.path.join(grey_root, *grey_rel.split("/"))), data)

    def no_temporaries(self, root):
        left = [f for f in files_below(root) if os.path.basename(f).startswith(".monovert-")]
        self.assertEqual(left, [], "no temporary file is left")

    def same_as_reference(self, maps, extra_args, status, grey):
        """The Linux program converts a copy of the tree alike."""
        if not REFERENCE:
            return
        copy = tempfile.mkdtemp(dir=self.dir, prefix="reference-")
        shutil.copytree(maps, os.path.join(copy, "maps"), symlinks=True)
        r = subprocess.run([REFERENCE] + extra_args + [os.path.join(copy, "maps"), os.path.join(copy, "grey")],
                           capture_output=True)
        self.assertEqual(r.returncode, status, "the reference's status")
        theirs = os.path.join(copy, "grey")
        self.assertEqual(files_below(grey), files_below(theirs), "the reference's names")
        for f in files_below(grey):
            self.assertEqual(read(os.path.join(grey, f)), read(os.path.join(theirs, f)), f)
        shutil.rmtree(copy)


class Trees(Case):
    def test_the_tree_is_kept_and_every_grey_map_is_its_maps_own_run(self):
        names = ["Fe.bmp", "s1/Mg.png", "s1/Si.tif", "s2/deep/er/Al.tiff", "s2/Ca.BMP", "鉄/マグネシウム.bmp",
                 "a b/100% !&^'.png"]
        self.make_tree(self.path("maps"), names + ["notes.txt", "s1/photo.jpg"])
        status, text = self.run_program([self.path("maps"), self.path("grey")])
        expected = {"Fe.bmp": "Fe-grey.bmp", "s1/Mg.png": "s1/Mg-grey.png", "s1/Si.tif": "s1/Si-grey.tif",
                    "s2/deep/er/Al.tiff": "s2/deep/er/Al-grey.tif", "s2/Ca.BMP": "s2/Ca-grey.bmp",
                    "鉄/マグネシウム.bmp": "鉄/マグネシウム-grey.bmp", "a b/100% !&^'.png": "a b/100% !&^'-grey.png"}
        self.assertEqual(status, 0, text)
        self.assertEqual(files_below(self.path("grey")), set(expected.values()))
        self.check_greys(self.path("maps"), self.path("grey"), expected)
        lines = text.splitlines()
        self.assertEqual(lines[0], J("一番目の引数は[") + P(self.path("maps")) + b"]")
        self.assertEqual(lines[1], J("二番目の引数は[") + P(self.path("grey")) + b"]")
        sep = "\\" if WINDOWS else "/"
        done = {line for line in lines if line.startswith(J("[完了]"))}
        self.assertEqual(done, {J("[完了] ") + P(self.path("maps") + sep + m.replace("/", sep)) + J(" → ") +
                                P(self.path("grey") + sep + g.replace("/", sep)) for m, g in expected.items()})
        self.assertEqual(lines[-2:], [J("変換 7、失敗 0、スキップ 0"), J(TRAILER)])
        self.assertEqual(len(lines), 2 + 7 + 2)
        self.same_as_reference(self.path("maps"), [], 0, self.path("grey"))

    def test_one_format_for_every_grey_map(self):
        names = ["Fe.bmp", "s1/Mg.png", "s1/Si.tif"]
        for fmt, ext in (("png", ".png"), ("tiff", ".tif"), ("bmp", ".bmp")):
            with self.subTest(format=fmt):
                grey = self.path("grey-" + fmt)
                shutil.rmtree(self.path("maps"), ignore_errors=True)
                self.make_tree(self.path("maps"), names)
                status, text = self.run_program([f"--format={fmt}", self.path("maps"), grey])
                self.assertEqual(status, 0, text)
                expected = {n: os.path.splitext(n)[0] + "-grey" + ext for n in names}
                self.assertEqual(files_below(grey), set(expected.values()))
                self.check_greys(self.path("maps"), grey, expected)
                self.same_as_reference(self.path("maps"), [f"--format={fmt}"], 0, grey)
        # The option's other spelling, and its place after the folders.
        status, _ = self.run_program([self.path("maps"), "--format", "png", self.path("grey-2")])
        self.assertEqual(status, 0)
        self.assertEqual(files_below(self.path("grey-2")), {"Fe-grey.png", "s1/Mg-grey.png", "s1/Si-grey.png"})

    def test_names_that_would_be_one_file_get_numbers(self):
        names = ["Fe.tif", "Fe.tiff", "a.b.bmp", "s1/Zn.png", "s1/Zn.bmp"]
        if not WINDOWS:
            # Names that only Linux holds side by side.
            names += ["FE.tif", "x:y.bmp", "x_y.bmp", "s1./Zn.png", "e\u0301.bmp", "\u00e9.bmp"]
        self.make_tree(self.path("maps"), names)
        status, text = self.run_program(["--format=png", self.path("maps"), self.path("grey")])
        self.assertEqual(status, 0, text)
        # In the byte order of the paths, the first keeps the plain name.
        expected = {"Fe.tif": "Fe-grey.png", "Fe.tiff": "Fe-grey-2.png", "a.b.bmp": "a.b-grey.png",
                    "s1/Zn.bmp": "s1/Zn-grey.png", "s1/Zn.png": "s1/Zn-grey-2.png"}
        if not WINDOWS:
            expected.update({"FE.tif": "FE-grey.png", "Fe.tif": "Fe-grey-2.png", "Fe.tiff": "Fe-grey-3.png",
                             "x:y.bmp": "x_y-grey.png", "x_y.bmp": "x_y-grey-2.png",
                             "s1./Zn.png": "s1./Zn-grey.png", "s1/Zn.bmp": "s1/Zn-grey-2.png",
                             "s1/Zn.png": "s1/Zn-grey-3.png",
                             "e\u0301.bmp": "e\u0301-grey.png", "\u00e9.bmp": "\u00e9-grey-2.png"})
        self.assertEqual(files_below(self.path("grey")), set(expected.values()))
        self.check_greys(self.path("maps"), self.path("grey"), expected)
        self.same_as_reference(self.path("maps"), ["--format=png"], 0, self.path("grey"))

    def test_a_grey_map_never_takes_a_folders_name(self):
        # x-grey.bmp/ is a folder of MAPS, so of GREY too: x.bmp's grey map
        # is numbered, and the folder's map converts into it.
        self.make_tree(self.path("maps"), ["x.bmp", "x-grey.bmp/Fe.bmp"])
        status, text = self.run_program([self.path("maps"), self.path("grey")])
        self.assertEqual(status, 0, text)
        self.check_greys(self.path("maps"), self.path("grey"),
                         {"x.bmp": "x-grey-2.bmp", "x-grey.bmp/Fe.bmp": "x-grey.bmp/Fe-grey.bmp"})

    def test_a_long_name_is_cut_to_255_bytes(self):
        if WINDOWS:
            self.skipTest("a 251-byte name of three-byte characters is more than Windows holds")
        stem = "鉄" * 83  # 249 bytes; with "-grey.bmp" 258
        self.make_tree(self.path("maps"), [stem + ".bmp"])
        status, text = self.run_program([self.path("maps"), self.path("grey")])
        self.assertEqual(status, 0, text)
        self.assertEqual(files_below(self.path("grey")), {"鉄" * 82 + "-grey.bmp"})

    def test_deep_folders_past_260_characters(self):
        deep = "/".join(["folder-%02d-%s" % (i, "x" * 20) for i in range(12)])
        self.make_tree(self.path("maps"), [deep + "/Fe.bmp"])
        status, text = self.run_program([self.path("maps"), self.path("grey")])
        self.assertEqual(status, 0, text)
        self.check_greys(self.path("maps"), self.path("grey"), {deep + "/Fe.bmp": deep + "/Fe-grey.bmp"})


class Failures(Case):
    def test_failed_maps_are_told_leave_nothing_and_keep_an_older_grey_map(self):
        self.make_tree(self.path("maps"), ["Fe.bmp", "bad.png", "s1/cut.bmp", "s1/old.bmp"], broken=["bad.png"])
        with open(self.path("maps", "s1", "cut.bmp"), "r+b") as f:
            f.truncate(100)  # the header says more rows than there are
        os.makedirs(self.path("grey", "s1"))
        with open(self.path("grey", "s1", "cut-grey.bmp"), "wb") as f:
            f.write(b"an older grey map")
        status, text = self.run_program([self.path("maps"), self.path("grey")])
        self.assertEqual(status, 5, text)
        sep = "\\" if WINDOWS else "/"
        lines = text.splitlines()
        self.assertIn(J("[失敗] ") + P(f"{self.path('maps')}{sep}bad.png") +
                      J(": BMP、PNG、TIFFのどのファイルでもありません。（終了ステータス 42）"), lines)
        self.assertIn(J("[失敗] ") + P(f"{self.path('maps')}{sep}s1{sep}cut.bmp") +
                      J(": ファイルが途中で終わっているか（不完全なファイル）、読み込めませんでした。（終了ステータス 3）"), lines)
        self.assertEqual(lines[-2:], [J("変換 2、失敗 2、スキップ 0"), J(TRAILER)])
        self.assertEqual(files_below(self.path("grey")), {"Fe-grey.bmp", "s1/old-grey.bmp", "s1/cut-grey.bmp"})
        self.assertEqual(read(self.path("grey", "s1", "cut-grey.bmp")), b"an older grey map")
        self.no_temporaries(self.path("grey"))

    def test_no_maps_is_said_and_makes_nothing(self):
        os.makedirs(self.path("maps", "s1"))
        with open(self.path("maps", "s1", "notes.txt"), "w") as f:
            f.write("x")
        status, text = self.run_program([self.path("maps"), self.path("grey")])
        self.assertEqual(status, 6)
        self.assertEqual(text.splitlines()[2:],
                         [J("フォルダ") + P(self.path("maps")) + J("には変換するマップ（BMP、PNG、TIFF）がありません。"),
                          J(TRAILER)])
        self.assertFalse(os.path.exists(self.path("grey")))

    def test_grey_that_cannot_be_made(self):
        self.make_tree(self.path("maps"), ["Fe.bmp"])
        with open(self.path("file"), "w") as f:
            f.write("a file, not a folder")
        for grey in (self.path("file"), self.path("file", "below")):
            with self.subTest(grey=grey):
                status, text = self.run_program([self.path("maps"), grey])
                self.assertEqual(status, 1)
                self.assertEqual(text.splitlines()[2:],
                                 [J("出力フォルダ") + P(grey) + J("を作れませんでした。終了します。"), J(TRAILER)])

    def test_wrong_options_print_the_usage(self):
        self.make_tree(self.path("maps"), ["Fe.bmp"])
        for args in (["--format=jpeg", self.path("maps"), self.path("g")], ["--format", self.path("maps")],
                     ["--colour=red", self.path("maps"), self.path("g")],
                     ["--format=png", "--format=bmp", self.path("maps"), self.path("g")],
                     ["--format=png", self.path("maps", "Fe.bmp"), self.path("one.png")],
                     [self.path("maps"), self.path("g"), self.path("h")]):
            with self.subTest(args=args):
                status, text = self.run_program(args)
                self.assertEqual(status, 2)
                self.assertTrue(text.startswith(J("使用方法：")), text)
                self.assertFalse(os.path.exists(self.path("g")))

    def test_one_map_only(self):
        # --file takes IN for one map: a folder or a named pipe in its
        # place is refused as an input that cannot be opened, never waited
        # on; a map converts as without it.
        self.make_tree(self.path("maps"), ["Fe.bmp"])
        cases = [(self.path("maps"), 1), (self.path("maps", "Fe.bmp"), 0)]
        if not WINDOWS:
            os.mkfifo(self.path("pipe.bmp"))
            cases.append((self.path("pipe.bmp"), 1))
        for given, want in cases:
            with self.subTest(given=given):
                out = self.path("out.bmp")
                if os.path.exists(out):
                    os.remove(out)
                status, text = self.run_program(["--file", given, out])
                self.assertEqual(status, want, text)
                if want == 0:
                    self.assertEqual(read(out), self.single(given, "x.bmp")[1])
                else:
                    self.assertIn(J("指定のファイルをオープンできませんでした。終了します。"), text.splitlines())
                    self.assertFalse(os.path.exists(out))
        status, text = self.run_program(["--file", "--file", self.path("maps", "Fe.bmp"), self.path("o.bmp")])
        self.assertEqual(status, 2)

    def test_a_file_named_like_an_option(self):
        self.make_tree(self.dir, ["--format=png"])
        with open(self.path("--format=png"), "wb") as f:
            f.write(map_bytes(self.rng, "BMP"))
        cwd = self.dir
        for args in (["--", "--format=png", "out.bmp"], ["./--format=png", "out.bmp"]):
            with self.subTest(args=args):
                status, text = self.run_program(args, cwd=cwd)
                self.assertEqual(status, 0, text)
                self.assertEqual(read(self.path("out.bmp")), self.single(self.path("--format=png"), "x.bmp")[1])
                os.remove(self.path("out.bmp"))


class BesideTheMaps(Case):
    def test_grey_maps_beside_their_maps_and_a_second_run(self):
        names = ["Fe.bmp", "Fe-grey.png", "s1/Mg.png", "s1/Mg-grey.png.bak", "s1/Zn-grey.bmp"]
        self.make_tree(self.path("maps"), names)
        before = {n: read(self.path("maps", *n.split("/"))) for n in names}
        for run in (1, 2):
            with self.subTest(run=run):
                status, text = self.run_program([self.path("maps"), self.path("maps")])
                self.assertEqual(status, 0, text)
                # Fe-grey.png beside Fe.bmp is an earlier run's grey map in
                # another format: no map; Zn-grey.bmp, with no Zn beside it,
                # is a map of its own.
                expected = {"Fe.bmp": "Fe-grey.bmp", "s1/Mg.png": "s1/Mg-grey.png",
                            "s1/Zn-grey.bmp": "s1/Zn-grey-grey.bmp"}
                self.assertEqual(files_below(self.path("maps")), set(names) | set(expected.values()))
                for n in names:
                    if n not in ("s1/Mg-grey.png",):
                        self.assertEqual(read(self.path("maps", *n.split("/"))), before[n], n)
                self.check_greys(self.path("maps"), self.path("maps"), expected)
                self.assertEqual(text.splitlines()[-2], J("変換 3、失敗 0、スキップ 0"))

    def test_grey_inside_maps_is_not_walked(self):
        self.make_tree(self.path("maps"), ["Fe.bmp", "s1/Mg.png"])
        for run in (1, 2):
            with self.subTest(run=run):
                status, text = self.run_program([self.path("maps"), self.path("maps", "grey")])
                self.assertEqual(status, 0, text)
                self.assertEqual(files_below(self.path("maps", "grey")), {"Fe-grey.bmp", "s1/Mg-grey.png"})
                self.assertEqual(text.splitlines()[-2], J("変換 2、失敗 0、スキップ 0"))

    def test_a_map_reached_through_a_link_is_never_written_over(self):
        if WINDOWS:
            self.skipTest("links are made by the Linux side")
        # GREY/t is a link to MAPS/s1, where Fe-grey.bmp is a map (no Fe
        # beside it): t/Fe.bmp's grey map would be written over it.
        self.make_tree(self.path("maps"), ["s1/Fe-grey.bmp", "t/Fe.bmp"])
        os.makedirs(self.path("grey"))
        os.symlink(self.path("maps", "s1"), self.path("grey", "t"))
        keep = read(self.path("maps", "s1", "Fe-grey.bmp"))
        status, text = self.run_program([self.path("maps"), self.path("grey")])
        self.assertEqual(status, 5, text)
        self.assertIn(J("[スキップ] ") + P(self.path("maps", "t", "Fe.bmp")) +
                      J(": 出力ファイルが変換するマップの一つなので、上書きしません。"), text.splitlines())
        self.assertEqual(read(self.path("maps", "s1", "Fe-grey.bmp")), keep)
        self.check_greys(self.path("maps"), self.path("grey"), {"s1/Fe-grey.bmp": "s1/Fe-grey-grey.bmp"})
        self.no_temporaries(self.path("maps"))


class SpecialFiles(Case):
    def setUp(self):
        super().setUp()
        if WINDOWS:
            self.skipTest("named pipes, links and modes are made by the Linux side")

    def test_pipes_links_hidden_and_unreadable_folders(self):
        self.make_tree(self.path("maps"), ["Fe.bmp", ".hidden.bmp", ".dot/Mg.bmp", "s1/Si.png", "locked/Al.bmp"])
        os.mkfifo(self.path("maps", "pipe.bmp"))
        os.symlink(self.path("maps", "Fe.bmp"), self.path("maps", "link.bmp"))
        os.symlink(self.path("maps", "s1"), self.path("maps", "s1-link"))
        os.symlink(self.path("maps"), self.path("maps", "s1", "up"))  # a loop, never followed
        os.symlink(self.path("nowhere.bmp"), self.path("maps", "dangling.bmp"))
        as_user = self.as_nobody(closed={self.path("maps", "locked"): 0})
        r = subprocess.run(as_user + [self.program_for_nobody(), self.path("maps"), self.path("grey")],
                           capture_output=True,
                           stdin=subprocess.DEVNULL, timeout=600)
        text = r.stdout
        self.assertEqual(r.returncode, 5, text)
        lines = text.splitlines()
        self.assertIn(J("[スキップ] ") + P(self.path("maps", "pipe.bmp")) + J(": 名前付きパイプまたはデバイスなので、開きません。"),
                      lines)
        self.assertIn(J("[失敗] ") + P(self.path("maps", "locked")) + J(": フォルダを読めませんでした。"), lines)
        # A link to nothing is a map that cannot be opened.
        self.assertIn(J("[失敗] ") + P(self.path("maps", "dangling.bmp")) + J(": ファイルを開けませんでした。"), lines)
        self.assertEqual(lines[-2], J("変換 3、失敗 2、スキップ 1"))
        self.assertEqual(files_below(self.path("grey")), {"Fe-grey.bmp", "link-grey.bmp", "s1/Si-grey.png"})
        self.check_greys(self.path("maps"), self.path("grey"),
                         {"Fe.bmp": "Fe-grey.bmp", "link.bmp": "link-grey.bmp", "s1/Si.png": "s1/Si-grey.png"})

    def as_nobody(self, closed):
        """The words that run a program as a user whom modes bind (root
        reads and writes every folder): everything below the test's folder
        open to all, but the folders of `closed`, which get their modes."""
        as_user = []
        if os.geteuid() == 0:
            setpriv = shutil.which("setpriv")
            if not setpriv:
                self.skipTest("running as root without setpriv: no folder can be closed to the program")
            as_user = [setpriv, "--reuid=65534", "--regid=65534", "--clear-groups"]
            for where, dirs, files in os.walk(self.dir):
                os.chmod(where, 0o777)
                for n in files:
                    p = os.path.join(where, n)
                    if not os.path.islink(p) and stat.S_ISREG(os.lstat(p).st_mode):
                        os.chmod(p, 0o644)
        for folder, mode in closed.items():
            os.chmod(folder, mode)
        return as_user

    def test_a_grey_folder_that_cannot_be_written_to(self):
        self.make_tree(self.path("maps"), ["Fe.bmp", "s1/Mg.bmp"])
        os.makedirs(self.path("grey", "s1"))
        as_user = self.as_nobody(closed={self.path("grey", "s1"): 0o555})
        r = subprocess.run(as_user + [self.program_for_nobody(), self.path("maps"), self.path("grey")],
                           capture_output=True,
                           stdin=subprocess.DEVNULL, timeout=600)
        self.assertEqual(r.returncode, 5, r.stdout)
        self.assertIn(J("[失敗] ") + P(self.path("maps", "s1", "Mg.bmp")) +
                      J(": 出力ファイルを作れませんでした。（終了ステータス 1）"), r.stdout.splitlines())
        self.assertEqual(files_below(self.path("grey")), {"Fe-grey.bmp"})

    def test_a_crash_inside_one_conversion_stops_no_other(self):
        if not CRASH_ON_OPEN:
            self.skipTest("no library that makes a conversion crash")
        if b"libasan" in subprocess.run(["ldd", PROGRAM], capture_output=True).stdout:
            self.skipTest("the sanitizers' runtime must be loaded first, before any other library")
        names = ["a.bmp", "crash.png", "s1/b.tif", "s1/crash.bmp", "z.png"]
        self.make_tree(self.path("maps"), names)
        env = dict(os.environ, LD_PRELOAD=CRASH_ON_OPEN)
        r = subprocess.run([PROGRAM, self.path("maps"), self.path("grey")], capture_output=True, env=env,
                           stdin=subprocess.DEVNULL, timeout=600)
        text = r.stdout
        self.assertEqual(r.returncode, 5, text)
        for crashed in ("crash.png", "s1/crash.bmp"):
            self.assertIn(J("[失敗] ") + P(self.path("maps", *crashed.split("/"))) +
                          J(": 変換中にプログラムが異常終了しました（シグナル 11）。"), text.splitlines())
        self.assertEqual(files_below(self.path("grey")), {"a-grey.bmp", "s1/b-grey.tif", "z-grey.png"})
        self.check_greys(self.path("maps"), self.path("grey"),
                         {"a.bmp": "a-grey.bmp", "s1/b.tif": "s1/b-grey.tif", "z.png": "z-grey.png"})

    def test_a_full_disk_fails_its_maps_and_the_rest_go_on(self):
        probe = subprocess.run(["unshare", "-m", "sh", "-c", "mount -t tmpfs -o size=64k tmpfs /mnt"],
                               capture_output=True)
        if probe.returncode != 0:
            self.skipTest("no mount namespace here: " + probe.stderr.decode(errors="replace").strip())
        names = ["m%02d.bmp" % i for i in range(12)]
        for n in names:
            os.makedirs(self.path("maps"), exist_ok=True)
            with open(self.path("maps", n), "wb") as f:
                f.write(map_bytes(self.rng, "BMP", 40, 40))  # 4.9 kB grey maps, 64 kB of disk
        os.makedirs(self.path("grey"))
        script = ('mount -t tmpfs -o size=64k tmpfs "$2" && "$0" "$1" "$2"; s=$?; '
                  'ls -A "$2" >"$3"; for f in "$2"/*; do cp "$f" "$4"/; done; exit $s')
        os.makedirs(self.path("copied"))
        r = subprocess.run(["unshare", "-m", "sh", "-c", script, PROGRAM, self.path("maps"), self.path("grey"),
                            self.path("listing"), self.path("copied")], capture_output=True, timeout=600)
        text = r.stdout
        self.assertEqual(r.returncode, 5, text)
        listed = set(read(self.path("listing")).decode().split())
        self.assertEqual([n for n in listed if n.startswith(".monovert-")], [], "no temporary file is left")
        failed = [line for line in text.splitlines() if line.startswith(J("[失敗]"))]
        self.assertTrue(failed)
        for line in failed:
            self.assertTrue(line.endswith(J("出力ファイルに書き込めませんでした。（終了ステータス 255）")), line)
        converted = [line for line in text.splitlines() if line.startswith(J("[完了]"))]
        self.assertEqual(len(converted) + len(failed), 12)
        self.assertEqual(len(listed), len(converted))
        for n in listed:
            self.assertEqual(read(self.path("copied", n)), self.single(self.path("maps", n[:-len("-grey.bmp")] + ".bmp"),
                                                                        n)[1])

    def test_ctrl_c_leaves_finished_grey_maps_and_no_temporary_file(self):
        for i in range(60):
            os.makedirs(self.path("maps", "s%d" % (i % 3)), exist_ok=True)
            with open(self.path("maps", "s%d" % (i % 3), "m%02d.png" % i), "wb") as f:
                f.write(map_bytes(self.rng, "PNG", 300, 300))
        # On a terminal each line shows as it is printed: the signal comes
        # once the first grey map is told finished, whatever the machine's
        # speed (if every map finishes first, the checks hold all the same).
        leader, follower = pty.openpty()
        p = subprocess.Popen([PROGRAM, self.path("maps"), self.path("grey")], stdin=follower, stdout=follower,
                             stderr=subprocess.PIPE, start_new_session=True)
        os.close(follower)
        seen = b""
        while "[完了]".encode("cp932") not in seen and p.poll() is None:
            ready, _, _ = select.select([leader], [], [], 600)
            if not ready:
                break
            try:
                seen += os.read(leader, 4096)
            except OSError:
                break
        # As Ctrl-C reaches the terminal's processes; a run that already
        # ended, every map finished (and reaped by poll), has none to stop.
        if p.poll() is None:
            os.killpg(p.pid, signal.SIGINT)
        while True:
            try:
                if not os.read(leader, 4096):
                    break
            except OSError:
                break
        p.wait(600)
        os.close(leader)
        self.assertIn(p.returncode, (-signal.SIGINT, 0))
        self.assertEqual(p.stderr.read(), b"")
        p.stderr.close()
        self.no_temporaries(self.path("grey"))
        for g in files_below(self.path("grey")):
            m = g.replace("-grey.png", ".png")
            self.assertEqual(read(self.path("grey", *g.split("/"))), self.single(self.path("maps", *m.split("/")), g)[1])


class WhatIsAMap(Case):
    """Every file that the naming rule calls a map is converted or told, on
    the first run and on every run after it."""

    def test_each_run_takes_the_same_files_for_maps(self):
        # A-grey-grey.bmp is no grey map of A.bmp (that is A-grey.bmp): the
        # first run converts it, and so must the second, where A-grey.bmp
        # now lies beside it.  A stem of 240 bytes ending in "-grey" is no
        # cut grey map of the longer stem beside it, whose own grey map
        # needs no cut.
        long = "a" * 240
        names = ["A.bmp", "A-grey-grey.bmp", "l/" + long + "-grey.bmp", "l/" + long + "b.bmp"]
        self.make_tree(self.path("maps"), names)
        expected = {"A.bmp": "A-grey.bmp", "A-grey-grey.bmp": "A-grey-grey-grey.bmp",
                    "l/" + long + "-grey.bmp": "l/" + long + "-grey-grey.bmp",
                    "l/" + long + "b.bmp": "l/" + long + "b-grey.bmp"}
        for run in (1, 2):
            with self.subTest(run=run):
                status, text = self.run_program([self.path("maps"), self.path("maps")])
                self.assertEqual(status, 0, text)
                self.assertEqual(text.splitlines()[-2], J("変換 4、失敗 0、スキップ 0"))
                self.assertEqual(files_below(self.path("maps")), set(names) | set(expected.values()))
                self.check_greys(self.path("maps"), self.path("maps"), expected)

    @unittest.skipIf(WINDOWS, "a link with nothing at its end is made on Linux")
    def test_a_map_name_that_cannot_be_looked_at_is_told(self):
        # A link to nothing, and a map in a folder that may be listed but
        # not searched (mode r--, run as a user other than its owner): each
        # is told as a map that failed, and the run does not end with 0.
        self.make_tree(self.path("maps"), ["Fe.bmp", "closed/Si.bmp"])
        os.symlink(self.path("nowhere", "Mg.bmp"), self.path("maps", "Mg.bmp"))
        os.chmod(self.path("maps", "closed"), 0o744)
        as_other = None
        if os.geteuid() == 0:
            for d in (self.dir, self.path("maps")):
                os.chmod(d, 0o777)
            def as_other():
                os.setgid(65534)
                os.setuid(65534)
        status, text = self.run_program([self.path("maps"), self.path("grey")], preexec_fn=as_other,
                                        program=self.program_for_nobody() if as_other else None)
        self.assertEqual(status, 5, text)
        failed = {line for line in text.splitlines() if line.startswith(J("[失敗]"))}
        self.assertEqual(len(failed), 2 if as_other or os.geteuid() != 0 else 1, text)
        self.assertEqual(files_below(self.path("grey")), {"Fe-grey.bmp"})

    @unittest.skipIf(WINDOWS, "a name that starts with two dashes is typed on Linux")
    def test_folders_named_like_options(self):
        self.make_tree(self.path("--maps"), ["Fe.bmp"])
        status, text = self.run_program(["--", "--maps", "--grey"], cwd=self.dir)
        self.assertEqual(status, 0, text)
        self.check_greys(self.path("--maps"), self.path("--grey"), {"Fe.bmp": "Fe-grey.bmp"})

    def test_a_map_seen_through_a_second_mount_is_never_written_over(self):
        # GREY is a second mount (bindfs) of MAPS/sub, where Fe-grey.bmp is
        # a map (no Fe beside it): the grey map of Fe.bmp would take its
        # name.  The second mount shows it under another device, with its
        # number, size and time.
        if WINDOWS:
            self.skipTest("the second mount is made on the Linux side")
        made = self.make_tree(self.path("maps"), ["Fe.bmp", "sub/Fe-grey.bmp"])
        os.makedirs(self.path("mnt"))
        mounted = subprocess.run(["bindfs", self.path("maps", "sub"), self.path("mnt")], capture_output=True)
        if mounted.returncode != 0:
            self.skipTest("no second mount here (bindfs): " + mounted.stderr.decode(errors="replace").strip())
        try:
            status, text = self.run_program([self.path("maps"), self.path("mnt")])
        finally:
            subprocess.run(["fusermount3", "-u", self.path("mnt")], capture_output=True)
        self.assertEqual(read(self.path("maps", "sub", "Fe-grey.bmp")), made["sub/Fe-grey.bmp"], text)
        self.assertEqual(status, 5, text)
        self.assertIn(J("[スキップ] ") + P(self.path("maps", "Fe.bmp")) +
                      J(": 出力ファイルが変換するマップの一つなので、上書きしません。"), text.splitlines())
        self.no_temporaries(self.path("maps"))

if __name__ == "__main__":
    # A run whose every case was skipped (a machine that cannot give what
    # they need) ends with 77, CTest's skip, not as a pass.
    result = unittest.main(exit=False).result
    ran = result.testsRun - len(result.skipped)
    sys.exit(1 if not result.wasSuccessful() else 77 if result.testsRun and ran == 0 else 0)
