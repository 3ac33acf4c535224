#!/usr/bin/env python3
"""A full bus for the search benchmark, and what a digit-by-digit search of it
needs at least.

    search_bus.py random|clustered SCENARIO_OUT

Writes a mbus-sim scenario of 250 meters at primary address 0 (paced at 2400
baud, answers back to back) and prints "key value" lines: the meters, and the
probes and reads the search needs at the least under FFFFFFFFFFFFFFFF: ten
probes per ident position it visits (fifteen behind the ident, 0 to 9 and A
to E), a position being visited at the start and under every digit that more
than one meter shares, and one read per meter; also how many of those probes
collide and how many acknowledgements they get. Seeded: the same bus each run.
"""
import random
import sys

METERS = 250
MAKERS = [("C514", "07"), ("2D2C", "04"), ("B515", "02"), ("2440", "07"), ("CD4E", "03")]


def random_idents(rng):
    idents = set()
    while len(idents) < METERS:
        idents.add("%08d" % rng.randrange(10 ** 8))
    return sorted(idents)


def clustered_idents(rng):
    """Five deliveries of 50 consecutive serial numbers each."""
    idents = []
    starts = set()
    while len(starts) < 5:
        starts.add(rng.randrange(10 ** 6) * 100)
    for start in sorted(starts):
        idents.extend("%08d" % (start + i) for i in range(METERS // 5))
    return idents


def least_search(addresses, prefix=""):
    """Probes of the level after `prefix` and of the levels under it, the
    probes among them that collide, and the answers those collisions get."""
    position = len(prefix)
    if position == 16:
        return 0, 0, 0
    digits = "0123456789" if position < 8 else "0123456789ABCDE"
    probes, collisions, answers = len(digits), 0, 0
    for d in digits:
        under = [a for a in addresses if a.startswith(prefix + d)]
        if len(under) > 1:
            p, c, a = least_search(under, prefix + d)
            probes, collisions, answers = probes + p, collisions + c + 1, answers + a + len(under)
    return probes, collisions, answers


def main():
    kind, out = sys.argv[1], sys.argv[2]
    rng = random.Random(20261225)
    idents = random_idents(rng) if kind == "random" else clustered_idents(rng)
    addresses = []
    lines = ["baudrate 2400", "pace on", "overlap frames"]
    for i, ident in enumerate(idents):
        man, medium = MAKERS[i % len(MAKERS)]
        address = ident + man + "01" + medium
        addresses.append(address)
        lines.append("meter primary=0 secondary=%s" % address)
    with open(out, "w") as f:
        f.write("\n".join(lines) + "\n")
    print("meters %d" % len(addresses))
    probes, collisions, answers = least_search(addresses)
    print("least_probes %d" % probes)
    print("least_collisions %d" % collisions)
    print("collision_answers %d" % answers)
    print("least_reads %d" % len(addresses))


if __name__ == "__main__":
    main()
