"""The Python module against an independent formulation of the tone function
(in NumPy, here), against the documented colours, and against the bytes the
monovert program writes."""
import os
import subprocess
import threading

import numpy as np
import pytest

import monovert


def tone(rgb):
    """The tone function in NumPy, step by step as it is defined: the hue
    angle from atan2, the near-white rule, the hue ramp, the dark ramp."""
    R, G, B = (rgb[..., k].astype(np.int32) for k in range(3))
    r, g, b = (c.astype(np.float64) for c in (R, G, B))
    h = np.arctan2((g - b) * 0.866, r - (g + b) * 0.5)
    h = np.where(h < 0.0, h + 6.2832, h)
    with np.errstate(divide="ignore", invalid="ignore"):
        p = r / g
        p = np.where(p < 1.0, 1.0 / p, p)
        q = r / b
        q = np.where(q < 1.0, 1.0 / q, q)
    white = (R > 150) & (G > 150) & (B > 100) & (p < 1.1) & (q < 1.1)
    hue = np.trunc(255.0 - h * 102.5)
    dark = np.trunc(np.sqrt(np.maximum(np.maximum(R, G), B) / 255.0) * 94.0)
    return np.where(white, 255, np.where(h < 1.745, hue, dark)).astype(np.uint8)


def all_colours(first, count):
    """`count` colours from 0xRRGGBB = first on, as an (count, 3) RGB array."""
    c = np.arange(first, first + count, dtype=np.uint32)
    return np.stack([(c >> 16) & 255, (c >> 8) & 255, c & 255], axis=-1).astype(np.uint8)


# (R, G, B) and the documented grey level.
DOCUMENTED = [
    ((0, 0, 0), 255), ((128, 128, 128), 255), ((255, 255, 255), 255), ((1, 0, 0), 255),
    ((255, 0, 0), 255), ((255, 1, 0), 254), ((255, 0, 1), 94), ((255, 255, 0), 147),
    ((255, 128, 0), 201), ((200, 255, 0), 126), ((0, 255, 0), 94), ((0, 255, 255), 94),
    ((0, 0, 255), 94), ((255, 0, 255), 94), ((0, 100, 100), 58), ((0, 0, 50), 41),
    ((0, 1, 0), 5), ((0, 0, 1), 5), ((10, 10, 9), 147), ((10, 9, 10), 18),
    ((200, 190, 185), 255), ((200, 190, 101), 157), ((151, 151, 140), 255),
    ((151, 150, 140), 156), ((150, 151, 140), 139), ((220, 200, 210), 87),
    ((219, 200, 210), 255), ((255, 230, 101), 163), ((100, 150, 50), 93),
    ((128, 200, 56), 93), ((100, 50, 150), 72),
]


def test_documented_colours():
    colours = np.array([c for c, _ in DOCUMENTED], np.uint8)
    levels = [level for _, level in DOCUMENTED]
    assert monovert.gray(colours).tolist() == levels
    assert monovert.gray(colours[:, ::-1], order="BGR").tolist() == levels
    assert [monovert.gray_level(*c) for c, _ in DOCUMENTED] == levels
    assert tone(colours).tolist() == levels  # the formulation the other tests trust


def test_every_colour_equals_the_tone_function():
    step = 1 << 20
    for first in range(0, 1 << 24, step):
        rgb = all_colours(first, step)
        got = monovert.gray(rgb)
        want = tone(rgb)
        if not np.array_equal(got, want):
            bad = np.flatnonzero(got != want)[0]
            pytest.fail(f"colour {rgb[bad].tolist()}: {got[bad]}, expected {want[bad]}")


def read_bmp_pixels(path):
    """The pixel rows of a bottom-up 24-bit BMP as (height, width, 3), file order."""
    data = np.fromfile(path, np.uint8)
    width = int(data[18:22].view("<i4")[0])
    height = int(data[22:26].view("<i4")[0])
    row = (3 * width + 3) & ~3
    rows = data[54:54 + height * row].reshape(height, row)
    return rows[:, :3 * width].reshape(height, width, 3)


