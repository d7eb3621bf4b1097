"""Grey maps of element concentration from false-colour EPMA element maps.

An electron probe micro-analyser exports an element map in false colour: the
hue, not the brightness, gives the concentration.  ``gray`` turns such a map,
as a NumPy array, into grey levels that follow the concentration, exactly as
the ``monovert`` program does for BMP files; ``convert`` converts a map's
file, or every map in a folder and below, as the program does, by the
program's own code; ``convert_folder`` does a folder's maps one by one,
giving each map's result as it ends.
"""
import atexit
import os
import re
import signal
import sys
import threading
from typing import NamedTuple, Optional, Union


def _in_a_subinterpreter():
    """Whether this is one of several interpreters in the process (as under
    mod_wsgi's default settings), where the compiled module would wait for
    ever for the main interpreter's lock."""
    for name in ("_interpreters", "_xxsubinterpreters"):
        try:
            interpreters = __import__(name)
        except ImportError:
            continue
        return interpreters.get_current() != interpreters.get_main()
    return False


if _in_a_subinterpreter():
    raise ImportError("monovert runs in the main interpreter only, not in a subinterpreter "
                      "(under mod_wsgi: WSGIApplicationGroup %{GLOBAL})")

from . import _monovert  # noqa: E402

__version__ = _monovert.__version__
__all__ = ["convert", "convert_folder", "ConversionError", "FolderConversion", "MapResult", "gray",
           "gray_level", "__version__"]


class ConversionError(OSError):
    """A conversion by `convert` failed, as the ``monovert`` program fails.

    Attributes
    ----------
    status : int
        The program's exit status for the failure (see ``man monovert``):
        1 a file cannot be opened, or the output is (or may be) the input
        (``convert`` prints nothing, so standard output is an output like
        any other); 3 the input ends early or cannot be read; 4 a
        damaged PNG or TIFF; 24 a BMP but not 24-bit; 25 a TIFF of a kind
        not read, or libpng or libtiff missing; 26 a size refused; 42 not a
        BMP (nor a PNG or TIFF); 255 the output could not be written or
        closed.  For a folder: 1 the folder of maps cannot be read, or the
        folder of grey maps cannot be made; 5 a map failed or was skipped;
        6 the folder holds no map.
    message : str
        Why, in English (``str(error)`` too).
    message_ja : str
        Why, in the program's own Japanese words, as it prints them.
    results : list of MapResult or None
        For a folder, every map's result (those that converted too), in
        the order of the maps' paths; empty where the folder job failed
        before any map.  None for a file.
    """

    def __init__(self, status, message, message_ja, results=None):
        super().__init__(message)
        self.status = status
        self.message = message
        self.message_ja = message_ja
        self.results = results

    def __reduce__(self):
        return type(self), (self.status, self.message, self.message_ja, self.results)


class MapResult(NamedTuple):
    """How one map of a folder ended (`convert_folder`, `convert`).

    Attributes
    ----------
    map : str or bytes
        The map's path, below the folder of maps as it was given (bytes
        where the folder was given as bytes).  For a subfolder that could
        not be read, the subfolder's.
    grey : str or bytes or None
        The grey map's path, below the folder of grey maps; None where no
        grey map was named (a subfolder that could not be read, a named
        pipe or device).  Written only where `outcome` is "converted".
    outcome : {'converted', 'failed', 'skipped'}
        'skipped': a named pipe or device with a map's name (never opened),
        or a grey map whose name reaches one of the maps (never written).
    status : int
        The conversion's exit status, as `ConversionError.status` tells it
        for a file; 0 where it converted or where none ran to its end.
    reason : str or None
        Why it failed or was skipped, in English, as the program's line for
        the map says it; None where it converted.
    reason_ja : str or None
        The same in the program's own Japanese words.
    """

    map: Union[str, bytes]
    grey: Optional[Union[str, bytes]]
    outcome: str
    status: int
    reason: Optional[str]
    reason_ja: Optional[str]


_OUTCOMES = ("converted", "failed", "skipped")
_FORMATS = (None, "png", "tiff", "bmp")


def _fspath(path, name="path"):
    """os.fspath, its error naming the argument."""
    try:
        return os.fspath(path)
    except TypeError:
        if hasattr(type(path), "__fspath__"):
            raise  # the object's own path failed: its own words
        raise TypeError(f"{name}: expected a str, bytes or os.PathLike object, "
                        f"got {type(path).__name__}") from None


