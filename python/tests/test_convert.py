"""monovert.convert and the program run from Python (python -m monovert),
against the program itself: the same bytes written, the same statuses, the
program's own messages, the output left as the program leaves it."""
import os
import pathlib
import shutil
import signal
import stat
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest

import monovert
import waits

PROGRAM, SAMPLE = (os.path.abspath(os.environ.get(name, "")) if os.environ.get(name) else None
                   for name in ["MONOVERT_PROGRAM", "MONOVERT_SAMPLE"])
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests"))
from bmp_fixture import bmp_bytes  # noqa: E402
pytestmark = pytest.mark.skipif(not PROGRAM or not SAMPLE,
                                reason="MONOVERT_PROGRAM and MONOVERT_SAMPLE name the program and the sample map")
# The tests of runs stopped or forked part-way wait until the run is seen
# waiting where it should be (for its pipe), on a machine of any speed.
SLEEP_TOLD = pytest.mark.skipif(not waits.where_threads_sleep_is_told(), reason=waits.SLEEP_UNTOLD)
Image = pytest.importorskip("PIL.Image")


def native(src, dst, cwd=None):
    """The program's run: its exit status and its transcript's bytes."""
    run = subprocess.run([PROGRAM, src, dst], capture_output=True, cwd=cwd, timeout=120)
    return run.returncode, run.stdout


def pillow_bytes(image, name, **options):
    path = f"/dev/shm/monovert-{os.getpid()}-{threading.get_ident()}-{name}"
    image.save(path, **options)
    try:
        return pathlib.Path(path).read_bytes()
    finally:
        os.remove(path)


def table_of_maps(folder):
    """BMPs of each kind, PNGs of each colour type, TIFFs of each compression."""
    rng = np.random.default_rng(29)
    rgb = rng.integers(0, 256, (23, 37, 3), np.uint8)
    rgb[::4] = [255, 0, 0]  # rows of pure colours among the random ones
    rgb[1::4] = [255, 255, 0]
    image = Image.fromarray(rgb)
    big = rng.integers(0, 256, (700, 600, 3), np.uint8)  # larger than the program's ring of 1 MiB
    files = {
        "sample.bmp": pathlib.Path(SAMPLE).read_bytes(),
        "bottom-up.bmp": bmp_bytes(rgb),
        "top-down.bmp": bmp_bytes(rgb, top_down=True),
        "large.bmp": bmp_bytes(big),
        "rgb.png": pillow_bytes(image, "a.png"),
        "rgba.png": pillow_bytes(image.convert("RGBA"), "a.png"),
        "palette.png": pillow_bytes(image.quantize(50), "a.png"),
        "grey.png": pillow_bytes(image.convert("L"), "a.png"),
        "grey-alpha.png": pillow_bytes(image.convert("LA"), "a.png"),
        "grey16.png": pillow_bytes(image.convert("I").point(lambda v: v * 257).convert("I;16"), "a.png"),
        "raw.tif": pillow_bytes(image, "a.tif"),
        "lzw.tif": pillow_bytes(image, "a.tif", compression="tiff_lzw"),
        "deflate.tif": pillow_bytes(image, "a.tif", compression="tiff_adobe_deflate"),
        "packbits.tif": pillow_bytes(image, "a.tif", compression="packbits"),
        "palette.tif": pillow_bytes(image.quantize(50), "a.tif"),
    }
    for name, data in files.items():
        (folder / name).write_bytes(data)
    return sorted(files)


@pytest.fixture(scope="module")
def maps(tmp_path_factory):
    folder = tmp_path_factory.mktemp("maps")
    return folder, table_of_maps(folder)


@pytest.fixture(scope="module")
def native_outputs(maps, tmp_path_factory):
    """Each map converted by the program into each format: name -> bytes."""
    folder, names = maps
    out = tmp_path_factory.mktemp("native")
    written = {}
    for name in names:
        for ext in ["bmp", "png", "tif"]:
            dst = out / f"{name}.{ext}"
            status, _ = native(str(folder / name), str(dst))
            assert status == 0, (name, ext)
            written[name, ext] = dst.read_bytes()
    return written


def test_every_map_into_every_format_as_the_program_writes_it(maps, native_outputs, tmp_path):
    folder, names = maps
    for name in names:
        for ext in ["bmp", "png", "tif"]:
            dst = tmp_path / f"{name}.{ext}"
            assert monovert.convert(folder / name, dst) is None
            assert dst.read_bytes() == native_outputs[name, ext], (name, ext)
            assert stat.S_IMODE(dst.stat().st_mode) == 0o600


