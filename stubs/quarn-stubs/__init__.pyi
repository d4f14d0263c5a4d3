"""Type information for quarn, a compiled extension module.

All four classes are immutable and final. Integer arguments take ``int`` or
anything with ``__index__`` (NumPy integer scalars included). Structure
contents and the arguments of the ``*_many`` methods take a Python sequence or
a one-dimensional NumPy array.
"""

import sys
from collections.abc import Iterable, Iterator, Sequence
from _typeshed import StrOrBytesPath, SupportsRead, SupportsWrite
from typing import Any, Generic, Literal, Self, SupportsIndex, TypeAlias, final, overload

from typing_extensions import TypeVar

import numpy as np
import numpy.typing as npt

__version__: str
__all__ = [
    "__version__",
    "BitVector",
    "EliasFano",
    "PartitionedEliasFano",
    "WaveletTree",
    "EliasFanoLists",
    "FMIndex",
    "intersect",
    "union",
    "intersect_count",
    "union_count",
    "save",
    "load",
]

# Bits of a BitVector: Python bools or NumPy bool scalars (integers are
# refused), or a NumPy bool array.
_Bits: TypeAlias = Sequence[bool | np.bool_] | npt.NDArray[np.bool_]
# Unsigned 32-bit contents: any sequence of integers or any NumPy integer
# array (uint32 and, for the Elias-Fano classes, int64 are copied in one block).
_Values: TypeAlias = Sequence[SupportsIndex] | npt.NDArray[np.integer[Any]]
# Positions, indices or ranks of a batch query.
_Positions: TypeAlias = Sequence[SupportsIndex] | npt.NDArray[np.integer[Any]]
# Values searched for in a sorted sequence: any integers, in range or not.
_Probes: TypeAlias = Sequence[SupportsIndex] | npt.NDArray[np.integer[Any]]
_Side: TypeAlias = Literal["left", "right"]
# The dtype of a sorted sequence's values (uint32 unless dtype says uint64),
# and what names it in a constructor.
_D = TypeVar("_D", np.uint32, np.uint64, default=np.uint32)
_Uint32Dtype: TypeAlias = type[np.uint32] | np.dtype[np.uint32] | Literal["uint32", "u4"]
_Uint64Dtype: TypeAlias = type[np.uint64] | np.dtype[np.uint64] | Literal["uint64", "u8"]
# What save() takes and load() gives back.
_Structure: TypeAlias = BitVector | EliasFano | PartitionedEliasFano | WaveletTree | EliasFanoLists | FMIndex
# The text of an FMIndex: bytes-like or str (its UTF-8 bytes), or token ids.
_Text: TypeAlias = _Buffer | str | Sequence[SupportsIndex] | npt.NDArray[np.integer[Any]]
# A pattern: bytes-like or str on a byte text, integers on a token text.
_Pattern: TypeAlias = _Buffer | str | SupportsIndex | Sequence[SupportsIndex] | npt.NDArray[np.integer[Any]]
# Encodings for from_bytes: any object with the buffer protocol (bytes,
# bytearray, memoryview, NumPy arrays, mmap); it must be C-contiguous, which
# no type can say. NumPy's stubs give ndarray __buffer__ from 3.12 on only.
if sys.version_info >= (3, 12):
    from collections.abc import Buffer as _AnyBuffer
else:
    from typing_extensions import Buffer as _AnyBuffer
_Buffer: TypeAlias = _AnyBuffer | npt.NDArray[Any]