def _path(path, name):
    """A path as the system takes it, bytes, from a str, bytes or os.PathLike."""
    path = os.fsencode(_fspath(path, name))
    if b"\0" in path:
        raise ValueError(f"{name}: embedded null byte")
    return path


def convert(src, dst, format=None):
    """Converts the map in the file `src` into a grey map in the file `dst`,
    or every map in the folder `src` and below into the folder `dst`,
    exactly as the ``monovert`` program does.

    The program's own conversion, with its checks: the same bytes in `dst`
    as ``monovert SRC DST`` writes.  The input's format is known by its
    contents (a 24-bit BMP; on Linux also PNG and TIFF); the output's by
    its name: an 8-bit grey PNG for ``*.png``, an 8-bit grey TIFF for
    ``*.tif`` and ``*.tiff``, a 24-bit BMP for any other name.  `dst` is
    created (readable and writable by its owner alone) or overwritten, and
    never when it is `src` itself, by any name.

    A folder `src` is converted as ``monovert SRC DST`` converts one:
    every map in it and its subfolders (a file named ``.bmp``, ``.png``,
    ``.tif`` or ``.tiff``, in any case, not hidden) into the same tree
    under `dst`, made where absent, ``SRC/s1/Fe.bmp`` into
    ``DST/s1/Fe-grey.bmp``; each map in a process of its own (see
    `convert_folder`, which gives each map's result as it ends).

    Nothing is printed: the program's transcript (its geometry and progress
    lines) is left out; ``python -m monovert SRC DST`` prints it.

    Parameters
    ----------
    src, dst : str, bytes or os.PathLike
        The map, and the file to write; or the folder of maps, and the
        folder of grey maps.
    format : {None, 'png', 'tiff', 'bmp'}, optional
        For a folder, one format for every grey map (``*-grey.png``,
        ``*-grey.tif``, ``*-grey.bmp``); by default each map's own.  Not
        for a file, whose grey map's format is its name's: there it is a
        ValueError, as the program ends with its usage text (status 2) for
        ``--format`` with a file.

    Returns
    -------
    None or list of MapResult
        For a folder, every map's result, in the order of the maps' paths
        (byte order), each a converted one.

    Raises
    ------
    ConversionError
        Where the program fails, with its exit status as ``.status`` and
        its message in English (``.message``, ``str(error)``) and in
        Japanese (``.message_ja``).  `dst` is left as the program leaves it:
        untouched where it could not be opened or may be `src`; otherwise
        holding what was converted up to the failure.  For a folder: status
        1 where `src` cannot be read or `dst` cannot be made; 5 where any
        map failed or was skipped, the message the program's summary and
        its line for each such map, and every map's result as
        ``.results`` (the grey maps that converted are written); 6 where
        `src` holds no map.
    TypeError
        If a path is not a str, bytes or os.PathLike, or `format` not a
        str or None.
    ValueError
        If a path holds a NUL character, `format` is none of the three, or
        `format` is given for a file.
    RuntimeError
        For a folder, as `convert_folder` raises it.
    KeyboardInterrupt
        On Ctrl-C during a long conversion (from the main thread), within
        some hundredths of a second; `dst` then holds what was converted
        until then.  (A pipe that has stopped sending, or an output pipe
        that nobody reads, is waited on; an interlaced PNG, which libpng
        decodes whole first, stops once that is done.)  For a folder,
        within a tenth of a second or so: the conversions running are
        ended and their temporary files removed; the grey maps finished
        stay.

    Notes
    -----
    Runs with the interpreter's lock released: other threads go on
    meanwhile.  Conversions of files in one process take turns, one file
    at a time (the program's run is one conversion); `gray`, and the
    folder jobs, whose conversions run in processes of their own, run
    beside them.

    Examples
    --------
    >>> import monovert
    >>> monovert.convert("map.png", "map-grey.png")  # doctest: +SKIP
    >>> results = monovert.convert("maps", "grey", format="png")  # doctest: +SKIP
    """
    format = _format(format)
    if os.path.isdir(_path(src, "src")):
        return _convert_tree(src, dst, format)
    src, dst = _path(src, "src"), _path(dst, "dst")
    if format is not None:
        raise ValueError(f"format: a file's grey map has the format of its name ({os.fsdecode(dst)!r}); "
                         "format is for a folder of maps")
    status, message, message_ja = _monovert.convert(src, dst)
    if status != 0:
        raise ConversionError(status, _text(os.fsdecode(message)),
                              _text(message_ja.decode("utf-8", "surrogateescape")))


