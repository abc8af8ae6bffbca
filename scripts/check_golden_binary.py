#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
# Copyright 2026 The embedding-service authors
"""Checks a service binary, as shipped, against the committed golden vectors.

    scripts/check_golden_binary.py --service BIN --make-model BIN [--fixture FILE] [--emulator CMD]

The golden-vector test checks the libraries of a build; this checks a program: an installed
or packaged embedding_service, with the make_model program of the same version. For every model
of the fixture that make_model can write (the GELU ones: its default activation), it writes the
model into a temporary directory, sends the fixture's texts that are written out in full to the
service in one "embed" each, and compares every component's 32-bit pattern with the fixture.
Prints one line per model and exits with status 1 at the first difference. --emulator runs
both programs through a command, for programs built for another architecture (e.g.
--emulator "qemu-aarch64 -L /usr/aarch64-linux-gnu" for an aarch64 build on x86-64).
"""

import argparse
import json
import os
import shlex
import struct
import subprocess
import sys
import tempfile

FIXTURE = os.path.join(os.path.dirname(__file__), "..", "tests", "fixtures", "embed", "golden_vectors.txt")


def read_fixture(path):
    """Returns [(model fields, [(text, [hex patterns])])] for the texts given in full."""
    models = []
    text = None
    with open(path, encoding="utf-8") as f:
        for line in f:
            kind, _, rest = line.rstrip("\n").partition(" ")
            if kind == "model":
                name, *pairs = rest.split(" ")
                models.append((dict([("name", name)] + [p.split("=", 1) for p in pairs]), []))
            elif kind == "text":
                quoted = rest.split(" ", 2)[2]
                text = json.loads(quoted) if quoted.endswith('"') else None  # '"..."...' is cut short
            elif kind == "vector" and text is not None:
                models[-1][1].append((text, rest.split(" ")))
    return models


def make_model_args(fields):
    """The make_model options for a fixture model, or None when make_model cannot write it."""
    if fields["act"] != "gelu":
        return None
    args = ["--layers", fields["layers"], "--dtype", fields["dtype"], "--seed", fields["seed"]]
    return args + (["--bert-prefix"] if fields["prefix"] == "yes" else [])


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--service", required=True)
    parser.add_argument("--make-model", required=True)
    parser.add_argument("--fixture", default=FIXTURE)
    parser.add_argument("--emulator", default="", help="command to run the programs through")
    args = parser.parse_args()
    prefix = shlex.split(args.emulator)
    checked = 0
    with tempfile.TemporaryDirectory() as work:
        for fields, texts in read_fixture(args.fixture):
            options = make_model_args(fields)
            if options is None or not texts:
                continue
            model = os.path.join(work, fields["name"])
            subprocess.run(prefix + [args.make_model, "--out", model] + options, check=True, stdout=subprocess.DEVNULL)
            requests = "".join(json.dumps({"id": i, "op": "embed", "texts": [t]}) + "\n" for i, (t, _) in enumerate(texts))
            out = subprocess.run(prefix + [args.service, "--model-dir", model], input=requests.encode(), capture_output=True,
                                 check=True).stdout.decode().splitlines()
            for i, ((text, expected), line) in enumerate(zip(texts, out)):
                answer = json.loads(line)
                if "vectors" not in answer:
                    print("%s, text %r: the service answered %s" % (fields["name"], text, line))
                    return 1
                got = ["null" if x is None else "%08x" % struct.unpack("<I", struct.pack("<f", x))[0]
                       for x in answer["vectors"][0]]
                if got != expected:
                    first = next(j for j, (a, b) in enumerate(zip(got, expected)) if a != b)
                    print("%s, text %r: component %d is %s, the fixture has %s" %
                          (fields["name"], text, first, got[first], expected[first]))
                    return 1
            if len(out) != len(texts):
                print("%s: %d answers for %d texts" % (fields["name"], len(out), len(texts)))
                return 1
            print("%s: %d texts, every bit as in the fixture" % (fields["name"], len(texts)))
            checked += 1
    if checked == 0:
        print("no model of the fixture could be checked")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
