import os
from typing import Iterator, List, Literal, NamedTuple, Optional, SupportsIndex, Union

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

_Format = Optional[Literal["png", "tiff", "bmp"]]

class MapResult(NamedTuple):
    map: Union[str, bytes]
    grey: Optional[Union[str, bytes]]
    outcome: Literal["converted", "failed", "skipped"]
    status: int
    reason: Optional[str]
    reason_ja: Optional[str]

class ConversionError(OSError):
    status: int
    message: str
    message_ja: str
    results: Optional[List[MapResult]]
    def __init__(self, status: int, message: str, message_ja: str,
                 results: Optional[List[MapResult]] = ...) -> None: ...

class FolderConversion(Iterator[MapResult]):
    total: int
    status: Optional[int]
    def __init__(self, maps: _Path, grey: _Path, format: _Format = ...) -> None: ...
    def __len__(self) -> int: ...
    def __iter__(self) -> "FolderConversion": ...
    def __next__(self) -> MapResult: ...
    def close(self) -> None: ...
    def __enter__(self) -> "FolderConversion": ...
    def __exit__(self, *exc: object) -> None: ...

def convert(src: _Path, dst: _Path, format: _Format = ...) -> Optional[List[MapResult]]: ...
def convert_folder(maps: _Path, grey: _Path, format: _Format = ...) -> FolderConversion: ...