def _format(format):
    """The format argument checked: None, 'png', 'tiff' or 'bmp'."""
    if format is not None and not isinstance(format, str):
        raise TypeError(f"format: expected None or a str, got {type(format).__name__}")
    if format not in _FORMATS:
        raise ValueError(f"format: expected None, 'png', 'tiff' or 'bmp', got {format!r}")
    return format


def _convert_tree(src, dst, format):
    """convert for a folder: every result, or the ConversionError of the
    program's status."""
    with FolderConversion(src, dst, format) as job:
        results = sorted(job, key=lambda r: os.fsencode(r.map))
    if job.status == 0:
        return results
    texts = _monovert_texts()
    if job.status == 6:
        english, japanese = (t % os.fsdecode(_fspath(src)) for t in texts["no_maps"])
    else:
        lines = {True: [], False: []}
        for english_too in (True, False):
            k = 0 if english_too else 1
            counts = [sum(r.outcome == o for r in results) for o in _OUTCOMES]
            lines[english_too].append((texts["summary_1"][k] % tuple(counts[:2]) +
                                       texts["summary_2"][k] % counts[2]).rstrip("\n"))
            for r in results:
                if r.outcome == "converted":
                    continue
                line = texts[r.outcome][k] % os.fsdecode(r.map) + (r.reason if english_too else r.reason_ja)
                if r.status != 0:
                    line += texts["status_tail"][k] % r.status
                lines[english_too].append(line.rstrip("\n"))
        english, japanese = ("\n".join(lines[e]) for e in (True, False))
    raise ConversionError(job.status, english.rstrip("\n"), japanese.rstrip("\n"), results)


def _monovert_texts():
    """The program's texts that tell a folder job's end, (English, Japanese)."""
    return {key: (_monovert.text(name, True), _monovert.text(name, False)) for key, name in [
        ("no_maps", "FOLDER_NO_MAPS"), ("summary_1", "FOLDER_SUMMARY_1"), ("summary_2", "FOLDER_SUMMARY_2"),
        ("failed", "FOLDER_FAILED"), ("skipped", "FOLDER_SKIPPED"), ("status_tail", "STATUS_TAIL")]}


class FolderConversion:
    """The maps of a folder converted one by one, each map's result as it
    ends: what `convert_folder` returns.

    An iterator of `MapResult`, with ``len()`` (and ``.total``) the number
    of results it gives.  The conversions go on only while it is asked for
    the next result.  ``close()``, leaving a ``with`` block, or the object
    being collected ends the conversions running at once and removes their
    temporary files; the grey maps finished stay.

    Attributes
    ----------
    total : int
        The number of results: the maps found, and the subfolders that
        could not be read.
    status : int or None
        Once every map has ended, the program's exit status for the job: 0
        every map converted, 5 one failed or was skipped, 6 no map found;
        None before.
    """

    def __init__(self, maps, grey, format=None):
        self._job = None
        self._holds_signals = False
        self.status = None
        self.total = 0
        self._counts = [0, 0, 0]
        format = _format(format)
        self._bytes = isinstance(_fspath(maps, "maps"), bytes)
        maps, grey = _path(maps, "maps"), _path(grey, "grey")
        _prepare_workers()
        job = _monovert.FolderJob()
        self._holds_signals = _hold_ending_signals()
        try:
            status, message, message_ja = job.start(maps, grey, format or "own")
        except _EndedBySignal as ended:
            _end_by(ended.signum)
        except BaseException:
            self._give_signals_back()
            raise
        if status != 0:
            self._give_signals_back()
            raise ConversionError(status, _text(os.fsdecode(message)),
                                  _text(message_ja.decode("utf-8", "surrogateescape")), [])
        self._job = job
        self.total = job.count

    def __len__(self):
        return self.total

    def __iter__(self):
        return self

    def __next__(self):
        if self._job is None:
            raise StopIteration
        try:
            result = self._job.next()
        except _EndedBySignal as ended:  # (the job stopped as this passed)
            _end_by(ended.signum)
        if result is None:
            self.close()
            self.status = 6 if self.total == 0 else 5 if self._counts[1] + self._counts[2] else 0
            raise StopIteration
        outcome, map_path, grey_path, status, reason, reason_ja = result
        self._counts[outcome] += 1
        if not self._bytes:
            map_path, grey_path = os.fsdecode(map_path), os.fsdecode(grey_path)
        return MapResult(map_path, grey_path or None, _OUTCOMES[outcome], status, reason, reason_ja)

    def close(self):
        """Ends the conversions running at once and removes their temporary
        files; no map is started after.  The grey maps finished stay."""
        if self._job is not None:
            self._job.close()  # (refused while another thread steps it: the job stays)
            self._job = None
        self._give_signals_back()

    def _give_signals_back(self):
        if self._holds_signals:
            self._holds_signals = False
            _give_ending_signals_back()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __del__(self):
        self.close()

    def __repr__(self):
        done = sum(self._counts)
        return f"<monovert.FolderConversion: {done} of {self.total} maps ended>"


