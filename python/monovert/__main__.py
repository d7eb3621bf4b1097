"""The program monovert: ``monovert IN OUT`` (the command pip installs) and
``python -m monovert IN OUT``, run by the program's own code: the same
transcript on standard output, the same exit statuses, the same bytes."""
import os
import signal
import sys

from . import _monovert


def main():
    """Runs the program with this process's arguments; its exit status."""
    if sys.stdout is not None:
        sys.stdout.flush()  # anything Python printed goes first
    arguments = [b"monovert"] + [os.fsencode(a) for a in sys.argv[1:]]
    try:
        return _monovert.run_command(arguments)
    except KeyboardInterrupt:
        # Ended by Ctrl-C as the program is: by the signal, no traceback.
        signal.signal(signal.SIGINT, signal.SIG_DFL)
        os.kill(os.getpid(), signal.SIGINT)
        raise


if __name__ == "__main__":
    sys.exit(main())
