"""The module as Python programs use it: process pools and dask, daemon
threads at exit, forks while other threads convert, Ctrl-C, memory running
out, and the arguments a scientific Python user passes."""
import concurrent.futures
import decimal
import fractions
import inspect
import multiprocessing
import os
import pickle
import pydoc
import signal
import subprocess
import sys
import textwrap
import tracemalloc

import numpy as np
import pytest

import monovert
from test_monovert import tone

HERE = os.path.dirname(os.path.abspath(__file__))
UNDER_SANITIZER = "libasan" in os.environ.get("LD_PRELOAD", "")
# The sanitizer's allocator is not reset in a forked child: a child forked
# while another thread allocates waits for its lock for ever.  Forks beside
# threads are tested without it (the python preset).
FORK_BESIDE_THREADS = pytest.mark.skipif(
    UNDER_SANITIZER or not hasattr(os, "fork"),
    reason="no fork here, or the sanitizer's allocator, which a fork beside threads can leave locked")


def run_python(code, timeout=120, **kwargs):
    """Runs `code` in a fresh interpreter that imports this module."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [HERE, os.environ.get("PYTHONPATH")])))
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=timeout, env=env, **kwargs)


def maps(count, seed=3):
    rng = np.random.default_rng(seed)
    return [rng.integers(0, 256, (60 + k, 50, 3), np.uint8) for k in range(count)]


def test_functions_pickle_and_describe_themselves():
    for f, parameters in [(monovert.gray, ["image", "order", "out", "threads"]),
                          (monovert.gray_level, ["r", "g", "b"])]:
        assert pickle.loads(pickle.dumps(f)) is f
        assert f.__module__ == "monovert"
        assert list(inspect.signature(f).parameters) == parameters
        text = pydoc.render_doc(f)
        assert all(p in text for p in parameters)
    assert str(inspect.signature(monovert.gray)) == "(image, *, order='RGB', out=None, threads=None)"


@pytest.mark.parametrize("method", [pytest.param("fork", marks=FORK_BESIDE_THREADS), "spawn", "forkserver"])
def test_process_pools(method):
    images = maps(6)
    context = multiprocessing.get_context(method)
    with concurrent.futures.ProcessPoolExecutor(2, mp_context=context) as pool:
        got = list(pool.map(monovert.gray, images))
    with context.Pool(2) as pool:
        got_too = pool.map(monovert.gray, images)
    for image, a, b in zip(images, got, got_too):
        assert np.array_equal(a, tone(image)) and np.array_equal(b, tone(image))


def readme_blocks(after, until):
    """The package's README's Python code blocks between the words `after`
    and `until`."""
    readme = open(os.path.join(HERE, "..", "README.md"), encoding="utf-8").read()
    text = readme[readme.index(after):]
    text = text[: text.index(until)]
    return [block.split("\n```", 1)[0] for block in text.split("```python\n")[1:]]


def run_script(block, folder, timeout=600):
    """Runs a README block as a script of its own, as a user saves and runs
    it, with Debian's Python in `folder`."""
    script = folder / "recipe.py"
    script.write_text(block, encoding="utf-8")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [HERE, os.environ.get("PYTHONPATH")])))
    return subprocess.run([sys.executable, str(script)], cwd=folder, capture_output=True, text=True,
                          timeout=timeout, env=env)


def test_dask_recipes_of_the_readme(tmp_path):
    # The README's dask scripts as they stand, on a small stack of maps:
    # dask's threads and its processes, then a local distributed cluster.
    da = pytest.importorskip("dask.array")
    pytest.importorskip("distributed")
    blocks = readme_blocks("## Maps larger than memory, or on several machines", "## Speed")
    assert len(blocks) == 2
    stack = np.random.default_rng(4).integers(0, 256, (6, 70, 90, 3), np.uint8)
    da.to_npy_stack(tmp_path / "maps", da.from_array(stack, chunks=(2, 70, 90, 3)))
    for block in blocks:
        done = run_script(block, tmp_path)
        assert done.returncode == 0, done.stderr
        assert np.array_equal(da.from_npy_stack(tmp_path / "greys").compute(), tone(stack))
        for name in os.listdir(tmp_path / "greys"):
            os.remove(tmp_path / "greys" / name)