def convert_folder(maps, grey, format=None):
    """Converts every map in the folder `maps` and below into the folder
    `grey`, as ``monovert MAPS GREY`` does, giving each map's result as it
    ends.

    The same grey maps, with the same names, as the program writes:
    ``MAPS/s1/Fe.bmp`` into ``GREY/s1/Fe-grey.bmp``, names that one
    Windows or Mac disk would take for one file told apart by a number
    (``Fe-grey-2.tif`` for ``Fe.tiff`` beside ``Fe.tif``).  A map is a
    file named ``.bmp``, ``.png``, ``.tif`` or ``.tiff`` in any case, not
    hidden; links to files are read, links to folders never followed; the
    grey maps of an earlier run beside their maps are no maps.  Each map is
    converted by this interpreter, run as ``python -m monovert MAP
    TEMPORARY`` with this very package, in a process of its own, as many at
    once as the machine has processors (and memory for), into a hidden
    temporary file beside its grey map (``.monovert-*``) that takes the
    grey map's name only once it converted: a map that fails leaves no
    file, and an older grey map of that name stays.

    The folder is walked, and `grey` made, when this is called; the
    conversions go on while the result is iterated.

    Parameters
    ----------
    maps, grey : str, bytes or os.PathLike
        The folder of maps, and the folder of grey maps (made where
        absent, with the folders above it; it may be `maps` itself, the
        grey maps then beside their maps).
    format : {None, 'png', 'tiff', 'bmp'}, optional
        One format for every grey map (``*-grey.png``, ``*-grey.tif``,
        ``*-grey.bmp``); by default each map's own.

    Returns
    -------
    FolderConversion
        An iterator of `MapResult`, one for each map as it ends (in no
        fixed order), with ``len()`` and ``.total`` the number of results,
        so that ``tqdm(monovert.convert_folder(...))`` shows the progress.
        Its ``.status`` is the program's exit status once every map has
        ended: 0, 5 (a map failed or was skipped) or 6 (no map).  Paths are
        str, or bytes where `maps` was given as bytes.

    Raises
    ------
    ConversionError
        Status 1, where `maps` cannot be read or `grey` cannot be made (its
        ``.results`` empty).  A map that fails is a result, not an error.
    TypeError, ValueError
        As `convert` raises them for the paths and `format`.
    RuntimeError
        Where no Python interpreter is found to convert the maps with: an
        interpreter embedded in another program whose ``sys.executable``
        is not one, and none in ``sys.base_exec_prefix``.  Where SIGCHLD
        is not at its default in this process: ignored
        (``signal.SIG_IGN``), handled (a handler of Python's or a
        library's, which may reap the conversions), or set to leave no
        status (``SA_NOCLDWAIT``); any of them loses the conversions' exit
        statuses.  From the iterator's ``next()`` in a child forked from
        the process that made it (its conversions are that process's).
    KeyboardInterrupt
        On Ctrl-C during the walk (on the main thread), which stops it
        before `grey` is made; or while a result is waited for, within a
        tenth of a second or so: the conversions running are ended, their
        temporary files removed; the grey maps finished stay.

    Notes
    -----
    The conversions go on only while the next result is asked for.  Ending
    early (``break``, an exception, ``close()``, a ``with`` block's end, or
    the iterator collected) ends the conversions running at once and
    removes their temporary files.  The wait releases the interpreter's
    lock; folder jobs may run in several threads at once (each with its
    own processes), but one job is iterated by one thread at a time.

    The interpreter's end ends them too.  At exit, every job is stopped in
    whatever thread it is iterated (a daemon thread's next ``next()``
    raises SystemExit, which ends that thread quietly).  While a job made
    on the main thread is alive, SIGTERM and SIGHUP, where they have their
    default action, are this package's: each ends every job's
    conversions and removes their temporary files, then ends the process
    by the signal itself, as ``monovert MAPS GREY`` does; once no such job
    is left they have their default again.  A handler of your own for
    either is left as it is, and is yours to end the jobs in (``close()``).

    Examples
    --------
    >>> import monovert
    >>> for r in monovert.convert_folder("maps", "grey"):  # doctest: +SKIP
    ...     if r.outcome != "converted":
    ...         print(r.map, r.reason)
    """
    return FolderConversion(maps, grey, format)


