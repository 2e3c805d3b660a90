# Type stubs of the module dravex (python/module.cpp), for type checkers and
# editors.  A test holds them to the module: the same names, the same
# parameters.
import os
from typing import Callable, List, Optional, Sequence, TypedDict, Union

import numpy as np
import numpy.typing as npt

__version__: str

# A square: 100 digits, 100 numbers, ten rows of ten, or an integer array of
# shape (10, 10) or (100,).
Square = Union[str, Sequence[int], Sequence[Sequence[int]], npt.NDArray[np.integer]]
# Many squares: an integer array of shape (N, 10, 10) or (N, 100), or a
# sequence of squares.
Squares = Union[npt.NDArray[np.integer], Sequence[Square]]
# Many squares, for the functions of one square that take many: an array
# of shape (N, 10, 10) or (N, 100), or a sequence of squares (one square
# given as ten rows is one square).
SquareStack = Union[npt.NDArray[np.integer], Sequence[Square]]
Path = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]

class CensusResult(TypedDict):
    dls: npt.NDArray[np.bool_]
    transversals: npt.NDArray[np.int32]
    mates: npt.NDArray[np.int32]
    best_mate_pair: npt.NDArray[np.int32]
    mate_forms: list[npt.NDArray[np.uint32]]
    forms: npt.NDArray[np.uint8]
    mate_classes: list[npt.NDArray[np.uint32]]
    classes: npt.NDArray[np.uint8]

class StoreLookup(TypedDict):
    known: npt.NDArray[np.bool_]
    transversals: npt.NDArray[np.int32]
    mates: npt.NDArray[np.int32]
    mate_squares: list[npt.NDArray[np.uint8]]

class OrthogonalityGraph(TypedDict):
    classes: npt.NDArray[np.uint8]
    names: List[str]
    in_database: npt.NDArray[np.bool_]
    transversals: npt.NDArray[np.int64]
    mates: npt.NDArray[np.int64]
    component: npt.NDArray[np.int64]
    automorphisms: npt.NDArray[np.int64]
    class_size: npt.NDArray[np.int64]
    self_orthogonal: npt.NDArray[np.bool_]
    extended_self_orthogonal: npt.NDArray[np.int64]
    all_transversals: npt.NDArray[np.int64]
    edges: npt.NDArray[np.int64]
    edge_mates: npt.NDArray[np.int64]
    reached_by: List[str]
    switches: npt.NDArray[np.int64]
    switch_counts: npt.NDArray[np.int64]
    triples: npt.NDArray[np.int64]
    triple_mates: npt.NDArray[np.uint8]
    triple_pairs: npt.NDArray[np.int64]
    rounds: int

class ClassInfo(TypedDict):
    classes: npt.NDArray[np.uint8]
    automorphisms: npt.NDArray[np.int64]
    class_size: npt.NDArray[np.int64]
    self_orthogonal: npt.NDArray[np.bool_]
    extended_self_orthogonal: npt.NDArray[np.bool_]
    all_transversals: npt.NDArray[np.int64]

def read_database(path: Path) -> npt.NDArray[np.uint8]: ...
def write_database(path: Path, squares: Squares) -> None: ...
def is_latin(square: Union[Square, SquareStack]) -> Union[bool, npt.NDArray[np.bool_]]: ...
def is_dls(square: Union[Square, SquareStack]) -> Union[bool, npt.NDArray[np.bool_]]: ...
def transversal_count(dls: Union[Square, SquareStack]) -> Union[int, npt.NDArray[np.int32]]: ...
def are_orthogonal(
    a: Union[Square, SquareStack], b: Union[Square, SquareStack]
) -> Union[bool, npt.NDArray[np.bool_]]: ...
def transversals(dls: Square) -> npt.NDArray[np.uint8]: ...
def mates(dls: Square) -> npt.NDArray[np.uint8]: ...
def main_class_form(latin: Union[Square, SquareStack]) -> npt.NDArray[np.uint8]: ...
def dls_form(dls: Union[Square, SquareStack]) -> npt.NDArray[np.uint8]: ...
def census(
    squares: Squares,
    threads: Optional[int] = None,
    progress: Optional[Callable[[int, int], object]] = None,
    journal: Optional[Path] = None,
    store: Optional[Path] = None,
) -> CensusResult: ...
def lookup(store: Path, squares: Squares) -> StoreLookup: ...
def class_info(squares: Squares, threads: Optional[int] = None) -> ClassInfo: ...
def orthogonality_graph(
    squares: Squares,
    closure: bool = False,
    rounds: Optional[int] = None,
    max_classes: Optional[int] = None,
    threads: Optional[int] = None,
    switch: Union[bool, str] = False,
) -> OrthogonalityGraph: ...
