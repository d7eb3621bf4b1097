"""Folders of maps from Python: monovert.convert of a folder and
monovert.convert_folder, against the single map's conversion and the
program's own folder job (python -m monovert MAPS GREY); each map's
conversion run by this interpreter with this very package, whatever the
flags, the current folder or the path; Ctrl-C and an early end."""
import io
import os
import pathlib
import pickle
import shutil
import signal
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest

import monovert
import waits
from test_convert import PROGRAM, bmp_bytes

Image = pytest.importorskip("PIL.Image")
pytestmark = pytest.mark.skipif(not PROGRAM, reason="MONOVERT_PROGRAM names the program")

# The folder that holds the package under test, for interpreters of their own.
PACKAGE_PARENT = os.path.dirname(os.path.dirname(os.path.abspath(monovert.__file__)))
HERE = os.path.dirname(os.path.abspath(__file__))
UNDER_SANITIZER = "libasan" in os.environ.get("LD_PRELOAD", "")


def encoded(image, **options):
    """The bytes Pillow writes for the image."""
    out = io.BytesIO()
    image.save(out, **options)
    return out.getvalue()


def make_tree(root):
    """A small tree of maps, with what is no map beside them: relative path
    (bytes, as the names are on disk) -> bytes."""
    rng = np.random.default_rng(11)
    rgb = rng.integers(0, 256, (13, 17, 3), np.uint8)
    rgb[::3] = [255, 0, 0]  # rows of pure colours among the random ones
    rgb[1::3] = [0, 255, 255]
    image = Image.fromarray(rgb)
    bmp = bmp_bytes(rgb)
    files = {
        "Fe.bmp": bmp,
        "Fe-grey.bmp": bmp,                       # an earlier run's grey map beside its map: no map
        ".hidden.bmp": bmp,                       # hidden: no map
        "notes.txt": b"Fe, Si and Al at 15 kV\n",  # no map's name
        "fake.bmp": b"Fe map, exported as text\n",  # a map's name, but none of the three formats
        "s1/Si.png": encoded(image, format="PNG"),
        "s1/Al.tif": encoded(image, format="TIFF", compression="tiff_lzw"),
        "s1/Fe.tif": encoded(image, format="TIFF"),
        "s1/Fe.tiff": encoded(image.transpose(Image.Transpose.FLIP_LEFT_RIGHT), format="TIFF"),
        "s1/Ca.png": encoded(image.rotate(90, expand=True), format="PNG"),
        "s1/ca.png": encoded(image.convert("RGBA"), format="PNG"),
        "s2/cut.bmp": bmp[:54 + 3 * 17 * 5],       # ends in the middle of its pixels
        "試料/鉄.bmp": bmp_bytes(rgb[::-1]),
    }
    tree = {name.encode(): data for name, data in files.items()}
    tree[b"s2/\xff.bmp"] = bmp  # a name that is no UTF-8: its bytes as they stand
    for name, data in tree.items():
        path = os.path.join(os.fsencode(root), name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
    return tree


# Each map's grey map by the rule of names, written by hand: the format
# each map's own (a TIFF's .tif), or one for all; names that one Windows or
# Mac disk takes for one file (Ca, ca; Fe.tif, Fe.tiff) numbered in the
# byte order of the maps' paths.  Then the outcome, the status and the
# reason of a map that fails.
ENDS_EARLY = "The file ends early (it is incomplete) or could not be read."
NOT_A_MAP = "It is none of BMP, PNG and TIFF."
EXPECTED = {
    None: {
        b"Fe.bmp": (b"Fe-grey.bmp", "converted", 0, None),
        b"fake.bmp": (b"fake-grey.bmp", "failed", 42, NOT_A_MAP),
        b"s1/Al.tif": (b"s1/Al-grey.tif", "converted", 0, None),
        b"s1/Ca.png": (b"s1/Ca-grey.png", "converted", 0, None),
        b"s1/Fe.tif": (b"s1/Fe-grey.tif", "converted", 0, None),
        b"s1/Fe.tiff": (b"s1/Fe-grey-2.tif", "converted", 0, None),
        b"s1/Si.png": (b"s1/Si-grey.png", "converted", 0, None),
        b"s1/ca.png": (b"s1/ca-grey-2.png", "converted", 0, None),
        b"s2/cut.bmp": (b"s2/cut-grey.bmp", "failed", 3, ENDS_EARLY),
        b"s2/\xff.bmp": (b"s2/\xff-grey.bmp", "converted", 0, None),
        "試料/鉄.bmp".encode(): ("試料/鉄-grey.bmp".encode(), "converted", 0, None),
    },
    "png": {
        b"Fe.bmp": (b"Fe-grey.png", "converted", 0, None),
        b"fake.bmp": (b"fake-grey.png", "failed", 42, NOT_A_MAP),
        b"s1/Al.tif": (b"s1/Al-grey.png", "converted", 0, None),
        b"s1/Ca.png": (b"s1/Ca-grey.png", "converted", 0, None),
        b"s1/Fe.tif": (b"s1/Fe-grey.png", "converted", 0, None),
        b"s1/Fe.tiff": (b"s1/Fe-grey-2.png", "converted", 0, None),
        b"s1/Si.png": (b"s1/Si-grey.png", "converted", 0, None),
        b"s1/ca.png": (b"s1/ca-grey-2.png", "converted", 0, None),
        b"s2/cut.bmp": (b"s2/cut-grey.png", "failed", 3, ENDS_EARLY),
        b"s2/\xff.bmp": (b"s2/\xff-grey.png", "converted", 0, None),
        "試料/鉄.bmp".encode(): ("試料/鉄-grey.png".encode(), "converted", 0, None),
    },
}


@pytest.fixture(scope="module")
def tree(tmp_path_factory):
    root = tmp_path_factory.mktemp("tree") / "maps"
    return root, make_tree(root)


@pytest.fixture(scope="module")
def singles(tree, tmp_path_factory):
    """Each map that converts, converted alone by monovert.convert into each
    format: (relative path, extension) -> bytes."""
    root, files = tree
    out = tmp_path_factory.mktemp("singles")
    written = {}
    for name in files:
        for ext in [b".bmp", b".png", b".tif"]:
            dst = os.path.join(os.fsencode(out), b"grey" + ext)
            try:
                monovert.convert(os.path.join(os.fsencode(root), name), dst)
            except monovert.ConversionError:
                continue
            with open(dst, "rb") as f:
                written[name, ext] = f.read()
    return written


def grey_files(grey):
    """Every file below the folder: relative path (bytes) -> bytes."""
    found = {}
    for folder, _, names in os.walk(os.fsencode(grey)):
        for name in names:
            path = os.path.join(folder, name)
            with open(path, "rb") as f:
                found[os.path.relpath(path, os.fsencode(grey))] = f.read()
    return found


def expected_tree(format, singles):
    """The grey tree the rule gives: each converted map's grey map holding
    the single map's conversion's bytes."""
    tree = {}
    for name, (grey, outcome, _, _) in EXPECTED[format].items():
        if outcome == "converted":
            tree[grey] = singles[name, grey[grey.rindex(b"."):]]
    return tree


@pytest.mark.parametrize("format", [None, "png"])
def test_convert_of_a_folder_writes_each_grey_map_as_one_map_is_converted(tree, singles, tmp_path, format):
    root, _ = tree
    grey = tmp_path / "out" / "grey"  # the folders above it made too
    with pytest.raises(monovert.ConversionError) as raised:
        monovert.convert(root, grey, format=format)
    assert grey_files(grey) == expected_tree(format, singles)
    error = raised.value
    assert error.status == 5
    # Every map's result attached, the converted ones too, in the order of
    # the maps' paths.
    results = [(os.fsencode(os.path.relpath(r.map, root)), os.fsencode(os.path.relpath(r.grey, grey)),
                r.outcome, r.status, r.reason) for r in error.results]
    assert results == [(name,) + row for name, row in sorted(EXPECTED[format].items())]
    # The message: the program's summary, then its line for each map that
    # failed, in English and in Japanese.
    assert str(error).splitlines() == [
        "converted 9, failed 2, skipped 0",
        f"[failed] {root}/fake.bmp: {NOT_A_MAP} (exit status 42)",
        f"[failed] {root}/s2/cut.bmp: {ENDS_EARLY} (exit status 3)",
    ]
    assert error.message_ja.splitlines()[0] == "変換 9、失敗 2、スキップ 0"
    assert error.message_ja.splitlines()[2] == (
        f"[失敗] {root}/s2/cut.bmp: ファイルが途中で終わっているか（不完全なファイル）、読み込めませんでした。"
        "（終了ステータス 3）")
    again = pickle.loads(pickle.dumps(error))
    assert (again.status, again.message, again.message_ja, again.results) == (
        5, error.message, error.message_ja, error.results)


@pytest.mark.parametrize("kind", [str, bytes, pathlib.Path])
def test_convert_folder_gives_each_maps_result_as_it_ends(tree, singles, tmp_path, kind):
    root, _ = tree
    maps, grey = (kind(os.fsencode(p)) if kind is bytes else kind(p) for p in (root, tmp_path / "grey"))
    job = monovert.convert_folder(maps, grey)
    assert len(job) == job.total == len(EXPECTED[None])
    assert job.status is None
    results = list(job)
    assert job.status == 5
    path_type = bytes if kind is bytes else str
    assert all(isinstance(r, monovert.MapResult) and type(r.map) is path_type and type(r.grey) is path_type
               for r in results)
    by_map = {os.path.relpath(os.fsencode(r.map), os.fsencode(root)): r for r in results}
    assert len(by_map) == len(results)
    assert {name: (os.path.relpath(os.fsencode(r.grey), os.fsencode(grey)), r.outcome, r.status, r.reason)
            for name, r in by_map.items()} == EXPECTED[None]
    assert by_map[b"s2/cut.bmp"].reason_ja == "ファイルが途中で終わっているか（不完全なファイル）、読み込めませんでした。"
    assert by_map[b"Fe.bmp"].reason_ja is None
    assert grey_files(tmp_path / "grey") == expected_tree(None, singles)
    assert list(job) == []  # ended: nothing more


def test_a_folder_whose_maps_all_convert(tree, singles, tmp_path):
    root, _ = tree
    results = monovert.convert(root / "s1", tmp_path / "grey", format="bmp")
    assert [(os.path.basename(r.map), os.path.basename(r.grey), r.outcome) for r in results] == [
        ("Al.tif", "Al-grey.bmp", "converted"), ("Ca.png", "Ca-grey.bmp", "converted"),
        ("Fe.tif", "Fe-grey.bmp", "converted"), ("Fe.tiff", "Fe-grey-2.bmp", "converted"),
        ("Si.png", "Si-grey.bmp", "converted"), ("ca.png", "ca-grey-2.bmp", "converted")]
    assert grey_files(tmp_path / "grey") == {
        grey[3:].replace(b".tif", b".bmp").replace(b".png", b".bmp"): singles[name, b".bmp"]
        for name, (grey, outcome, _, _) in EXPECTED[None].items() if name.startswith(b"s1/")}


def test_tqdm_counts_the_maps(tree, tmp_path):
    tqdm = pytest.importorskip("tqdm").tqdm
    root, _ = tree
    bar = tqdm(monovert.convert_folder(root / "s1", tmp_path / "grey"), file=io.StringIO())
    assert bar.total == 6
    assert len(list(bar)) == 6
    assert bar.n == 6


def test_readme_folder_recipes(tree, singles, tmp_path):
    pytest.importorskip("tqdm")
    from test_python_use import readme_blocks, run_script
    first, second = readme_blocks("## A folder of maps", "## The program")
    shutil.copytree(tree[0] / "s1", tmp_path / "maps")
    done = run_script(first, tmp_path)
    assert done.returncode == 0, done.stderr
    assert sorted(grey_files(tmp_path / "grey")) == [
        b"Al-grey.png", b"Ca-grey.png", b"Fe-grey-2.png", b"Fe-grey.png", b"Si-grey.png", b"ca-grey-2.png"]
    shutil.rmtree(tmp_path / "grey")
    shutil.copy(tree[0] / "s2" / "cut.bmp", tmp_path / "maps")
    done = run_script(second, tmp_path)
    assert done.returncode == 0, done.stderr
    assert done.stdout == f"maps/cut.bmp: {ENDS_EARLY}\n"


# The folder job's own failures, and the arguments refused.
def test_a_folder_job_that_fails_as_a_whole(tmp_path):
    (tmp_path / "maps").mkdir()
    (tmp_path / "maps" / "Fe.bmp").write_bytes(b"BM")
    (tmp_path / "empty").mkdir()
    (tmp_path / "file").write_bytes(b"a file")
    for call in (monovert.convert, monovert.convert_folder):
        with pytest.raises(monovert.ConversionError) as raised:
            call(tmp_path / "maps", tmp_path / "file" / "grey")
        assert (raised.value.status, raised.value.results) == (1, [])
        assert str(raised.value) == f"The output folder {tmp_path}/file/grey could not be made."
        assert raised.value.message_ja == f"出力フォルダ{tmp_path}/file/greyを作れませんでした。終了します。"
    with pytest.raises(monovert.ConversionError) as raised:
        monovert.convert_folder(tmp_path / "missing", tmp_path / "grey")
    assert (raised.value.status, str(raised.value)) == (1, f"The folder {tmp_path}/missing could not be read.")
    with pytest.raises(monovert.ConversionError) as raised:
        monovert.convert(tmp_path / "empty", tmp_path / "grey")
    assert (raised.value.status, raised.value.results) == (6, [])
    assert str(raised.value) == f"The folder {tmp_path}/empty holds no map to convert (BMP, PNG, TIFF)."
    job = monovert.convert_folder(tmp_path / "empty", tmp_path / "grey")
    assert (len(job), list(job), job.status) == (0, [], 6)


def test_a_job_is_refused_where_children_leave_no_exit_status(tree, tmp_path):
    # SIGCHLD ignored: the system reaps the conversions, their statuses lost.
    done = run_python(f"""
        import signal, sys
        sys.path.insert(0, {PACKAGE_PARENT!r})
        import monovert
        signal.signal(signal.SIGCHLD, signal.SIG_IGN)
        try:
            monovert.convert({str(tree[0] / "s2")!r}, "grey")
        except RuntimeError as e:
            print(e)
    """, cwd=tmp_path)
    assert done.returncode == 0 and "SIGCHLD is ignored" in done.stdout, done.stderr
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("format, error", [("gif", ValueError), ("PNG", ValueError), ("tif ", ValueError),
                                           (b"png", TypeError), (1, TypeError)])
def test_a_format_that_is_none_of_the_three_is_refused(tmp_path, format, error):
    (tmp_path / "maps").mkdir()
    for call in (monovert.convert, monovert.convert_folder):
        with pytest.raises(error, match="format"):
            call(tmp_path / "maps", tmp_path / "grey", format=format)
    assert os.listdir(tmp_path) == ["maps"]


def test_a_format_for_a_file_is_refused_as_the_program_refuses_it(tree, tmp_path):
    root, _ = tree
    with pytest.raises(ValueError, match="format"):
        monovert.convert(root / "Fe.bmp", tmp_path / "grey.png", format="png")
    assert os.listdir(tmp_path) == []
    run = subprocess.run([PROGRAM, "--format=png", root / "Fe.bmp", tmp_path / "grey.png"], capture_output=True)
    assert run.returncode == 2 and os.listdir(tmp_path) == []


# ---- Each map's conversion: this interpreter, this very package

def run_python(code, args=(), cwd=None, env=None, timeout=120):
    return subprocess.run([sys.executable, *args, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          cwd=cwd, env=env, timeout=timeout)


def decoy(folder):
    """A package named monovert that is not the one under test."""
    (folder / "monovert").mkdir(parents=True)
    (folder / "monovert" / "__init__.py").write_text("import sys\nsys.exit(99)\n")
    (folder / "monovert" / "__main__.py").write_text("import sys\nsys.exit(99)\n")
    return folder


# How the interpreter that starts the job was started, and where a wrong
# monovert lies: in its current folder (which python -m puts first on the
# path), on PYTHONPATH, the real one put on the path by the script itself.
# Or an interpreter embedded in a program, whose sys.executable is that
# program's.
STARTS = [
    ("plain", [], {}),
    ("isolated", ["-I"], {}),
    ("no environment", ["-E"], {}),
    ("no site", ["-S", "-s"], {}),
    ("decoy on PYTHONPATH", [], {"PYTHONPATH": "decoy"}),
    ("embedded", [], {"executable": "true"}),
    ("embedded, none", [], {"executable": ""}),
]


@pytest.mark.parametrize("name, flags, setting", STARTS, ids=[s[0] for s in STARTS])
def test_each_map_is_converted_by_this_interpreter_with_this_package(tree, singles, tmp_path, name, flags,
                                                                     setting):
    root, _ = tree
    decoy(tmp_path / "decoy")
    env = dict(os.environ)
    if "PYTHONPATH" in setting:
        env["PYTHONPATH"] = str(tmp_path / "decoy")
    executable = setting.get("executable")
    if executable:
        executable = shutil.which(executable)
    done = run_python(f"""
        import sys
        sys.path.insert(0, {PACKAGE_PARENT!r})
        import monovert
        assert monovert.__file__.startswith({PACKAGE_PARENT!r})
        if {executable is not None!r}:  # the program's own, and the one it was made from
            sys.executable = sys._base_executable = {executable!r}
        results = monovert.convert({str(root / "s1")!r}, "grey")
        print(len(results))
    """, flags, cwd=tmp_path / "decoy", env=env)
    assert (done.returncode, done.stdout) == (0, "6\n"), done.stderr
    assert grey_files(tmp_path / "decoy" / "grey") == {
        grey[3:]: singles[name, grey[grey.rindex(b"."):]]
        for name, (grey, _, _, _) in EXPECTED[None].items() if name.startswith(b"s1/")}


def test_each_map_is_converted_in_a_venv_that_alone_has_the_package(tree, singles, tmp_path):
    root, _ = tree
    made = subprocess.run([sys.executable, "-m", "venv", "--without-pip", tmp_path / "venv"], capture_output=True)
    if made.returncode != 0:
        pytest.skip(f"no venv here: {made.stderr.decode(errors='replace')}")
    python = tmp_path / "venv" / "bin" / "python"
    site = subprocess.run([python, "-c", "import sysconfig; print(sysconfig.get_paths()['purelib'])"],
                          capture_output=True, text=True, check=True).stdout.strip()
    pathlib.Path(site, "monovert-under-test.pth").write_text(PACKAGE_PARENT + "\n")
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    done = subprocess.run([python, "-c", f"import monovert; monovert.convert({str(root / 's1')!r}, 'grey')"],
                          cwd=tmp_path, env=env, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert len(grey_files(tmp_path / "grey")) == 6


# ---- python -m monovert MAPS GREY: the program's folder job

def transcript(run):
    """A run's lines: the two arguments, the lines of the maps (in the order
    they ended, which differs from run to run: sorted), then the summary
    (or the run's failure), the closing line and the empty end."""
    lines = run.stdout.split(b"\n")
    return lines[:2], sorted(lines[2:-3]), lines[-3:]


COMMANDS = [
    (["maps", "grey"], 5),
    (["--format=png", "maps", "grey"], 5),
    (["--format", "tiff", "maps/s1", "grey"], 0),
    (["maps/s1", "maps/s1"], 0),  # the grey maps beside their maps
    (["empty", "grey"], 6),
    (["maps", "file/grey"], 1),
    (["--format=gif", "maps", "grey"], 2),
    (["--format=png", "maps/Fe.bmp", "grey.png"], 2),
]


@pytest.mark.parametrize("arguments, status", COMMANDS)
def test_python_m_monovert_runs_the_programs_folder_job(tree, tmp_path, arguments, status):
    root, _ = tree
    results = []
    for who, command in [("program", [PROGRAM]), ("module", [sys.executable, "-m", "monovert"])]:
        work = tmp_path / who
        shutil.copytree(root, work / "maps")
        (work / "empty").mkdir()
        (work / "file").write_bytes(b"a file")
        run = subprocess.run(command + arguments, cwd=work, capture_output=True, timeout=300)
        results.append((run.returncode, transcript(run), run.stderr, grey_files(work)))
    assert results[0][0] == status
    assert results[1] == results[0]


# ---- Ctrl-C and an early end: the conversions running ended at once

# A copy of the package whose conversion of the map named zz-wait.bmp
# writes part of its temporary file, tells its process number through the
# named pipe $MONOVERT_TEST_PIPE and waits: for ten minutes, longer than
# any test, or until the job's process is gone (a test that failed leaves
# no process behind).  Only a worker that imports this very copy waits.
# (Its arguments end with the map and the temporary file; Ctrl-C ends it
# by the signal, as it ends the program's conversion.)
WAITING_MAIN = '''
import os, signal, sys, time
from monovert._program_main import main as program_main


def main():
    if sys.argv[-2].endswith("zz-wait.bmp"):
        signal.signal(signal.SIGINT, signal.SIG_DFL)
        with open(sys.argv[-1], "wb") as f:
            f.write(b"part of a grey map")
        with open(os.environ["MONOVERT_TEST_PIPE"], "w") as f:
            f.write(f"{os.getpid()}\\n")
        job, end = os.getppid(), time.monotonic() + 600
        while os.getppid() == job and time.monotonic() < end:
            time.sleep(0.1)
        return 1
    return program_main()


if __name__ == "__main__":
    sys.exit(main())
'''


@pytest.fixture
def waiting(tree, tmp_path):
    """The copy of the package, two maps (the second one waits), the named
    pipe and the interpreters' environment."""
    package = tmp_path / "package" / "monovert"
    shutil.copytree(os.path.join(PACKAGE_PARENT, "monovert"), package,
                    ignore=shutil.ignore_patterns("__pycache__"))
    (package / "__main__.py").rename(package / "_program_main.py")
    (package / "__main__.py").write_text(WAITING_MAIN)
    maps = tmp_path / "maps"
    maps.mkdir()
    for name in ["a.bmp", "zz-wait.bmp"]:
        shutil.copy(tree[0] / "Fe.bmp", maps / name)
    os.mkfifo(tmp_path / "pipe")
    env = dict(os.environ, MONOVERT_TEST_PIPE=str(tmp_path / "pipe"))
    yield tmp_path, env


def read_pipe(path, timeout=120):
    """The line written into the named pipe; "" where none came in
    `timeout` seconds (a test that fails, not one that hangs)."""
    line = []
    reader = threading.Thread(target=lambda: line.append(open(path).readline()), daemon=True)
    reader.start()
    reader.join(timeout)
    if reader.is_alive():
        with open(path, "w"):  # the reader's open returns, its read ends
            pass
        reader.join()
    return line[0] if line else ""


def gone(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return True
    return False


def test_ctrl_c_ends_the_conversions_running_and_removes_their_temporary_files(waiting):
    folder, env = waiting
    script = f"""
        import sys
        sys.path.insert(0, {str(folder / "package")!r})
        import monovert
        for r in monovert.convert_folder({str(folder / "maps")!r}, {str(folder / "grey")!r}):
            print(r.outcome, r.map, flush=True)
    """
    child = subprocess.Popen([sys.executable, "-c", textwrap.dedent(script)], env=env, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    pid = ""
    try:
        first = child.stdout.readline()  # the first result is out
        pid = read_pipe(folder / "pipe")  # the waiting conversion has written part of its file
        os.kill(child.pid, signal.SIGINT)
        out, err = child.communicate(timeout=120)
    finally:
        child.kill()
        if pid and not gone(int(pid)):
            os.kill(int(pid), signal.SIGKILL)
    assert first == f"converted {folder}/maps/a.bmp\n", err
    assert pid, err
    assert child.returncode == -signal.SIGINT and "KeyboardInterrupt" in err, err
    assert out == ""
    assert gone(int(pid))
    assert grey_files(folder / "grey") == {b"a-grey.bmp": (folder / "grey" / "a-grey.bmp").read_bytes()}


def conversions_at_once():
    """How many conversions the folder job runs at once here."""
    memory = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    return max(1, min(len(os.sched_getaffinity(0)), memory // (512 << 20), 64))


# Each way of ending early, after the first result while the other map's
# conversion runs: the job ended at once (the waiting one's ten minutes are
# not waited for), its temporary file gone, the grey map finished kept.
EARLY_ENDS = {
    "break": """
        for r in monovert.convert_folder(MAPS, GREY):
            pid = waited()
            break
    """,
    "close": """
        job = monovert.convert_folder(MAPS, GREY)
        next(job)
        pid = waited()
        job.close()
    """,
    "with": """
        with monovert.convert_folder(MAPS, GREY) as job:
            next(job)
            pid = waited()
    """,
    "collected": """
        job = monovert.convert_folder(MAPS, GREY)
        next(job)
        pid = waited()
        del job
    """,
    "exception": """
        try:
            for r in monovert.convert_folder(MAPS, GREY):
                pid = waited()
                raise LookupError
        except LookupError:
            pass
    """,
}


@pytest.mark.skipif(conversions_at_once() < 2,
                    reason="one conversion at a time here: no result comes while another conversion runs")
@pytest.mark.parametrize("how", list(EARLY_ENDS))
def test_an_early_end_ends_the_conversions_running(waiting, how):
    folder, env = waiting
    start = textwrap.dedent(f"""
        import os, sys
        sys.path.insert(0, {str(folder / "package")!r})
        import monovert
        MAPS, GREY = {str(folder / "maps")!r}, {str(folder / "grey")!r}
        def waited():
            with open(os.environ["MONOVERT_TEST_PIPE"]) as f:
                return int(f.readline())
    """)
    end = textwrap.dedent("""
        try:
            os.kill(pid, 0)
            print("still running")
        except ProcessLookupError:
            print("ended")
        print(sorted(os.listdir(GREY)))
    """)
    done = run_python(start + textwrap.dedent(EARLY_ENDS[how]) + end, env=env)
    assert (done.returncode, done.stdout) == (0, "ended\n['a-grey.bmp']\n"), done.stderr


def test_a_job_is_stepped_by_one_thread_at_a_time(waiting):
    # Another thread's next or close while one thread waits inside next is
    # refused: the only map waits, so the first thread is inside next.
    folder, env = waiting
    (folder / "maps" / "a.bmp").unlink()
    code = f"""
        import os, signal, sys, threading
        sys.path.insert(0, {str(folder / "package")!r})
        import monovert
        job = monovert.convert_folder({str(folder / "maps")!r}, {str(folder / "grey")!r})
        told = []
        def other():
            int(open(os.environ["MONOVERT_TEST_PIPE"]).readline())  # the waiting one runs
            for call in (job.__next__, job.close):
                try:
                    call()
                except RuntimeError as e:
                    told.append(str(e))
            os.kill(os.getpid(), signal.SIGINT)
        threading.Thread(target=other).start()
        try:
            list(job)
        except KeyboardInterrupt:
            print(told)
        print(os.listdir({str(folder / "grey")!r}))
    """
    done = run_python(code, env=env)
    refused = ["the folder job is running in another thread"] * 2
    assert (done.returncode, done.stdout) == (0, f"{refused}\n[]\n"), done.stderr


def waiting_script(folder, code):
    """A script of the waiting copy's job: MAPS, GREY, and waited() (the
    waiting conversion's process number, once it has written part of its
    temporary file), then `code`."""
    return textwrap.dedent(f"""
        import os, signal, sys, threading
        sys.path.insert(0, {str(folder / "package")!r})
        sys.path.insert(1, {HERE!r})
        import monovert, waits
        MAPS, GREY = {str(folder / "maps")!r}, {str(folder / "grey")!r}
        def waited():
            with open(os.environ["MONOVERT_TEST_PIPE"]) as f:
                return int(f.readline())
    """) + textwrap.dedent(code)


# Ends of the interpreter other than Ctrl-C in the thread that steps the
# job, once the first map has converted and while the other one's
# conversion runs: each ends that conversion and removes its temporary
# file, as the program does on SIGTERM and SIGHUP; a signal ends the
# process by itself.  The waiting conversion's process number is printed
# first.
INTERPRETER_ENDS = {
    "SIGTERM between steps": (-signal.SIGTERM, """
        job = monovert.convert_folder(MAPS, GREY)
        next(job)
        print(waited(), flush=True)
        os.kill(os.getpid(), signal.SIGTERM)
        next(job)
        print("not ended")
    """),
    "SIGHUP between steps": (-signal.SIGHUP, """
        job = monovert.convert_folder(MAPS, GREY)
        next(job)
        print(waited(), flush=True)
        os.kill(os.getpid(), signal.SIGHUP)
        next(job)
        print("not ended")
    """),
    "SIGTERM inside next": (-signal.SIGTERM, """
        def send():
            print(waited(), flush=True)
            if waits.where_threads_sleep_is_told():  # the main thread seen waiting in the job's next
                waits.wait_until_asleep(waits.POLL)
            os.kill(os.getpid(), signal.SIGTERM)
        job = monovert.convert_folder(MAPS, GREY)
        next(job)
        threading.Thread(target=send, daemon=True).start()
        try:
            list(job)
        except BaseException as e:
            print("raised", repr(e))
        print("not ended")
    """),
    "exit beside a daemon thread inside next": (0, """
        first = threading.Event()
        def step():
            job = monovert.convert_folder(MAPS, GREY)
            next(job)
            first.set()
            list(job)
        threading.Thread(target=step, daemon=True).start()
        first.wait()
        print(waited(), flush=True)
        sys.exit(0)
    """),
    "exit beside a daemon thread between steps": (0, """
        first, never = threading.Event(), threading.Event()
        def step():
            job = monovert.convert_folder(MAPS, GREY)
            next(job)
            first.set()
            never.wait()
        threading.Thread(target=step, daemon=True).start()
        first.wait()
        print(waited(), flush=True)
        sys.exit(0)
    """),
}


@pytest.mark.skipif(conversions_at_once() < 2,
                    reason="one conversion at a time here: no result comes while another conversion runs")
@pytest.mark.parametrize("how", list(INTERPRETER_ENDS))
def test_the_interpreters_end_ends_the_conversions_running(waiting, how):
    folder, env = waiting
    status, code = INTERPRETER_ENDS[how]
    done = run_python(waiting_script(folder, code), env=env)
    pid = int(done.stdout.split()[0]) if done.stdout.split() else 0
    ended = bool(pid) and gone(pid)
    if pid and not ended:
        os.kill(pid, signal.SIGKILL)
    assert (done.returncode, done.stdout) == (status, f"{pid}\n"), done.stderr
    assert ended, "the waiting conversion goes on after the interpreter ended"
    assert sorted(os.listdir(folder / "grey")) == ["a-grey.bmp"], done.stderr
    assert "Traceback" not in done.stderr, done.stderr


def test_sigterm_and_sighup_are_taken_only_from_their_default_while_a_job_lives(tree, tmp_path):
    ending = [signal.SIGTERM, signal.SIGHUP]
    before = [signal.getsignal(s) for s in ending]
    mine = lambda *_: None  # noqa: E731
    try:
        signal.signal(signal.SIGTERM, signal.SIG_DFL)
        signal.signal(signal.SIGHUP, mine)
        job = monovert.convert_folder(tree[0] / "s1", tmp_path / "grey")
        during = [signal.getsignal(s) for s in ending]
        results = list(job)
        after = [signal.getsignal(s) for s in ending]
    finally:
        for s, handler in zip(ending, before):
            signal.signal(s, handler)
    assert len(results) == 6
    assert during[0] not in (signal.SIG_DFL, signal.SIG_IGN, None) and during[1] is mine
    assert after == [signal.SIG_DFL, mine]


def test_a_forked_child_cannot_step_its_parents_job(tree, tmp_path):
    # The child's copy of the job holds the parent's conversions: stepping
    # it is refused, and the parent's maps all convert, each once.
    maps = tmp_path / "maps"
    maps.mkdir()
    for k in range(40):
        shutil.copy(tree[0] / "Fe.bmp", maps / f"m{k:02}.bmp")
    done = run_python(f"""
        import os, sys
        sys.path.insert(0, {PACKAGE_PARENT!r})
        import monovert
        job = monovert.convert_folder({str(maps)!r}, {str(tmp_path / "grey")!r})
        first = next(job)
        pid = os.fork()
        if pid == 0:
            try:
                next(job)
                os._exit(1)
            except RuntimeError as e:
                os._exit(0 if "forked child" in str(e) else 2)
        results = [first] + list(job)
        print(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]), len(results), {{r.outcome for r in results}})
    """)
    assert (done.returncode, done.stdout) == (0, "0 40 {'converted'}\n"), done.stderr
    assert len(os.listdir(tmp_path / "grey")) == 40


def test_children_forked_by_another_thread_do_not_hold_the_job(tree, tmp_path):
    # As a fork-started pool starts its workers: the main thread forks
    # children that wait (without exec) while a thread runs the job; the
    # job ends while they all still live, each conversion's end seen
    # whatever the children hold.
    maps = tmp_path / "maps"
    maps.mkdir()
    for k in range(200):
        shutil.copy(tree[0] / "Fe.bmp", maps / f"m{k:03}.bmp")
    done = run_python(f"""
        import os, sys, threading, warnings
        sys.path.insert(0, {PACKAGE_PARENT!r})
        import monovert
        warnings.simplefilter("ignore", DeprecationWarning)  # (fork beside threads)
        ended, results = threading.Event(), []
        def convert():
            results.extend(monovert.convert_folder({str(maps)!r}, {str(tmp_path / "grey")!r}))
            ended.set()
        threading.Thread(target=convert, daemon=True).start()
        # Each child waits until the pipe's writing ends are all closed: its
        # own at once, the others' as they start, the parent's at its end.
        r, w = os.pipe()
        children = []
        while not ended.is_set() and len(children) < 100:
            pid = os.fork()
            if pid == 0:
                os.close(w)
                null = os.open(os.devnull, os.O_WRONLY)
                os.dup2(null, 1)
                os.dup2(null, 2)
                os.read(r, 1)
                os._exit(0)
            children.append(pid)
        finished = ended.wait(300)  # (a hang's guard only)
        alive = all(os.waitpid(pid, os.WNOHANG) == (0, 0) for pid in children)
        os.close(w)
        for pid in children:
            os.waitpid(pid, 0)
        print(finished, alive, len(results), {{r.outcome for r in results}})
    """, timeout=600)
    assert (done.returncode, done.stdout) == (0, "True True 200 {'converted'}\n"), done.stderr


def test_a_terminals_ctrl_c_between_steps_is_told_of_the_conversions_it_ended(waiting):
    # Ctrl-C goes to the terminal's whole process group: the interpreter,
    # whose KeyboardInterrupt the script catches between two steps, and the
    # conversion running, which it ends.  The job goes on and tells that
    # map as interrupted, not crashed.
    folder, env = waiting
    code = """
        job = monovert.convert_folder(MAPS, GREY)
        first = next(job)
        pid = waited()
        try:
            os.killpg(0, signal.SIGINT)  # as the terminal sends it
            threading.Event().wait()
        except KeyboardInterrupt:
            pass
        for r in [first] + list(job):
            print(os.path.basename(r.map), r.outcome, r.status, r.reason, r.reason_ja, sep="|")
        print(job.status, sorted(os.listdir(GREY)))
    """
    done = subprocess.run([sys.executable, "-c", waiting_script(folder, code)], env=env, capture_output=True,
                          text=True, timeout=300, start_new_session=True)
    assert (done.returncode, done.stdout.splitlines()) == (0, [
        "a.bmp|converted|0|None|None",
        f"zz-wait.bmp|failed|0|The conversion was interrupted (signal {signal.SIGINT:d}).|"
        f"変換が中断されました（シグナル {signal.SIGINT:d}）。",
        "5 ['a-grey.bmp']"]), done.stderr


def strace_refusal():
    """Why strace cannot slow a run's syscalls here (not installed, or
    ptrace not allowed, as in a container without privileges); None where
    it can."""
    if not shutil.which("strace"):
        return "strace is not installed (Debian's strace)"
    probe = subprocess.run(["strace", "-o", os.devnull, "-e", "trace=none", "true"], capture_output=True, text=True)
    if probe.returncode != 0:
        return f"strace cannot trace here: {probe.stderr.strip()}"
    return None


# Signals that come during a long walk: the listing of the last folder is
# held by strace until the signal is sent, and goes on then.  Ctrl-C is
# raised there, SIGTERM ends the process by itself; GREY is never made.
WALK_SIGNALS = {"Ctrl-C": (signal.SIGINT, "interrupted\n"), "SIGTERM": (signal.SIGTERM, "")}


@pytest.mark.parametrize("name", list(WALK_SIGNALS))
def test_a_signal_during_the_walk_stops_it_before_grey_is_made(tree, tmp_path, name):
    refusal = strace_refusal()
    if refusal:
        pytest.skip(refusal)
    sent, printed = WALK_SIGNALS[name]
    for folder in ["a", "b", "zz-slow"]:
        (tmp_path / "maps" / folder).mkdir(parents=True)
        shutil.copy(tree[0] / "Fe.bmp", tmp_path / "maps" / folder / "Fe.bmp")
    script = f"""
        import os, sys
        sys.path.insert(0, {PACKAGE_PARENT!r})
        import monovert
        print(os.getpid(), flush=True)
        try:
            monovert.convert_folder("maps", "out/grey")
            print("walked")
        except KeyboardInterrupt:
            print("interrupted")
    """
    log = tmp_path / "strace.log"
    # -I1: strace's own end (SIGTERM) detaches it, the listing held goes on.
    tracer = subprocess.Popen(["strace", "-I1", "-qq", "-o", log, "-P", tmp_path / "maps" / "zz-slow",
                               "-e", "trace=getdents64", "-e", "inject=getdents64:delay_enter=3600s",
                               sys.executable, "-c", textwrap.dedent(script)],
                              cwd=tmp_path, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        pid = int(tracer.stdout.readline())
        waits.wait_until(lambda: log.exists() and "getdents64(" in log.read_text(), "the last folder's listing")
        os.kill(pid, sent)  # pending while the listing is held
        tracer.terminate()
        out, err = tracer.communicate(timeout=300)
    finally:
        tracer.kill()
    assert out == printed, err
    assert not (tmp_path / "out").exists()


@pytest.mark.parametrize("handler", ["a Python handler that reaps", "a handler below Python", "SA_NOCLDWAIT"])
def test_a_job_is_refused_where_sigchld_would_take_the_conversions_statuses(tree, tmp_path, handler):
    # A handler that reaps every child that ended (as many programs have)
    # would take the conversions' statuses, so that maps that converted
    # would be told failed and their grey maps thrown away; one installed
    # by a library, which Python does not know of, as much; and SIGCHLD's
    # default set to leave no status is as SIG_IGN.
    if handler == "SA_NOCLDWAIT" and (sys.platform != "linux" or os.uname().machine not in ("x86_64", "aarch64")):
        pytest.skip("the test sets sigaction's flags by glibc's layout on x86-64 and AArch64 Linux")
    done = run_python(f"""
        import ctypes, os, signal, sys
        sys.path.insert(0, {PACKAGE_PARENT!r})
        import monovert
        libc = ctypes.CDLL(None, use_errno=True)
        how = {handler!r}
        if how == "a Python handler that reaps":
            def reap(*_):
                try:
                    while os.waitpid(-1, os.WNOHANG)[0] > 0:
                        pass
                except ChildProcessError:
                    pass
            signal.signal(signal.SIGCHLD, reap)
        elif how == "a handler below Python":  # (getpid: a C function that does nothing to children)
            libc.signal.argtypes, libc.signal.restype = [ctypes.c_int, ctypes.c_void_p], ctypes.c_void_p
            libc.signal(signal.SIGCHLD, ctypes.cast(libc.getpid, ctypes.c_void_p))
        else:
            class Action(ctypes.Structure):  # glibc's struct sigaction
                _fields_ = [("handler", ctypes.c_void_p), ("mask", ctypes.c_ulong * 16),
                            ("flags", ctypes.c_int), ("restorer", ctypes.c_void_p)]
            action = Action(handler=0, flags=2)  # SIG_DFL, SA_NOCLDWAIT
            assert libc.sigaction(signal.SIGCHLD, ctypes.byref(action), None) == 0
        for call in (monovert.convert, monovert.convert_folder):
            try:
                call({str(tree[0] / "s2")!r}, "grey")
                print("not refused")
            except RuntimeError as e:
                print(e)
    """, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert len(lines) == 2 and all(line.startswith("monovert: SIGCHLD") and "signal.SIG_DFL" in line
                                   for line in lines), done.stdout
    assert os.listdir(tmp_path) == []


# Settings of the user's environment for the interpreter, which each
# conversion's interpreter sees too: none changes a map's outcome.
ENVIRONMENTS = {
    "PYTHONINSPECT": {"PYTHONINSPECT": "1"},  # the prompt after the script, on standard input
    "PYTHONSTARTUP": {"PYTHONINSPECT": "1", "PYTHONSTARTUP": "startup.py"},
    "PYTHONWARNINGS=error": {"PYTHONWARNINGS": "error"},
    "PYTHONDEVMODE": {"PYTHONDEVMODE": "1"},
}


@pytest.mark.parametrize("name", list(ENVIRONMENTS))
def test_the_users_python_environment_does_not_change_the_conversions(tree, singles, tmp_path, name):
    root, _ = tree
    (tmp_path / "startup.py").write_text("import os\nos._exit(99)\n")
    # Set by the script for its conversions: the script's own interpreter
    # has read its environment already (and ends before any prompt).
    done = run_python(f"""
        import os, sys
        sys.path.insert(0, {PACKAGE_PARENT!r})
        import monovert
        os.environ.update({ENVIRONMENTS[name]!r})
        job = monovert.convert_folder({str(root)!r}, "grey")
        results = list(job)
        print(job.status, flush=True)
        for r in results:
            print(os.fsencode(os.path.relpath(r.map, {str(root)!r})), os.fsencode(os.path.relpath(r.grey, "grey")),
                  r.outcome, r.status, r.reason, sep="|", flush=True)
        os._exit(0)
    """, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines[0] == "5"
    assert sorted(lines[1:]) == sorted("|".join(map(str, (name, *row))) for name, row in EXPECTED[None].items())
    assert grey_files(tmp_path / "grey") == expected_tree(None, singles)
