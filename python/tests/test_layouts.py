"""Every view NumPy can make, drawn at random: the levels are those of the
NumPy formulation, and nothing outside the output array is written.

Each array is a view of a flat buffer, made by a layout drawn here: the axes
in any order in memory (C order, Fortran order, channels apart, transposed),
stepped and reversed slices, any stride at all on an axis of length 1 (NumPy
gives such an axis 0 after a new axis, a negative one after a reversal),
broadcast axes for inputs.  The same layout over a copy of the output's
buffer shows where the levels must land and that every other byte stays."""
import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from numpy.lib.stride_tricks import as_strided

import monovert
from test_monovert import tone

SETTINGS = settings(max_examples=400, deadline=None, database=None,
                    suppress_health_check=[HealthCheck.too_slow])

leading_shapes = st.lists(st.integers(0, 5), min_size=0, max_size=4).map(tuple)


@st.composite
def layouts(draw, broadcast=False):
    """A function (buffer, shape) -> a view of that shape into the buffer,
    and with it the bytes of buffer that view needs."""
    axes = 5  # enough for any shape drawn here (4 leading axes and channels)
    memory_order = draw(st.permutations(range(axes)))
    steps = draw(st.lists(st.sampled_from([1, 1, 2, 3, -1, -2]), min_size=axes, max_size=axes))
    odd_strides = draw(st.lists(st.integers(-10**9, 10**9), min_size=axes, max_size=axes))
    spread = draw(st.lists(st.booleans(), min_size=axes, max_size=axes)) if broadcast else [False] * axes

    def needs(shape):
        spans = [max(1, (n - 1) * abs(s) + 1) if n else 0 for n, s in zip(shape, steps)]
        return int(np.prod(spans)) if spans else 1

    def make(buffer, shape):
        n = len(shape)
        spans = [max(1, (k - 1) * abs(s) + 1) if k else 0 for k, s in zip(shape, steps)]
        order = [a for a in memory_order if a < n]  # outermost first
        base = buffer[: needs(shape)].reshape([spans[a] for a in order]).transpose(np.argsort(order))
        view = base[tuple(slice(None, None, s) for s in steps[:n]) + (Ellipsis,)]
        view = view[tuple(slice(0, k) for k in shape) + (Ellipsis,)]
        strides = list(view.strides)
        for a, k in enumerate(shape):
            if k == 1:
                strides[a] = odd_strides[a]
            elif spread[a] and a < n - 1:
                strides[a] = 0
        writeable = view.flags.writeable and not any(spread[: n - 1])
        return as_strided(view, shape, strides, writeable=writeable)

    return make, needs


def random_buffer(size, seed):
    # In memory of its own (NumPy keeps small arrays' memory in a cache of
    # its own), so that a memory checker sees a step past either end.
    buffer = np.frombuffer(bytearray(size), np.uint8)
    buffer[...] = np.random.default_rng(seed).integers(0, 256, size, dtype=np.uint8)
    return buffer


@SETTINGS
@given(leading_shapes, layouts(broadcast=True), st.integers(0, 2**32 - 1), st.sampled_from(["RGB", "BGR"]))
def test_every_view_gives_the_levels_of_its_pixels(shape, layout, seed, order):
    make, needs = layout
    image = make(random_buffer(needs(shape + (3,)), seed), shape + (3,))
    got = monovert.gray(image, order=order)
    assert got.shape == shape and got.dtype == np.uint8
    assert np.array_equal(got, tone(image if order == "RGB" else image[..., ::-1]))


@SETTINGS
@given(leading_shapes, layouts(broadcast=True), layouts(), st.integers(0, 2**32 - 1))
def test_out_may_be_any_writable_view(shape, image_layout, out_layout, seed):
    make_image, image_needs = image_layout
    make_out, out_needs = out_layout
    image = make_image(random_buffer(image_needs(shape + (3,)), seed), shape + (3,))
    buffer = random_buffer(out_needs(shape) + 64, seed + 1)
    out = make_out(buffer[32:], shape)
    expected = buffer.copy()
    make_out(expected[32:], shape)[...] = tone(image)
    assert monovert.gray(image, out=out) is out
    assert np.array_equal(buffer, expected)  # the levels, and no byte around them


@SETTINGS
@given(leading_shapes, layouts(), st.integers(0, 2**32 - 1), st.integers(0, 2), st.booleans())
def test_out_over_the_image_itself(shape, layout, seed, channel, own_pixel):
    make, needs = layout
    buffer = random_buffer(needs(shape + (3,)) + 64, seed)
    image = make(buffer, shape + (3,))
    want = tone(image)
    if own_pixel:  # each level into a byte of its own pixel
        out = image[..., channel]
    else:  # levels over other pixels' bytes, some not read yet
        out = buffer[::-1][: want.size].reshape(shape) if shape else buffer[-1:].reshape(())
    monovert.gray(image, out=out)
    assert np.array_equal(out, want)


def test_length_one_axes_of_any_stride():
    # The views that once made the module read and write outside the arrays.
    m = np.random.default_rng(0).integers(0, 256, (300, 400, 3), np.uint8)
    assert np.array_equal(monovert.gray(m[:, :, None, :])[..., 0], monovert.gray(m))
    tall = np.zeros((10**6, 1, 3), np.uint8)
    assert np.array_equal(monovert.gray(tall[:, ::-1]), np.full((10**6, 1), 255, np.uint8))
    out = np.zeros((10**6, 1), np.uint8)
    monovert.gray(tall, out=out[:, ::-1])
    assert (out == 255).all()


@pytest.mark.parametrize("layout, contiguous", [("C", "C"), ("reversed", "C"), ("F", "F"), ("transposed", "F")])
def test_new_output_is_laid_out_as_the_image(layout, contiguous):
    image = np.random.default_rng(1).integers(0, 256, (40, 50, 3), np.uint8)
    view = {"C": image, "F": np.asfortranarray(image), "transposed": image.transpose(1, 0, 2),
            "reversed": image[::-1, ::-1]}[layout]
    got = monovert.gray(view)
    assert np.array_equal(got, tone(view))
    assert got.flags[contiguous + "_CONTIGUOUS"]