def test_paths_as_str_bytes_and_path_like(maps, native_outputs, tmp_path):
    folder, _ = maps

    class Bytes:
        def __fspath__(self):
            return os.fsencode(folder / "rgb.png")

    odd = os.fsencode(tmp_path) + b"/\xff\xfe grey \xe9.tif"  # not UTF-8
    for src, dst, written in [(str(folder / "rgb.png"), str(tmp_path / "a.png"), tmp_path / "a.png"),
                              (os.fsencode(folder / "rgb.png"), os.fsencode(tmp_path / "b.bmp"), tmp_path / "b.bmp"),
                              (Bytes(), tmp_path / "c.tif", tmp_path / "c.tif"),
                              (folder / "rgb.png", odd, odd)]:
        monovert.convert(src, dst)
        ext = os.fsdecode(written)[-3:]
        assert pathlib.Path(os.fsdecode(written)).read_bytes() == native_outputs["rgb.png", ext]
    assert os.listdir(tmp_path).count(os.fsdecode(b"\xff\xfe grey \xe9.tif")) == 1


@pytest.mark.parametrize("src, dst, error, words", [
    ("a\0.bmp", "b.bmp", ValueError, "src: embedded null byte"),
    (b"a.bmp", b"b\0.bmp", ValueError, "dst: embedded null byte"),
    (3, "b.bmp", TypeError, "src: expected a str, bytes or os.PathLike object, got int"),
    ("a.bmp", None, TypeError, "dst: expected a str, bytes or os.PathLike object, got NoneType"),
    # A path object whose own path fails keeps its own words.
    (type("Lost", (), {"__fspath__": lambda self: 3})(), "b.bmp", TypeError, r"Lost\.__fspath__\(\) to return str or bytes"),
    ("a.bmp", type("Gone", (), {"__fspath__": lambda self: {}["gone"]})(), KeyError, "gone"),
])
def test_paths_that_name_no_file_are_refused(tmp_path, monkeypatch, src, dst, error, words):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(error, match=words):
        monovert.convert(src, dst)
    assert os.listdir(tmp_path) == []


def make_failures(folder):
    """Files for every failure of the program: name -> bytes."""
    rgb = np.random.default_rng(5).integers(0, 256, (40, 30, 3), np.uint8)
    colour = bmp_bytes(rgb)
    png = bytearray(pillow_bytes(Image.fromarray(rgb), "f.png"))
    idat = png.index(b"IDAT")
    png[idat + 8] ^= 0xFF  # the image data no longer matches its CRC
    files = {
        "map.bmp": colour,
        "copy.bmp": colour,
        "text.txt": b"Fe map, exported as text\n" * 4,
        "8-bit.bmp": bmp_bytes(rgb, bits=8),
        "short.bmp": colour[:54 + 3 * 30 * 20 + 7],
        "damaged.png": bytes(png),
        "jpeg.tif": pillow_bytes(Image.fromarray(rgb), "f.tif", compression="jpeg"),
        "no-width.bmp": bmp_bytes(np.zeros((5, 0, 3), np.uint8)),
    }
    for name, data in files.items():
        (folder / name).write_bytes(data)
    shutil.copystat(folder / "map.bmp", folder / "copy.bmp")  # the same bytes and time: maybe the same file
    (folder / "folder").mkdir()
    (folder / "link.bmp").symlink_to("map.bmp")