def test_sample_map_as_the_program_writes_it(tmp_path):
    sample = os.environ.get("MONOVERT_SAMPLE")
    program = os.environ.get("MONOVERT_PROGRAM")
    if not sample or not program:
        pytest.skip("MONOVERT_SAMPLE and MONOVERT_PROGRAM name the sample map and the program")
    out = tmp_path / "grey.bmp"
    run = subprocess.run([program, sample, str(out)], stdout=subprocess.DEVNULL)
    assert run.returncode == 0
    bgr = read_bmp_pixels(sample)
    written = read_bmp_pixels(out)
    assert np.array_equal(written[..., 0], written[..., 2])
    assert np.array_equal(monovert.gray(bgr, order="BGR"), written[..., 0])
    assert np.array_equal(monovert.gray(bgr[..., ::-1]), written[..., 0])


def test_layouts_give_the_same_levels():
    rng = np.random.default_rng(7)
    image = rng.integers(0, 256, size=(6, 40, 50, 3), dtype=np.uint8)
    want = tone(image)
    layouts = {
        "C order": image,
        "Fortran order": np.asfortranarray(image),
        "transposed": image.transpose(2, 1, 0, 3),
        "every other pixel": image[:, ::2, ::3],
        "reversed": image[::-1, :, ::-1],
        "channels apart": np.moveaxis(np.ascontiguousarray(np.moveaxis(image, -1, 0)), 0, -1),
        "one map": image[2],
        "one row": image[2, 5],
    }
    expected = {
        "C order": want, "Fortran order": want, "transposed": want.transpose(2, 1, 0),
        "every other pixel": want[:, ::2, ::3], "reversed": want[::-1, :, ::-1],
        "channels apart": want, "one map": want[2], "one row": want[2, 5],
    }
    for name, layout in layouts.items():
        got = monovert.gray(layout)
        assert got.dtype == np.uint8 and got.shape == layout.shape[:-1], name
        assert np.array_equal(got, expected[name]), name
    read_only = image.copy()
    read_only.setflags(write=False)
    assert np.array_equal(monovert.gray(read_only), want)


@pytest.mark.parametrize("shape", [(3,), (0, 3), (2, 0, 3), (1, 1, 3), (5000, 3)])
def test_any_leading_shape(shape):
    image = np.full(shape, 200, np.uint8)
    image[..., 2] = 0  # (200, 200, 0): a yellow
    got = monovert.gray(image)
    assert got.shape == shape[:-1] and got.dtype == np.uint8
    assert np.all(got == tone(np.array([200, 200, 0], np.uint8)))


def test_values_that_are_not_an_array():
    # Converted as numpy.asarray converts them (lists of Python ints come
    # out as int64 and are refused: see the errors below).
    pixels = [np.array([255, 255, 0], np.uint8), np.array([0, 0, 255], np.uint8)]
    assert monovert.gray(pixels).tolist() == [147, 94]
    one = monovert.gray(bytearray(b"\xff\x80\x00"))
    assert one.shape == () and int(one) == 201


def test_out_is_filled():
    rng = np.random.default_rng(8)
    image = rng.integers(0, 256, size=(30, 20, 3), dtype=np.uint8)
    out = np.zeros((30, 20), np.uint8)
    assert monovert.gray(image, out=out) is out
    assert np.array_equal(out, tone(image))
    # Every other column of a larger array.
    wide = np.zeros((30, 40), np.uint8)
    monovert.gray(image, out=wide[:, ::2])
    assert np.array_equal(wide[:, ::2], tone(image)) and not wide[:, 1::2].any()
    # Levels written over the image itself, as they are worked out.
    want = tone(image)
    monovert.gray(image, out=image[..., 1])
    assert np.array_equal(image[..., 1], want)