@final
class BitVector:
    """Succinct bit vector with O(1) rank and select.

    Space: n + o(n) bits.

    Construct from a list of bools or a numpy bool array:

        bv = BitVector([True, False, True, True, False, True])
        bv.rank(4)   # 3
        bv.select(2) # 3  (position of 3rd set bit, 0-indexed)
    """

    def __new__(cls, bits: _Bits) -> Self:
        """Succinct bit vector with O(1) rank and select.

        Space: n + o(n) bits.

        Construct from a list of bools or a numpy bool array:

            bv = BitVector([True, False, True, True, False, True])
            bv.rank(4)   # 3
            bv.select(2) # 3  (position of 3rd set bit, 0-indexed)
        """
    def rank(self, i: SupportsIndex) -> int:
        """Count set bits in [0, i). O(1) time."""
    def rank0(self, i: SupportsIndex) -> int:
        """Count unset bits in [0, i). O(1) time."""
    def select(self, k: SupportsIndex) -> int | None:
        """Position of the k-th set bit (0-indexed). O(1) time.

        Returns None if k >= count_ones.
        """
    def select0(self, k: SupportsIndex) -> int | None:
        """Position of the k-th unset bit (0-indexed). O(1) time.

        Returns None if k >= count_zeros.
        """
    def get(self, i: SupportsIndex) -> bool:
        """Return True if the bit at index i is set."""
    def count_ones(self) -> int:
        """Number of set bits in the entire vector."""
    def to_numpy(self) -> npt.NDArray[np.bool_]:
        """Export all bits as a numpy boolean array."""
    def to_bytes(self) -> bytes:
        """Serialize to bytes for persistence or pickle support."""
    @classmethod
    def from_bytes(cls, data: _Buffer) -> BitVector:
        """Deserialize from bytes produced by ``to_bytes()``."""
    @classmethod
    def from_positions(cls, positions: _Positions, length: SupportsIndex) -> BitVector:
        """BitVector of length bits, set at the given positions (any integers below length, in any order, repeats allowed)."""
    @classmethod
    def from_packed(cls, data: bytes | bytearray | memoryview | npt.NDArray[np.uint8], length: SupportsIndex) -> BitVector:
        """BitVector of the first length bits of data (bytes-like or a uint8 array), packed as numpy.packbits(bits, bitorder="little") packs them."""
    def rank_many(self, positions: _Positions) -> npt.NDArray[np.int64]:
        """rank(i) for every i in positions, as a numpy int64 array."""
    def rank0_many(self, positions: _Positions) -> npt.NDArray[np.int64]:
        """rank0(i) for every i in positions, as a numpy int64 array."""
    def select_many(self, ks: _Positions) -> npt.NDArray[np.int64]:
        """select(k) for every k in ks, as a numpy int64 array (-1 where select gives None)."""
    def select0_many(self, ks: _Positions) -> npt.NDArray[np.int64]:
        """select0(k) for every k in ks, as a numpy int64 array (-1 where select0 gives None)."""
    def get_many(self, positions: _Positions) -> npt.NDArray[np.bool_]:
        """get(i) for every i in positions, as a numpy bool array."""
    def __sizeof__(self) -> int:
        """Size of the object in memory, in bytes."""
    def __reduce__(self) -> tuple[Any, ...]:
        """Pickle through the byte format of to_bytes()."""
    def __reduce_ex__(self, protocol: SupportsIndex, /) -> tuple[Any, ...]:
        """As __reduce__; from protocol 5 on, the bytes as a pickle.PickleBuffer."""
    def __copy__(self) -> Self:
        """The instance itself: it never changes."""
    def __deepcopy__(self, memo: Any, /) -> Self:
        """The instance itself: it never changes."""
    def __array__(self, dtype: npt.DTypeLike | None = None, copy: bool | None = None) -> npt.NDArray[Any]:
        """The contents as a new numpy array (what np.asarray and np.array call),
        cast to dtype when one is given. copy=False raises ValueError: the
        contents are stored encoded, so there is no array to share."""
    def __and__(self, other: BitVector, /) -> BitVector:
        """Return self&value."""
    def __or__(self, other: BitVector, /) -> BitVector:
        """Return self|value."""
    def __xor__(self, other: BitVector, /) -> BitVector:
        """Return self^value."""
    def __rand__(self, other: BitVector, /) -> BitVector:
        """Return value&self."""
    def __ror__(self, other: BitVector, /) -> BitVector:
        """Return value|self."""
    def __rxor__(self, other: BitVector, /) -> BitVector:
        """Return value^self."""
    def __invert__(self) -> BitVector:
        """~self"""
    def __len__(self) -> int:
        """Return len(self)."""
    @overload
    def __getitem__(self, key: SupportsIndex, /) -> bool:
        """Return self[key]."""
    @overload
    def __getitem__(self, key: slice, /) -> npt.NDArray[np.bool_]:
        """Return self[key]."""
    def __iter__(self) -> Iterator[bool]:
        """Implement iter(self)."""
    def __reversed__(self) -> Iterator[bool]:
        """Iterate over the items from the last to the first."""