# The program's failures: the input, the output, the status, the English
# message (the Japanese one is the program's transcript's own lines).
FAILURES = [
    ("missing.bmp", "out.bmp", 1, "The input file could not be opened."),
    ("map.bmp", "map.bmp", 1, "The output file map.bmp is the input file."),
    ("map.bmp", "link.bmp", 1, "The output file link.bmp is the input file."),
    ("map.bmp", "folder", 1, "The output file folder could not be opened."),
    ("map.bmp", "missing/out.bmp", 1, "The output file missing/out.bmp could not be opened."),
    ("map.bmp", "copy.bmp", 1, "The output file copy.bmp holds the same bytes as the input file"),
    ("short.bmp", "out.bmp", 3, "The input file ends early."),
    ("damaged.png", "out.png", 4, "The data of the PNG file is damaged."),
    ("8-bit.bmp", "out.bmp", 24, "This is not a 24-bit BMP file.\nThis program reads 24-bit BMP files only."),
    ("jpeg.tif", "out.tif", 25, "The compression of this TIFF file (Compression=7) is not supported."),
    ("no-width.bmp", "out.png", 26, "The size of this image (width 0, height 5) cannot be handled."),
    ("text.txt", "out.bmp", 42, "This file is not a BMP file.\nThis program reads BMP (24-bit), PNG and TIFF files."),
    ("map.bmp", "/dev/full", 255, "The output file could not be written."),
    ("text.txt", "/dev/full", 255,
     "This file is not a BMP file.\nThis program reads BMP (24-bit), PNG and TIFF files.\nThe output file could not be written."),
]


def state(folder):
    """Every file of the folder and its bytes."""
    return {p.name: p.read_bytes() for p in sorted(folder.iterdir()) if p.is_file() and not p.is_symlink()}


@pytest.mark.parametrize("src, dst, status, english", FAILURES)
def test_every_failure_raises_with_the_programs_status_and_message(tmp_path, monkeypatch, src, dst, status,
                                                                   english):
    before = {}
    for who in ["program", "module"]:
        folder = tmp_path / who
        folder.mkdir()
        make_failures(folder)
        if dst.startswith("out."):
            (folder / dst).write_bytes(b"an older grey map")
        if who == "program":
            got, transcript = native(src, dst, cwd=folder)
            assert got == status
            before = state(folder)
            continue
        monkeypatch.chdir(folder)
        with pytest.raises(monovert.ConversionError) as raised:
            monovert.convert(src, dst)
        error = raised.value
        assert isinstance(error, OSError)
        assert error.status == status
        assert error.message.startswith(english) and str(error) == error.message
        # The Japanese lines as the program prints them, whole.
        lines = transcript.decode("cp932").replace("\r", "\n").split("\n")
        assert error.message_ja and all(line in lines for line in error.message_ja.split("\n")), \
            (error.message_ja, lines)
        assert error.message_ja.count("\n") == english.count("\n")
        # The output, and every other file, left as the program leaves them.
        assert state(folder) == before


def test_a_path_that_is_not_utf8_is_given_back_as_python_names_it(tmp_path):
    dst = os.fsencode(tmp_path) + b"/missing \xff/grey.bmp"
    with pytest.raises(monovert.ConversionError) as raised:
        monovert.convert(SAMPLE, dst)
    assert raised.value.message == f"The output file {os.fsdecode(dst)} could not be opened."
    assert os.fsdecode(dst) in raised.value.message_ja


def test_failure_pickles():
    error = monovert.ConversionError(42, "This file is not a BMP file.", "このファイルはbmpファイルではありません。")
    import pickle
    again = pickle.loads(pickle.dumps(error))
    assert (type(again), again.status, again.message, again.message_ja, str(again)) == \
        (monovert.ConversionError, 42, error.message, error.message_ja, error.message)