def test_pillow_recipes_of_the_readme(tmp_path):
    # One map, then every map of a folder (a PNG, a TIFF, a BMP, a text
    # file and a grey map left from before), as scripts.
    Image = pytest.importorskip("PIL.Image")
    one, every = readme_blocks("**One map**", "## The functions")
    rng = np.random.default_rng(11)
    fe = rng.integers(0, 256, (30, 40, 3), np.uint8)
    Image.fromarray(fe).save(tmp_path / "Fe_map.png")
    done = run_script(one, tmp_path)
    assert done.returncode == 0, done.stderr
    assert np.array_equal(np.asarray(Image.open(tmp_path / "Fe_grey.png")), tone(fe))

    maps = {name: rng.integers(0, 256, (20 + k, 10, 3), np.uint8)
            for k, name in enumerate(["Si.png", "Ti.tif", "Cr.bmp"])}
    (tmp_path / "maps").mkdir()
    for name, rgb in maps.items():
        Image.fromarray(rgb).save(tmp_path / "maps" / name)
    (tmp_path / "maps" / "notes.txt").write_text("not a map")
    Image.fromarray(np.zeros((2, 2), np.uint8)).save(tmp_path / "maps" / "Al-grey.png")
    done = run_script(every, tmp_path)
    assert done.returncode == 0, done.stderr
    made = sorted(os.listdir(tmp_path / "maps"))
    assert made == sorted([*maps, "notes.txt", "Al-grey.png", "Si-grey.png", "Ti-grey.png", "Cr-grey.png"])
    for name, rgb in maps.items():
        grey = np.asarray(Image.open(tmp_path / "maps" / (name.split(".")[0] + "-grey.png")))
        assert np.array_equal(grey, tone(rgb)), name


def test_daemon_thread_converting_at_exit():
    # The interpreter ends while daemon threads convert, some moments after
    # each has come to its first conversion: the process still ends
    # cleanly, with the main thread's status.
    code = """
        import threading, time, numpy as np, monovert
        image = np.random.default_rng(0).integers(0, 256, (2000, 2000, 3), np.uint8)
        converting = threading.Semaphore(0)
        def work():
            converting.release()
            while True:
                monovert.gray(image)
        for _ in range(3):
            threading.Thread(target=work, daemon=True).start()
        for _ in range(3):
            converting.acquire()
        time.sleep(DELAY)
    """
    for delay in [0.0, 0.01, 0.03, 0.05, 0.1, 0.2]:
        for _ in range(3):
            done = run_python(code.replace("DELAY", str(delay)))
            assert (done.returncode, done.stderr) == (0, ""), delay


# Places inside gray where a daemon thread gives the interpreter's lock up
# and takes it back in code not its own: the copy made when `out` lands on
# other pixels (NumPy's copy runs without the lock), an image's __array__
# and a count's __index__ (Python code that sleeps).  The interpreter ends
# meanwhile, some moments after each thread has come to its first call;
# each place, in fresh interpreters.
ENDED_INSIDE_GRAY = {
    "the copy for an out on other pixels": """
        image = np.random.default_rng(0).integers(0, 256, (1500, 1500, 3), np.uint8)
        def convert():
            monovert.gray(image, out=image.reshape(-1)[: 1500 * 1500].reshape(1500, 1500))
    """,
    "an image's __array__": """
        class Map:
            def __array__(self, dtype=None):
                time.sleep(0.001)
                return np.zeros((50, 50, 3), np.uint8)
        def convert():
            monovert.gray(Map())
    """,
    "the count of threads' __index__": """
        class Count:
            def __index__(self):
                time.sleep(0.001)
                return 2
        image = np.zeros((50, 50, 3), np.uint8)
        def convert():
            monovert.gray(image, threads=Count())
    """,
    # NumPy raises its MemoryError as a class and arguments; pybind11 makes
    # the exception of them, running its Python __init__, outside any call
    # the module guards.
    "the MemoryError of a copy that cannot be made": """
        from numpy.lib.stride_tricks import as_strided
        base = np.zeros(3, np.uint8)
        class Map:
            def __array__(self, dtype=None):
                return as_strided(base, (100000, 100000, 3), (0, 0, 1))
        out = as_strided(base[1:], (100000, 100000), (0, 0))
        def convert():
            try:
                monovert.gray(Map(), out=out)
            except MemoryError:
                pass
    """,
    "the MemoryError of new levels that cannot be made": """
        from numpy.lib.stride_tricks import as_strided
        image = as_strided(np.zeros(3, np.uint8), (100000, 100000, 3), (0, 0, 1))
        def convert():
            try:
                monovert.gray(image)
            except MemoryError:
                pass
    """,
    "a channel's __index__": """
        class Channel:
            def __index__(self):
                time.sleep(0.001)
                return 200
        def convert():
            monovert.gray_level(Channel(), 0, Channel())
    """,
}


