import os
from typing import Literal, Optional, SupportsIndex, Union

import numpy as np
import numpy.typing as npt

__version__: str

def gray(
    image: npt.ArrayLike,
    *,
    order: Literal["RGB", "BGR", "RGBA", "BGRA"] = "RGB",
    out: Optional[npt.NDArray[np.uint8]] = None,
    threads: Optional[SupportsIndex] = None,
) -> npt.NDArray[np.uint8]: ...
def gray_level(r: SupportsIndex, g: SupportsIndex, b: SupportsIndex) -> int: ...

_Path = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]

class ConversionError(OSError):
    status: int
    message: str
    message_ja: str
    def __init__(self, status: int, message: str, message_ja: str) -> None: ...

def convert(src: _Path, dst: _Path) -> None: ...