@final
class EliasFano(Generic[_D]):
    """Elias-Fano encoding for sorted sequences of non-negative integers.

    Space: 2n + n*ceil(log2(u/n)) + o(n) bits, where u is the universe size.

    Construct from a sorted list or numpy array:

        ef = EliasFano([10, 20, 30, 100, 1000])
        ef[0]        # 10
        100 in ef    # True
    """

    @overload
    def __new__(cls, values: _Values, dtype: _Uint64Dtype) -> EliasFano[np.uint64]:  # type: ignore[overload-overlap]
        """Elias-Fano encoding for sorted sequences of non-negative integers.

        Space: 2n + n*ceil(log2(u/n)) + o(n) bits, where u is the universe size.

        Construct from a sorted list or numpy array:

            ef = EliasFano([10, 20, 30, 100, 1000])
            ef[0]        # 10
            100 in ef    # True
        """
    @overload
    def __new__(cls, values: _Values, dtype: _Uint32Dtype | None = None) -> EliasFano[np.uint32]:
        """Elias-Fano encoding for sorted sequences of non-negative integers.

        Space: 2n + n*ceil(log2(u/n)) + o(n) bits, where u is the universe size.

        Construct from a sorted list or numpy array:

            ef = EliasFano([10, 20, 30, 100, 1000])
            ef[0]        # 10
            100 in ef    # True
        """
    def get(self, i: SupportsIndex) -> int:
        """Return the value at index i. O(1) time."""
    def contains(self, value: SupportsIndex) -> bool:
        """Return True if the value is present (linear scan)."""
    @overload
    def to_numpy(self: EliasFano[np.uint64]) -> npt.NDArray[np.uint64]:
        """Export all values as a numpy uint32 array."""
    @overload
    def to_numpy(self) -> npt.NDArray[np.uint32]:
        """Export all values as a numpy uint32 array."""
    def to_bytes(self) -> bytes:
        """Serialize to bytes for persistence or pickle support."""
    @classmethod
    def from_bytes(cls, data: _Buffer) -> EliasFano:
        """Deserialize from bytes produced by ``to_bytes()``."""
    def len(self) -> int:
        """The number of values, as len(ef)."""
    @overload
    def get_many(self: EliasFano[np.uint64], indices: _Positions) -> npt.NDArray[np.uint64]:
        """get(i) for every i in indices, as a numpy array of the dtype.

        Raises IndexError for the first index that get refuses.
        """
    @overload
    def get_many(self, indices: _Positions) -> npt.NDArray[np.uint32]:
        """get(i) for every i in indices, as a numpy array of the dtype.

        Raises IndexError for the first index that get refuses.
        """
    def __sizeof__(self) -> int:
        """Size of the object in memory, in bytes."""
    def __reduce__(self) -> tuple[Any, ...]:
        """Pickle through the byte format of to_bytes()."""
    def __reduce_ex__(self, protocol: SupportsIndex, /) -> tuple[Any, ...]:
        """As __reduce__; from protocol 5 on, the bytes as a pickle.PickleBuffer."""
    def __copy__(self) -> Self:
        """The instance itself: it never changes."""
    def __deepcopy__(self, memo: Any, /) -> Self:
        """The instance itself: it never changes."""
    def __array__(self, dtype: npt.DTypeLike | None = None, copy: bool | None = None) -> npt.NDArray[Any]:
        """The contents as a new numpy array (what np.asarray and np.array call),
        cast to dtype when one is given. copy=False raises ValueError: the
        contents are stored encoded, so there is no array to share."""
    # Arrays first: an integer NumPy array also has __index__ (the overlap is
    # resolved by this order).
    @overload
    def searchsorted(self, v: _Probes, side: _Side = "left") -> npt.NDArray[np.int64]:  # type: ignore[overload-overlap]
        """Indices where v would be inserted to keep the order, as numpy.searchsorted
        on to_numpy(): an int for an integer v, an int64 array for an array or
        sequence. side='left' gives the first index i with value >= v, 'right'
        the first with value > v.
        """
    @overload
    def searchsorted(self, v: SupportsIndex, side: _Side = "left") -> int:
        """Indices where v would be inserted to keep the order, as numpy.searchsorted
        on to_numpy(): an int for an integer v, an int64 array for an array or
        sequence. side='left' gives the first index i with value >= v, 'right'
        the first with value > v.
        """
    @overload
    def get_range(self: EliasFano[np.uint64], start: SupportsIndex, stop: SupportsIndex) -> npt.NDArray[np.uint64]:
        """The values at indices start to stop - 1 as a numpy array of the dtype,
        decoded sequentially; start and stop follow Python's slice rules.
        """
    @overload
    def get_range(self, start: SupportsIndex, stop: SupportsIndex) -> npt.NDArray[np.uint32]:
        """The values at indices start to stop - 1 as a numpy array of the dtype,
        decoded sequentially; start and stop follow Python's slice rules.
        """
    @overload
    def contains_many(self, values: _Probes) -> npt.NDArray[np.bool_]:  # type: ignore[overload-overlap]
        """For each of values, whether the sequence holds it, as a numpy bool array
        (numpy.isin(values, to_numpy())); a bool for an integer. Values outside
        the range of the dtype are False.
        """
    @overload
    def contains_many(self, values: SupportsIndex) -> bool:
        """For each of values, whether the sequence holds it, as a numpy bool array
        (numpy.isin(values, to_numpy())); a bool for an integer. Values outside
        the range of the dtype are False.
        """
    @property
    def dtype(self) -> np.dtype[_D]:
        """The dtype of the values: numpy.uint32 or numpy.uint64."""
    def __len__(self) -> int:
        """Return len(self)."""
    def __contains__(self, key: SupportsIndex, /) -> bool:
        """Return key in self."""
    @overload
    def __getitem__(self, key: SupportsIndex, /) -> int:
        """Return self[key]."""
    @overload
    def __getitem__(self, key: slice, /) -> npt.NDArray[np.uint32]:
        """Return self[key]."""
    # Iteration and `in` run through the sequence protocol over __getitem__.
    def __iter__(self) -> Iterator[int]:
        """Iterate over the values, through __getitem__."""
    def __reversed__(self) -> Iterator[int]:
        """Iterate over the items from the last to the first."""