def test_runs_one_after_another_each_start_afresh(maps, native_outputs, tmp_path):
    # A large map cut short (the second thread of a run left waiting for
    # rows that never come), a failure of each codec, then whole maps: each
    # run as the program's, in one process.
    folder, _ = maps
    large = (folder / "large.bmp").read_bytes()
    (tmp_path / "cut.bmp").write_bytes(large[:len(large) // 2 + 1])
    status, _ = native(str(tmp_path / "cut.bmp"), str(tmp_path / "cut-native.bmp"))
    for _ in range(3):
        with pytest.raises(monovert.ConversionError) as raised:
            monovert.convert(tmp_path / "cut.bmp", tmp_path / "cut-module.bmp")
        assert raised.value.status == status == 3
        assert (tmp_path / "cut-module.bmp").read_bytes() == (tmp_path / "cut-native.bmp").read_bytes()
        for name in ["large.bmp", "rgb.png", "lzw.tif", "sample.bmp"]:
            for ext in ["tif", "png", "bmp"]:
                monovert.convert(folder / name, tmp_path / f"out.{ext}")
                assert (tmp_path / f"out.{ext}").read_bytes() == native_outputs[name, ext], (name, ext)


def test_threads_convert_at_once(maps, native_outputs, tmp_path):
    folder, names = maps
    jobs = [(name, ext) for name in names for ext in ["bmp", "png", "tif"]]
    failures = []

    def work(k):
        try:
            for name, ext in jobs[k::8]:
                dst = tmp_path / f"{k}-{name}.{ext}"
                monovert.convert(folder / name, dst)
                if dst.read_bytes() != native_outputs[name, ext]:
                    failures.append((name, ext))
                # A failure's message is its own run's, whatever runs next.
                missing = f"{tmp_path}/missing/{k}-{name}.{ext}"
                try:
                    monovert.convert(folder / name, missing)
                except monovert.ConversionError as e:
                    if (e.status, e.message) != (1, f"The output file {missing} could not be opened."):
                        failures.append((e.status, e.message))
                # NumPy's conversions beside the program's.
                levels = monovert.gray(np.full((300, 300, 3), [255, 255, 0], np.uint8))
                if not (levels == 147).all():
                    failures.append("gray")
        except Exception as e:  # noqa: BLE001 (told below)
            failures.append(repr(e))

    threads = [threading.Thread(target=work, args=(k,)) for k in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []


def test_threads_into_one_output(maps, native_outputs, tmp_path):
    # Many threads, one output: each run whole, one after another; the
    # output is one map's, never a mixture.
    folder, _ = maps
    dst = tmp_path / "one.png"
    sources = ["rgb.png", "sample.bmp", "large.bmp", "lzw.tif"] * 4
    errors = []

    def work(name):
        try:
            monovert.convert(folder / name, dst)
        except Exception as e:  # noqa: BLE001
            errors.append(repr(e))

    threads = [threading.Thread(target=work, args=(name,)) for name in sources]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    assert dst.read_bytes() in {native_outputs[name, "png"] for name in sources}


@SLEEP_TOLD
def test_lock_released_while_the_program_waits(maps, native_outputs, tmp_path):
    # The input a named pipe: the run waits for a writer, which is a thread
    # of this interpreter; with the lock held it would wait for ever.
    folder, _ = maps
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    data = (folder / "sample.bmp").read_bytes()

    known = waits.tasks()

    def write():
        waits.wait_until_asleep(waits.POLL, besides=known)  # (the run's own thread, waiting)
        with open(fifo, "wb") as f:
            f.write(data)

    writer = threading.Thread(target=write)
    writer.start()
    monovert.convert(fifo, tmp_path / "grey.bmp")
    writer.join()
    assert (tmp_path / "grey.bmp").read_bytes() == native_outputs["sample.bmp", "bmp"]


def run_python(code, timeout=300, **kwargs):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [HERE, os.environ.get("PYTHONPATH")])))
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=timeout, env=env, **kwargs)


@SLEEP_TOLD
def test_ctrl_c_stops_a_run_waiting_for_its_input(tmp_path):
    # A named pipe nobody writes to: the run waits before the output is
    # cut, and Ctrl-C, once the run is seen waiting, ends the wait (a run
    # that went on waiting would be stopped by the hang guard alone); the
    # older map stays.
    os.mkfifo(tmp_path / "pipe")
    (tmp_path / "grey.bmp").write_bytes(b"an older grey map")
    done = run_python(f"""
        import os, signal, threading, monovert, waits
        def ctrl_c():
            waits.wait_until_asleep(waits.POLL)
            os.kill(os.getpid(), signal.SIGINT)
        threading.Thread(target=ctrl_c, daemon=True).start()
        try:
            monovert.convert({str(tmp_path / "pipe")!r}, {str(tmp_path / "grey.bmp")!r})
        except KeyboardInterrupt:
            print("interrupted")
    """)
    assert (done.returncode, done.stdout) == (0, "interrupted\n"), done.stderr
    assert (tmp_path / "grey.bmp").read_bytes() == b"an older grey map"


