from typing import Literal, Optional

import numpy as np
import numpy.typing as npt

__version__: str

def gray(
    image: npt.ArrayLike,
    *,
    order: Literal["RGB", "BGR"] = "RGB",
    out: Optional[npt.NDArray[np.uint8]] = None,
) -> npt.NDArray[np.uint8]: ...
def gray_level(r: int, g: int, b: int) -> int: ...