@final
class PartitionedEliasFano(Generic[_D]):
    """Partitioned Elias-Fano encoding for clustered monotone sequences.

    Splits the sequence into blocks and encodes each with its own local
    universe, improving compression for clustered data.

    Construct from a sorted list or numpy array:

        pef = PartitionedEliasFano([10, 20, 30, 31, 32, 100, 1000], block_size=3)
        pef[0]  # 10
        len(pef) # 7
    """

    @overload
    def __new__(  # type: ignore[overload-overlap]
        cls, values: _Values, block_size: SupportsIndex = 128, *, dtype: _Uint64Dtype
    ) -> PartitionedEliasFano[np.uint64]:
        """Partitioned Elias-Fano encoding for clustered monotone sequences.

        Splits the sequence into blocks and encodes each with its own local
        universe, improving compression for clustered data.

        Construct from a sorted list or numpy array:

            pef = PartitionedEliasFano([10, 20, 30, 31, 32, 100, 1000], block_size=3)
            pef[0]  # 10
            len(pef) # 7
        """
    @overload
    def __new__(
        cls, values: _Values, block_size: SupportsIndex = 128, dtype: _Uint32Dtype | None = None
    ) -> PartitionedEliasFano[np.uint32]:
        """Partitioned Elias-Fano encoding for clustered monotone sequences.

        Splits the sequence into blocks and encodes each with its own local
        universe, improving compression for clustered data.

        Construct from a sorted list or numpy array:

            pef = PartitionedEliasFano([10, 20, 30, 31, 32, 100, 1000], block_size=3)
            pef[0]  # 10
            len(pef) # 7
        """
    def get(self, i: SupportsIndex) -> int:
        """Return the value at index i. O(1) time."""
    def to_bytes(self) -> bytes:
        """Serialize to bytes for persistence or pickle support."""
    @classmethod
    def from_bytes(cls, data: _Buffer) -> PartitionedEliasFano:
        """Deserialize from bytes produced by ``to_bytes()``."""
    def len(self) -> int:
        """The number of values, as len(pef)."""
    @overload
    def get_many(self: PartitionedEliasFano[np.uint64], indices: _Positions) -> npt.NDArray[np.uint64]:
        """get(i) for every i in indices, as a numpy array of the dtype.

        Raises IndexError for the first index that get refuses.
        """
    @overload
    def get_many(self, indices: _Positions) -> npt.NDArray[np.uint32]:
        """get(i) for every i in indices, as a numpy array of the dtype.

        Raises IndexError for the first index that get refuses.
        """
    def __sizeof__(self) -> int:
        """Size of the object in memory, in bytes."""
    def __reduce__(self) -> tuple[Any, ...]:
        """Pickle through the byte format of to_bytes()."""
    def __reduce_ex__(self, protocol: SupportsIndex, /) -> tuple[Any, ...]:
        """As __reduce__; from protocol 5 on, the bytes as a pickle.PickleBuffer."""
    def __copy__(self) -> Self:
        """The instance itself: it never changes."""
    def __deepcopy__(self, memo: Any, /) -> Self:
        """The instance itself: it never changes."""
    def __array__(self, dtype: npt.DTypeLike | None = None, copy: bool | None = None) -> npt.NDArray[Any]:
        """The contents as a new numpy array (what np.asarray and np.array call),
        cast to dtype when one is given. copy=False raises ValueError: the
        contents are stored encoded, so there is no array to share."""
    def contains(self, value: SupportsIndex) -> bool:
        """Return True if the value is present."""
    @overload
    def to_numpy(self: PartitionedEliasFano[np.uint64]) -> npt.NDArray[np.uint64]:
        """Export all values as a numpy uint32 array."""
    @overload
    def to_numpy(self) -> npt.NDArray[np.uint32]:
        """Export all values as a numpy uint32 array."""
    # Arrays first: an integer NumPy array also has __index__ (the overlap is
    # resolved by this order).
    @overload
    def searchsorted(self, v: _Probes, side: _Side = "left") -> npt.NDArray[np.int64]:  # type: ignore[overload-overlap]
        """Indices where v would be inserted to keep the order, as numpy.searchsorted
        on to_numpy(): an int for an integer v, an int64 array for an array or
        sequence. side='left' gives the first index i with value >= v, 'right'
        the first with value > v.
        """
    @overload
    def searchsorted(self, v: SupportsIndex, side: _Side = "left") -> int:
        """Indices where v would be inserted to keep the order, as numpy.searchsorted
        on to_numpy(): an int for an integer v, an int64 array for an array or
        sequence. side='left' gives the first index i with value >= v, 'right'
        the first with value > v.
        """
    @overload
    def get_range(self: PartitionedEliasFano[np.uint64], start: SupportsIndex, stop: SupportsIndex) -> npt.NDArray[np.uint64]:
        """The values at indices start to stop - 1 as a numpy array of the dtype,
        decoded sequentially; start and stop follow Python's slice rules.
        """
    @overload
    def get_range(self, start: SupportsIndex, stop: SupportsIndex) -> npt.NDArray[np.uint32]:
        """The values at indices start to stop - 1 as a numpy array of the dtype,
        decoded sequentially; start and stop follow Python's slice rules.
        """
    @overload
    def contains_many(self, values: _Probes) -> npt.NDArray[np.bool_]:  # type: ignore[overload-overlap]
        """For each of values, whether the sequence holds it, as a numpy bool array
        (numpy.isin(values, to_numpy())); a bool for an integer. Values outside
        the range of the dtype are False.
        """
    @overload
    def contains_many(self, values: SupportsIndex) -> bool:
        """For each of values, whether the sequence holds it, as a numpy bool array
        (numpy.isin(values, to_numpy())); a bool for an integer. Values outside
        the range of the dtype are False.
        """
    @property
    def dtype(self) -> np.dtype[_D]:
        """The dtype of the values: numpy.uint32 or numpy.uint64."""
    def __len__(self) -> int:
        """Return len(self)."""
    # Python equality, like a scan: any object may be tested.
    def __contains__(self, key: object, /) -> bool:
        """Return key in self."""
    @overload
    def __getitem__(self, key: SupportsIndex, /) -> int:
        """Return self[key]."""
    @overload
    def __getitem__(self, key: slice, /) -> npt.NDArray[np.uint32]:
        """Return self[key]."""
    # Iteration runs through the sequence protocol over __getitem__.
    def __iter__(self) -> Iterator[int]:
        """Iterate over the values, through __getitem__."""
    def __reversed__(self) -> Iterator[int]:
        """Iterate over the items from the last to the first."""