@SLEEP_TOLD
def test_ctrl_c_stops_a_long_conversion(maps, native_outputs, tmp_path):
    # The map comes through a pipe: its first quarter, then Ctrl-C once the
    # run has read it all and waits for more, then the rest a byte at a
    # time, each once the run waits again, so that the map cannot end before
    # the interrupt has been seen.  Ctrl-C ends the run at its next read, as
    # a failed read ends it, the output holding the map's first part as the
    # program wrote it.
    folder, _ = maps
    os.mkfifo(tmp_path / "pipe")
    done = run_python(f"""
        import os, signal, threading, monovert, waits
        data = open({str(folder / "large.bmp")!r}, "rb").read()
        seen, ended = threading.Event(), threading.Event()
        def on_ctrl_c(*_):
            seen.set()
            raise KeyboardInterrupt
        signal.signal(signal.SIGINT, on_ctrl_c)
        def write():
            try:
                with open({str(tmp_path / "pipe")!r}, "wb", buffering=0) as f:
                    f.write(data[: len(data) // 4])
                    waits.wait_until_asleep(waits.PIPE_READ)
                    os.kill(os.getpid(), signal.SIGINT)
                    seen.wait()
                    for at in range(len(data) // 4, len(data)):
                        if waits.wait_until_asleep(waits.PIPE_READ, until=ended.is_set) is None:
                            break
                        f.write(data[at:at + 1])
            except BrokenPipeError:  # the run has ended
                pass
        writer = threading.Thread(target=write)
        writer.start()
        try:
            monovert.convert({str(tmp_path / "pipe")!r}, {str(tmp_path / "grey.bmp")!r})
        except KeyboardInterrupt:
            print("interrupted")
        ended.set()
        writer.join()
    """)
    assert (done.returncode, done.stdout) == (0, "interrupted\n"), done.stderr
    written = (tmp_path / "grey.bmp").read_bytes()
    assert native_outputs["large.bmp", "bmp"].startswith(written)
    assert len(written) < len(native_outputs["large.bmp", "bmp"])


@pytest.mark.parametrize("source", ["sample", "pipe"])
def test_interpreter_exits_with_daemon_threads_inside_convert(maps, tmp_path, source):
    # Daemon threads converting over and over (or waiting for a pipe) while
    # the interpreter ends, once a run is seen under way (its output there,
    # opened before its input is read): it ends cleanly, at once.
    folder, _ = maps
    src = str(folder / "large.bmp")
    if source == "pipe":
        os.mkfifo(tmp_path / "pipe")
        src = str(tmp_path / "pipe")
    done = run_python(f"""
        import os, threading, monovert, waits
        def work(k):
            while True:
                monovert.convert({src!r}, {str(tmp_path)!r} + f"/{{k}}.png")
        for k in range(4):
            threading.Thread(target=work, args=(k,), daemon=True).start()
        waits.wait_until(lambda: any(name.endswith(".png") for name in os.listdir({str(tmp_path)!r})),
                         "an output")
        print("leaving")
    """)
    assert (done.returncode, done.stdout, done.stderr) == (0, "leaving\n", "")


# ---- The program run from Python: python -m monovert, the command pip installs

COMMANDS = [
    ["sample.bmp", "grey.bmp"],
    ["rgb.png", "grey.png"],
    ["lzw.tif", "grey.tif"],
    ["missing.bmp", "grey.bmp"],
    ["sample.bmp", "/dev/full"],
    ["sample.bmp"],
    [],
    ["sample.bmp", "grey.bmp", "more.bmp"],
]


@pytest.mark.parametrize("arguments", COMMANDS)
def test_python_m_monovert_is_the_program(maps, tmp_path, arguments):
    # (Without NumPy: the program needs none, and starts without its import.)
    folder, _ = maps
    results = []
    (tmp_path / "no-numpy" / "numpy").mkdir(parents=True)
    (tmp_path / "no-numpy" / "numpy" / "__init__.py").write_text("raise ImportError('no NumPy here')\n")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(
        filter(None, [str(tmp_path / "no-numpy"), HERE, os.environ.get("PYTHONPATH")])))
    for who, command in [("program", [PROGRAM]), ("module", [sys.executable, "-m", "monovert"])]:
        work = tmp_path / who
        shutil.copytree(folder, work)
        run = subprocess.run(command + arguments, cwd=work, capture_output=True, env=env, timeout=120)
        results.append((run.returncode, run.stdout, run.stderr, state(work)))
    assert results[0] == results[1]


def test_python_m_monovert_with_standard_output_closed(maps, tmp_path):
    # The output opened where standard output was is never given the
    # transcript: the program's own care, through Python too.
    folder, _ = maps
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [HERE, os.environ.get("PYTHONPATH")])))
    for who, command in [("program", f"'{PROGRAM}'"), ("module", f"'{sys.executable}' -m monovert")]:
        run = subprocess.run(f"{command} '{folder}/sample.bmp' '{tmp_path}/{who}.bmp' >&-", shell=True, env=env,
                             capture_output=True, timeout=300)
        assert run.returncode == 0, run.stderr
    assert (tmp_path / "program.bmp").read_bytes() == (tmp_path / "module.bmp").read_bytes()