# A copy of 30 GB fails at once with glibc's allocator (more than the
# machine holds); the sanitizer's allocator reserves it and the copy fills
# memory instead.
NEEDS_MEMORY_ERROR = [place for place in ENDED_INSIDE_GRAY if "MemoryError" in place]


@pytest.mark.parametrize("place", [
    pytest.param(place, marks=pytest.mark.skipif(
        UNDER_SANITIZER, reason="the sanitizer's allocator gives 30 GB where glibc's refuses it"))
    if place in NEEDS_MEMORY_ERROR else place
    for place in ENDED_INSIDE_GRAY])
def test_daemon_thread_ended_where_gray_gives_the_lock_up(place):
    code = textwrap.dedent("""
        import sys, threading, time, numpy as np, monovert
    """) + textwrap.dedent(ENDED_INSIDE_GRAY[place]) + textwrap.dedent("""
        converting = threading.Semaphore(0)
        def work():
            converting.release()
            while True:
                convert()
        for _ in range(3):
            threading.Thread(target=work, daemon=True).start()
        for _ in range(3):
            converting.acquire()
        time.sleep(float(sys.argv[1]))
    """)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [HERE, os.environ.get("PYTHONPATH")])))
    statuses = []
    for batch in range(5):
        runs = [subprocess.Popen([sys.executable, "-c", code, str(0.01 * k)], stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, env=env) for k in range(4)]
        for run in runs:
            said = run.communicate(timeout=120)
            statuses.append((run.returncode, said[1].decode()))
    assert statuses == [(0, "")] * 20


@FORK_BESIDE_THREADS
def test_fork_while_other_threads_convert():
    # Children forked at random moments of other threads' conversions (maps
    # of many colours: the tables are built and shared) convert correctly
    # and never hang.
    code = """
        import os, signal, threading, numpy as np, monovert
        rng = np.random.default_rng(5)
        image = rng.integers(0, 256, (700, 700, 3), np.uint8)
        want = monovert.gray(image.copy(), threads=1)
        stop = False
        def work(k):
            while not stop:
                monovert.gray(rng.integers(0, 256, (300, 400, 3), np.uint8) if k % 2 else image)
        threads = [threading.Thread(target=work, args=(k,)) for k in range(4)]
        for t in threads:
            t.start()
        statuses = []
        for _ in range(40):
            pid = os.fork()
            if pid == 0:
                signal.alarm(240)  # a child that hangs is killed, and seen
                os._exit(0 if np.array_equal(monovert.gray(image), want) else 1)
            statuses.append(os.waitpid(pid, 0)[1])
        stop = True
        for t in threads:
            t.join()
        print(statuses)
    """
    done = run_python(code, timeout=600)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == str([0] * 40)


