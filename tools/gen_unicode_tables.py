#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
# Copyright 2026 The embedding-service authors
"""Generates tokenizer/unicode_tables.cpp, the character tables of the BERT text stages.

Inputs (neither is needed by the build; only this script reads them):
  --gc8 DIR   the General_Category folder of the npm package "unicode-8.0.0" (version 0.7.5),
              e.g. after `npm pack unicode-8.0.0 && tar xzf unicode-8.0.0-*.tgz` in a scratch
              folder: package/General_Category. Gives the Unicode 8.0.0 categories Mn, Cf and
              P*, whose membership changed in later versions.
  --ucd DIR   the Unicode Character Database of Debian's package "unicode-data"
              (/usr/share/unicode): UnicodeData.txt, SpecialCasing.txt, PropList.txt,
              DerivedCoreProperties.txt. Gives canonical decompositions and combining classes,
              default lowercase mappings, White_Space and the word-character class.

Output: one table of code point ranges with a flags byte per range (sorted, disjoint, adjacent
ranges with equal flags merged), a table of canonical combining classes, and two mapping tables
(full canonical decomposition, full lowercase) pointing into one pool of code points. All are
searched by binary search at run time; nothing is built at start-up.
"""

import argparse
import gzip
import json
import os
import re
import sys

# Flag bits; they must match tokenizer/unicode_tables.h.
FLAGS = {
    "CLEAN_REMOVED": 0x01,    # removed by the clean step: U+0000, U+FFFD, Cc (but tab, LF, CR), Cf 8.0.0, Co
    "WHITESPACE": 0x02,       # White_Space
    "PUNCTUATION": 0x04,      # ASCII punctuation and P* of 8.0.0
    "NONSPACING_MARK": 0x08,  # Mn of 8.0.0
    "CJK": 0x10,              # the eight CJK ideograph ranges
    "WORD": 0x20,             # Alphabetic, M*, Nd, Pc, Join_Control
    "HAS_DECOMPOSITION": 0x40,  # canonical decomposition differs from the character (Hangul included)
    "HAS_LOWERCASE": 0x80,    # full lowercase mapping differs from the character
    "NONZERO_COMBINING_CLASS": 0x100,  # canonical combining class is not 0
}

CJK_RANGES = [(0x4E00, 0x9FFF), (0x3400, 0x4DBF), (0x20000, 0x2A6DF), (0x2A700, 0x2B73F),
              (0x2B740, 0x2B81F), (0x2B920, 0x2CEAF), (0xF900, 0xFAFF), (0x2F800, 0x2FA1F)]

FORMAT_8_EXPECTED = ([0xAD] + list(range(0x600, 0x606)) + [0x61C, 0x6DD, 0x70F, 0x180E] +
                     list(range(0x200B, 0x2010)) + list(range(0x202A, 0x202F)) +
                     list(range(0x2060, 0x2065)) + list(range(0x2066, 0x2070)) + [0xFEFF] +
                     list(range(0xFFF9, 0xFFFC)) + [0x110BD] + list(range(0x1BCA0, 0x1BCA4)) +
                     list(range(0x1D173, 0x1D17B)) + [0xE0001] + list(range(0xE0020, 0xE0080)))

WHITESPACE_EXPECTED = (list(range(0x9, 0xE)) + [0x20, 0x85, 0xA0, 0x1680] + list(range(0x2000, 0x200B)) +
                       [0x2028, 0x2029, 0x202F, 0x205F, 0x3000])

HANGUL_FIRST, HANGUL_LAST = 0xAC00, 0xD7A3


def read_code_points(gc_dir, name):
    """Reads General_Category/<name>/code-points.js: a plain JSON array, or one gzipped."""
    with open(os.path.join(gc_dir, name, "code-points.js"), encoding="utf-8") as f:
        text = f.read()
    m = re.search(r"Buffer\.from\(\[([0-9,\s]*)\]\)", text)
    if m:
        raw = bytes(int(b) for b in m.group(1).split(",") if b.strip())
        return set(json.loads(gzip.decompress(raw).decode("utf-8")))
    m = re.match(r"\s*module\.exports\s*=\s*(\[.*\])\s*;?\s*$", text, re.S)
    if not m:
        sys.exit(f"unrecognised code-points.js in {name}")
    return set(json.loads(m.group(1)))