@SLEEP_TOLD
def test_python_m_monovert_ended_by_ctrl_c_as_the_program_is(tmp_path):
    # Ctrl-C while the program waits for its input (seen waiting in its
    # poll, on the program's one thread or the module's run's): it ends by the signal,
    # having said what it said before it, on a terminal as the program does
    # (nothing of the read that the stop makes fail).
    os.mkfifo(tmp_path / "pipe")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [HERE, os.environ.get("PYTHONPATH")])))

    def ctrl_c(pid):
        waits.wait_until_asleep(waits.POLL, pid=pid)
        os.kill(pid, signal.SIGINT)

    results = []
    for command in ([PROGRAM], [sys.executable, "-m", "monovert"]):
        (tmp_path / "grey.bmp").unlink(missing_ok=True)
        results.append(on_terminal(command + ["pipe", "grey.bmp"], env, tmp_path, meanwhile=ctrl_c))
    assert results[0][0] == -signal.SIGINT
    assert results[1] == results[0]


def test_convert_recipe_of_the_readme(maps, native_outputs, tmp_path):
    from test_python_use import readme_blocks, run_script
    (block,) = readme_blocks("**A map file**", "**One map**")
    shutil.copy(maps[0] / "rgb.png", tmp_path / "map.png")
    done = run_script(block, tmp_path)
    assert done.returncode == 0, done.stderr
    assert (tmp_path / "map-grey.png").read_bytes() == native_outputs["rgb.png", "png"]


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", "") or not hasattr(os, "fork"),
                    reason="no fork here, or the sanitizer's allocator, which a fork beside threads can leave locked")
@SLEEP_TOLD
def test_fork_while_another_thread_converts(maps, native_outputs, tmp_path):
    # A thread's run waits for its pipe (seen waiting) when the process
    # forks: the child converts on its own, the parent's run then ends as
    # ever.
    folder, _ = maps
    os.mkfifo(tmp_path / "pipe")
    done = run_python(f"""
        import os, threading, monovert, waits
        waiting = threading.Thread(target=monovert.convert, args=({str(tmp_path / "pipe")!r},
                                                                  {str(tmp_path / "parent.bmp")!r}))
        waiting.start()
        waits.wait_until_asleep(waits.POLL)
        child = os.fork()
        if child == 0:
            monovert.convert({str(folder / "large.bmp")!r}, {str(tmp_path / "child.tif")!r})
            os._exit(0)
        _, status = os.waitpid(child, 0)
        with open({str(tmp_path / "pipe")!r}, "wb") as f:
            f.write(open({str(folder / "sample.bmp")!r}, "rb").read())
        waiting.join()
        print("child", os.waitstatus_to_exitcode(status))
    """)
    assert (done.returncode, done.stdout, done.stderr) == (0, "child 0\n", "")
    assert (tmp_path / "child.tif").read_bytes() == native_outputs["large.bmp", "tif"]
    assert (tmp_path / "parent.bmp").read_bytes() == native_outputs["sample.bmp", "bmp"]


@SLEEP_TOLD
def test_ctrl_c_while_waiting_for_another_threads_run(maps, native_outputs, tmp_path):
    # Another thread's run holds the turn (seen waiting for its pipe): the
    # main thread's run, stopped by Ctrl-C before its turn (once the thread
    # it waits on is there), never starts; the other ends as ever.
    folder, _ = maps
    os.mkfifo(tmp_path / "pipe")
    (tmp_path / "mine.bmp").write_bytes(b"an older grey map")
    done = run_python(f"""
        import os, signal, threading, monovert, waits
        other = threading.Thread(target=monovert.convert, args=({str(tmp_path / "pipe")!r},
                                                                {str(tmp_path / "other.bmp")!r}))
        other.start()
        waits.wait_until_asleep(waits.POLL)
        known, ready = set(), threading.Event()
        def ctrl_c():
            ready.wait()
            waits.wait_for_new_thread(known)
            os.kill(os.getpid(), signal.SIGINT)
        threading.Thread(target=ctrl_c, daemon=True).start()
        known |= waits.tasks()
        ready.set()
        try:
            monovert.convert({str(folder / "sample.bmp")!r}, {str(tmp_path / "mine.bmp")!r})
        except KeyboardInterrupt:
            print("interrupted")
        with open({str(tmp_path / "pipe")!r}, "wb") as f:
            f.write(open({str(folder / "sample.bmp")!r}, "rb").read())
        other.join()
    """)
    assert (done.returncode, done.stdout, done.stderr) == (0, "interrupted\n", "")
    assert (tmp_path / "mine.bmp").read_bytes() == b"an older grey map"
    assert (tmp_path / "other.bmp").read_bytes() == native_outputs["sample.bmp", "bmp"]