@FORK_BESIDE_THREADS
@pytest.mark.skipif(not os.path.isdir("/proc/self/task"), reason="no /proc/self/task, where the helpers are seen")
def test_fork_in_a_signal_handler_during_a_conversion():
    # The handler forks while gray looks for signals, its helpers at work:
    # the child's gray cannot finish and says so; the parent's goes on,
    # stops where its handler raises, and converts whole after it.  The
    # conversion is minutes of work (a hundred billion pixels of one colour,
    # broadcast, into one byte), and the handler forks only once it sees the
    # helpers (threads of the process that were not there before), so the
    # fork falls inside it on a machine of any speed.  The handler stays for
    # the process's life, and the timer is stopped before the next case: no
    # alarm comes later to a default action.
    code = """
        import os, signal, numpy as np, monovert
        from numpy.lib.stride_tricks import as_strided
        image = np.random.default_rng(3).integers(0, 256, (1000, 1500, 3), np.uint8)
        want = monovert.gray(image, threads=1)
        n = 10**11
        long_image = np.broadcast_to(np.array([255, 128, 0], np.uint8), (n, 3))
        long_out = as_strided(np.zeros(1, np.uint8), (n,), (0,))

        class Forked(Exception):
            pass

        def threads_now():
            return len(os.listdir("/proc/self/task"))

        child, before = None, threads_now()
        def fork(*_):
            global child
            if child is not None or threads_now() <= before:
                return
            signal.setitimer(signal.ITIMER_REAL, 0)
            child = os.fork()
            if child:
                raise Forked
        signal.signal(signal.SIGALRM, fork)
        for threads in [2, 8]:
            child, before = None, threads_now()
            signal.setitimer(signal.ITIMER_REAL, 0.01, 0.01)
            try:
                monovert.gray(long_image, out=long_out, threads=threads)
            except RuntimeError as error:
                if child == 0:
                    os._exit(3 if "forked" in str(error) else 4)
                raise
            except Forked:
                pass
            if child == 0:
                os._exit(5)
            signal.setitimer(signal.ITIMER_REAL, 0)
            status = os.waitpid(child, 0)[1] if child else None
            print(os.waitstatus_to_exitcode(status) if child else "no fork",
                  np.array_equal(monovert.gray(image, threads=threads), want), flush=True)
    """
    done = run_python(code)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "3 True\n3 True\n", done.stdout


def test_ctrl_c_interrupts_a_long_conversion():
    # Some hundred billion pixels of one colour (broadcast, into one byte):
    # minutes of work, unless Ctrl-C ends it.  The child says it converts
    # once its one byte holds a level (the conversion under way, inside the
    # try), and Ctrl-C comes then.
    code = """
        import threading, time, numpy as np, monovert
        from numpy.lib.stride_tricks import as_strided
        n = 10**11
        image = np.broadcast_to(np.array([255, 128, 0], np.uint8), (n, 3))
        out = as_strided(np.zeros(1, np.uint8), (n,), (0,))
        def tell():
            while out[0] == 0:
                time.sleep(0.001)
            print("converting", flush=True)
        threading.Thread(target=tell, daemon=True).start()
        try:
            monovert.gray(image, out=out)
        except KeyboardInterrupt:
            print("interrupted", int(out[0]), flush=True)
    """
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [HERE, os.environ.get("PYTHONPATH")])))
    child = subprocess.Popen([sys.executable, "-c", textwrap.dedent(code)], stdout=subprocess.PIPE, text=True,
                             env=env)
    try:
        assert child.stdout.readline() == "converting\n"
        child.send_signal(signal.SIGINT)
        said, _ = child.communicate(timeout=300)
    finally:
        child.kill()
    assert child.returncode == 0 and said == "interrupted 201\n"


@pytest.mark.skipif(UNDER_SANITIZER or not hasattr(os, "fork"),
                    reason="the sanitizer's runtime reserves more address space than any limit")
def test_memory_running_out_is_a_memory_error():
    # Children of one process, each given a little more address space than
    # the last, convert with eight threads: up to some 8 MiB more, the memo
    # of the calling thread, then the first helper's stack, then that
    # helper's memo or the C++ runtime's data for it run out (the last in
    # steps of 16 KiB).  Each child gives the right levels or raises
    # MemoryError, and none aborts.
    code = """
        import os, resource, numpy as np, monovert
        from test_monovert import tone
        image = np.random.default_rng(6).integers(0, 256, (1500, 1500, 3), np.uint8)
        want = tone(image)
        out = np.empty(image.shape[:-1], np.uint8)
        used = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
        outcomes = {}
        for extra in [*range(0, 12 << 20, 1 << 16), *range(7 << 20, 9 << 20, 1 << 14)]:
            pid = os.fork()
            if pid == 0:
                soft, hard = resource.getrlimit(resource.RLIMIT_AS)
                resource.setrlimit(resource.RLIMIT_AS, (used + extra, hard))
                try:
                    monovert.gray(image, out=out, threads=8)
                    status = 0
                except MemoryError:
                    status = 1
                resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
                os._exit(status if status or np.array_equal(out, want) else 2)
            status = os.waitpid(pid, 0)[1]
            outcome = {0: "levels", 1 << 8: "MemoryError", 2 << 8: "wrong levels"}.get(status, f"status {status}")
            outcomes.setdefault(outcome, extra)
        print(sorted(outcomes))
    """
    done = run_python(code, timeout=600)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "['MemoryError', 'levels']"


