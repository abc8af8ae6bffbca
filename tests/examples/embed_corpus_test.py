#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
# Copyright 2026 The embedding-service authors
"""Tests of examples/embed_corpus.py against the real service on a small generated model.

    embed_corpus_test.py --service BIN --model-dir DIR [unittest arguments, e.g. a test name]

Every output is checked against vectors computed here independently (one text per request to
one service process), so a row in the wrong place, a lost row or a changed bit fails even when
two runs of the tool agree with each other.
"""

import json
import math
import os
import pty
import select
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TOOL = os.path.join(HERE, "..", "..", "examples", "embed_corpus.py")
FAULTY = os.path.join(HERE, "faulty_service.py")
SERVICE = None
MODEL = None
DIM = 384
LIMIT = 5 * 1024 * 1024


def corpus():
    """A few hundred texts of mixed kinds and lengths: (JSON-lines input bytes, [(line, text)])."""
    kinds = [
        lambda i: "",
        lambda i: "short text %d" % i,
        lambda i: "tab\there, a new\nline, a \"quote\", a back\\slash and a NUL \u0000 (%d)" % i,
        lambda i: ("caf\u00e9 na\u00efve \u00fcber %d \u65e5\u672c\u8a9e\u306e\u6587 "
                   "\u0395\u03bb\u03bb\u03b7\u03bd\u03b9\u03ba\u03ac" % i),
        lambda i: "emoji \U0001F600 outside the BMP, and \u2028 a line separator %d" % i,
        lambda i: " ".join("word%d" % (j % 97) for j in range(40 + i % 60)),
        lambda i: "The quick brown fox jumps over the lazy dog. " * (1 + i % 7),
    ]
    lines, records = [], []
    for i in range(300):
        if i % 50 == 25:
            lines.append("")  # blank lines hold no text in JSON input
        if i % 37 == 36:
            text = "a long one that the service cuts at 512 tokens: " + "lorem ipsum " * 700
        else:
            text = kinds[i % len(kinds)](i)
        if i % 3 == 0:
            lines.append(json.dumps({"id": i, "text": text, "lang": "xx"}, ensure_ascii=i % 2 == 0))
        else:
            lines.append(json.dumps(text, ensure_ascii=i % 2 == 0))
        records.append((len(lines), text))
    return ("\n".join(lines) + "\n").encode("utf-8"), records