# ---- A TIFF being written when its run ends early, and the process's other files

def cut_png(folder, tmp_path):
    """A PNG map cut short in its image data: its run fails (3) part-way
    through the rows, a TIFF output then holding rows not yet written out."""
    Image.open(folder / "large.bmp").save(tmp_path / "whole.png")
    whole = (tmp_path / "whole.png").read_bytes()
    (tmp_path / "cut.png").write_bytes(whole[:len(whole) // 2])
    return tmp_path / "cut.png"


@pytest.mark.skipif(not shutil.which("strace"), reason="strace watches the run's writes")
def test_a_run_that_fails_into_a_tiff_writes_nothing_once_its_output_is_closed(maps, tmp_path):
    # Whatever the run still held for its TIFF is dropped with it: a write
    # after the output's close would land in whichever file another thread
    # of the process opened meanwhile under the same number (a thread that
    # opens files beside such runs finds its own bytes overwritten).
    folder, _ = maps
    cut = cut_png(folder, tmp_path)
    code = f"""
        import monovert
        try:
            monovert.convert({str(cut)!r}, {str(tmp_path / "out.tif")!r})
        except monovert.ConversionError as e:
            print(e.status)
    """
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [HERE, os.environ.get("PYTHONPATH")])))
    trace = tmp_path / "trace"
    done = subprocess.run(["strace", "-f", "-qq", "-e", "trace=write,pwrite64", "-e", "status=failed",
                           "-o", str(trace), sys.executable, "-c", textwrap.dedent(code)],
                          capture_output=True, text=True, env=env, timeout=120)
    assert (done.returncode, done.stdout) == (0, "3\n"), done.stderr
    assert [line for line in trace.read_text().splitlines() if "EBADF" in line] == []


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", "") or not hasattr(os, "fork"),
                    reason="no fork here, or the sanitizer's allocator, which a fork beside threads can leave locked")
def test_a_child_forked_while_a_thread_writes_a_tiff_leaves_the_parents_map_alone(maps, tmp_path):
    # A thread converts a long map into a TIFF when the process forks (once
    # rows are seen written, a strip pending; a run that has ended by then,
    # on a machine that kept the main thread waiting, is started again): the
    # parent's run ends as ever, then the child's own run ends: the parent's
    # grey map stays the program's bytes.
    folder, _ = maps
    rng = np.random.default_rng(7)
    rows = np.tile(rng.integers(0, 256, (16000, 64, 3), np.uint8), (1, 60, 1))  # 3840 wide; compresses well
    Image.fromarray(rows).save(tmp_path / "long.png", compress_level=1)
    status, _ = native(str(tmp_path / "long.png"), str(tmp_path / "native.tif"))
    assert status == 0
    os.mkfifo(tmp_path / "pipe")
    done = run_python(f"""
        import os, threading, monovert, waits
        parent = {str(tmp_path / "parent.tif")!r}
        running = False
        while not running:
            if os.path.exists(parent):
                os.remove(parent)
            run = threading.Thread(target=monovert.convert, args=({str(tmp_path / "long.png")!r}, parent))
            run.start()
            waits.wait_until(lambda: os.path.exists(parent) and os.path.getsize(parent) > 0, "rows written")
            running = run.is_alive()
            child = os.fork()
            if child == 0:
                if running:
                    monovert.convert({str(tmp_path / "pipe")!r}, {str(tmp_path / "child.bmp")!r})
                os._exit(0)
            run.join()
            if not running:
                os.waitpid(child, 0)
        with open({str(tmp_path / "pipe")!r}, "wb") as f:
            f.write(open({SAMPLE!r}, "rb").read())
        _, status = os.waitpid(child, 0)
        print("forked mid-run:", running, "child", os.waitstatus_to_exitcode(status))
    """)
    assert (done.returncode, done.stdout, done.stderr) == (0, "forked mid-run: True child 0\n", "")
    assert (tmp_path / "parent.tif").read_bytes() == (tmp_path / "native.tif").read_bytes()


