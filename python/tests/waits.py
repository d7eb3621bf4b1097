"""Where a process's threads wait, as Linux tells it (/proc/PID/task/*/wchan,
the kernel function a sleeping thread sleeps in): a test waits until the run
it watches is seen waiting (for its pipe, say), instead of sleeping for a
time that a slower machine could outlast.  Imported by the tests and by the
scripts they run."""
import os
import threading
import time

# Only a hang is stopped by it: a wait that would otherwise never end.
GUARD = 120  # seconds

# The names a thread's sleep goes by, in the kernels of these years:
# waiting in poll (a pipe without a writer yet), reading an empty pipe.
POLL = ("poll",)  # do_sys_poll, poll_schedule_timeout
PIPE_READ = ("pipe_read", "pipe_wait")  # (anon_)pipe_read since Linux 5.5, pipe_wait before


def tasks(pid="self"):
    """The native ids of the process's threads."""
    return {int(task) for task in os.listdir(f"/proc/{pid}/task")}


def asleep_in(names, pid="self", besides=()):
    """A thread of the process, other than the caller and `besides` (native
    ids), asleep in a kernel function whose name holds one of `names`: its
    id, or None."""
    me = threading.get_native_id() if pid == "self" else None
    for task in tasks(pid) - {me, *besides}:
        try:
            with open(f"/proc/{pid}/task/{task}/wchan") as f:
                wchan = f.read()
        except OSError:  # (a thread that ended meanwhile)
            continue
        if any(name in wchan for name in names):
            return task
    return None


def wait_until(seen, what):
    """Waits until `seen()` is true; its value."""
    deadline = time.monotonic() + GUARD
    while not (found := seen()):
        if time.monotonic() > deadline:
            raise TimeoutError(f"{what} not seen in {GUARD} s")
        time.sleep(0.002)
    return found


def wait_until_asleep(names, pid="self", besides=(), until=None):
    """Waits until a thread is asleep in a function of these `names` (POLL:
    waiting for a pipe's first writer; PIPE_READ: for more of a pipe's
    bytes); its id.  Ends early, with None, once `until()` is true."""
    found = wait_until(lambda: asleep_in(names, pid, besides) or (until is not None and until()),
                       f"a thread asleep in {' or '.join(names)}")
    return found if found is not True else None


def wait_for_new_thread(known, pid="self"):
    """Waits until the process has a thread not among `known`; its id."""
    return min(wait_until(lambda: tasks(pid) - set(known), "a new thread"))


def where_threads_sleep_is_told():
    """Whether this system names the function a sleeping thread sleeps in: a
    thread reading an empty pipe is looked at until it is seen in the pipe's
    read, or seen asleep (state S) elsewhere again and again (in no named
    function, as under a sandbox's own /proc, or one of other names)."""
    if not os.path.isdir("/proc/self/task"):
        return False
    r, w = os.pipe()
    reader = threading.Thread(target=os.read, args=(r, 1))
    reader.start()
    try:
        elsewhere = 0
        while elsewhere < 50:
            where = f"/proc/self/task/{reader.native_id}"
            try:
                with open(f"{where}/stat") as f:
                    state = f.read().rsplit(")", 1)[1].split()[0]
                with open(f"{where}/wchan") as f:
                    wchan = f.read().strip()
            except OSError:
                return False
            if any(name in wchan for name in PIPE_READ):
                return True
            elsewhere = elsewhere + 1 if state == "S" else 0
            time.sleep(0.01)
        return False
    finally:
        os.write(w, b"x")
        reader.join()
        os.close(r)
        os.close(w)


SLEEP_UNTOLD = "this system does not say where a thread sleeps (/proc/PID/task/TID/wchan), which the test watches for"
