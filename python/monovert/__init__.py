"""Grey maps of element concentration from false-colour EPMA element maps.

An electron probe micro-analyser exports an element map in false colour: the
hue, not the brightness, gives the concentration.  ``gray`` turns such a map,
as a NumPy array, into grey levels that follow the concentration, exactly as
the ``monovert`` program does for BMP files; ``convert`` converts a map's
file as the program does, by the program's own code.
"""
import os
import sys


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
__all__ = ["convert", "ConversionError", "gray", "gray_level", "__version__"]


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
        closed.
    message : str
        Why, in English (``str(error)`` too).
    message_ja : str
        Why, in the program's own Japanese words, as it prints them.
    """

    def __init__(self, status, message, message_ja):
        super().__init__(message)
        self.status = status
        self.message = message
        self.message_ja = message_ja

    def __reduce__(self):
        return type(self), (self.status, self.message, self.message_ja)


def _path(path, name):
    """A path as the system takes it, bytes, from a str, bytes or os.PathLike."""
    try:
        path = os.fspath(path)
    except TypeError:
        if hasattr(type(path), "__fspath__"):
            raise  # the object's own path failed: its own words
        raise TypeError(f"{name}: expected a str, bytes or os.PathLike object, "
                        f"got {type(path).__name__}") from None
    path = os.fsencode(path)
    if b"\0" in path:
        raise ValueError(f"{name}: embedded null byte")
    return path


def convert(src, dst):
    """Converts the map in the file `src` into a grey map in the file `dst`,
    exactly as the ``monovert`` program does.

    The program's own conversion, with its checks: the same bytes in `dst`
    as ``monovert SRC DST`` writes.  The input's format is known by its
    contents (a 24-bit BMP; on Linux also PNG and TIFF); the output's by
    its name: an 8-bit grey PNG for ``*.png``, an 8-bit grey TIFF for
    ``*.tif`` and ``*.tiff``, a 24-bit BMP for any other name.  `dst` is
    created (readable and writable by its owner alone) or overwritten, and
    never when it is `src` itself, by any name.

    Nothing is printed: the program's transcript (its geometry and progress
    lines) is left out; ``python -m monovert SRC DST`` prints it.

    Parameters
    ----------
    src, dst : str, bytes or os.PathLike
        The map, and the file to write.

    Raises
    ------
    ConversionError
        Where the program fails, with its exit status as ``.status`` and
        its message in English (``.message``, ``str(error)``) and in
        Japanese (``.message_ja``).  `dst` is left as the program leaves it:
        untouched where it could not be opened or may be `src`; otherwise
        holding what was converted up to the failure.
    TypeError
        If a path is not a str, bytes or os.PathLike.
    ValueError
        If a path holds a NUL character.
    KeyboardInterrupt
        On Ctrl-C during a long conversion (from the main thread), within
        some hundredths of a second; `dst` then holds what was converted
        until then.  (A pipe that has stopped sending, or an output pipe
        that nobody reads, is waited on; an interlaced PNG, which libpng
        decodes whole first, stops once that is done.)

    Notes
    -----
    Runs with the interpreter's lock released: other threads go on
    meanwhile.  Conversions in one process take turns, one file at a time
    (the program's run is one conversion); `gray` runs beside them.

    Examples
    --------
    >>> import monovert
    >>> monovert.convert("map.png", "map-grey.png")  # doctest: +SKIP
    """
    src, dst = _path(src, "src"), _path(dst, "dst")
    status, message, message_ja = _monovert.convert(src, dst)
    if status != 0:
        raise ConversionError(status, _text(os.fsdecode(message)),
                              _text(message_ja.decode("utf-8", "surrogateescape")))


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
