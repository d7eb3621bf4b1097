#!/usr/bin/python3
"""Compares folder::fold_name with Python's own Unicode: the key of a name is
unicodedata.normalize('NFD', ...) of its text, each byte that is not UTF-8
kept as it stands (the 'surrogateescape' error handler makes each such byte a
character of class 0, which no mark moves across), then each code point's
simple case folding.

Usage: fold_test.py FOLD_KEYS [RUNNER]   (RUNNER: Wine, for a Windows build)
"""
import random
import subprocess
import sys
import tempfile
import unicodedata


def simple_fold(ch):
    # CaseFolding's C and S lines: the one-code-point full folding, else the
    # one-code-point lower case (ẞ, the Greek capitals with prosgegrammeni).
    for mapped in (ch.casefold(), ch.lower()):
        if len(mapped) == 1:
            return mapped
    return ch


def expected_key(name):
    text = unicodedata.normalize('NFD', name.decode('utf-8', 'surrogateescape'))
    return ''.join(map(simple_fold, text)).encode('utf-8', 'surrogateescape')


def scalar_values(first, last):
    return [c for c in range(first, last + 1) if not 0xD800 <= c <= 0xDFFF]


def names():
    # Every code point alone, and in runs of 16 neighbours (marks of many
    # classes side by side, to be put in order).
    every = scalar_values(0, 0x10FFFF)
    yield from (chr(c).encode() for c in every)
    yield from (''.join(map(chr, every[i:i + 16])).encode() for i in range(0, len(every), 16))

    # Letters and marks mixed: accents and their letters, Hebrew and Thai
    # marks, kana and (half-width) dakuten, Hangul and jamo, Greek with
    # ypogegrammeni.
    pool = (scalar_values(0x41, 0x5A) + scalar_values(0x61, 0x7A) + scalar_values(0xC0, 0x17F) +
            scalar_values(0x300, 0x36F) + scalar_values(0x370, 0x3FF) + scalar_values(0x591, 0x5C7) +
            scalar_values(0xE31, 0xE4E) + scalar_values(0x1100, 0x11FF) + scalar_values(0x1DC0, 0x1DFF) +
            scalar_values(0x1E00, 0x1FFF) + scalar_values(0x302A, 0x302F) + scalar_values(0x3041, 0x30FF) +
            scalar_values(0xAC00, 0xAC40) + scalar_values(0xD780, 0xD7FF) + scalar_values(0xFF61, 0xFF9F) +
            scalar_values(0x10400, 0x1044F) + scalar_values(0x1D15E, 0x1D172) + [0x212A, 0x212B, 0x2126])
    rng = random.Random(1)
    mixed = [''.join(chr(rng.choice(pool)) for _ in range(rng.randrange(1, 13))).encode()
             for _ in range(30000)]
    yield from mixed
    # Long runs of marks, past the lengths that a sort handles by insertion.
    marks = scalar_values(0x300, 0x36F) + scalar_values(0x591, 0x5C7) + scalar_values(0x1DC0, 0x1DFF)
    yield from ((chr(rng.choice(pool)) + ''.join(chr(rng.choice(marks)) for _ in range(rng.randrange(17, 80)))).encode()
                for _ in range(3000))

    # Bytes that are not UTF-8: random bytes, and the mixed names with a
    # byte changed, left out or cut short.
    high = list(range(0x80, 0x100))
    for _ in range(30000):
        yield bytes(rng.choice(high) if rng.random() < 0.7 else rng.randrange(0x80)
                    for _ in range(rng.randrange(1, 13)))
    for name in mixed:
        b = bytearray(name)
        i = rng.randrange(len(b))
        action = rng.randrange(3)
        if action == 0:
            b[i] = rng.randrange(256)
        elif action == 1:
            del b[i]
        else:
            del b[i:]
        yield bytes(b)


def main():
    program, *runner = sys.argv[1:]
    inputs = list(names())
    # Through files, not pipes, standard error too: the first program that
    # Wine starts starts its services too, which keep its standard streams
    # open, and a pipe (this test's own, which CTest reads) would never end.
    with tempfile.TemporaryFile('w+') as given, tempfile.TemporaryFile('w+') as told, \
            tempfile.TemporaryFile('w+') as said:
        given.write(''.join(n.hex() + '\n' for n in inputs))
        given.seek(0)
        ended = subprocess.run(runner + [program], stdin=given, stdout=told, stderr=said)
        said.seek(0)
        sys.stderr.write(said.read())
        if ended.returncode != 0:
            sys.exit(f'{program} ended with {ended.returncode}')
        told.seek(0)
        keys = told.read().splitlines()
    if len(keys) != len(inputs):
        sys.exit(f'{len(inputs)} names, {len(keys)} keys')
    wrong = [(n, k) for n, k in zip(inputs, keys) if bytes.fromhex(k) != expected_key(n)]
    for name, key in wrong[:20]:
        print(f'{name.hex(" ")}: key {bytes.fromhex(key).hex(" ")}, expected {expected_key(name).hex(" ")}')
    print(f'{len(inputs)} names, {len(wrong)} keys wrong')
    sys.exit(1 if wrong else 0)


if __name__ == '__main__':
    main()