# At exit every job is stopped, in whatever thread it is stepped (a daemon
# thread's is stopped there, and its next() raises SystemExit): its
# conversions are processes that would go on, and their temporary files
# would stay.
atexit.register(_monovert.end_jobs)


# SIGTERM and SIGHUP, while a job started on the main thread is alive,
# end the interpreter as the program ``monovert MAPS GREY`` ends on them:
# every job's conversions ended and their temporary files removed, then
# the process ended by the signal itself.  Taken only from their default
# (a handler of the program's own, or an ignored signal, stays as it is),
# and given back to it once no such job is left.
# (POSIX only: on Windows a console's end is no signal.)
_ENDING_SIGNALS = [signal.SIGTERM, signal.SIGHUP] if os.name == "posix" else []
_signals_taken = []
_signal_holders = 0


class _EndedBySignal(BaseException):
    """Raised by the handler inside a job's next(), which stops that job as
    it passes; FolderConversion then ends the process by the signal."""

    def __init__(self, signum):
        super().__init__(signum)
        self.signum = signum


def _on_ending_signal(signum, frame):
    if _monovert.end_jobs():  # a job stepped here, by this very frame's caller
        raise _EndedBySignal(signum)
    _end_by(signum)


def _end_by(signum):
    """Ends the process by the signal, as its default would have, once every
    job has stopped (its output flushed first, as the program's is)."""
    _monovert.end_jobs()
    for stream in (sys.stdout, sys.stderr):
        try:
            stream.flush()
        except Exception:
            pass
    signal.signal(signum, signal.SIG_DFL)
    signal.pthread_sigmask(signal.SIG_UNBLOCK, [signum])
    os.kill(os.getpid(), signum)
    os._exit(128 + signum)


def _hold_ending_signals():
    """Takes SIGTERM and SIGHUP where they have their default, on the main
    thread (where alone a handler may be set): whether this job holds them."""
    global _signal_holders
    if threading.current_thread() is not threading.main_thread():
        return False
    if _signal_holders == 0:
        for s in _ENDING_SIGNALS:
            if signal.getsignal(s) == signal.SIG_DFL:
                signal.signal(s, _on_ending_signal)
                _signals_taken.append(s)
    _signal_holders += 1
    return True


def _give_ending_signals_back():
    """Gives them their default back once no job holds them (where the
    handler is still this module's).  Off the main thread they stay taken
    until a later job gives them back: the handler, with no job alive, ends
    the process as the default does."""
    global _signal_holders
    _signal_holders -= 1
    if _signal_holders == 0 and threading.current_thread() is threading.main_thread():
        while _signals_taken:
            s = _signals_taken.pop()
            if signal.getsignal(s) is _on_ending_signal:
                signal.signal(s, signal.SIG_DFL)

# The folder that holds this package: the conversions import it from there.
_PACKAGE_PARENT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# A conversion's process: the interpreter with this process's flags, its
# paths decoded and encoded in UTF-8 (so that any name's bytes come back as
# they were), this very package first on its path, then the program's run
# as python -m monovert MAP TEMPORARY gives it, with its exit status.  A
# package that cannot be imported there (or a run that raises) ends it with
# 127, which the program tells as a conversion that failed with that status
# (where Python's 1 would read as a map that cannot be opened).  It ends by
# os._exit, its output flushed: the user's environment may ask the
# interpreter for its prompt after the script (PYTHONINSPECT), which would
# read standard input and end with 0.
_WORKER = """import os, sys
sys.path.insert(0, sys.argv.pop(1))
try:
    from monovert.__main__ import main
    status = main()
except BaseException:
    import traceback
    traceback.print_exc()
    status = 127
for stream in (sys.stdout, sys.stderr):
    try:
        stream.flush()
    except Exception:
        pass
os._exit(status)
"""


