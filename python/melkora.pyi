"""Renders songs (Standard MIDI Files and RAY files) to 16-bit stereo samples."""

import os
from typing import Callable, Iterator, Literal, Optional, TypedDict, Union

import numpy
import numpy.typing
from typing_extensions import Unpack

__version__: str
SETTINGS: tuple[str, ...]

_Path = Union[str, os.PathLike[str], os.PathLike[bytes]]

OK: int
ERROR_ARGUMENT: int
ERROR_BAD_SETTING: int
ERROR_NO_MEMORY: int
ERROR_SONG_REFUSED: int
ERROR_TOO_LONG: int
ERROR_OUTPUT: int
ERROR_OUTPUT_MAP: int
ERROR_OUTPUT_LOST: int
ERROR_CANCELLED: int

class Error(Exception):
    """A song that could not be rendered or written; ``status`` is the library's status (an ERROR_* constant)."""

    status: int
    def __init__(self, message: str, status: int) -> None: ...

class Samples:
    """A read-only buffer of format 'h' and shape (frames, 2) over a Song's samples, without a copy."""

    def __buffer__(self, flags: int, /) -> memoryview: ...
    def __len__(self) -> int: ...

class Song:
    """A rendered song: its samples, rate and console text."""

    @property
    def samples(self) -> Samples: ...
    @property
    def rate(self) -> int: ...
    @property
    def frames(self) -> int: ...
    @property
    def console(self) -> str: ...
    def write(self, path: _Path) -> None:
        """Writes a WAV, FLAC, Ogg, Opus or MP3 file, chosen by the name's extension."""

_Song = Union[_Path, bytes, bytearray, memoryview]
_Progress = Optional[Callable[[int, int], object]]
# A block of frames: an int16 numpy array of shape (n, 2), or a memoryview of that shape without numpy.
_Block = Union[numpy.typing.NDArray[numpy.int16], memoryview]

class _Settings(TypedDict, total=False):
    """The library's settings, as keywords of render() and stream() (melkora.SETTINGS names them)."""

    synth: Literal["nes", "fm", "auto"]
    force_nes: int
    rate: int
    pulse_voices: int
    noise_voices: int
    triangle_channel: Union[int, Literal["none"]]
    drum_channel: Union[int, Literal["none"]]
    tail: Union[float, Literal["auto"]]
    threads: int
    fm_cache: bool
    quiet: bool
    messages: Literal["ja", "en"]
    normalize: bool
    gain: float
    mute: Union[int, str]
    solo: Union[int, str]
    quality: int
    bitrate: int

class Stream:
    """A song's frames, rendered as they are read; made by melkora.stream()."""

    def read(self, frames: int) -> _Block:
        """Reads up to `frames` frames; none at the end."""
    def blocks(self, frames: int = 4096) -> Iterator[_Block]:
        """The frames from the position to the end in blocks of `frames`."""
    def __iter__(self) -> Iterator[_Block]: ...
    def seek(self, frame: int) -> None:
        """Moves to `frame` (past the end: to the end)."""
    @property
    def position(self) -> int: ...
    @property
    def frames(self) -> int: ...
    @property
    def rate(self) -> int: ...
    @property
    def info(self) -> dict[str, object]: ...
    def close(self) -> None:
        """Frees the stream's memory now; later calls raise ValueError."""
    def __enter__(self) -> "Stream": ...
    def __exit__(self, *exc: object) -> bool: ...

def render(song: _Song, *, progress: _Progress = ..., **settings: Unpack[_Settings]) -> Song:
    """Renders a song (a path or its bytes) exactly as the command line does.

    Settings are the command line's named settings with '_' for '-'; an unknown
    one raises TypeError, a bad value ValueError, a song that fails melkora.Error.
    progress(done, total) is called as it renders; Ctrl-C raises KeyboardInterrupt.
    """

def stream(song: _Song, *, progress: _Progress = ..., **settings: Unpack[_Settings]) -> Stream:
    """Opens a song (a path or its bytes) as a Stream of the frames render() gives.

    The settings are render()'s; progress(done, total) also sees the level pass.
    """