def read_unicode_data(ucd):
    """Returns {cp: (category, ccc, decomposition field, simple lowercase)} with ranges expanded."""
    rows = {}
    first = None
    with open(os.path.join(ucd, "UnicodeData.txt"), encoding="utf-8") as f:
        for line in f:
            fields = line.rstrip("\n").split(";")
            cp = int(fields[0], 16)
            row = (fields[2], int(fields[3]), fields[5], int(fields[13], 16) if fields[13] else None)
            if fields[1].endswith(", First>"):
                first = cp
                continue
            if fields[1].endswith(", Last>"):
                for c in range(first, cp + 1):
                    rows[c] = row
                first = None
                continue
            rows[cp] = row
    return rows


def read_property(ucd, filename, prop):
    out = set()
    with open(os.path.join(ucd, filename), encoding="utf-8") as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            cps, name = [x.strip() for x in line.split(";")[:2]]
            if name != prop:
                continue
            if ".." in cps:
                lo, hi = cps.split("..")
                out.update(range(int(lo, 16), int(hi, 16) + 1))
            else:
                out.add(int(cps, 16))
    return out


def read_unconditional_lowercase(ucd):
    """SpecialCasing.txt entries without a condition: {cp: [lowercase code points]}."""
    out = {}
    with open(os.path.join(ucd, "SpecialCasing.txt"), encoding="utf-8") as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            fields = [x.strip() for x in line.split(";")]
            if len(fields) > 4 and fields[4]:
                continue  # a condition (final sigma, language): not part of the default mapping
            out[int(fields[0], 16)] = [int(x, 16) for x in fields[1].split()]
    return out


def full_decomposition(cp, rows):
    if HANGUL_FIRST <= cp <= HANGUL_LAST:
        return None  # computed by formula at run time
    row = rows.get(cp)
    if not row or not row[2] or row[2].startswith("<"):
        return [cp]
    out = []
    for part in row[2].split():
        out.extend(full_decomposition(int(part, 16), rows))
    return out