def _interpreter(strict=True):
    """The Python interpreter that runs this one's code: sys.executable, or
    where this one is embedded in another program (sys.executable that
    program, or empty) the interpreter of the same version installed with
    it.  None where there is none (with `strict` False, sys.executable)."""
    version = f"{sys.version_info[0]}.{sys.version_info[1]}"
    candidates = [sys.executable, getattr(sys, "_base_executable", None)]
    for prefix in dict.fromkeys([sys.exec_prefix, sys.base_exec_prefix]):
        candidates += [os.path.join(prefix, "bin", f"python{version}"), os.path.join(prefix, "python.exe")]
    for path in candidates:
        if (path and re.fullmatch(r"(python|pypy)[0-9.]*[a-z]*(\.exe)?", os.path.basename(path), re.I)
                and os.path.isfile(path) and os.access(path, os.X_OK)):
            return path
    return None if strict else sys.executable


def _worker_command(strict=True):
    """The command that converts one map, before its two paths."""
    interpreter = _interpreter(strict)
    if not interpreter:
        raise RuntimeError("monovert: no Python interpreter to convert each map of a folder in "
                           f"(sys.executable is {sys.executable!r}, and none is in {sys.base_exec_prefix!r})")
    flags = sys.flags
    words = [interpreter]
    words += ["-I"] if flags.isolated else (["-E"] if flags.ignore_environment else []) + \
        (["-s"] if flags.no_user_site else [])
    words += ["-S"] if flags.no_site else []
    words += ["-P"] if sys.version_info >= (3, 11) and not flags.isolated else []
    words += ["-X", "utf8", "-c", _WORKER, _PACKAGE_PARENT]
    return [os.fsencode(w) for w in words]


_workers_prepared = False


def _prepare_workers(strict=True):
    """Tells the program how to convert each map: once, before the first
    folder job (the program's default, this process's own executable, is
    the interpreter, which would run a map as a script)."""
    global _workers_prepared
    if not _workers_prepared:
        _monovert.set_worker_command(_worker_command(strict))
        _workers_prepared = True


def _text(kept):
    """The program's failure lines (the English in the file system's
    encoding, with the paths as given; the Japanese in UTF-8, whatever the
    locale) as one str, a line each (without the blank lines that part
    them from the progress line)."""
    return "\n".join(line for line in kept.split("\n") if line)