@final
class WaveletTree:
    """Wavelet tree for rank/select over arbitrary integer alphabets.

    Space: n*ceil(log2(sigma)) + o(n*log(sigma)) bits.

    Construct from a list or numpy array and alphabet size:

        wt = WaveletTree([3, 1, 2, 0, 3, 0, 1, 2], sigma=4)
        wt.access(0)      # 3
        wt.rank(3, 8)     # 2
        wt.select(3, 0)   # 0
    """

    def __new__(cls, data: _Values, sigma: SupportsIndex) -> Self:
        """Wavelet tree for rank/select over arbitrary integer alphabets.

        Space: n*ceil(log2(sigma)) + o(n*log(sigma)) bits.

        Construct from a list or numpy array and alphabet size:

            wt = WaveletTree([3, 1, 2, 0, 3, 0, 1, 2], sigma=4)
            wt.access(0)      # 3
            wt.rank(3, 8)     # 2
            wt.select(3, 0)   # 0
        """
    def rank(self, symbol: SupportsIndex, i: SupportsIndex) -> int:
        """Count occurrences of symbol in [0, i). O(log(sigma)) time."""
    def select(self, symbol: SupportsIndex, k: SupportsIndex) -> int | None:
        """Position of the k-th occurrence of symbol (0-indexed). O(log(sigma)) time.

        Returns None if fewer than k+1 occurrences exist.
        """
    def access(self, i: SupportsIndex) -> int:
        """Return the symbol at index i. O(log(sigma)) time."""
    def access_many(self, positions: _Positions) -> npt.NDArray[np.uint32]:
        """access(i) for every i in positions, as a numpy uint32 array."""
    def rank_many(self, symbols: SupportsIndex | _Positions, positions: _Positions) -> npt.NDArray[np.int64]:
        """rank(symbol, i) for every i in positions, as a numpy int64 array.

        symbols is one symbol for all, or one per position (broadcast like NumPy).
        """
    def select_many(self, symbols: SupportsIndex | _Positions, ks: _Positions) -> npt.NDArray[np.int64]:
        """select(symbol, k) for every k in ks, as a numpy int64 array (-1 where select gives None).

        symbols is one symbol for all, or one per k (broadcast like NumPy).
        """
    def range_count(self, start: SupportsIndex, stop: SupportsIndex, lo: SupportsIndex, hi: SupportsIndex) -> int:
        """Number of positions in [start, stop) whose symbol lies in [lo, hi). O(log(sigma)) time."""
    def quantile(self, start: SupportsIndex, stop: SupportsIndex, k: SupportsIndex) -> int:
        """The k-th smallest symbol (0-indexed) among positions [start, stop). O(log(sigma)) time.

        Raises IndexError if k >= the number of positions.
        """
    def range_next_value(self, start: SupportsIndex, stop: SupportsIndex, value: SupportsIndex) -> int | None:
        """The smallest symbol >= value among positions [start, stop), or None. O(log(sigma)) time."""
    def range_symbols(
        self, start: SupportsIndex, stop: SupportsIndex
    ) -> tuple[npt.NDArray[np.uint32], npt.NDArray[np.int64]]:
        """The distinct symbols among positions [start, stop) in increasing order and how often each occurs, as (uint32 array, int64 array).

        Time grows with the number of distinct symbols, not the range.
        """
    def top_k(
        self, start: SupportsIndex, stop: SupportsIndex, k: SupportsIndex
    ) -> tuple[npt.NDArray[np.uint32], npt.NDArray[np.int64]]:
        """The k most frequent symbols among positions [start, stop), most frequent first and ties by the smaller symbol, with their counts, as (uint32 array, int64 array).

        k <= 0 gives empty arrays; k above the number of distinct symbols gives them all.
        """
    def to_numpy(self) -> npt.NDArray[np.uint32]:
        """All symbols, in order, as a numpy uint32 array."""
    @property
    def sigma(self) -> int:
        """The alphabet size given at construction: symbols lie in [0, sigma)."""
    def to_bytes(self) -> bytes:
        """Serialize to bytes for persistence or pickle support."""
    @classmethod
    def from_bytes(cls, data: _Buffer) -> WaveletTree:
        """Deserialize from bytes produced by ``to_bytes()``."""
    def __sizeof__(self) -> int:
        """Size of the object in memory, in bytes."""
    def __reduce__(self) -> tuple[Any, ...]:
        """Pickle through the byte format of to_bytes()."""
    def __reduce_ex__(self, protocol: SupportsIndex, /) -> tuple[Any, ...]:
        """As __reduce__; from protocol 5 on, the bytes as a pickle.PickleBuffer."""
    def __copy__(self) -> Self:
        """The instance itself: it never changes."""
    def __deepcopy__(self, memo: Any, /) -> Self:
        """The instance itself: it never changes."""
    def __array__(self, dtype: npt.DTypeLike | None = None, copy: bool | None = None) -> npt.NDArray[Any]:
        """The contents as a new numpy array (what np.asarray and np.array call),
        cast to dtype when one is given. copy=False raises ValueError: the
        contents are stored encoded, so there is no array to share."""
    def __len__(self) -> int:
        """Return len(self)."""
    @overload
    def __getitem__(self, key: SupportsIndex, /) -> int:
        """Return self[key]."""
    @overload
    def __getitem__(self, key: slice, /) -> npt.NDArray[np.uint32]:
        """Return self[key]."""
    # Iteration and `in` run through the sequence protocol over __getitem__.
    def __iter__(self) -> Iterator[int]:
        """Iterate over the symbols, through __getitem__."""
    def __reversed__(self) -> Iterator[int]:
        """Iterate over the items from the last to the first."""