def reference_rows(texts):
    """Each text's vector as float32 bytes, one text per request, written with JSON escapes only."""
    process = subprocess.Popen([SERVICE, "--model-dir", MODEL], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    rows = []
    for i, text in enumerate(texts):
        process.stdin.write(b'{"id":%d,"op":"embed","texts":[%s]}\n' % (i, json.dumps(text).encode("ascii")))
        process.stdin.flush()
        answer = json.loads(process.stdout.readline())
        assert answer["id"] == i and len(answer["vectors"]) == 1, answer
        rows.append(struct.pack("<%df" % DIM, *answer["vectors"][0]))
    process.stdin.close()
    process.stdout.close()
    assert process.wait() == 0
    return rows


class Files:
    """An output file of the tool: its rows, line numbers and refused list."""

    def __init__(self, path):
        with open(path, "rb") as f:
            self.data = f.read()
        with open(path + ".lines", "rb") as f:
            self.lines_bytes = f.read()
        self.refused = None
        if os.path.exists(path + ".refused"):
            with open(path + ".refused", encoding="utf-8") as f:
                self.refused = f.read()
        self.header = 128 if path.endswith(".npy") else 0
        body = self.data[self.header:]
        self.rows = [body[i:i + 4 * DIM] for i in range(0, len(body), 4 * DIM)]
        self.numbers = [int(n) for n in self.lines_bytes.split()]

    def same(self, other):
        return self.data == other.data and self.lines_bytes == other.lines_bytes and self.refused == other.refused


class EmbedCorpusTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.input_bytes, cls.records = corpus()

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory(prefix="embed_corpus_test.")
        self.input = self.path("corpus.jsonl")
        with open(self.input, "wb") as f:
            f.write(self.input_bytes)

    def tearDown(self):
        self.dir.cleanup()

    def path(self, name):
        return os.path.join(self.dir.name, name)

    def run_tool(self, *args, service=None, env=None, expect=0):
        argv = [sys.executable, TOOL, "--service", service or SERVICE, "--model-dir", MODEL] + list(args)
        result = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120,
                                env=dict(os.environ, **(env or {})))
        stderr = result.stderr.decode("utf-8", "replace")
        self.assertEqual(result.returncode, expect, stderr)
        self.assertEqual(result.stdout, b"")
        return stderr

    def whole(self, name="whole.npy", *args):
        self.run_tool(self.input, self.path(name), "--processes", "1", *args)
        return Files(self.path(name))

    def assert_matches_reference(self, files):
        reference = reference_rows([text for _, text in self.records])
        self.assertEqual(files.numbers, [number for number, _ in self.records])
        self.assertEqual(len(files.rows), len(reference))
        for i, (row, expected) in enumerate(zip(files.rows, reference)):
            self.assertEqual(row, expected, "row %d (line %d)" % (i, self.records[i][0]))

    def test_one_and_two_processes_write_the_same_bytes(self):
        one = self.whole()
        self.assert_matches_reference(one)
        self.assertEqual(one.data[:128], npy_header_of(300))
        for output, args in [("two.npy", ["--processes", "2"]), ("three.npy", ["--processes", "3", "--no-pin"]),
                             ("two.f32", ["--processes", "2", "--format", "json"])]:
            with self.subTest(output=output):
                stderr = self.run_tool(self.input, self.path(output), *args)
                # Standard error is not a terminal: no progress bar, only the summary line.
                self.assertEqual(stderr.count("\n"), 1, stderr)
                self.assertIn("300 of 300 texts written", stderr)
                # The texts over 512 tokens, counted with the build's tokenize program.
                self.assertIn("; 8 of them reach the limit of 512 tokens", stderr)
                other = Files(self.path(output))
                if output.endswith(".npy"):
                    self.assertTrue(one.same(other))
                else:
                    self.assertEqual(other.data, one.data[128:])
                    self.assertEqual(other.lines_bytes, one.lines_bytes)

    def test_each_process_gets_a_cpu_of_its_own(self):
        cpus = sorted(os.sched_getaffinity(0))
        for count, pin in [(2, True), (3, True), (2, False)]:
            with self.subTest(processes=count, pin=pin):
                log = self.path("affinity-%d-%s" % (count, pin))
                os.mkdir(log)
                env = {"FAULT": "none", "FAULT_AFTER": "0", "AFFINITY_LOG": log, "REAL_SERVICE": SERVICE}
                out = self.path("out-%d-%s.npy" % (count, pin))
                self.run_tool(self.input, out, "--processes", str(count), *([] if pin else ["--no-pin"]),
                              service=FAULTY, env=env)
                seen = []
                for name in os.listdir(log):
                    with open(os.path.join(log, name)) as f:
                        seen.append(f.read())
                want = [str(cpus[i % len(cpus)]) for i in range(count)] if pin else [",".join(map(str, cpus))] * count
                self.assertEqual(sorted(seen), sorted(want))
                # The tool's own threads keep the whole mask.
                self.assertEqual(sorted(os.sched_getaffinity(0)), cpus)

    def test_shards_merged_equal_the_whole(self):
        whole = self.whole()
        for suffix, count in [(".npy", 3), (".f32", 2)]:
            with self.subTest(suffix=suffix, shards=count):
                parts = []
                for index in range(count):
                    part = self.path("part%d-of-%d%s" % (index, count, suffix))
                    self.run_tool(self.input, part, "--shard", "%d/%d" % (index, count), "--block-size", "16",
                                  "--processes", "2")
                    numbers = Files(part).numbers
                    blocks = {[n for n, _ in self.records].index(n) // 16 % count for n in numbers}
                    self.assertEqual(blocks, {index})
                    parts.append(part)
                merged = self.path("merged%d%s" % (count, suffix))
                subprocess.run([sys.executable, TOOL, "--merge", merged] + parts[::-1], check=True,
                               stderr=subprocess.DEVNULL)
                files = Files(merged)
                if suffix == ".npy":
                    self.assertTrue(whole.same(files))
                else:
                    self.assertEqual(files.data, whole.data[128:])
                    self.assertEqual(files.lines_bytes, whole.lines_bytes)
        # A part given twice is refused.
        result = subprocess.run([sys.executable, TOOL, "--merge", self.path("twice.npy"), parts[0], parts[0]],
                                stderr=subprocess.PIPE)
        self.assertEqual(result.returncode, 2)
        self.assertIn(b"are both shard 0/2", result.stderr)

    def test_a_service_killed_once_is_started_again(self):
        whole = self.whole()
        env = {"FAULT": "kill", "FAULT_AFTER": "5", "FAULT_ONCE": self.path("killed"), "REAL_SERVICE": SERVICE}
        stderr = self.run_tool(self.input, self.path("out.npy"), "--processes", "2", service=FAULTY, env=env)
        self.assertIn("was killed by signal 9", stderr)
        self.assertIn("starting it again and sending those texts again", stderr)
        self.assertTrue(os.path.exists(self.path("killed")))
        self.assertTrue(whole.same(Files(self.path("out.npy"))))

    def test_a_stopped_run_resumed_equals_an_uninterrupted_one(self):
        whole = self.whole()
        for suffix in (".npy", ".f32"):
            with self.subTest(suffix=suffix):
                out = self.path("out" + suffix)
                # Every start of this service dies after a few requests: the run stops.
                env = {"FAULT": "kill", "FAULT_AFTER": "5", "REAL_SERVICE": SERVICE}
                stderr = self.run_tool(self.input, out, "--processes", "1", service=FAULTY, env=env, expect=1)
                self.assertIn("was killed by signal 9 again", stderr)
                self.assertIn("run again with --resume", stderr)
                kept = Files(out)
                # Three requests of 16 texts answered by each of the two starts.
                self.assertEqual(kept.numbers, whole.numbers[:96])
                self.assertEqual(len(kept.rows), len(kept.numbers))
                # Without --resume an existing output is not touched.
                self.run_tool(self.input, out, expect=2)
                self.assertEqual(Files(out).data, kept.data)
                stderr = self.run_tool(self.input, out, "--resume", "--processes", "2")
                self.assertIn("%d kept from before" % len(kept.numbers), stderr)
                files = Files(out)
                self.assertEqual(files.lines_bytes, whole.lines_bytes)
                self.assertEqual(files.rows, whole.rows)
                if suffix == ".npy":
                    self.assertEqual(files.data, whole.data)

    def start_until_the_service_hangs(self, out):
        """The tool on a service that stops answering after the "info", the load and four requests of
        16 texts, returned once those 64 rows are written."""
        env = dict(os.environ, FAULT="hang", FAULT_AFTER="6", REAL_SERVICE=SERVICE)
        process = subprocess.Popen([sys.executable, TOOL, "--service", FAULTY, "--model-dir", MODEL,
                                    "--processes", "1", self.input, out], env=env, stderr=subprocess.PIPE)
        deadline = time.monotonic() + 60
        while line_count(out + ".lines") != 64:
            self.assertLess(time.monotonic(), deadline, "the rows before the hang were not written")
            time.sleep(0.05)
        return process

    def test_ctrl_c_keeps_the_rows_and_resume_finishes_them(self):
        whole = self.whole()
        out = self.path("out.npy")
        process = self.start_until_the_service_hangs(out)
        process.send_signal(signal.SIGINT)
        stderr = process.communicate(timeout=60)[1].decode()
        self.assertEqual(process.returncode, 130, stderr)
        self.assertIn("interrupted; 64 of 300 texts written", stderr)
        kept = Files(out)
        self.assertEqual(kept.numbers, whole.numbers[:64])
        self.assertEqual(kept.data, npy_header_of(64) + whole.data[128:128 + 64 * 4 * DIM])
        self.run_tool(self.input, out, "--resume")
        self.assertTrue(whole.same(Files(out)))

    def test_refused_texts_are_reported_and_the_rest_are_right(self):
        lines = [b"plain text %d" % i for i in range(40)]
        lines[19] = b"x" * (LIMIT + 1)  # over the service's limit per text
        lines[20] = b"y" * LIMIT  # at the limit: accepted
        lines[33] = b"caf\xe9 is not UTF-8"
        lines[34] = b""
        with open(self.path("plain.txt"), "wb") as f:
            f.write(b"\r\n".join(lines) + b"\r\n")
        texts = [line.decode("utf-8", "replace") for line in lines]
        reference = reference_rows([t for i, t in enumerate(texts) if i not in (19, 33)])
        out = self.path("out.npy")
        stderr = self.run_tool(self.path("plain.txt"), out, "--processes", "2", expect=3)
        self.assertIn("line 20: refused by the service: Could not embed texts (%d bytes, over the limit of %d bytes "
                      "per text)" % (LIMIT + 1, LIMIT), stderr)
        self.assertIn("line 34: refused by the service: Invalid request (the line is not valid UTF-8)", stderr)
        self.assertIn("2 refused: lines 20, 34", stderr)
        files = Files(out)
        self.assertEqual(files.numbers, list(range(1, 41)))
        self.assertEqual(files.refused, "20\tCould not embed texts\n34\tInvalid request\n")
        nan_row = struct.pack("<f", math.nan) * DIM
        self.assertEqual(files.rows[19], nan_row)
        self.assertEqual(files.rows[33], nan_row)
        self.assertEqual([r for i, r in enumerate(files.rows) if i not in (19, 33)], reference)
        # A JSON escape that leaves a surrogate unpaired is refused the same way.
        with open(self.path("surrogate.jsonl"), "w") as f:
            f.write('"before"\n"\\ud800 alone"\n"after"\n')
        stderr = self.run_tool(self.path("surrogate.jsonl"), self.path("s.npy"), expect=3)
        self.assertIn("line 2: refused by the service: Invalid request", stderr)
        self.assertEqual(Files(self.path("s.npy")).rows[2], reference_rows(["after"])[0])

    def test_bad_arguments_and_input(self):
        with open(self.path("bad.jsonl"), "w") as f:
            f.write('"fine"\n{"text": 3}\n')
        self.run_tool(self.input, self.path("part.npy"), "--shard", "1/2", "--block-size", "16")
        cases = [
            (["--format", "json", self.path("bad.jsonl"), self.path("o1.npy")],
             'bad.jsonl:2: a JSON object without a "text" string'),
            ([self.input, self.path("part.npy"), "--resume"], "was written from another input, shard or block size"),
            ([self.input, self.path("o2.npy"), "--shard", "2/2"], "expected 0 <= I < K"),
            ([self.input, self.path("o3.npy"), "--model-dir", self.path("none")], "did not load"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                argv = [sys.executable, TOOL, "--service", SERVICE, "--model-dir", MODEL] + args
                result = subprocess.run(argv, stderr=subprocess.PIPE, timeout=60)
                self.assertIn(result.returncode, (1, 2))
                self.assertIn(message, result.stderr.decode())
        self.assertFalse(os.path.exists(self.path("o1.npy")))

    # -- each way a run could write a wrong or missing row with status 0 -----------------------

    def test_objects_without_the_text_key_are_an_error_and_keys_can_be_named(self):
        lines = [{"id": "a%d" % i, "content": "hello world %d" % i, "n": i} for i in range(20)]
        data = "".join(json.dumps(line) + "\n" for line in lines)
        with open(self.path("content.jsonl"), "w") as f:
            f.write(data)
        # Taken for plain text before: each whole JSON line was embedded.
        stderr = self.run_tool(self.path("content.jsonl"), self.path("no.npy"), expect=2)
        self.assertIn('content.jsonl:1: a JSON object without a "text" string (its keys: "id", "content", "n"',
                      stderr)
        self.assertFalse(os.path.exists(self.path("no.npy")))
        self.run_tool(self.path("content.jsonl"), self.path("out.npy"), "--text-key", "content", "--id-key", "id",
                      "--processes", "2")
        files = Files(self.path("out.npy"))
        self.assertEqual(files.rows, reference_rows([line["content"] for line in lines]))
        with open(self.path("out.npy.ids"), encoding="utf-8") as f:
            self.assertEqual(f.read(), "".join('"a%d"\n' % i for i in range(20)))
        # Numbers as ids; a line without the id key is an error naming it.
        self.run_tool(self.path("content.jsonl"), self.path("n.f32"), "--text-key", "content", "--id-key", "n")
        with open(self.path("n.f32.ids")) as f:
            self.assertEqual(f.read(), "".join("%d\n" % i for i in range(20)))
        with open(self.path("holes.jsonl"), "w") as f:
            f.write(data + '{"content": "no id"}\n')
        stderr = self.run_tool(self.path("holes.jsonl"), self.path("h.npy"), "--text-key", "content", "--id-key",
                               "id", expect=2)
        self.assertIn('holes.jsonl:21: a JSON object without the id key "id"', stderr)

    def test_standard_input_is_read_once_as_a_stream(self):
        whole = self.whole()
        for name, argv_input in [("dash", "-"), ("devstdin", "/dev/stdin")]:
            with self.subTest(input=name):
                out = self.path(name + ".npy")
                argv = [sys.executable, TOOL, "--service", SERVICE, "--model-dir", MODEL, "--processes", "2",
                        argv_input, out]
                producer = subprocess.Popen(["cat", self.input], stdout=subprocess.PIPE)
                result = subprocess.run(argv, stdin=producer.stdout, stderr=subprocess.PIPE, timeout=120)
                producer.stdout.close()
                producer.wait()
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertIn(b"300 of 300 texts written", result.stderr)
                self.assertTrue(whole.same(Files(out)))
                with open(out + ".manifest.json") as f:
                    manifest = json.load(f)
                self.assertEqual(manifest["input"]["size"], len(self.input_bytes))
                self.assertTrue(manifest["finished"])
        # "-" as OUTPUT is refused (a file named "-" was written before); so is --resume from a stream.
        result = subprocess.run([sys.executable, TOOL, "--service", SERVICE, "--model-dir", MODEL, self.input, "-"],
                                stderr=subprocess.PIPE, stdout=subprocess.PIPE, cwd=self.dir.name, timeout=60)
        self.assertEqual((result.returncode, result.stdout), (2, b""))
        self.assertIn(b"OUTPUT must be a file", result.stderr)
        self.assertFalse(os.path.exists(self.path("-")))
        with open(self.input, "rb") as stdin:
            result = subprocess.run([sys.executable, TOOL, "--service", SERVICE, "--model-dir", MODEL, "--resume", "-",
                                     self.path("dash.npy")], stdin=stdin, stderr=subprocess.PIPE, timeout=60)
        self.assertEqual(result.returncode, 2)
        self.assertIn(b"--resume needs INPUT as a file", result.stderr)

    def test_resume_refuses_another_model_input_or_missing_files(self):
        other_model = self.path("other-model")
        subprocess.run([os.path.join(os.path.dirname(SERVICE), "..", "tools", "make_model"), "--out", other_model,
                        "--layers", "2", "--seed", "7"], check=True, stdout=subprocess.DEVNULL)
        out = self.path("out.npy")
        env = {"FAULT": "kill", "FAULT_AFTER": "5", "REAL_SERVICE": SERVICE}
        self.run_tool(self.input, out, "--processes", "1", service=FAULTY, env=env, expect=1)
        with open(out + ".manifest.json") as f:
            self.assertFalse(json.load(f)["finished"])
        before = Files(out)
        argv = [sys.executable, TOOL, "--service", SERVICE, "--resume"]
        result = subprocess.run(argv + ["--model-dir", other_model, self.input, out], stderr=subprocess.PIPE, timeout=60)
        self.assertEqual(result.returncode, 2)
        self.assertIn(b"was written with another model than", result.stderr)
        self.assertIn(b"weights_sample_sha256", result.stderr)  # same shape, other weights
        self.assertTrue(before.same(Files(out)))
        with open(self.path("other.jsonl"), "wb") as f:
            f.write(self.input_bytes.replace(b"short text", b"Short text"))
        result = subprocess.run(argv + ["--model-dir", MODEL, self.path("other.jsonl"), out], stderr=subprocess.PIPE,
                                timeout=60)
        self.assertEqual(result.returncode, 2)
        self.assertIn(b"was written from another input, shard or block size: its manifest has sha256", result.stderr)
        for lost in (".lines", ".manifest.json"):
            with self.subTest(lost=lost):
                os.rename(out + lost, self.path("saved"))
                result = subprocess.run(argv + ["--model-dir", MODEL, self.input, out], stderr=subprocess.PIPE,
                                        timeout=60)
                os.rename(self.path("saved"), out + lost)
                self.assertEqual(result.returncode, 2)
                self.assertIn(b"is missing" if lost == ".lines" else b"has no manifest", result.stderr)
                self.assertTrue(before.same(Files(out)))
        self.run_tool(self.input, out, "--resume")
        self.assertTrue(self.whole().same(Files(out)))

    def test_merge_refuses_parts_that_do_not_make_the_whole_and_leaves_nothing(self):
        whole = self.whole("whole.f32")
        parts = []
        for index in range(2):
            part = self.path("part%d.f32" % index)
            self.run_tool(self.input, part, "--shard", "%d/2" % index, "--block-size", "16")
            parts.append(part)
        merged = self.path("merged.f32")

        def merge(*paths):
            result = subprocess.run([sys.executable, TOOL, "--merge", merged] + list(paths), stderr=subprocess.PIPE,
                                    timeout=60)
            return result.returncode, result.stderr.decode()

        def nothing_left():
            return [name for name in os.listdir(self.dir.name) if name.startswith("merged")]

        status, stderr = merge(parts[0])
        self.assertEqual(status, 2)
        self.assertIn("shard 1/2 of 2 missing", stderr)
        # A part of another model, another input or block size.
        other_model = self.path("other-model")
        subprocess.run([os.path.join(os.path.dirname(SERVICE), "..", "tools", "make_model"), "--out", other_model,
                        "--layers", "2", "--seed", "7"], check=True, stdout=subprocess.DEVNULL)
        subprocess.run([sys.executable, TOOL, "--service", SERVICE, "--model-dir", other_model, "--shard", "1/2",
                        "--block-size", "16", self.input, self.path("other1.f32")], check=True,
                       stderr=subprocess.DEVNULL)
        self.run_tool(self.input, self.path("block1.f32"), "--shard", "1/2")
        for other, message in [("other1.f32", "has weights_sample_sha256"), ("block1.f32", "has block_size 16, not 256")]:
            status, stderr = merge(parts[0], self.path(other))
            self.assertEqual(status, 2, other)
            self.assertIn("are not parts of one run", stderr)
            self.assertIn(message, stderr)
        # A part's .lines or manifest missing (a raw part without .lines was skipped before).
        for lost in (".lines", ".manifest.json"):
            os.rename(parts[1] + lost, self.path("saved"))
            status, stderr = merge(parts[0], parts[1])
            os.rename(self.path("saved"), parts[1] + lost)
            self.assertEqual(status, 2, lost)
            self.assertIn("is missing" if lost == ".lines" else "has no manifest", stderr)
            self.assertEqual(nothing_left(), [])
        # A part whose rows and line numbers disagree fails mid-way: nothing is left behind, and
        # the same merge succeeds once the part is repaired.
        with open(parts[1] + ".lines", "rb") as f:
            lines = f.read()
        entries = lines.split(b"\n")
        entries[140] = entries[0]  # a line of another part, in the middle of this one
        with open(parts[1] + ".lines", "wb") as f:
            f.write(b"\n".join(entries))
        status, stderr = merge(parts[0], parts[1])
        self.assertEqual(status, 2)
        self.assertIn("is in two parts", stderr)
        self.assertEqual(nothing_left(), [])
        with open(parts[1] + ".lines", "wb") as f:
            f.write(lines)
        # An unfinished part is refused.
        with open(parts[1] + ".manifest.json") as f:
            manifest = json.load(f)
        unfinished = dict(manifest, finished=False)
        with open(parts[1] + ".manifest.json", "w") as f:
            json.dump(unfinished, f)
        status, stderr = merge(parts[0], parts[1])
        self.assertIn("unfinished run", stderr)
        with open(parts[1] + ".manifest.json", "w") as f:
            json.dump(manifest, f)
        status, stderr = merge(parts[1], parts[0])
        self.assertEqual(status, 0, stderr)
        files = Files(merged)
        self.assertEqual((files.data, files.lines_bytes), (whole.data, whole.lines_bytes))

    def test_sigterm_is_handled_like_ctrl_c(self):
        whole = self.whole()
        out = self.path("out.npy")
        process = self.start_until_the_service_hangs(out)
        process.terminate()
        stderr = process.communicate(timeout=60)[1].decode()
        self.assertEqual(process.returncode, 143, stderr)
        self.assertIn("stopped by SIGTERM; 64 of 300 texts written", stderr)
        self.assertIn("run again with --resume to continue", stderr)
        with open(out + ".manifest.json") as f:
            manifest = json.load(f)
        self.assertEqual((manifest["rows"], manifest["finished"]), (64, False))
        self.run_tool(self.input, out, "--resume")
        self.assertTrue(whole.same(Files(out)))

    def test_search_ranks_the_rows_by_dot_product(self):
        texts = ["document %d about %s" % (i, topic) for i, topic in enumerate(
            ["rivers", "cats", "dogs", "the sea", "schools", "business", "search", "foxes"] * 3)]
        with open(self.path("docs.jsonl"), "w") as f:
            for i, text in enumerate(texts):
                f.write(json.dumps({"key": "doc-%d" % i, "body": text}) + "\n")
        out = self.path("docs.npy")
        self.run_tool(self.path("docs.jsonl"), out, "--text-key", "body", "--id-key", "key")
        query = texts[6]
        rows = reference_rows(texts + [query])
        vectors = [struct.unpack("<%df" % DIM, row) for row in rows]
        scores = sorted(((-math.fsum(a * b for a, b in zip(vectors[-1], v)), i) for i, v in enumerate(vectors[:-1])))
        search = os.path.join(HERE, "..", "..", "examples", "search.py")
        result = subprocess.run([sys.executable, search, "--service", SERVICE, "--model-dir", MODEL, "--top", "5",
                                 out, query], stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr)
        expected = ["query: %s" % query] + ["%d. %.6f  line %d  [doc-%d]  %s" % (
            rank, -score, i + 1, i, texts[i]) for rank, (score, i) in enumerate(scores[:5], 1)]
        self.assertEqual(result.stdout.decode().splitlines(), expected)
        self.assertTrue(expected[1].startswith("1. 1.000000  line 7  [doc-6]"))
        # Another model than the corpus's is refused.
        other_model = self.path("other-model")
        subprocess.run([os.path.join(os.path.dirname(SERVICE), "..", "tools", "make_model"), "--out", other_model,
                        "--layers", "2", "--seed", "7"], check=True, stdout=subprocess.DEVNULL)
        result = subprocess.run([sys.executable, search, "--service", SERVICE, "--model-dir", other_model, out, query],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
        self.assertEqual(result.returncode, 2)
        self.assertIn(b"was embedded with another model", result.stderr)

    def test_progress_bar_on_a_terminal(self):
        parent, child = pty.openpty()
        process = subprocess.Popen([sys.executable, TOOL, "--service", SERVICE, "--model-dir", MODEL, self.input,
                                    self.path("out.npy")], stderr=child)
        os.close(child)
        seen = b""
        while True:
            ready, _, _ = select.select([parent], [], [], 60)
            try:
                chunk = os.read(parent, 4096) if ready else b""
            except OSError:
                chunk = b""
            if not chunk:
                break
            seen += chunk
        os.close(parent)
        self.assertEqual(process.wait(timeout=60), 0)
        self.assertRegex(seen, rb"\r\[[#.]{30}\] \d+/300 texts  [\d.]+ texts/s  (\d+:\d\d|--:--) left")
        self.assertIn(b"300 of 300 texts written", seen)


def line_count(path):
    try:
        with open(path, "rb") as f:
            return f.read().count(b"\n")
    except FileNotFoundError:
        return 0


def npy_header_of(rows):
    text = b"{'descr': '<f4', 'fortran_order': False, 'shape': (%d, 384), }" % rows
    return b"\x93NUMPY\x01\x00v\x00" + text + b" " * (117 - len(text)) + b"\n"


if __name__ == "__main__":
    from test_arguments import service_and_model
    SERVICE, MODEL, unittest_argv = service_and_model(sys.argv)
    unittest.main(argv=unittest_argv)