@pytest.mark.parametrize("order, rgb", [("RGBA", [0, 1, 2]), ("BGRA", [2, 1, 0])])
def test_pixels_with_alpha(order, rgb):
    image = np.random.default_rng(7).integers(0, 256, (30, 40, 4), np.uint8)
    want = tone(image[..., rgb])
    assert np.array_equal(monovert.gray(image, order=order), want)
    assert np.array_equal(monovert.gray(image[:, ::-1], order=order), want[:, ::-1])
    monovert.gray(image, order=order, out=image[..., 3])  # the levels as the alpha channel
    assert np.array_equal(image[..., 3], want)


@pytest.mark.parametrize(
    "image, order, words",
    [
        (np.zeros((2, 2, 4), np.uint8), "RGB", ["(..., 3)", "(2, 2, 4)", "order='RGBA'", "order='BGRA'"]),
        (np.zeros((2, 2, 3), np.uint8), "RGBA", ["(..., 4)", "(2, 2, 3)", "order='RGB'"]),
        (np.zeros((2, 2, 3), np.uint8), "rgb", ["'RGB', 'BGR', 'RGBA' or 'BGRA'", "'rgb'"]),
    ],
)
def test_channel_count_and_order_must_agree(image, order, words):
    with pytest.raises(ValueError) as raised:
        monovert.gray(image, order=order)
    assert all(word in str(raised.value) for word in words), str(raised.value)


@pytest.mark.parametrize(
    "value, error",
    [
        (1.0, TypeError), (np.float64(1), TypeError), (np.float32(1), TypeError), (True, TypeError),
        (np.bool_(True), TypeError), (fractions.Fraction(1), TypeError), (decimal.Decimal(1), TypeError),
        ("1", TypeError), (None, TypeError), (256, ValueError), (-1, ValueError), (2**31, ValueError),
        (2**64, ValueError), (-(2**63) - 1, ValueError), (np.int64(300), ValueError),
    ],
)
def test_gray_level_takes_integers_0_to_255(value, error):
    for args in [(value, 0, 0), (0, value, 0), (0, 0, value)]:
        with pytest.raises(error):
            monovert.gray_level(*args)


@pytest.mark.parametrize("order", [None, 3, b"RGB", bytearray(b"BGR")])
def test_order_is_a_str(order):
    with pytest.raises(TypeError, match="order: expected a str"):
        monovert.gray(np.zeros((2, 3), np.uint8), order=order)


@pytest.mark.parametrize("order", ["", "rgb", "RGB ", "RGB\x00", "GRB", "\ud800", "RGB\ud800", "ＲＧＢ"])
def test_order_is_one_of_four(order):
    # Any str: one UTF-8 cannot hold too, named back as the caller wrote it.
    with pytest.raises(ValueError) as raised:
        monovert.gray(np.zeros((2, 3), np.uint8), order=order)
    assert str(raised.value) == "order must be 'RGB', 'BGR', 'RGBA' or 'BGRA', got " + repr(order)


def test_order_may_be_a_str_subclass():
    class Name(str):
        def __eq__(self, other):
            raise AssertionError("compared as Python objects")

        __hash__ = str.__hash__

    assert monovert.gray(np.array([[0, 0, 255, 9]], np.uint8), order=Name("BGRA")).tolist() == [255]


class Index:
    """An integer-like whose __index__ raises, or returns what it is given."""

    def __init__(self, result):
        self.result = result

    def __index__(self):
        if isinstance(self.result, BaseException):
            raise self.result
        return self.result


@pytest.mark.parametrize(
    "value, error",
    [(Index(RuntimeError("its own")), RuntimeError), (Index(KeyboardInterrupt()), KeyboardInterrupt),
     (Index(1.5), TypeError), (np.array([255]), TypeError)],
)
def test_what_index_raises_comes_through(value, error):
    with pytest.raises(error):
        monovert.gray_level(value, 0, 0)
    with pytest.raises(error):
        monovert.gray(np.zeros((2, 3), np.uint8), threads=value)


def test_integer_likes_are_integers():
    assert monovert.gray_level(Index(255), Index(128), 0) == 201
    assert monovert.gray(np.array([255, 128, 0], np.uint8), threads=Index(2)) == 201


