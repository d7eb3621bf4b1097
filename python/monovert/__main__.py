"""The program monovert: ``monovert IN OUT`` (the command pip installs) and
``python -m monovert IN OUT``, run by the program's own code: the same
transcript on standard output, the same exit statuses, the same bytes."""
import os
import signal
import sys
import threading

from . import _monovert, _prepare_workers


def _locale_as_started():
    """Gives LC_CTYPE back the value this process was started with, where the
    interpreter changed it to a UTF-8 locale of its own (its coercion of the
    C locale): the program speaks the code page of the terminal's locale."""
    try:
        with open("/proc/self/environ", "rb") as f:  # the environment at exec
            started = dict(v.partition(b"=")[::2] for v in f.read().split(b"\0") if v)
    except OSError:
        return
    now = os.environb.get(b"LC_CTYPE")
    if now == started.get(b"LC_CTYPE") or now not in (b"C.UTF-8", b"C.utf8", b"UTF-8"):
        return
    if b"LC_CTYPE" in started:
        os.environb[b"LC_CTYPE"] = started[b"LC_CTYPE"]
    else:
        del os.environb[b"LC_CTYPE"]


_TAKEN = [getattr(signal, name) for name in ("SIGINT", "SIGTERM", "SIGHUP") if hasattr(signal, name)]


def main():
    """Runs the program with this process's arguments; its exit status."""
    if sys.stdout is not None:
        sys.stdout.flush()  # anything Python printed goes first
    _locale_as_started()
    arguments = [b"monovert"] + [os.fsencode(a) for a in sys.argv[1:]]
    # A folder's maps are converted each by this interpreter, as
    # `python -m monovert MAP TEMPORARY`, not by the program's default (this
    # process's executable, the interpreter, given the map as a script).
    _prepare_workers(strict=False)
    # The folder job takes Ctrl-C, SIGTERM and SIGHUP over while it runs (it
    # stops its conversions, then ends by the signal); a run called from
    # Python code gives them back to Python's handlers after.
    handlers = {}
    if threading.current_thread() is threading.main_thread():
        handlers = {s: signal.getsignal(s) for s in _TAKEN if signal.getsignal(s) is not None}
    try:
        return _monovert.run_command(arguments)
    except KeyboardInterrupt:
        # Ended by Ctrl-C as the program is: by the signal, no traceback.
        signal.signal(signal.SIGINT, signal.SIG_DFL)
        os.kill(os.getpid(), signal.SIGINT)
        raise
    finally:
        for taken, handler in handlers.items():
            signal.signal(taken, handler)


if __name__ == "__main__":
    sys.exit(main())
