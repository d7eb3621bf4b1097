#!/usr/bin/python3
"""The manual page where it is read.

    manual_test.py man SOURCE_DIR    man on terminals with and without a locale
    manual_test.py text SOURCE_DIR   the Windows zip's monovert.txt

The lines that the program prints in Japanese are taken from the page's
source (its quoted strings that are not ASCII), never from a rendering.
"""
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile

SKIP = 77  # SKIP_RETURN_CODE

mode, source = sys.argv[1], pathlib.Path(sys.argv[2])
page = source / "doc" / "monovert.1"
japanese = [m.group(1) for m in re.finditer(r'"([^"\n]*[^\x00-\x7f][^"\n]*)"', page.read_text(encoding="utf-8"))]
assert len(japanese) >= 5, japanese


def no_locale(**more):
    env = {k: v for k, v in os.environ.items() if not k.startswith("LC_") and k not in ("LANG", "LANGUAGE")}
    env.update(more)
    return env


def man(env, *options):
    run = subprocess.run(["man", *options, "-l", str(page)], env=env, capture_output=True, timeout=120)
    return run.returncode, run.stdout.decode("utf-8", "replace"), run.stderr.decode("utf-8", "replace")


if mode == "man":
    if shutil.which("man") is None:
        print("man is not installed: nothing to read the page with")
        sys.exit(SKIP)
    # LANG unset: man renders for ASCII, which has no Japanese glyphs.  Not
    # a warning (troff warned of each character), and each line said to be
    # one in Japanese, its English after it.
    for env in (no_locale(MANWIDTH="80"), no_locale(MANWIDTH="80", LANG="", LC_ALL="")):
        status, out, err = man(env)
        assert status == 0 and err == "", (status, err[:2000])
        # Once for each line, and once where the description says so.
        told = " ".join(out.split()).count("a line in Japanese")
        assert told == len(japanese) + 1, (told, len(japanese))
        assert not re.search(r"[^\x00-\x7f]", out), "not ASCII without a locale"
    # Under a UTF-8 locale the lines themselves, whole, with man's own
    # warnings on.
    status, out, err = man(no_locale(MANWIDTH="80", LANG="C.UTF-8"), "--warnings")
    assert status == 0 and err == "", (status, err[:2000])
    for line in japanese:
        assert line in out, line
    assert " ".join(out.split()).count("a line in Japanese") == 1
    # groff's own check, every warning on, for either kind of device.
    for device in ("ascii", "utf8"):
        run = subprocess.run(["groff", "-k", "-Kutf8", "-ww", "-z", "-man", f"-T{device}", str(page)],
                             env=no_locale(), capture_output=True, timeout=120)
        assert run.returncode == 0 and run.stderr == b"", (device, run.stderr.decode("utf-8", "replace")[:2000])
    print(f"no warning; {len(japanese)} Japanese lines, told as such in ASCII and shown in UTF-8")

elif mode == "text":
    # (The Windows zip's text is rendered by groff, which a minimal Debian
    # does not have.)
    if shutil.which("groff") is None:
        print("groff is not installed: nothing renders the page as the Windows zip's text")
        sys.exit(SKIP)
    # Rendered as the package rule renders it, with no locale set (as in a
    # fresh container).
    with tempfile.TemporaryDirectory() as work:
        text = pathlib.Path(work) / "monovert.txt"
        subprocess.run(["sh", str(source / "doc" / "manual-text.sh"), str(page), str(text)],
                       env=no_locale(), check=True, timeout=120)
        data = text.read_bytes()
        left = sorted(p.name for p in pathlib.Path(work).iterdir())
    assert left == ["monovert.txt"], left
    assert data.startswith(b"\xef\xbb\xbf"), data[:16]
    body = data[3:].decode("utf-8")  # strict: every byte UTF-8
    lines = body.split("\r\n")
    assert lines[-1] == "" and all("\n" not in line and "\r" not in line for line in lines[:-1]), \
        "every line ends in CR LF"
    assert not re.search("[\b\x1b]", body), "overstrikes or escape sequences left"
    for line in japanese:
        assert line in body, line
    assert " ".join(body.split()).count("a line in Japanese") == 1
    for heading in ("SYNOPSIS", "EXIT STATUS", "PNG AND TIFF MAPS", "WINDOWS"):
        assert f"\r\n{heading}\r\n" in data[3:].decode("utf-8"), heading
    print(f"UTF-8 with a BOM and CR LF; all {len(japanese)} Japanese lines of the page in it")

else:
    sys.exit(f"unknown mode {mode}")