@final
class EliasFanoLists(Generic[_D]):
    """Many sorted lists of non-negative integers (posting lists, adjacency
    lists) in one Elias-Fano coded structure, given in CSR form: list t is
    values[offsets[t]:offsets[t + 1]]. dtype is uint32 (None) or uint64.

        lists = EliasFanoLists([3, 9, 4, 5, 7], [0, 2, 2, 5])
        lists[2]            # array([4, 5, 7], dtype=uint32)
        lists.get(0, 1)     # 9
        lists.intersect([0, 2])
    """

    @overload
    def __new__(cls, values: _Values, offsets: _Positions, dtype: _Uint64Dtype) -> EliasFanoLists[np.uint64]:  # type: ignore[overload-overlap]
        """Many sorted lists of non-negative integers (posting lists, adjacency
        lists) in one Elias-Fano coded structure, given in CSR form: list t is
        values[offsets[t]:offsets[t + 1]]. dtype is uint32 (None) or uint64.

            lists = EliasFanoLists([3, 9, 4, 5, 7], [0, 2, 2, 5])
            lists[2]            # array([4, 5, 7], dtype=uint32)
            lists.get(0, 1)     # 9
            lists.intersect([0, 2])
        """
    @overload
    def __new__(cls, values: _Values, offsets: _Positions, dtype: _Uint32Dtype | None = None) -> EliasFanoLists[np.uint32]:
        """Many sorted lists of non-negative integers (posting lists, adjacency
        lists) in one Elias-Fano coded structure, given in CSR form: list t is
        values[offsets[t]:offsets[t + 1]]. dtype is uint32 (None) or uint64.

            lists = EliasFanoLists([3, 9, 4, 5, 7], [0, 2, 2, 5])
            lists[2]            # array([4, 5, 7], dtype=uint32)
            lists.get(0, 1)     # 9
            lists.intersect([0, 2])
        """
    def get(self, t: SupportsIndex, i: SupportsIndex) -> int:
        """Return value i of list t. O(1) time."""
    @overload
    def get_many(self: EliasFanoLists[np.uint64], ts: _Positions | SupportsIndex, indices: _Positions) -> npt.NDArray[np.uint64]:
        """get(ts[k], indices[k]) for every k, as a numpy array of the dtype; ts is one
        list id for all or one per index (broadcast like NumPy).
        """
    @overload
    def get_many(self, ts: _Positions | SupportsIndex, indices: _Positions) -> npt.NDArray[np.uint32]:
        """get(ts[k], indices[k]) for every k, as a numpy array of the dtype; ts is one
        list id for all or one per index (broadcast like NumPy).
        """
    def length(self, t: SupportsIndex) -> int:
        """The length of list t, in O(1) time."""
    def lengths(self, ids: _Positions | None = None) -> npt.NDArray[np.int64]:
        """The length of every list (of the lists in ids, when given), as a numpy
        int64 array.
        """
    # The array overloads first: a NumPy integer array also has __index__.
    @overload
    def searchsorted(self, t: _Positions, v: _Probes | SupportsIndex, side: _Side = "left") -> npt.NDArray[np.int64]:  # type: ignore[overload-overlap]
        """Where v would be inserted into list t to keep it sorted, as numpy.searchsorted:
        the first index whose value is >= v (side='left') or > v (side='right').
        v may be an integer (an int is returned) or an array (an int64 array); t may
        be an array of list ids too, broadcast against v like NumPy.
        """
    @overload
    def searchsorted(self, t: SupportsIndex, v: _Probes, side: _Side = "left") -> npt.NDArray[np.int64]:  # type: ignore[overload-overlap]
        """Where v would be inserted into list t to keep it sorted, as numpy.searchsorted:
        the first index whose value is >= v (side='left') or > v (side='right').
        v may be an integer (an int is returned) or an array (an int64 array); t may
        be an array of list ids too, broadcast against v like NumPy.
        """
    @overload
    def searchsorted(self, t: SupportsIndex, v: SupportsIndex, side: _Side = "left") -> int:
        """Where v would be inserted into list t to keep it sorted, as numpy.searchsorted:
        the first index whose value is >= v (side='left') or > v (side='right').
        v may be an integer (an int is returned) or an array (an int64 array); t may
        be an array of list ids too, broadcast against v like NumPy.
        """
    def contains(self, t: SupportsIndex, v: SupportsIndex) -> bool:
        """Return True if list t holds v."""
    @overload
    def contains_many(self, ts: _Positions, values: _Probes | SupportsIndex) -> npt.NDArray[np.bool_]:  # type: ignore[overload-overlap]
        """contains(ts[k], values[k]) for every k, as a numpy bool array (a bool for two
        integers); ts and values broadcast like NumPy. Values outside the range of
        the dtype are False.
        """
    @overload
    def contains_many(self, ts: SupportsIndex, values: _Probes) -> npt.NDArray[np.bool_]:  # type: ignore[overload-overlap]
        """contains(ts[k], values[k]) for every k, as a numpy bool array (a bool for two
        integers); ts and values broadcast like NumPy. Values outside the range of
        the dtype are False.
        """
    @overload
    def contains_many(self, ts: SupportsIndex, values: SupportsIndex) -> bool:
        """contains(ts[k], values[k]) for every k, as a numpy bool array (a bool for two
        integers); ts and values broadcast like NumPy. Values outside the range of
        the dtype are False.
        """
    @overload
    def intersect(self: EliasFanoLists[np.uint64], ids: _Positions) -> npt.NDArray[np.uint64]:
        """The values present in every list of ids, sorted and distinct, as a numpy
        array of the dtype (empty for no ids).
        """
    @overload
    def intersect(self, ids: _Positions) -> npt.NDArray[np.uint32]:
        """The values present in every list of ids, sorted and distinct, as a numpy
        array of the dtype (empty for no ids).
        """
    @overload
    def union(self: EliasFanoLists[np.uint64], ids: _Positions) -> npt.NDArray[np.uint64]:
        """The values present in any list of ids, sorted and distinct, as a numpy
        array of the dtype.
        """
    @overload
    def union(self, ids: _Positions) -> npt.NDArray[np.uint32]:
        """The values present in any list of ids, sorted and distinct, as a numpy
        array of the dtype.
        """
    def intersect_count(self, ids: _Positions) -> int:
        """len(intersect(ids)), without building the array."""
    def union_count(self, ids: _Positions) -> int:
        """len(union(ids)), without building the array."""
    @overload
    def intersect_count_many(self, us: _Positions, vs: _Positions | SupportsIndex) -> npt.NDArray[np.int64]:  # type: ignore[overload-overlap]
        """intersect_count([us[k], vs[k]]) for every k (the common neighbours of many
        node pairs), as a numpy int64 array (an int for two ids); us and vs are list
        ids, one for all or one per pair, broadcast like NumPy.
        """
    @overload
    def intersect_count_many(self, us: SupportsIndex, vs: _Positions) -> npt.NDArray[np.int64]:  # type: ignore[overload-overlap]
        """intersect_count([us[k], vs[k]]) for every k (the common neighbours of many
        node pairs), as a numpy int64 array (an int for two ids); us and vs are list
        ids, one for all or one per pair, broadcast like NumPy.
        """
    @overload
    def intersect_count_many(self, us: SupportsIndex, vs: SupportsIndex) -> int:
        """intersect_count([us[k], vs[k]]) for every k (the common neighbours of many
        node pairs), as a numpy int64 array (an int for two ids); us and vs are list
        ids, one for all or one per pair, broadcast like NumPy.
        """
    def to_bytes(self) -> bytes:
        """Serialize to bytes for persistence or pickle support."""
    @classmethod
    def from_bytes(cls, data: _Buffer) -> EliasFanoLists:
        """Deserialize from bytes produced by ``to_bytes()``."""
    @overload
    @classmethod
    def from_lists(cls, lists: Iterable[_Values], dtype: _Uint64Dtype) -> EliasFanoLists[np.uint64]:  # type: ignore[overload-overlap]
        """Build from an iterable of sorted arrays or sequences, one per list."""
    @overload
    @classmethod
    def from_lists(cls, lists: Iterable[_Values], dtype: _Uint32Dtype | None = None) -> EliasFanoLists[np.uint32]:
        """Build from an iterable of sorted arrays or sequences, one per list."""
    def len(self) -> int:
        """The number of lists, as len(lists)."""
    def __sizeof__(self) -> int:
        """Size of the object in memory, in bytes."""
    def __reduce__(self) -> tuple[Any, ...]:
        """Pickle through the byte format of to_bytes()."""
    def __reduce_ex__(self, protocol: SupportsIndex, /) -> tuple[Any, ...]:
        """As __reduce__; from protocol 5 on, the bytes as a pickle.PickleBuffer."""
    def __copy__(self) -> Self:
        """The instance itself: it never changes."""
    def __deepcopy__(self, memo: Any, /) -> Self:
        """The instance itself: it never changes."""
    def __len__(self) -> int:
        """Return len(self)."""
    @overload
    def __getitem__(self: EliasFanoLists[np.uint64], key: SupportsIndex, /) -> npt.NDArray[np.uint64]:
        """Return self[key]."""
    @overload
    def __getitem__(self, key: SupportsIndex, /) -> npt.NDArray[np.uint32]:
        """Return self[key]."""
    # Iteration runs through the sequence protocol over __getitem__.
    def __iter__(self) -> Iterator[npt.NDArray[_D]]:
        """Iterate over the lists, through __getitem__."""
    def __reversed__(self) -> Iterator[npt.NDArray[_D]]:
        """Iterate over the items from the last to the first."""
    @property
    def dtype(self) -> np.dtype[_D]:
        """The dtype of the values: numpy.uint32 or numpy.uint64."""

