"""Per-user event times in nanoseconds since the epoch, as 64-bit Elias-Fano.

A day of events (logins, page views) of a few thousand users: every user's
sorted times are one list of a single EliasFanoLists of dtype uint64, built
straight from the int64 nanoseconds that NumPy and pandas give for
datetime64[ns]. Stored relative to the day's first event, each list costs
about 2 + log2(span / n) bits an event, not the 64 of the raw array, and no
object of its own. The questions are one call each:

    events of user u in [t0, t1)    lists[u][searchsorted(u, t0):searchsorted(u, t1)]
    how many before t               searchsorted(u, t)
    active in both of two windows   searchsorted over all users at once (list ids
                                    broadcast against t0 and t1), then
                                    quarn.intersect of the two sets of users

    python examples/event_times.py
    python examples/event_times.py --users 5000 --events 400000
"""

from __future__ import annotations

import argparse
from collections.abc import Sequence

import numpy as np
import numpy.typing as npt

import quarn

DAY_NS = 86_400 * 10**9


def simulate(users: int, events: int, seed: int) -> tuple[np.datetime64, list[npt.NDArray[np.int64]]]:
    """A day of event times per user: a few bursty sessions each."""
    rng = np.random.default_rng(seed)
    start = np.datetime64("2026-12-17T00:00:00", "ns")
    owner = rng.zipf(1.6, events) % users  # a few very active users, many quiet ones
    session = rng.integers(0, DAY_NS, users * 4).reshape(users, 4)
    offset = session[owner, rng.integers(0, 4, events)] + rng.exponential(60e9, events).astype(np.int64)
    times = start.astype(np.int64) + np.minimum(offset, DAY_NS - 1)
    per_user = [np.unique(times[owner == u]) for u in range(users)]
    return start, per_user


def ns(start: np.datetime64, hours: float) -> int:
    return int(start.astype(np.int64)) + int(hours * 3600 * 10**9)


def main(argv: Sequence[str] | None = None) -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--users", type=int, default=500)
    parser.add_argument("--events", type=int, default=200_000)
    parser.add_argument("--seed", type=int, default=17)
    args = parser.parse_args(argv)

    start, per_user = simulate(args.users, args.events, args.seed)
    events = quarn.EliasFanoLists.from_lists(per_user, dtype=np.uint64)
    users = np.arange(len(events))
    total = int(events.lengths().sum())
    print(f"users: {len(events):,}   events: {total:,}")
    print(f"bytes per event: {len(events.to_bytes()) / total:.2f} (int64 array: 8.00)")

    busiest = int(np.argmax(events.lengths()))
    raw = per_user[busiest]
    n = events.length(busiest)
    span = float(raw[-1] - raw[0])
    print(f"user {busiest}: {n:,} events (2 + log2(span / n) = {2 + np.log2(span / n):.1f} bits each)")
    t0 = int(raw[len(raw) // 2]) - 1800 * 10**9  # the hour around the user's median event
    t1 = t0 + 3600 * 10**9
    lo, hi = events.searchsorted(busiest, t0), events.searchsorted(busiest, t1)
    window = events.get_many(busiest, np.arange(lo, hi))
    assert np.array_equal(window, raw[(raw >= t0) & (raw < t1)].astype(np.uint64))
    print(f"user {busiest}: {len(window)} events in the hour from {np.datetime64(t0, 'ns')}")
    noon = ns(start, 12)
    before = events.searchsorted(busiest, noon)
    assert before == np.searchsorted(raw, noon)
    print(f"user {busiest}: {before} events before noon")

    # Users active in both of two windows: every user's count of events
    # before each end in one call (the list ids broadcast against the time),
    # the users with events between, as sorted sequences, intersected.
    def active(h0: float, h1: float) -> quarn.EliasFano[np.uint32]:
        a = events.searchsorted(users, ns(start, h0))
        b = events.searchsorted(users, ns(start, h1))
        return quarn.EliasFano(users[a < b])

    morning, evening = active(8, 9), active(18, 19)
    both = quarn.intersect(morning, evening)
    expect = [u for u, raw_u in enumerate(per_user)
              if ((raw_u >= ns(start, 8)) & (raw_u < ns(start, 9))).any()
              and ((raw_u >= ns(start, 18)) & (raw_u < ns(start, 19))).any()]
    assert both.tolist() == expect
    print(f"active 08:00-09:00: {len(morning)}, 18:00-19:00: {len(evening)}, both: {len(both)}")


if __name__ == "__main__":
    main()
