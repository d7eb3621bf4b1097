"""Small BMP files built by the format's own layout, for the tests of the
program (imported by the tests of each door: the codec tests, the doors'
same bytes, the Python package's tests)."""
import struct


def bmp_bytes(rows, top_down=False, bits=24, resolution=(0, 0), header=40, table=0, trailing=0):
    """A 24-bit BMP of rows of (r, g, b) pixels, the top row first: lists of
    tuples, or a NumPy array of uint8 (height, width, 3).

    Stored bottom-up unless `top_down` (a negative height), each row's
    pixels in file order (blue, green, red), padded with zeros to a
    multiple of 4 bytes.  The header says `bits` a pixel (other than 24 for
    a map the program refuses; the pixels stay 24-bit); `resolution` is its
    pixels a metre (0: none said); `header` the size of its information
    header (40, or 124 for the fifth version); `table` the colours of a
    colour table that a 24-bit map may carry (biClrUsed) between it and the
    pixels; `trailing` the bytes of zeros after them.  bfSize and
    biSizeImage hold the sizes the file has.
    """
    height = len(rows)
    width = len(rows[0]) if height else 0
    stride = (3 * width + 3) // 4 * 4
    stored = []
    for row in rows:
        rgb = row.tobytes() if hasattr(row, "tobytes") else bytes(v for pixel in row for v in pixel)
        bgr = bytearray(rgb)
        bgr[0::3], bgr[2::3] = rgb[2::3], rgb[0::3]
        stored.append(bytes(bgr).ljust(stride, b"\0"))
    pixels = b"".join(stored if top_down else reversed(stored))
    offset = 14 + header + 4 * table
    info = struct.pack("<IiiHHIIiiII", header, width, -height if top_down else height, 1, bits, 0,
                       len(pixels), resolution[0], resolution[1], table, 0).ljust(header, b"\0")
    colours = bytes(range(4 * table))
    size = offset + len(pixels) + trailing
    return b"BM" + struct.pack("<IHHI", size, 0, 0, offset) + info + colours + pixels + bytes(trailing)