@final
class FMIndex:
    """Compressed full-text index: count, locate and extract the patterns of a
    text in about its compressed size.

    text is bytes-like (any contiguous buffer of bytes), a str (indexed as its
    UTF-8 bytes; positions are byte offsets) or a 1-D integer array or
    sequence of token ids below 2**32. sample_rate trades locate and extract
    speed for space: one position in every sample_rate is kept.

        fm = FMIndex(b'abracadabra')
        fm.count(b'abra')      # 2
        fm.locate(b'a')        # array([ 0,  3,  5,  7, 10])
        fm.extract(1, 4)       # b'bra'
    """

    def __new__(cls, text: _Text, sample_rate: SupportsIndex = 32) -> Self:
        """Compressed full-text index: count, locate and extract the patterns of a
        text in about its compressed size.

        text is bytes-like (any contiguous buffer of bytes), a str (indexed as its
        UTF-8 bytes; positions are byte offsets) or a 1-D integer array or
        sequence of token ids below 2**32. sample_rate trades locate and extract
        speed for space: one position in every sample_rate is kept.

            fm = FMIndex(b'abracadabra')
            fm.count(b'abra')      # 2
            fm.locate(b'a')        # array([ 0,  3,  5,  7, 10])
            fm.extract(1, 4)       # b'bra'
        """
    def count(self, pattern: _Pattern) -> int:
        """Occurrences of pattern in the text, overlapping ones included; len + 1 for the empty pattern."""
    def count_many(self, patterns: Sequence[_Pattern]) -> npt.NDArray[np.int64]:
        """count(p) for every p in patterns, as a numpy int64 array."""
    def contains(self, pattern: _Pattern) -> bool:
        """Whether pattern occurs in the text."""
    def locate(self, pattern: _Pattern, limit: SupportsIndex | None = None) -> npt.NDArray[np.int64]:
        """The start positions of pattern, ascending, as a numpy int64 array;
        only the smallest limit of them when limit is given.
        """
    def extract(self, start: SupportsIndex, stop: SupportsIndex) -> bytes | npt.NDArray[np.uint32]:
        """The text[start:stop] (slice rules): bytes for a byte text,
        a numpy uint32 array for a token text.
        """
    def len(self) -> int:
        """The number of symbols of the text, as len(fm)."""
    def to_bytes(self) -> bytes:
        """Serialize to bytes for persistence or pickle support."""
    @classmethod
    def from_bytes(cls, data: _Buffer) -> FMIndex:
        """Deserialize from bytes produced by ``to_bytes()``."""
    def __sizeof__(self) -> int:
        """Size of the object in memory, in bytes."""
    def __reduce__(self) -> tuple[Any, ...]:
        """Pickle through the byte format of to_bytes()."""
    def __reduce_ex__(self, protocol: SupportsIndex, /) -> tuple[Any, ...]:
        """As __reduce__; from protocol 5 on, the bytes as a pickle.PickleBuffer."""
    def __copy__(self) -> Self:
        """The instance itself: it never changes."""
    def __deepcopy__(self, memo: Any, /) -> Self:
        """The instance itself: it never changes."""
    def __len__(self) -> int:
        """Return len(self)."""
    def __contains__(self, pattern: object, /) -> bool:
        """Return bool(key in self)."""

