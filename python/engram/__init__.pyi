# The types of the engram module's public names, held against the module by
# python/tests/test_stubs.py (mypy's stubtest).
import os
from dataclasses import dataclass
from typing import Callable, Iterator, Literal, Union, overload

import numpy
import numpy.typing

__all__ = [
    "Error", "FileError", "DoesNotSettle", "Patterns", "Network", "Random", "RecallResult",
    "read_patterns", "read_seed", "store", "load", "initial_state", "recall", "recall_steps",
    "energy", "local_field", "MAX_UNITS", "UPDATES", "__version__",
]

_Path = Union[str, bytes, os.PathLike[str], os.PathLike[bytes]]
_Rule = Literal["projection", "correlation"]
_Update = Literal["asynchronous", "synchronous", "stochastic"]
_Cells = numpy.typing.NDArray[numpy.int8]
_Units = numpy.typing.NDArray[numpy.int32]

__version__: str
MAX_UNITS: int
UPDATES: tuple[str, ...]

class Error(Exception): ...

class FileError(Error):
    file: str
    line: int
    def __init__(self, message: str, file: str, line: int) -> None: ...

class DoesNotSettle(Error):
    state: _Cells
    changes: int
    changed: numpy.typing.NDArray[numpy.int32]  # set by recall and recall_steps
    def __init__(self, message: str, state: _Cells, changes: int) -> None: ...

@dataclass
class Patterns:
    cells: _Cells
    labels: list[str]
    width: int
    height: int

@dataclass
class RecallResult:
    state: _Cells
    changed: _Units
    changes: int
    update: str = "asynchronous"
    steps: int = 0
    cycle: int = 0
    energies: numpy.typing.NDArray[numpy.float32] | None = None
    overlaps: numpy.typing.NDArray[numpy.float64] | None = None

class Random:
    state: int
    def __init__(self, seed: int) -> None: ...
    def next(self) -> int: ...
    def copy(self) -> Random: ...

class Network:
    labels: list[str]  # a network stored from a Patterns: its labels and pictures
    pictures: _Cells
    @property
    def units(self) -> int: ...
    @property
    def width(self) -> int: ...
    @property
    def height(self) -> int: ...
    @property
    def bias(self) -> bool: ...
    @property
    def weights(self) -> numpy.typing.NDArray[numpy.float32]: ...
    @property
    def stored(self) -> numpy.typing.NDArray[numpy.bool_]: ...
    @property
    def residuals(self) -> numpy.typing.NDArray[numpy.float32]: ...
    @property
    def can_add(self) -> bool: ...
    def add(
        self,
        cells: numpy.typing.ArrayLike | Patterns,
        threads: int = 0,
        report: Callable[[str], object] | None = None,
    ) -> Network: ...
    def save(self, path: _Path, threads: int = 0) -> None: ...
    @staticmethod
    def from_weights(w: numpy.typing.ArrayLike, width: int, height: int, bias: bool = False) -> Network: ...

def read_patterns(path: _Path) -> Patterns: ...
def read_seed(path: _Path, width: int, height: int) -> _Cells: ...
def store(
    cells: numpy.typing.ArrayLike | Patterns,
    rule: _Rule | None = None,
    bias: bool | None = None,
    threads: int = 0,
    width: int | None = None,
    height: int | None = None,
    into: Network | None = None,
    report: Callable[[str], object] | None = None,
) -> Network: ...
def load(path: _Path, threads: int = 0) -> Network: ...
def initial_state(
    net: Network,
    start: numpy.typing.ArrayLike | str | None = None,
    noise: int = 0,
    random: Random | None = None,
    patterns: Patterns | None = None,
) -> _Cells: ...
def recall(
    net: Network,
    state: numpy.typing.ArrayLike,
    random: Random | None = None,
    threads: int = 0,
    update: _Update = "asynchronous",
    temperature: float | None = None,
    sweeps: int | None = None,
    patterns: numpy.typing.ArrayLike | Patterns | None = None,
) -> RecallResult: ...
@overload
def recall_steps(
    net: Network,
    state: numpy.typing.ArrayLike,
    random: Random | None = None,
    threads: int = 0,
    update: Literal["asynchronous"] = "asynchronous",
    temperature: None = None,
    sweeps: None = None,
    energies: Literal[False] = False,
) -> Iterator[tuple[int, _Cells]]: ...
@overload
def recall_steps(
    net: Network,
    state: numpy.typing.ArrayLike,
    random: Random | None = None,
    threads: int = 0,
    update: Literal["asynchronous"] = "asynchronous",
    temperature: None = None,
    sweeps: None = None,
    *,
    energies: Literal[True],
) -> Iterator[tuple[int, _Cells, float]]: ...
@overload
def recall_steps(
    net: Network,
    state: numpy.typing.ArrayLike,
    random: Random | None = None,
    threads: int = 0,
    *,
    update: Literal["synchronous", "stochastic"],
    temperature: float | None = None,
    sweeps: int | None = None,
    energies: Literal[False] = False,
) -> Iterator[tuple[_Units, _Cells]]: ...
@overload
def recall_steps(
    net: Network,
    state: numpy.typing.ArrayLike,
    random: Random | None = None,
    threads: int = 0,
    *,
    update: Literal["synchronous", "stochastic"],
    temperature: float | None = None,
    sweeps: int | None = None,
    energies: Literal[True],
) -> Iterator[tuple[_Units, _Cells, float]]: ...
def energy(net: Network, state: numpy.typing.ArrayLike, threads: int = 0) -> float: ...
def local_field(net: Network, state: numpy.typing.ArrayLike, unit: int) -> float: ...
