from typing import Literal, Optional, SupportsIndex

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
