# The types of engram.studies, held against the module by
# python/tests/test_stubs.py (mypy's stubtest).
import os
import threading

import numpy
import numpy.typing
from dataclasses import dataclass
from typing import Any, Callable, ClassVar, Union

__all__ = ["Capacity", "Basins", "Temperature", "Stopped", "run", "write_csv", "plot", "flip", "interval",
           "wilson_interval", "t_quantile", "hebb_critical_load", "hebb_retrieval", "glauber_retrieval"]

RULES: tuple[str, ...]
Z_975: float

_Row = dict[str, Any]
_Outcome = dict[tuple[Any, ...], tuple[int, int, int, float]]
_Stop = Callable[[], bool] | None

class Stopped(Exception): ...

def flip(
    picture: numpy.typing.NDArray[numpy.int8], flips: int, rng: numpy.random.Generator
) -> numpy.typing.NDArray[numpy.int8]: ...
def t_quantile(df: int) -> float: ...
def interval(values: list[float]) -> tuple[float, float | None, float | None]: ...
def wilson_interval(successes: int, count: int) -> tuple[float, float]: ...
def hebb_critical_load() -> float: ...
def hebb_retrieval(points: int = 400) -> list[tuple[float, float]]: ...
def glauber_retrieval(points: int = 400) -> list[tuple[float, float]]: ...

@dataclass(frozen=True)
class Capacity:
    width: int
    height: int
    patterns: tuple[int, ...]
    rules: tuple[str, ...] = ...
    updates: tuple[str, ...] = ...
    noise: float = 10.0
    trials: int = 20
    probes: int = 10
    seed: int = 1
    temperature: float | None = None
    sweeps: int | None = None
    name: ClassVar[str]
    def __post_init__(self) -> None: ...
    @property
    def flips(self) -> int: ...
    def trial(self, index: int, stop: _Stop = None) -> _Outcome: ...
    def summary(self, outcomes: list[_Outcome]) -> list[_Row]: ...

@dataclass(frozen=True)
class Basins:
    width: int
    height: int
    patterns: int
    noises: tuple[float, ...]
    rules: tuple[str, ...] = ...
    updates: tuple[str, ...] = ...
    trials: int = 20
    probes: int = 10
    seed: int = 1
    temperature: float | None = None
    sweeps: int | None = None
    name: ClassVar[str]
    def __post_init__(self) -> None: ...
    def flips(self, noise: float) -> int: ...
    def trial(self, index: int, stop: _Stop = None) -> _Outcome: ...
    def summary(self, outcomes: list[_Outcome]) -> list[_Row]: ...

@dataclass(frozen=True)
class Temperature:
    width: int
    height: int
    patterns: int
    temperatures: tuple[float, ...]
    sweeps: int = 40
    rules: tuple[str, ...] = ...
    noise: float = 0.0
    trials: int = 20
    probes: int = 10
    seed: int = 1
    name: ClassVar[str]
    def __post_init__(self) -> None: ...
    @property
    def flips(self) -> int: ...
    def trial(self, index: int, stop: _Stop = None) -> _Outcome: ...
    def summary(self, outcomes: list[_Outcome]) -> list[_Row]: ...

_Study = Union[Capacity, Basins, Temperature]

def run(
    study: _Study,
    threads: int = 1,
    progress: Callable[[int, int], object] | None = None,
    stop: threading.Event | Callable[[], bool] | None = None,
) -> list[_Outcome]: ...
def write_csv(rows: list[_Row], path: str | os.PathLike[str]) -> None: ...
def plot(study: _Study, rows: list[_Row], figure: Any = None, figsize: tuple[float, float] = (10, 4)) -> Any: ...