@pytest.mark.parametrize(
    "image, kwargs, error, words",
    [
        (np.zeros((4, 3), np.float32), {}, TypeError, ["uint8", "float32"]),
        (np.zeros((4, 3), np.uint16), {}, TypeError, ["uint8", "uint16"]),
        ([[255, 0, 0]], {}, TypeError, ["uint8", "int64"]),
        (np.zeros((4, 5), np.uint8), {}, ValueError, ["(..., 3)", "(4, 5)"]),
        (np.zeros((4,), np.uint8), {}, ValueError, ["(..., 3)", "(4,)"]),
        (np.uint8(7), {}, ValueError, ["(..., 3)", "()"]),
        (np.zeros((4, 3), np.uint8), {"out": np.zeros((3,), np.uint8)}, ValueError, ["(4,)", "(3,)"]),
        (np.zeros((4, 3), np.uint8), {"out": np.zeros((4, 1), np.uint8)}, ValueError, ["(4,)", "(4, 1)"]),
        (np.zeros((4, 3), np.uint8), {"out": np.zeros((4,), np.int64)}, TypeError, ["uint8", "int64"]),
        (np.zeros((4, 3), np.uint8), {"out": [0, 0, 0, 0]}, TypeError, ["out", "list"]),
        (np.zeros((4, 3), np.uint8), {"order": "GBR"}, ValueError, ["RGB", "BGR", "GBR"]),
    ],
)
def test_bad_input_is_a_clear_error(image, kwargs, error, words):
    with pytest.raises(error) as raised:
        monovert.gray(image, **kwargs)
    for word in words:
        assert word in str(raised.value)


def test_read_only_out_is_refused():
    out = np.zeros(4, np.uint8)
    out.setflags(write=False)
    with pytest.raises(ValueError, match="read-only"):
        monovert.gray(np.zeros((4, 3), np.uint8), out=out)


@pytest.mark.parametrize("channels", [(256, 0, 0), (0, -1, 0), (0, 0, 1000)])
def test_gray_level_refuses_channels_out_of_range(channels):
    with pytest.raises(ValueError, match="0..255"):
        monovert.gray_level(*channels)


@pytest.mark.parametrize(
    "channels, message",
    [((256, 0, 0), "r: expected an integer 0..255, got 256"),
     ((0, 256, 0), "g: expected an integer 0..255, got 256"),
     ((0, 0, -1), "b: expected an integer 0..255, got -1"),
     ((0, 1.0, 0), "g: expected an integer 0..255, got float")],
)
def test_gray_level_errors_name_the_channel(channels, message):
    with pytest.raises((ValueError, TypeError)) as raised:
        monovert.gray_level(*channels)
    assert str(raised.value) == message