def test_gray_level_takes_numpy_integers():
    assert monovert.gray_level(np.uint8(255), np.int64(128), np.int32(0)) == 201


@pytest.mark.parametrize("threads, error", [(0, ValueError), (-2, ValueError), (-(2**70), ValueError),
                                            (1.5, TypeError), (True, TypeError), (np.True_, TypeError),
                                            ("2", TypeError)])
def test_threads_must_be_a_positive_integer(threads, error):
    with pytest.raises(error):
        monovert.gray(np.zeros((4, 3), np.uint8), threads=threads)


def test_any_number_of_threads_gives_the_same_levels():
    image = np.random.default_rng(8).integers(0, 256, (1500, 1500, 3), np.uint8)
    want = tone(image)
    for threads in [1, 2, 3, 7, np.int64(4), 10**6, None]:
        assert np.array_equal(monovert.gray(image, threads=threads), want), threads


@pytest.mark.skipif(not hasattr(os, "sched_setaffinity"), reason="no affinity mask here")
def test_threads_follow_the_affinity_mask():
    # Pinned to one core, a conversion runs on the calling thread alone;
    # asked for four, it starts helpers.  The process's threads are counted
    # inside the conversion (minutes of broadcast work): by a handler of an
    # alarm, which runs where gray looks for signals, its helpers all started
    # by then; once the conversion has written its level, the handler counts
    # and stops it.
    code = """
        import os, signal, numpy as np, monovert
        from numpy.lib.stride_tricks import as_strided
        os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
        n = 10**11
        image = np.broadcast_to(np.array([0, 0, 255], np.uint8), (n, 3))
        out = as_strided(np.zeros(1, np.uint8), (n,), (0,))

        class Counted(Exception):
            pass

        def count(*_):
            if out[0] != 0:
                signal.setitimer(signal.ITIMER_REAL, 0)
                raise Counted(len(os.listdir("/proc/self/task")) - before)
        signal.signal(signal.SIGALRM, count)
        more = []
        for threads in [None, 4]:
            out[0] = 0
            before = len(os.listdir("/proc/self/task"))
            signal.setitimer(signal.ITIMER_REAL, 0.01, 0.01)
            try:
                monovert.gray(image, out=out, threads=threads)
            except Counted as counted:
                more.append(counted.args[0])
            finally:
                signal.setitimer(signal.ITIMER_REAL, 0)  # never left to outlive the run
        print(more)
    """
    done = run_python(code, timeout=300)
    assert done.returncode == 0, done.stderr
    alone, asked = eval(done.stdout)
    assert alone == 0 and asked == 3  # no helper; three helpers beside the caller


def test_out_on_the_images_own_memory_makes_no_copy():
    image = np.random.default_rng(9).integers(0, 256, (1000, 1000, 3), np.uint8)
    want = tone(image)
    tracemalloc.start()
    try:
        monovert.gray(image, out=image[..., 0])
        own_pixel = tracemalloc.get_traced_memory()[1]
        tracemalloc.reset_peak()
        monovert.gray(image, out=image.reshape(-1)[: want.size].reshape(want.shape))
        elsewhere = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert own_pixel < image.nbytes // 100  # no copy of the image
    assert elsewhere >= image.nbytes  # the documented copy


@pytest.mark.parametrize("main_first", [False, True])
def test_a_subinterpreter_is_refused_at_import(main_first):
    # (mod_wsgi runs each application in one by default.)  The import in it
    # fails with a message that says what to do, instead of waiting for
    # ever, and the main interpreter then imports and converts as usual.
    code = f"""
        import sys, warnings
        warnings.simplefilter("ignore")
        if {main_first}:
            import monovert
        import _xxsubinterpreters as interpreters
        sub = interpreters.create()
        interpreters.run_string(sub, '''import sys
        sys.path[:0] = {sys.path!r}
        try:
            import monovert
        except ImportError as e:
            print(e)
        ''')
        import monovert, numpy
        print(monovert.gray(numpy.zeros((2, 3, 3), numpy.uint8)).shape)
    """
    done = run_python(code, timeout=300)
    assert done.returncode == 0, done.stderr
    assert done.stdout == ("monovert runs in the main interpreter only, not in a subinterpreter "
                           "(under mod_wsgi: WSGIApplicationGroup %{GLOBAL})\n(2, 3)\n")