# Set operations over any mix of EliasFano, PartitionedEliasFano and lists
# of an EliasFanoLists, each named by the pair (lists, t): the distinct
# values, sorted, or their number; uint64 values as soon as one sequence
# holds them.
_Narrow: TypeAlias = (
    EliasFano[np.uint32] | PartitionedEliasFano[np.uint32] | tuple[EliasFanoLists[np.uint32], SupportsIndex]
)
_Sequence: TypeAlias = EliasFano[Any] | PartitionedEliasFano[Any] | tuple[EliasFanoLists[Any], SupportsIndex]

@overload
def intersect(*seqs: _Narrow) -> npt.NDArray[np.uint32]:
    """The distinct values present in every sequence (EliasFano,
    PartitionedEliasFano, or a pair (lists, t) for list t of an EliasFanoLists),
    as a sorted numpy uint32 array (uint64 when any sequence holds uint64
    values). Starts from the shortest sequence; a much longer one is
    searched, never decoded.
    """
@overload
def intersect(*seqs: _Sequence) -> npt.NDArray[np.uint32] | npt.NDArray[np.uint64]:
    """The distinct values present in every sequence (EliasFano,
    PartitionedEliasFano, or a pair (lists, t) for list t of an EliasFanoLists),
    as a sorted numpy uint32 array (uint64 when any sequence holds uint64
    values). Starts from the shortest sequence; a much longer one is
    searched, never decoded.
    """

@overload
def union(*seqs: _Narrow) -> npt.NDArray[np.uint32]:
    """The distinct values present in any sequence (EliasFano,
    PartitionedEliasFano, or a pair (lists, t)), as a sorted numpy uint32 array
    (uint64 when any sequence holds uint64 values).
    """
@overload
def union(*seqs: _Sequence) -> npt.NDArray[np.uint32] | npt.NDArray[np.uint64]:
    """The distinct values present in any sequence (EliasFano,
    PartitionedEliasFano, or a pair (lists, t)), as a sorted numpy uint32 array
    (uint64 when any sequence holds uint64 values).
    """

def intersect_count(*seqs: _Sequence) -> int:
    """len(intersect(*seqs)), without building the array."""

def union_count(*seqs: _Sequence) -> int:
    """len(union(*seqs)), without building the array."""

# Many structures in one file: numpy.savez and numpy.load for quarn.
def save(file: StrOrBytesPath | SupportsWrite[bytes], /, **structures: _Structure) -> None:
    """Save structures by name into one archive file, as numpy.savez saves
    arrays. file is a path or a binary file object. A path is written
    through a new file that replaces it once complete, so structures still
    mapped from the old file stay valid. Each structure's arrays are placed
    for reading in place by load(file, mmap_mode='r').
    """

def load(
    file: StrOrBytesPath | SupportsRead[bytes], mmap_mode: Literal["r"] | None = None, check: bool = True
) -> dict[str, _Structure]:
    """Load the structures saved by save(), as a dict from name to structure.
    file is a path or a binary file object. With mmap_mode='r' the file is
    mapped read-only and loading costs nothing per byte: each structure is
    read at its first use, with its arrays and stored indexes in place,
    shares the file's pages with every other process that maps it, and
    keeps the mapping alive as long as it lives. The file must not be
    truncated or rewritten in place meanwhile. check=True checks each
    structure in full (a damaged one raises ValueError); check=False only
    its fixed-size fields, for files written by save() on trusted storage:
    a damaged one then gives wrong answers or exceptions, never a crash.
    """