def ranges_of(values_by_cp):
    """Merges {cp: value} (value != 0) into sorted (lo, hi, value) runs."""
    out = []
    for cp in sorted(values_by_cp):
        v = values_by_cp[cp]
        if out and out[-1][1] == cp - 1 and out[-1][2] == v:
            out[-1][1] = cp
        else:
            out.append([cp, cp, v])
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--gc8", required=True)
    ap.add_argument("--ucd", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--gc8-label", default="npm unicode-8.0.0 0.7.5")
    ap.add_argument("--ucd-label", default="Debian unicode-data 15.0.0-1")
    args = ap.parse_args()

    mn8 = read_code_points(args.gc8, "Nonspacing_Mark")
    cf8 = read_code_points(args.gc8, "Format")
    co8 = read_code_points(args.gc8, "Private_Use")
    cc8 = read_code_points(args.gc8, "Control")
    punct8 = set()
    for name in ("Connector_Punctuation", "Dash_Punctuation", "Open_Punctuation", "Close_Punctuation",
                 "Initial_Punctuation", "Final_Punctuation", "Other_Punctuation"):
        punct8 |= read_code_points(args.gc8, name)

    # The tables below are fixed by the text stages' definition; check the inputs agree.
    if len(mn8) != 1567:
        sys.exit(f"Mn 8.0.0 has {len(mn8)} members, expected 1567")
    if sorted(cf8) != FORMAT_8_EXPECTED:
        sys.exit("Cf 8.0.0 differs from the expected 150 characters")
    if cc8 != set(range(0, 0x20)) | set(range(0x7F, 0xA0)):
        sys.exit("Cc differs from U+0000..U+001F, U+007F..U+009F")
    if co8 != set(range(0xE000, 0xF900)) | set(range(0xF0000, 0xFFFFE)) | set(range(0x100000, 0x10FFFE)):
        sys.exit("Co differs from the three private use ranges")

    rows = read_unicode_data(args.ucd)
    white = read_property(args.ucd, "PropList.txt", "White_Space")
    if sorted(white) != WHITESPACE_EXPECTED:
        sys.exit("White_Space differs from the expected 25 characters")
    join_control = read_property(args.ucd, "PropList.txt", "Join_Control")
    alphabetic = read_property(args.ucd, "DerivedCoreProperties.txt", "Alphabetic")
    special_lower = read_unconditional_lowercase(args.ucd)

    flags = {}

    def add(cp, bit):
        flags[cp] = flags.get(cp, 0) | FLAGS[bit]

    for cp in cc8 | cf8 | co8 | {0x0, 0xFFFD}:
        if cp not in (0x9, 0xA, 0xD):
            add(cp, "CLEAN_REMOVED")
    for cp in white:
        add(cp, "WHITESPACE")
    ascii_punct = set(range(0x21, 0x30)) | set(range(0x3A, 0x41)) | set(range(0x5B, 0x61)) | set(range(0x7B, 0x7F))
    for cp in ascii_punct | punct8:
        add(cp, "PUNCTUATION")
    for cp in mn8:
        add(cp, "NONSPACING_MARK")
    for lo, hi in CJK_RANGES:
        for cp in range(lo, hi + 1):
            add(cp, "CJK")
    word = set(alphabetic) | set(join_control)
    for cp, row in rows.items():
        if row[0] in ("Mn", "Mc", "Me", "Nd", "Pc"):
            word.add(cp)
    for cp in word:
        add(cp, "WORD")

    decompositions = {}
    for cp in rows:
        d = full_decomposition(cp, rows)
        if d is None:
            add(cp, "HAS_DECOMPOSITION")
        elif d != [cp]:
            decompositions[cp] = d
            add(cp, "HAS_DECOMPOSITION")

    lowercase = {}
    for cp, row in rows.items():
        if row[3] is not None and row[3] != cp:
            lowercase[cp] = [row[3]]
    for cp, lower in special_lower.items():
        if lower != [cp]:
            lowercase[cp] = lower
        elif cp in lowercase:
            del lowercase[cp]
    for cp in lowercase:
        add(cp, "HAS_LOWERCASE")

    ccc = {cp: row[1] for cp, row in rows.items() if row[1] != 0}
    for cp in ccc:
        add(cp, "NONZERO_COMBINING_CLASS")

    class_ranges = ranges_of(flags)
    ccc_ranges = ranges_of(ccc)

    pool = []
    pool_index = {}

    def pooled(seq):
        key = tuple(seq)
        if key not in pool_index:
            pool_index[key] = len(pool)
            pool.extend(seq)
        return pool_index[key]

    decomp_rows = [(cp, pooled(d), len(d)) for cp, d in sorted(decompositions.items())]
    lower_rows = [(cp, pooled(l), len(l)) for cp, l in sorted(lowercase.items())]
    assert max(n for _, _, n in decomp_rows + lower_rows) < 256
    assert len(pool) < 65536

    out = []
    out.append("// generated by tools/gen_unicode_tables.py; do not edit.\n")
    out.append(f"// Inputs: general categories Mn, Cf, Co, Cc and P* of Unicode 8.0.0 from {args.gc8_label};\n")
    out.append(f"// decompositions, combining classes, lowercase mappings, White_Space, Alphabetic and\n")
    out.append(f"// Join_Control from {args.ucd_label} (Unicode 15.0.0).\n")
    out.append("// Regenerate: python3 tools/gen_unicode_tables.py --gc8 <unicode-8.0.0>/General_Category\n")
    out.append("//     --ucd /usr/share/unicode --out tokenizer/unicode_tables.cpp\n\n")
    out.append('#include "tokenizer/unicode_tables.h"\n\nnamespace unicode {\n\n')

    out.append(f"const CharClassRange CHAR_CLASS_RANGES[] = {{\n")
    for lo, hi, v in class_ranges:
        out.append(f"    {{0x{lo:04X}, 0x{hi:04X}, 0x{v:03X}}},\n")
    out.append("};\n")
    out.append(f"const std::size_t CHAR_CLASS_RANGE_COUNT = {len(class_ranges)};\n\n")

    out.append("const CombiningClassRange COMBINING_CLASS_RANGES[] = {\n")
    for lo, hi, v in ccc_ranges:
        out.append(f"    {{0x{lo:04X}, 0x{hi:04X}, {v}}},\n")
    out.append("};\n")
    out.append(f"const std::size_t COMBINING_CLASS_RANGE_COUNT = {len(ccc_ranges)};\n\n")

    out.append("const char32_t MAPPING_POOL[] = {\n")
    for i in range(0, len(pool), 10):
        out.append("    " + ", ".join(f"0x{c:04X}" for c in pool[i:i + 10]) + ",\n")
    out.append("};\n\n")

    for name, table in (("DECOMPOSITIONS", decomp_rows), ("LOWERCASE_MAPPINGS", lower_rows)):
        out.append(f"const CodePointMapping {name}[] = {{\n")
        for cp, start, n in table:
            out.append(f"    {{0x{cp:04X}, {start}, {n}}},\n")
        out.append("};\n")
        out.append(f"const std::size_t {name[:-1] if name.endswith('S') else name}_COUNT = {len(table)};\n\n")

    out.append("}  // namespace unicode\n")
    with open(args.out, "w", encoding="utf-8") as f:
        f.write("".join(out))
    print(f"{len(class_ranges)} class ranges, {len(ccc_ranges)} combining class ranges, "
          f"{len(decomp_rows)} decompositions, {len(lower_rows)} lowercase mappings, pool {len(pool)}")


if __name__ == "__main__":
    main()