def test_threads_convert_at_once_exactly():
    # Maps of many colours (the path builds and shares its tables) and of a
    # few hundred (each thread's memo), converted by eight threads at once,
    # several times each.
    rng = np.random.default_rng(9)
    palette = rng.integers(0, 256, size=(300, 3), dtype=np.uint8)
    maps = []
    for k in range(8):
        if k % 2:
            maps.append(rng.integers(0, 256, size=(300, 400, 3), dtype=np.uint8))
        else:
            maps.append(palette[rng.integers(0, len(palette), size=(300, 400))])
    wants = [tone(m) for m in maps]
    start = threading.Barrier(len(maps))
    failures = []

    def work(k):
        start.wait()
        for _ in range(5):
            if not np.array_equal(monovert.gray(maps[k]), wants[k]):
                failures.append(k)

    threads = [threading.Thread(target=work, args=(k,)) for k in range(len(maps))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []


def test_version_is_the_projects():
    cmake = open(os.path.join(os.path.dirname(__file__), "..", "..", "CMakeLists.txt")).read()
    assert f"project(monovert VERSION {monovert.__version__} " in cmake


def test_package_licence_is_the_projects():
    here = os.path.dirname(__file__)
    with open(os.path.join(here, "..", "LICENSE"), "rb") as package, \
            open(os.path.join(here, "..", "..", "LICENSE"), "rb") as project:
        assert package.read() == project.read()


def test_docstring_examples_run():
    import doctest
    result = doctest.testmod(monovert)
    assert result.attempted > 0 and result.failed == 0


# A masked map: (R, G, B) pixels, which of their channels are masked, and
# whether the pixel's level is then masked (any colour channel masked).
MASKED_PIXELS = [
    ((255, 0, 0), (0, 0, 0), False),
    ((255, 255, 0), (0, 1, 0), True),
    ((0, 0, 255), (1, 1, 1), True),
    ((0, 255, 0), (0, 0, 0), False),
]


@pytest.mark.parametrize("order", ["RGB", "RGBA"])
def test_masked_image_keeps_its_mask(order):
    colours = np.array([c for c, _, _ in MASKED_PIXELS], np.uint8)
    mask = np.array([m for _, m, _ in MASKED_PIXELS], bool)
    if order == "RGBA":  # an alpha channel, masked everywhere, masks nothing
        colours = np.concatenate([colours, np.full((4, 1), 9, np.uint8)], axis=-1)
        mask = np.concatenate([mask, np.ones((4, 1), bool)], axis=-1)
    image = np.ma.MaskedArray(colours, mask=mask)
    want_mask = [masked for _, _, masked in MASKED_PIXELS]
    levels = monovert.gray(image, order=order)
    assert isinstance(levels, np.ma.MaskedArray)
    assert levels.mask.tolist() == want_mask
    assert levels.data.tolist() == [255, 147, 94, 94]  # the documented levels of red, yellow, blue, green
    out = np.ma.zeros(4, np.uint8)
    assert monovert.gray(image, order=order, out=out) is out
    assert out.mask.tolist() == want_mask and out.data.tolist() == [255, 147, 94, 94]
    with pytest.raises(TypeError, match="out: expected a masked array"):
        monovert.gray(image, order=order, out=np.zeros(4, np.uint8))


@pytest.mark.parametrize("masked_image", [True, False])
def test_masked_out_takes_the_image_mask(masked_image):
    # A masked out whose old mask differs from the image's, everywhere:
    # the image's mask replaces it (a plain image masks nothing).
    colours = np.array([c for c, _, _ in MASKED_PIXELS], np.uint8)
    image = np.ma.MaskedArray(colours, mask=[m for _, m, _ in MASKED_PIXELS]) if masked_image else colours
    want_mask = [masked and masked_image for _, _, masked in MASKED_PIXELS]
    out = np.ma.MaskedArray(np.zeros(4, np.uint8), mask=[not m for m in want_mask])
    assert monovert.gray(image, out=out) is out
    assert out.mask.tolist() == want_mask and out.data.tolist() == [255, 147, 94, 94]


@pytest.mark.parametrize("masked_image", [True, False])
def test_hard_masked_out_is_refused(masked_image):
    colours = np.array([c for c, _, _ in MASKED_PIXELS], np.uint8)
    image = np.ma.MaskedArray(colours, mask=[m for _, m, _ in MASKED_PIXELS]) if masked_image else colours
    out = np.ma.MaskedArray(np.full(4, 7, np.uint8), mask=[True, False, False, True], hard_mask=True)
    with pytest.raises(ValueError, match=r"out: .*hard mask"):
        monovert.gray(image, out=out)
    assert out.data.tolist() == [7] * 4 and out.mask.tolist() == [True, False, False, True]  # untouched
    out.soften_mask()
    monovert.gray(image, out=out)
    assert out.data.tolist() == [255, 147, 94, 94]


@pytest.mark.parametrize("pixels, shape", [((3,), (4, 5, 3)), ((5, 3), (4, 5, 3)), ((4, 1, 3), (4, 5, 3)),
                                           ((1, 5, 3), (2, 4, 5, 3))])
def test_broadcast_image_gives_c_order(pixels, shape):
    source = np.random.default_rng(2).integers(0, 256, pixels, np.uint8)
    image = np.broadcast_to(source, shape)
    levels = monovert.gray(image)
    assert levels.flags["C_CONTIGUOUS"]
    assert np.array_equal(levels, np.broadcast_to(tone(source), shape[:-1]))
