#!/usr/bin/python3
"""Prints the two range tables of src/bin/corvos_find/terminal_text.cc: the
characters a terminal shows in no column, and those it shows in two, from the
Unicode database of the Python that runs it (`python3 -c 'import
unicodedata; print(unicodedata.unidata_version)'`).

    scripts/char-width-table.py > /tmp/tables.txt   # then paste them over the old ones

No column: nonspacing and enclosing marks (Mn, Me), format characters (Cf)
other than the soft hyphen and the prepended concatenation marks that are
drawn, and the conjoining Hangul vowels and final consonants. Two columns:
East Asian Wide and Fullwidth, which since Unicode 9 takes in the emoji shown
as pictures, and the whole of planes 2 and 3. Unassigned code points join
whichever range is next to them, which keeps the tables short.
"""

import unicodedata

DRAWN_FORMAT = {0xAD, 0x600, 0x601, 0x602, 0x603, 0x604, 0x605, 0x6DD, 0x70F, 0x890, 0x891, 0x8E2, 0x110BD,
                0x110CD}


def width(c):
    """0, 1 or 2; None for an unassigned code point or a surrogate."""
    if 0x20000 <= c <= 0x2FFFD or 0x30000 <= c <= 0x3FFFD:
        return 2
    category = unicodedata.category(chr(c))
    if category in ("Cn", "Cs"):
        return None
    if 0x1160 <= c <= 0x11FF or 0xD7B0 <= c <= 0xD7FF:
        return 0
    if category in ("Mn", "Me") or (category == "Cf" and c not in DRAWN_FORMAT):
        return 0
    return 2 if unicodedata.east_asian_width(chr(c)) in ("W", "F") else 1


def ranges(want):
    out, start, last = [], None, None
    for c in range(0x110000):
        w = width(c)
        if w == want:
            start = c if start is None else start
            last = c
        elif w is not None and start is not None:
            out.append((start, last))
            start = None
    if start is not None:
        out.append((start, last))
    return out


def main():
    print(f"// Unicode {unicodedata.unidata_version}, scripts/char-width-table.py")
    for want, name in ((0, "ZERO_WIDTH"), (2, "DOUBLE_WIDTH")):
        items = [f"{{0x{a:04X}, 0x{b:04X}}}," for a, b in ranges(want)]
        print(f"constexpr CodeRange {name}[] = {{")
        line = "   "
        for item in items:
            if len(line) + 1 + len(item) > 118:
                print(line)
                line = "   "
            line += " " + item
        print(line)
        print("};")


if __name__ == "__main__":
    main()