# ---- The process's surroundings: closed standard descriptors, the locale

def test_convert_with_standard_input_and_output_closed(maps, native_outputs, tmp_path):
    # Nothing is printed by convert: an output opened where standard output
    # was (the lowest free number) is still a file of its own.
    folder, _ = maps
    code = f"""
        import os, monovert
        try:
            monovert.convert({str(folder / "sample.bmp")!r}, {str(tmp_path / "grey.bmp")!r})
            os.write(2, b"converted")
        except monovert.ConversionError as e:
            os.write(2, str((e.status, e.message)).encode())
    """
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [HERE, os.environ.get("PYTHONPATH")])))
    done = subprocess.run(["sh", "-c", 'exec "$@" <&- >&-', "sh", sys.executable, "-c", textwrap.dedent(code)],
                          env=env, stderr=subprocess.PIPE, text=True, timeout=300)
    assert done.stderr == "converted"
    assert (tmp_path / "grey.bmp").read_bytes() == native_outputs["sample.bmp", "bmp"]


def on_terminal(command, env, cwd, meanwhile=None):
    """The command's exit status and what it printed, run on a terminal;
    `meanwhile(pid)` is called once it has started."""
    import pty
    pid, fd = pty.fork()
    if pid == 0:
        os.chdir(cwd)
        os.execve(command[0], command, env)
    if meanwhile:
        meanwhile(pid)
    printed = b""
    while True:
        try:
            chunk = os.read(fd, 65536)
        except OSError:  # the terminal's other end has closed
            break
        if not chunk:
            break
        printed += chunk
    os.close(fd)
    _, status = os.waitpid(pid, 0)
    return os.waitstatus_to_exitcode(status), printed


@pytest.mark.parametrize("locale", [{}, {"LANG": "C"}, {"LC_CTYPE": "POSIX"}, {"LC_ALL": "C", "LC_CTYPE": "C.UTF-8"},
                                    {"LANG": "C.UTF-8"}, {"LC_CTYPE": "C.UTF-8"}])
def test_python_m_monovert_on_a_terminal_speaks_as_the_program(maps, tmp_path, locale):
    # The code page follows the terminal's locale as the program sees it,
    # though Python itself moves a C locale to UTF-8 for its own use (its C
    # locale coercion).
    folder, _ = maps
    env = {k: v for k, v in os.environ.items() if not k.startswith("LC_") and k not in ("LANG", "LANGUAGE")}
    env.update(locale, PYTHONPATH=os.pathsep.join(filter(None, [HERE, os.environ.get("PYTHONPATH")])))
    printed = [on_terminal(command + [str(folder / "sample.bmp"), "grey.bmp"], env, tmp_path)
               for command in ([PROGRAM], [sys.executable, "-m", "monovert"])]
    assert printed[0] == printed[1]


@pytest.mark.skipif(not shutil.which("localedef"), reason="localedef makes a locale of another encoding")
def test_the_japanese_message_whatever_the_encoding_of_names(tmp_path):
    # Under a locale whose encoding is not UTF-8 (Japanese EUC here) Python
    # names files in that encoding; the program's own words stay its words.
    made = subprocess.run(["localedef", "-i", "ja_JP", "-f", "EUC-JP", str(tmp_path / "ja_JP.eucJP")],
                          capture_output=True)
    if made.returncode != 0:
        pytest.skip("no locale sources to make ja_JP.eucJP from")
    code = f"""
        import sys, monovert
        try:
            monovert.convert({str(tmp_path / "missing.bmp")!r}, {str(tmp_path / "grey.bmp")!r})
        except monovert.ConversionError as e:
            print(sys.getfilesystemencoding(), ascii(e.message_ja))
    """
    env = dict(os.environ, LOCPATH=str(tmp_path), LC_ALL="ja_JP.eucJP",
               PYTHONPATH=os.pathsep.join(filter(None, [HERE, os.environ.get("PYTHONPATH")])))
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          env=env, timeout=300)
    assert done.stdout == "euc_jp " + ascii("指定のファイルをオープンできませんでした。終了します。") + "\n", done.stderr