def gray(image, *, order="RGB", out=None, threads=None):
    """Grey levels of element concentration from a false-colour EPMA element map.

    Each pixel's colour becomes one grey level, 0 (black) to 255 (white),
    brighter for a higher concentration, exactly as the ``monovert`` program
    writes it: red, white and every grey give 255; from red through orange
    and yellow towards green the level falls (yellow 147, orange 201);
    green, cyan, blue and magenta give dark levels, 5 to 94, darker the
    dimmer the colour.

    Parameters
    ----------
    image : array_like of uint8, shape (..., 3) or (..., 4)
        The map's pixels, any leading shape (a whole map, a crop, a stack of
        maps, one pixel); any view NumPy makes, read-only or not.  Anything
        that is not an ndarray is converted by ``numpy.asarray`` first.  A
        masked array (``numpy.ma``) gives a masked array of levels: a pixel
        is masked where any of its colour channels is.
    order : {'RGB', 'BGR', 'RGBA', 'BGRA'}, optional
        The order of the channels on the last axis: 'RGB' (default) as
        Pillow, imageio and tifffile give them, 'BGR' as a 24-bit BMP file
        stores them; 'RGBA' and 'BGRA' for four channels (a PNG with alpha,
        a 32-bit BMP), the alpha channel ignored.
    out : ndarray of uint8, shape image.shape[:-1], optional
        An array to fill with the levels instead of a new one: any writable
        view.  It may be the image's own memory: each level written into a
        byte of its own pixel (``out=image[..., 0]``) needs no copy; where
        levels would land on other pixels, the image is copied first.  For
        a masked image, a masked array.  A masked `out` gets the image's
        mask in place of its own (none masked for a plain image); one with a
        hard mask, which keeps its masked values, is refused.
    threads : int, optional
        How many threads convert a large image, at most: by default the
        cores this process may run on (its affinity mask); give 1 where the
        caller already runs one conversion per core (dask, joblib).  More
        than 1024 is taken as 1024, and an image gets no more threads than
        it has millions of pixels.

    Returns
    -------
    ndarray of uint8, shape image.shape[:-1]
        The grey levels; `out` itself when given.  A new array is laid out
        in memory as the image is (C order for a C-ordered image, Fortran
        order for a Fortran-ordered or transposed one), as NumPy's own
        functions do.  A broadcast axis (of step 0) has no order of its
        own and keeps its place as in C order: a broadcast of a C-ordered
        array, or of one pixel, gives C order.

    Raises
    ------
    TypeError
        If `image` or `out` is not of dtype uint8, `out` is not an ndarray
        (a masked one for a masked image), or `threads` is not an integer.
    ValueError
        If the last axis of `image` does not match `order`, `out` does not
        have the shape ``image.shape[:-1]``, is read-only or is masked
        with a hard mask, `order` is not one of the four, or `threads` is
        below 1.
    MemoryError
        If memory for the conversion runs out.
    KeyboardInterrupt
        On Ctrl-C during a long conversion, within some hundredths of a
        second; `out` then holds levels for part of the image.

    Notes
    -----
    The conversion runs with the interpreter's lock released: several
    threads may convert at once.  The function pickles by name, so process
    pools and dask's schedulers can send it to their workers.

    Examples
    --------
    >>> import numpy as np, monovert
    >>> monovert.gray(np.array([[255, 0, 0], [255, 255, 0], [0, 0, 255]], np.uint8))
    array([255, 147,  94], dtype=uint8)
    >>> bgr = np.array([[[0, 0, 255], [0, 255, 255]]], np.uint8)  # as a BMP file holds them
    >>> monovert.gray(bgr, order="BGR")
    array([[255, 147]], dtype=uint8)
    """
    # (NumPy is imported by the first call that needs it: the program, run
    # as `monovert`, starts without it.  Before it, no array is masked.)
    numpy = sys.modules.get("numpy")
    if numpy is not None and (isinstance(image, numpy.ma.MaskedArray) or isinstance(out, numpy.ma.MaskedArray)):
        return _masked_gray(image, order, out, threads)
    return _monovert.gray(image, order, out, threads)


def _masked_gray(image, order, out, threads):
    """gray for a masked image or a masked out: the levels of the image's
    data, masked where any colour channel of a pixel is (the alpha channel
    aside); none masked for a plain image."""
    import numpy
    masked_image = isinstance(image, numpy.ma.MaskedArray)
    if masked_image and out is not None and not isinstance(out, numpy.ma.MaskedArray):
        raise TypeError("out: expected a masked array (numpy.ma) for a masked image, to keep its mask; "
                        f"got {type(out).__name__}")
    if out is not None and out.hardmask:
        raise ValueError("out: a masked array with a hard mask keeps its masked values and mask; "
                         "soften it first (out.soften_mask())")
    data = numpy.ma.getdata(image) if masked_image else image
    levels = _monovert.gray(data, order, None if out is None else numpy.ma.getdata(out), threads)
    if out is None:
        return numpy.ma.MaskedArray(levels, mask=numpy.ma.getmaskarray(image)[..., :3].any(axis=-1))
    out.mask = numpy.ma.getmaskarray(image)[..., :3].any(axis=-1) if masked_image else False
    return out


def gray_level(r, g, b):
    """The grey level of one colour.

    Parameters
    ----------
    r, g, b : int
        The colour's red, green and blue channels, each an integer 0..255
        (Python's or NumPy's; not a bool, a float or a fraction).

    Returns
    -------
    int
        Its grey level, 0..255, as `gray` gives it.

    Raises
    ------
    TypeError
        If a channel is not an integer.
    ValueError
        If a channel lies outside 0..255.

    Each error names the channel: ``g: expected an integer 0..255, got 256``.

    Examples
    --------
    >>> import monovert
    >>> monovert.gray_level(255, 128, 0)
    201
    """
    return _monovert.gray_level(r, g, b)
