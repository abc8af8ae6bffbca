#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
# Copyright 2026 The embedding-service authors
"""Embeds a corpus with several embedding-service processes, in Python with the standard library only.

    embed_corpus.py --service BIN --model-dir DIR [--processes N] [--shard I/K] [--block-size B]
                    [--resume] [--format auto|json|text] [--text-key NAME] [--id-key NAME]
                    [--tokenize BIN] INPUT OUTPUT
    embed_corpus.py --merge OUTPUT PART [PART ...]

INPUT holds one text per line: a JSON string, or a JSON object whose "text" key (--text-key NAME
names another) holds a string (other keys are ignored; blank lines are skipped), or plain text
(every line is a text, an empty one included; a CR before the LF is dropped). --format auto (the
default) reads JSON when the first non-blank line is a JSON string or object, plain text
otherwise; an object without a string at the text key is an error that names its line.
INPUT "-" is standard input, read once as a stream (a file is read twice: once to check it and
count its texts, once to embed them).

OUTPUT receives one row of float32 numbers per text, in input order: the raw little-endian
numbers, row after row, or a NumPy .npy file when OUTPUT ends in ".npy". The row length is the
dimension the service reports in "info" (384). OUTPUT must be a file ("-" is refused: the rows
go with the files below). Beside it:
  OUTPUT.lines          the input line number (from 1) of every row, one decimal number per line;
  OUTPUT.ids            with --id-key NAME: the value at NAME of every row's object, as JSON;
  OUTPUT.refused        "LINE<TAB>ANSWER" for every text the service refused, whose row holds
                        NaNs (written only when there is one);
  OUTPUT.manifest.json  what the rows are: the model (SHA-256 of config.json, of tokenizer.json,
                        of model.safetensors's header and of 16 samples of 64 KiB of its
                        tensors, and its size), the input (name, size,
                        SHA-256, format, keys), the shard and block size, the row count, and
                        whether the run finished.

How it works. N service processes run side by side (default: one per CPU this process may run
on; --processes N), each started with an affinity mask of one CPU of its own, so each computes on
one thread. Requests of up to 16 texts go to the processes in turn, at most a few ahead per
process; each process has one writer thread (requests to its standard input) and one reader
thread (answers from its standard output), so neither side can block the other. Answers come in
request order per process; rows are written in input order as soon as the rows before them are.
Every vector is bit-identical whichever process, CPU or machine computes it, so the output does
not depend on N, on the shards or on interruptions. The processes are those of the
embedding_client package, and end with this program even when it is killed.

The service keeps the first 512 tokens of a text ([CLS] and [SEP] included) and drops the rest.
The summary counts the texts that reach that limit (so are cut there, or are exactly that long),
with the token ids of the tokenize program (embedding-service-tokenize beside the service or on
the PATH, tools/tokenize in a build tree; --tokenize BIN names it).

Failures:
- A request that the service refuses (its error answer, e.g. "Could not embed texts" for a text
  over 5 MiB, or "Invalid request" for a text that is not valid Unicode) is sent again one text
  per request; a text that is still refused is reported on standard error with its line number,
  gets a row of NaNs and is listed in OUTPUT.refused. The run goes on.
- A service process that ends (killed, crashed) is started again once and its unanswered texts
  are sent again; if it ends a second time the run stops.
- Ctrl-C or SIGTERM stops the run with a summary. The rows written so far stay; --resume
  continues an interrupted or stopped run where it ended (and starts a new one when OUTPUT does
  not exist yet). --resume refuses an OUTPUT whose manifest names another model, input, shard,
  block size, format or key, and one without its .lines or manifest.

Scale-out: --shard I/K (0 <= I < K) embeds only blocks I, I+K, I+2K, ... of the input's texts
(blocks of --block-size texts, 256 by default; every shard of one corpus must use the same), so
K machines or jobs split one corpus. --merge OUTPUT PART... interleaves their outputs back into
input order by their line numbers; the result is byte for byte the file one run over the whole
input writes. It refuses parts whose manifests disagree (model, input, block size, K), parts of
an unfinished run, a part without its .lines or manifest, a shard given twice or missing, and
rows that do not cover every text of the input exactly once. It writes its files under
temporary names and renames them at the end: a failed merge leaves no output behind.

A progress bar (texts done, texts per second, time left) is drawn on standard error when it is a
terminal; a summary line is written there at the end.

Exit status: 0 every text embedded; 3 finished, but some texts were refused (their rows are
NaNs); 1 the run stopped early (the service could not start, the model did not load, a service
ended twice, an unexpected answer); 2 bad arguments or input (also when a bad input line stops a
run from standard input); 130 interrupted by Ctrl-C; 143 stopped by SIGTERM.
"""

import argparse
import ast
import collections
import hashlib
import heapq
import json
import os
import queue
import shutil
import signal
import stat
import struct
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.realpath(__file__))
# The embedding_client package: in the source tree beside examples/, or installed beside bin/ under
# lib/python3/dist-packages (the system Python finds it there anyway when the prefix is /usr).
for _path in (os.path.join(HERE, "..", "python"), os.path.join(HERE, "..", "lib", "python3", "dist-packages")):
    if os.path.isdir(os.path.join(_path, "embedding_client")):
        sys.path.insert(0, _path)
        break
from embedding_client import MAX_TEXTS, ServiceError, ServiceProcess, describe_status, model_identity  # noqa: E402

PROGRAM = os.path.basename(sys.argv[0]) or "embed_corpus.py"  # as installed: embedding-service-embed-corpus
MAX_TEXT_BYTES = 5 * 1024 * 1024  # UTF-8 bytes per text, the service's limit
MAX_TOKENS = 512  # tokens the service keeps of a text
REQUESTS_AHEAD = 4  # requests written to one process before its first answer is back
DEFAULT_BLOCK = 256  # texts per shard block
NPY_HEADER_BYTES = 128  # the .npy header we write: room for any row count
FLUSH_SECONDS = 0.5  # how often finished rows are flushed to the files
MANIFEST_KIND = "embed_corpus output"
EXIT_OK, EXIT_STOPPED, EXIT_USAGE, EXIT_REFUSED, EXIT_INTERRUPTED, EXIT_TERMINATED = 0, 1, 2, 3, 130, 143


class UsageError(Exception):
    """Bad arguments, input or output files: exit status 2."""


class Stopped(Exception):
    """The run cannot go on: exit status 1, the rows written so far stay."""


class Terminated(BaseException):
    """SIGTERM arrived: handled like Ctrl-C, with its own exit status."""


def warn(message):
    Progress.clear()
    print("%s: %s" % (PROGRAM, message), file=sys.stderr, flush=True)


# ---------------------------------------------------------------------------------------------
# Input


def split_line(raw):
    if raw.endswith(b"\n"):
        raw = raw[:-1]
        if raw.endswith(b"\r"):
            raw = raw[:-1]
    # Bytes that are not UTF-8 become lone surrogates; the service refuses such a text, and the
    # refusal is reported like any other.
    return raw.decode("utf-8", "surrogateescape")


class Input:
    """The texts of INPUT: (line number, text, id) in order, read in one pass over the bytes, which
    are hashed on the way. "-" is standard input."""

    def __init__(self, path, fmt, text_key, id_key):
        self.path = path
        self.fmt = fmt
        self.text_key = text_key
        self.id_key = id_key
        self.name = "standard input" if path == "-" else path
        if path == "-":
            self.stream = True
        else:
            try:
                self.stream = not stat.S_ISREG(os.stat(path).st_mode)
            except OSError as error:
                raise UsageError("%s: %s" % (path, error.strerror)) from None
        self.size = None  # bytes, and their SHA-256, once a pass has read them all
        self.sha256 = None
        self.texts = None  # texts of the whole input, once a pass has read them all

    def identity(self):
        return {"path": self.path if self.path == "-" else os.path.abspath(self.path), "size": self.size,
                "sha256": self.sha256, "format": self.fmt, "text_key": self.text_key, "id_key": self.id_key}

    def records(self):
        source = sys.stdin.buffer if self.path == "-" else open(self.path, "rb")
        digest = hashlib.sha256()
        size = 0
        texts = 0
        blanks = []  # (number, line) of blank lines before the first text under --format auto
        try:
            for number, raw in enumerate(source, 1):
                digest.update(raw)
                size += len(raw)
                line = split_line(raw)
                if self.fmt == "auto":
                    if not line.strip(" \t"):
                        blanks.append((number, line))
                        continue
                    json_like = self.text_key or self.id_key or self._json_like(line)
                    self.fmt = "json" if json_like else "text"
                    if self.fmt == "text":
                        for blank in blanks:
                            texts += 1
                            yield blank[0], blank[1], None
                if self.fmt == "text":
                    texts += 1
                    yield number, line, None
                    continue
                if not line.strip(" \t"):
                    continue
                text, key = self._json_record(number, line)
                texts += 1
                yield number, text, key
        finally:
            if source is not sys.stdin.buffer:
                source.close()
        if self.fmt == "auto":  # blank lines only: plain text
            self.fmt = "text"
            for blank in blanks:
                texts += 1
                yield blank[0], blank[1], None
        self.size, self.sha256, self.texts = size, digest.hexdigest(), texts

    @staticmethod
    def _json_like(line):
        try:
            return isinstance(json.loads(line), (str, dict))
        except ValueError:
            return False

    def _json_record(self, number, line):
        try:
            value = json.loads(line)
        except ValueError:
            value = None
        where = "%s:%d" % (self.name, number)
        key_name = self.text_key or "text"
        if isinstance(value, str) and self.id_key is None:
            return value, None
        if not isinstance(value, dict):
            if isinstance(value, str):
                raise UsageError('%s: a JSON string, without the id key "%s"' % (where, self.id_key))
            raise UsageError('%s: not a JSON string nor a JSON object with a "%s" string%s' % (
                where, key_name, "" if self.text_key else " (use --format text for plain lines)"))
        text = value.get(key_name)
        if not isinstance(text, str):
            keys = ", ".join('"%s"' % k for k in list(value)[:6]) or "none"
            raise UsageError('%s: a JSON object without a "%s" string (its keys: %s; --text-key names the key of '
                             'the text)' % (where, key_name, keys))
        key = None
        if self.id_key is not None:
            if self.id_key not in value:
                raise UsageError('%s: a JSON object without the id key "%s"' % (where, self.id_key))
            key = json.dumps(value[self.id_key], ensure_ascii=False)
        return text, key


def selected(records, shard, block):
    """The records of one shard: blocks index, index + count, ... of `block` records each."""
    index, count = shard
    for position, record in enumerate(records):
        if (position // block) % count == index:
            yield record


# ---------------------------------------------------------------------------------------------
# Model identity and manifests


def manifest_path(output):
    return output + ".manifest.json"


def write_json_atomically(path, value):
    temporary = "%s.tmp-%d" % (path, os.getpid())
    with open(temporary, "w", encoding="utf-8") as f:
        json.dump(value, f, indent=1, sort_keys=True)
        f.write("\n")
    os.replace(temporary, path)


def read_manifest(output, why):
    path = manifest_path(output)
    try:
        with open(path, encoding="utf-8") as f:
            manifest = json.load(f)
    except FileNotFoundError:
        raise UsageError("%s has no manifest %s: it was not written by this tool (or the manifest was lost), so "
                         "it cannot be %s" % (output, path, why)) from None
    except ValueError:
        raise UsageError("%s: not a manifest" % path) from None
    if not isinstance(manifest, dict) or manifest.get("kind") != MANIFEST_KIND:
        raise UsageError("%s: not a manifest of this tool" % path)
    return manifest


def differences(old, new, keys):
    return ["%s %s, not %s" % (key, json.dumps(old.get(key)), json.dumps(new.get(key)))
            for key in keys if old.get(key) != new.get(key)]


MODEL_KEYS = ("config_sha256", "tokenizer_sha256", "weights_header_sha256", "weights_sample_sha256", "weights_size",
              "dim")
INPUT_KEYS = ("size", "sha256", "format", "text_key", "id_key")


# ---------------------------------------------------------------------------------------------
# Output: the rows, their line numbers, ids and refused texts


def npy_header(rows, dim, size=NPY_HEADER_BYTES):
    text = "{'descr': '<f4', 'fortran_order': False, 'shape': (%d, %d), }" % (rows, dim)
    padding = size - 10 - len(text) - 1
    if padding < 0:
        raise UsageError("a .npy header of %d bytes cannot hold %d rows" % (size, rows))
    return b"\x93NUMPY\x01\x00" + struct.pack("<H", size - 10) + text.encode("latin-1") + b" " * padding + b"\n"


def read_npy_header(path, f):
    """(header bytes, dim) of a .npy file of float32 rows."""
    start = f.read(10)
    if len(start) < 10 or start[:6] != b"\x93NUMPY" or start[6] != 1:
        raise UsageError("%s: not a version 1 .npy file" % path)
    size = 10 + struct.unpack("<H", start[8:10])[0]
    try:
        header = ast.literal_eval(f.read(size - 10).decode("latin-1"))
        shape = header["shape"]
        ok = header["descr"] == "<f4" and not header["fortran_order"] and len(shape) == 2
    except (ValueError, SyntaxError, KeyError, TypeError):
        ok = False
    if not ok:
        raise UsageError("%s: not a .npy file of float32 rows" % path)
    return size, shape[1]


def read_lines_file(path, convert=int):
    """The entries of a .lines (or .ids) file; a last line without its line feed is not counted."""
    try:
        with open(path, "rb") as f:
            data = f.read()
    except FileNotFoundError:
        raise UsageError("%s is missing: without it the rows cannot be placed" % path) from None
    lines = data.split(b"\n")[:-1]
    try:
        return [convert(line) for line in lines]
    except ValueError:
        raise UsageError("%s: not a list of line numbers" % path) from None


def read_refused(path):
    try:
        with open(path, "r", encoding="utf-8") as f:
            entries = [line.rstrip("\n").split("\t", 1) for line in f if line.endswith("\n")]
    except FileNotFoundError:
        return []
    try:
        return [(int(number), answer) for number, answer in entries]
    except ValueError:
        raise UsageError("%s: not a list of refused lines" % path) from None


def output_files(path):
    return [path, path + ".lines", path + ".ids", path + ".refused", manifest_path(path)]


class Output:
    """Rows written in order to OUTPUT, with OUTPUT.lines (and OUTPUT.ids) beside them and
    OUTPUT.refused. With `temporary`, every file is written under its name plus that suffix and
    commit() gives them their names."""

    def __init__(self, path, dim, resume, ids, temporary=""):
        self.path = path
        self.temporary = temporary
        self.data_path = path + temporary
        self.lines_path = path + ".lines" + temporary
        self.ids_path = path + ".ids" + temporary if ids else None
        self.refused_path = path + ".refused" + temporary
        self.dim = dim
        self.row_bytes = 4 * dim
        self.npy = path.endswith(".npy")
        self.header_bytes = 0
        self.kept = []  # line numbers of the rows kept from an earlier run
        self.refused = []  # (line number, answer) of every refused text, kept ones included
        self.rows = 0
        self.ids = None
        if resume and os.path.exists(path) and os.path.getsize(path) > 0:
            self._reopen()
        else:
            self.data = open(self.data_path, "w+b")
            if self.npy:
                self.header_bytes = NPY_HEADER_BYTES
                self.data.write(npy_header(0, dim))
            self.lines = open(self.lines_path, "w", encoding="ascii")
            if self.ids_path:
                self.ids = open(self.ids_path, "w", encoding="utf-8")
            if os.path.exists(self.refused_path):
                os.remove(self.refused_path)
        self.refused_file = None
        if self.refused:
            self._rewrite_refused()

    def _reopen(self):
        """Keeps the complete rows of an earlier run that have a line number (and an id) beside them."""
        self.data = open(self.path, "r+b")
        if self.npy:
            self.header_bytes, dim = read_npy_header(self.path, self.data)
            if dim != self.dim:
                raise UsageError("%s holds rows of %d numbers, the service gives %d" % (self.path, dim, self.dim))
        size = os.path.getsize(self.path) - self.header_bytes
        numbers = read_lines_file(self.lines_path)
        rows = min(size // self.row_bytes, len(numbers))
        if self.ids_path:
            kept_ids = read_lines_file(self.ids_path, lambda line: line.decode("utf-8"))
            rows = min(rows, len(kept_ids))
        self.kept = numbers[:rows]
        self.rows = rows
        self.data.truncate(self.header_bytes + rows * self.row_bytes)
        self.data.seek(0, os.SEEK_END)
        with open(self.lines_path, "w", encoding="ascii") as f:
            f.writelines("%d\n" % n for n in self.kept)
        self.lines = open(self.lines_path, "a", encoding="ascii")
        if self.ids_path:
            with open(self.ids_path, "w", encoding="utf-8") as f:
                f.writelines("%s\n" % key for key in kept_ids[:rows])
            self.ids = open(self.ids_path, "a", encoding="utf-8")
        last = self.kept[-1] if self.kept else 0
        self.refused = [entry for entry in read_refused(self.refused_path) if entry[0] <= last]
        if not self.refused and os.path.exists(self.refused_path):
            os.remove(self.refused_path)
        self._write_header()

    def _rewrite_refused(self):
        self.refused_file = open(self.refused_path, "w", encoding="utf-8")
        self.refused_file.writelines("%d\t%s\n" % entry for entry in self.refused)
        self.refused_file.flush()

    def write(self, number, row, refusal=None, key=None):
        self.data.write(row)
        self.lines.write("%d\n" % number)
        if self.ids is not None:
            self.ids.write("%s\n" % key)
        self.rows += 1
        if refusal is not None:
            self.refused.append((number, refusal))
            if self.refused_file is None:
                self._rewrite_refused()
            else:
                self.refused_file.write("%d\t%s\n" % (number, refusal))

    def _write_header(self):
        if self.npy:
            self.data.seek(0)
            self.data.write(npy_header(self.rows, self.dim, self.header_bytes))
            self.data.seek(0, os.SEEK_END)

    def flush(self):
        # Rows first, then their line numbers: a row counts once both are on disk.
        self._write_header()
        self.data.flush()
        if self.ids is not None:
            self.ids.flush()
        self.lines.flush()
        if self.refused_file is not None:
            self.refused_file.flush()

    def close(self):
        if self.data.closed:
            return
        self.flush()
        for f in (self.data, self.lines, self.ids, self.refused_file):
            if f is not None:
                f.close()

    def temporary_files(self):
        return [p for p in (self.data_path, self.lines_path, self.ids_path, self.refused_path) if p]

    def discard(self):
        self.close()
        for path in self.temporary_files():
            if os.path.exists(path):
                os.remove(path)

    def commit(self):
        self.close()
        for path in self.temporary_files():
            if os.path.exists(path):
                os.replace(path, path[:len(path) - len(self.temporary)])

    def files(self):
        return ([self.path, self.path + ".lines"] + ([self.path + ".ids"] if self.ids_path else []) +
                ([self.path + ".refused"] if self.refused else []) + [manifest_path(self.path)])


# ---------------------------------------------------------------------------------------------
# Texts that reach the token limit, counted with the tokenize program


def find_tokenize(service):
    """The tokenize program that goes with `service`: beside it (installed), in ../tools (a build
    tree), or on the PATH; None when there is none."""
    resolved = shutil.which(service)
    if resolved:
        where = os.path.dirname(os.path.realpath(resolved))
        for candidate in (os.path.join(where, "embedding-service-tokenize"), os.path.join(where, "..", "tools",
                                                                                          "tokenize")):
            if os.access(candidate, os.X_OK):
                return candidate
    return shutil.which("embedding-service-tokenize")


class TokenCounter:
    """A tokenize process fed every text embedded; counts those with MAX_TOKENS ids."""

    def __init__(self, program, tokenizer):
        self.count = 0
        self.lines = 0
        self.sent = 0
        self.outbox = queue.Queue()
        self.process = subprocess.Popen([program, "--tokenizer", tokenizer], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, start_new_session=True)
        threading.Thread(target=self._write, daemon=True).start()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def add(self, texts):
        self.sent += len(texts)
        self.outbox.put(b"".join((json.dumps(text) + "\n").encode("ascii") for text in texts))

    def _write(self):
        try:
            while (chunk := self.outbox.get()) is not None:
                self.process.stdin.write(chunk)
            self.process.stdin.flush()
        except OSError:
            pass
        finally:
            try:
                self.process.stdin.close()
            except OSError:
                pass

    def _read(self):
        for line in self.process.stdout:
            self.lines += 1
            if line.startswith(b"[") and line.count(b",") >= MAX_TOKENS - 1:
                self.count += 1
        self.process.stdout.close()

    def finish(self, timeout=60):
        """The count, or None when the program did not answer every text."""
        self.outbox.put(None)
        self.reader.join(timeout)
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()
        return self.count if self.lines == self.sent else None

    def stop(self):
        self.outbox.put(None)
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()
        self.reader.join()


# ---------------------------------------------------------------------------------------------
# Service processes


class Request:
    __slots__ = ("id", "kind", "items")

    def __init__(self, request_id, kind, items):
        self.id = request_id
        self.kind = kind  # "info", "load" (an empty "embed" that loads the model) or "embed"
        self.items = items  # [(position, line number, text, id)] of an "embed"


class Service:
    """One service process of the run (an embedding_client.ServiceProcess) and the requests it has
    not answered yet. Its answers and its end go to `events`, tagged with (self, generation)."""

    def __init__(self, number, argv, cpu, events):
        self.number = number
        self.argv = argv
        self.cpu = cpu
        self.events = events
        self.generation = 0
        self.restarted = False
        self.waiting = collections.deque()  # requests written and not yet answered, oldest first
        self.next_id = 1
        self.dim = None
        self.info = None
        self.ready = False  # "info" answered and the model loaded
        self.process = None

    def name(self):
        return "service %d%s" % (self.number, "" if self.cpu is None else " (CPU %d)" % self.cpu)

    def start(self):
        self.generation += 1
        self.waiting.clear()
        self.ready = False
        try:
            self.process = ServiceProcess(self.argv, self.events, tag=(self, self.generation), cpu=self.cpu,
                                          rows=True)
        except ServiceError as error:
            raise Stopped(str(error)) from None
        self.send(Request(self._take_id(), "info", []))
        self.send(Request(self._take_id(), "load", []))

    def _take_id(self):
        request_id = self.next_id
        self.next_id += 1
        return request_id

    def send_texts(self, items):
        self.send(Request(self._take_id(), "embed", items))

    def send(self, request):
        self.waiting.append(request)
        if request.kind == "info":
            self.process.send(request.id, "info")
        else:
            self.process.send(request.id, "embed", [item[2] for item in request.items])

    def close(self):
        """Closes the input of a process that has answered everything; returns its exit status."""
        return self.process.close()

    def stop(self):
        if self.process is not None:
            self.process.kill()


# ---------------------------------------------------------------------------------------------
# Progress


class Progress:
    shown = False

    def __init__(self, total, done):
        self.total = total  # None when the input is a stream
        self.start_done = done
        self.started = time.monotonic()
        self.last = 0.0
        self.tty = sys.stderr.isatty()

    def update(self, done, force=False):
        now = time.monotonic()
        if not self.tty or (not force and now - self.last < 0.2):
            return
        self.last = now
        rate = (done - self.start_done) / max(now - self.started, 1e-9)
        if self.total is None:
            sys.stderr.write("\r%d texts  %.1f texts/s \x1b[K" % (done, rate))
        else:
            left = (self.total - done) / rate if rate > 0 else None
            width = 30
            filled = width * done // self.total if self.total else width
            bar = "#" * filled + "." * (width - filled)
            eta = "--:--" if left is None else "%d:%02d" % divmod(int(left + 0.5), 60)
            sys.stderr.write("\r[%s] %d/%d texts  %.1f texts/s  %s left \x1b[K" % (bar, done, self.total, rate, eta))
        sys.stderr.flush()
        Progress.shown = True

    @staticmethod
    def clear():
        if Progress.shown:
            sys.stderr.write("\r\x1b[K")
            sys.stderr.flush()
            Progress.shown = False


# ---------------------------------------------------------------------------------------------
# The run


def refusal_hint(text):
    try:
        size = len(text.encode("utf-8"))
    except UnicodeEncodeError:
        return "the line is not valid UTF-8"
    if size > MAX_TEXT_BYTES:
        return "%d bytes, over the limit of %d bytes per text" % (size, MAX_TEXT_BYTES)
    return None


class Run:
    def __init__(self, args):
        self.args = args
        self.events = queue.Queue()
        cpus = sorted(os.sched_getaffinity(0))
        count = args.processes or len(cpus)
        argv = [args.service, "--model-dir", args.model_dir]
        self.services = [Service(i + 1, argv, cpus[i % len(cpus)] if args.pin else None, self.events)
                         for i in range(count)]
        self.retry = collections.deque()  # requests to send again, first in line
        self.pending = {}  # position -> (line number, row, refusal, id), waiting for earlier rows
        self.next_position = 0  # position of the next row to write
        self.taken = 0  # positions given to texts read so far
        self.turn = 0
        self.output = None
        self.counter = None

    # The services answer "info" and load the model before any text is sent.
    def start_services(self):
        for service in self.services:
            service.start()
        while not all(s.ready for s in self.services):
            self.handle(self.events.get())
        dims = {s.dim for s in self.services}
        if len(dims) > 1:
            raise Stopped("the services report different dimensions: %s" % sorted(dims))
        return self.services[0].info

    def handle(self, event):
        (service, generation), kind, payload = event
        if generation != service.generation:
            return  # from a process that was already replaced
        if kind == "ended":
            self.ended(service, *payload)
            return
        answer = payload
        if answer.problem is not None:
            raise Stopped("%s sent %s" % (service.name(), answer.problem))
        if not service.waiting:
            raise Stopped("%s answered a request it was not sent" % service.name())
        request = service.waiting.popleft()
        error = answer.error
        if answer.id != request.id and not (answer.id is None and error == "Invalid request"):
            raise Stopped("%s answered request %d with %r" % (service.name(), request.id,
                                                               error or "the answer of request %r" % answer.id))
        if request.kind == "info":
            dim = answer.fields.get("dim")
            if error is not None or not isinstance(dim, int) or dim <= 0:
                raise Stopped("%s answered \"info\" with an error or no dimension: %s" % (service.name(), error))
            service.dim = dim
            service.info = answer.fields
        elif request.kind == "load":
            if error is not None:
                raise Stopped("the model directory %s did not load (%s: %s)" % (self.args.model_dir, service.name(),
                                                                                error))
            service.ready = True
        elif error is not None:
            if len(request.items) > 1:
                # One text of the request (or more) is refused: find which, one text per request.
                self.retry.extendleft(reversed([[item] for item in request.items]))
            else:
                position, number, text, key = request.items[0]
                hint = refusal_hint(text)
                warn("line %d: refused by the service: %s%s" % (number, error, " (%s)" % hint if hint else ""))
                self.done(position, number, struct.pack("<f", float("nan")) * service.dim, error, key)
        else:
            rows = answer.vectors
            if rows is None or len(rows) != len(request.items) or any(len(r) != 4 * service.dim for r in rows):
                raise Stopped("%s answered %d texts with %s" % (service.name(), len(request.items), (
                    "no vectors" if rows is None else "%d vectors of %s numbers" % (
                        len(rows), sorted({len(r) // 4 for r in rows})))))
            for (position, number, _, key), row in zip(request.items, rows):
                self.done(position, number, row, None, key)

    def ended(self, service, status, note):
        unanswered = [r for r in service.waiting if r.kind == "embed"]
        lines = [item[1] for r in unanswered for item in r.items]
        where = " with lines %d to %d unanswered" % (min(lines), max(lines)) if lines else ""
        if service.restarted:
            raise Stopped("%s %s again%s" % (service.name(), describe_status(status, note), where))
        warn("%s %s%s; starting it again and sending those texts again" % (
            service.name(), describe_status(status, note), where))
        service.restarted = True
        self.retry.extendleft(reversed([r.items for r in unanswered]))
        service.start()

    def done(self, position, number, row, refusal, key):
        self.pending[position] = (number, row, refusal, key)
        while self.next_position in self.pending:
            number, row, refusal, key = self.pending.pop(self.next_position)
            self.output.write(number, row, refusal, key)
            self.next_position += 1

    def batches(self, records):
        """Requests of up to MAX_TEXTS texts: [(position, line number, text, id)]."""
        batch = []
        for number, text, key in records:
            batch.append((self.taken, number, text, key))
            self.taken += 1
            if len(batch) == MAX_TEXTS:
                yield batch
                batch = []
        if batch:
            yield batch

    def embed(self, records, progress):
        source = self.batches(records)
        exhausted = False
        last_flush = time.monotonic()
        while not (exhausted and self.next_position == self.taken):
            # Each process in turn gets one request while it has room for one.
            sent = True
            while sent and (self.retry or not exhausted):
                sent = False
                for _ in range(len(self.services)):
                    service = self.services[self.turn]
                    self.turn = (self.turn + 1) % len(self.services)
                    if not service.ready or len(service.waiting) >= REQUESTS_AHEAD:
                        continue
                    if self.retry:
                        items = self.retry.popleft()
                    else:
                        items = next(source, None)
                        if items is None:
                            exhausted = True
                            break
                        if self.counter is not None:
                            self.counter.add([item[2] for item in items])
                    service.send_texts(items)
                    sent = True
            if exhausted and self.next_position == self.taken:
                break
            try:
                self.handle(self.events.get(timeout=0.2))
            except queue.Empty:
                pass
            now = time.monotonic()
            if now - last_flush >= FLUSH_SECONDS:
                self.output.flush()
                last_flush = now
            progress.update(self.next_position)
        self.output.flush()

    def close_services(self):
        for service in self.services:
            status = service.close()
            if status != 0:
                raise Stopped("%s %s at the end of its input" % (service.name(), describe_status(status, "")))

    def stop_services(self):
        for service in self.services:
            service.stop()
        if self.counter is not None:
            self.counter.stop()


def parse_shard(text):
    try:
        index, count = (int(part) for part in text.split("/"))
    except ValueError:
        raise argparse.ArgumentTypeError("expected I/K, e.g. 0/4") from None
    if count < 1 or not 0 <= index < count:
        raise argparse.ArgumentTypeError("expected 0 <= I < K")
    return index, count


def positive(text):
    value = int(text)
    if value < 1:
        raise argparse.ArgumentTypeError("must be at least 1")
    return value


def check_resume(args, source, manifest):
    """Refuses to continue an OUTPUT written from another input, shard, block size or model."""
    where = "%s was written from another input, shard or block size" % args.output
    old = manifest.get("input") or {}
    problems = differences({"shard": manifest.get("shard"), "block_size": manifest.get("block_size")},
                           {"shard": list(args.shard), "block_size": args.block_size}, ("shard", "block_size"))
    problems += differences(old, source.identity(), INPUT_KEYS)
    if problems:
        raise UsageError("%s: its manifest has %s" % (where, "; ".join(problems)))


def embed_corpus(args):
    if args.output == "-":
        raise UsageError("OUTPUT must be a file: its rows go with OUTPUT.lines and OUTPUT.manifest.json beside it")
    source = Input(args.input, args.format, args.text_key, args.id_key)
    args.shard = args.shard or (0, 1)
    existing = [path for path in output_files(args.output) if os.path.exists(path)]
    manifest = None
    if existing and not args.resume:
        raise UsageError("%s exists: pass --resume to continue it, or remove it" % existing[0])
    if args.resume and os.path.exists(args.output):
        if source.stream:
            raise UsageError("--resume needs INPUT as a file: %s cannot be checked against %s before it is read" % (
                source.name, manifest_path(args.output)))
        manifest = read_manifest(args.output, "resumed")
        if not os.path.exists(args.output + ".lines"):
            raise UsageError("%s.lines is missing: without it the rows of %s cannot be placed" % (
                args.output, args.output))
        if args.id_key and not os.path.exists(args.output + ".ids"):
            raise UsageError("%s.ids is missing" % args.output)
    total = None
    if not source.stream:
        # A first pass checks the whole input, counts this shard's texts and hashes the bytes
        # before any process starts.
        total = sum(1 for _ in selected(source.records(), args.shard, args.block_size))
        if manifest is not None:
            check_resume(args, source, manifest)
    run = Run(args)
    started = time.monotonic()
    status = EXIT_OK
    message = None
    identity = None
    count_cut = None
    manifest_started = []  # set once this run's manifest is written: only then is it rewritten at the end

    def write_manifest(finished):
        manifest_started.append(True)
        write_json_atomically(manifest_path(args.output), {
            "kind": MANIFEST_KIND, "model": identity, "input": source.identity(), "shard": list(args.shard),
            "block_size": args.block_size, "rows": run.output.rows, "texts": total,
            "input_texts": source.texts, "refused": len(run.output.refused), "finished": finished})

    try:
        info = run.start_services()
        try:
            identity = dict(model_identity(args.model_dir), model=info.get("model"), dim=info.get("dim"))
        except OSError as error:
            raise Stopped("cannot read the model directory %s: %s" % (args.model_dir, error)) from None
        if manifest is not None:
            problems = differences(manifest.get("model") or {}, identity, MODEL_KEYS)
            if problems:
                raise UsageError("%s was written with another model than %s: its manifest has %s" % (
                    args.output, args.model_dir, "; ".join(problems)))
        tokenize = args.tokenize if args.tokenize is not None else find_tokenize(args.service)
        if tokenize:
            try:
                run.counter = TokenCounter(tokenize, os.path.join(args.model_dir, "tokenizer.json"))
            except OSError as error:
                warn("cannot start %s (%s): texts at the token limit are not counted" % (tokenize, error))
        run.output = Output(args.output, services_dim(run), args.resume, args.id_key is not None)
        kept = run.output.kept
        run.next_position = run.taken = len(kept)
        records = selected(source.records(), args.shard, args.block_size)
        for row, (number, (line, _, _)) in enumerate(zip(kept, records), 1):
            if number != line:
                raise UsageError("%s was written from another input, shard or block size (its row %d is line %d, "
                                 "this run's is line %d)" % (args.output, row, number, line))
        if total is not None and len(kept) > total:
            raise UsageError("%s holds more rows than this input has texts" % args.output)
        write_manifest(False)
        progress = Progress(total, len(kept))
        run.embed(records, progress)
        run.close_services()
        if total is None:
            total = run.output.rows
        if run.counter is not None:
            count_cut = run.counter.finish()
            run.counter = None
    except KeyboardInterrupt:
        status, message = EXIT_INTERRUPTED, "interrupted"
    except Terminated:
        status, message = EXIT_TERMINATED, "stopped by SIGTERM"
    except Stopped as stop:
        status, message = EXIT_STOPPED, "stopped: %s" % stop
    except UsageError as error:
        if run.output is None:
            run.stop_services()
            raise
        status, message = EXIT_USAGE, "stopped: %s" % error
    finally:
        # Ctrl-C or SIGTERM again while the processes are stopped is not lost on the way out.
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        run.stop_services()
        if run.output is not None:
            run.output.close()
            if manifest_started:
                write_manifest(status in (EXIT_OK, EXIT_REFUSED))
    Progress.clear()
    if run.output is None:
        if message:
            warn(message)
        return status
    output = run.output
    refused = len(output.refused)
    elapsed = time.monotonic() - started
    fresh = output.rows - len(output.kept)
    processes = len(run.services)
    summary = "%d of %s texts written (%d embedded now in %.1f s, %.1f texts/s, %d process%s%s)" % (
        output.rows, "?" if total is None else total, fresh, elapsed, fresh / elapsed if elapsed > 0 else 0.0,
        processes, "" if processes == 1 else "es", ", %d kept from before" % len(output.kept) if output.kept else "")
    if status == EXIT_OK:
        if count_cut is not None:
            summary += "; %d of them reach the limit of %d tokens (the service drops the rest of a longer " \
                       "text)" % (count_cut, MAX_TOKENS)
        else:
            summary += "; texts at the limit of %d tokens not counted (no tokenize program)" % MAX_TOKENS
    if refused:
        summary += "; %d refused: line%s %s (NaN rows, listed in %s)" % (
            refused, "s" if refused > 1 else "", ", ".join(str(n) for n, _ in output.refused[:10]) +
            (", ..." if refused > 10 else ""), output.path + ".refused")
    summary += "; files: %s" % ", ".join(output.files())
    if message:
        summary = "%s; %s; run again with --resume to continue" % (message, summary)
    warn(summary)
    if status == EXIT_OK and refused:
        status = EXIT_REFUSED
    return status


def services_dim(run):
    return run.services[0].dim


# ---------------------------------------------------------------------------------------------
# Merge


class Part:
    def __init__(self, path):
        self.path = path
        self.manifest = read_manifest(path, "merged")
        if not self.manifest.get("finished"):
            raise UsageError("%s is the output of an unfinished run (finish it with --resume)" % path)
        self.numbers = read_lines_file(path + ".lines")
        self.has_ids = (self.manifest.get("input") or {}).get("id_key") is not None
        self.ids = read_lines_file(path + ".ids", lambda line: line.decode("utf-8")) if self.has_ids else None
        self.refused = read_refused(path + ".refused")
        self.data = open(path, "rb")
        self.dim = (self.manifest.get("model") or {}).get("dim")
        self.header_bytes = 0
        if path.endswith(".npy"):
            self.header_bytes, self.dim = read_npy_header(path, self.data)
        size = os.path.getsize(path) - self.header_bytes
        if not isinstance(self.dim, int) or size != len(self.numbers) * 4 * self.dim or (
                self.ids is not None and len(self.ids) != len(self.numbers)) or (
                self.manifest.get("rows") != len(self.numbers)):
            raise UsageError("%s holds %d bytes of rows for %d line numbers%s and a manifest of %s rows: not the "
                             "files of one finished run" % (path, size, len(self.numbers), "" if self.ids is None else
                                                            ", %d ids" % len(self.ids), self.manifest.get("rows")))
        self.data.seek(self.header_bytes)

    def rows(self):
        for i, number in enumerate(self.numbers):
            yield number, self.data.read(4 * self.dim), None if self.ids is None else self.ids[i]

    def close(self):
        self.data.close()


def check_parts(parts):
    """The parts are the shards of one run over one input with one model, each exactly once."""
    first = parts[0].manifest
    for part in parts[1:]:
        m = part.manifest
        problems = differences(first.get("model") or {}, m.get("model") or {}, MODEL_KEYS)
        problems += differences(first.get("input") or {}, m.get("input") or {}, INPUT_KEYS)
        problems += differences({"block_size": first.get("block_size"), "shards": first["shard"][1]},
                                {"block_size": m.get("block_size"), "shards": m["shard"][1]}, ("block_size", "shards"))
        if problems:
            raise UsageError("%s and %s are not parts of one run: %s has %s" % (
                parts[0].path, part.path, parts[0].path, "; ".join(problems)))
    count = first["shard"][1]
    seen = {}
    for part in parts:
        index = part.manifest["shard"][0]
        if index in seen:
            raise UsageError("%s and %s are both shard %d/%d" % (seen[index], part.path, index, count))
        seen[index] = part.path
    missing = [i for i in range(count) if i not in seen]
    if missing:
        raise UsageError("shard%s %s of %d missing: the parts do not cover the input" % (
            "s" if len(missing) > 1 else "", ", ".join("%d/%d" % (i, count) for i in missing), count))


def merge(output_path, part_paths):
    if output_path == "-":
        raise UsageError("OUTPUT must be a file: its rows go with OUTPUT.lines and OUTPUT.manifest.json beside it")
    existing = [path for path in output_files(output_path) if os.path.exists(path)]
    if existing:
        raise UsageError("%s exists: remove it first" % existing[0])
    parts = []
    output = None
    try:
        for path in part_paths:
            parts.append(Part(path))
        check_parts(parts)
        dims = {part.dim for part in parts}
        if len(dims) > 1:
            raise UsageError("the parts hold rows of different lengths: %s" % sorted(dims))
        first = parts[0].manifest
        output = Output(output_path, dims.pop(), False, parts[0].has_ids, temporary=".merging-%d" % os.getpid())
        refusals = dict(entry for part in parts for entry in part.refused)
        previous = 0
        for number, row, key in heapq.merge(*(part.rows() for part in parts), key=lambda r: r[0]):
            if number <= previous:
                raise UsageError("line %d is in two parts (or a part is out of order)" % number)
            previous = number
            output.write(number, row, refusals.get(number), key)
        if output.rows != first.get("input_texts"):
            raise UsageError("the parts hold %d rows, the input has %s texts" % (output.rows, first.get("input_texts")))
        output.close()
        write_json_atomically(manifest_path(output_path) + output.temporary, {
            "kind": MANIFEST_KIND, "model": first.get("model"), "input": first.get("input"), "shard": [0, 1],
            "block_size": first.get("block_size"), "rows": output.rows, "texts": output.rows,
            "input_texts": output.rows, "refused": len(output.refused), "finished": True})
    except BaseException:
        if output is not None:
            output.discard()
            temporary = manifest_path(output_path) + output.temporary
            if os.path.exists(temporary):
                os.remove(temporary)
        raise
    finally:
        for part in parts:
            part.close()
    os.replace(manifest_path(output_path) + output.temporary, manifest_path(output_path))
    output.commit()
    warn("%d rows from %d parts; files: %s" % (output.rows, len(parts), ", ".join(output.files())))
    return EXIT_REFUSED if output.refused else EXIT_OK


def terminate(signum, frame):
    raise Terminated()


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                     formatter_class=argparse.RawDescriptionHelpFormatter,
                                     epilog="\n\n".join(__doc__.split("\n\n")[2:]))
    parser.add_argument("--service", default="embedding_service", help="the embedding_service program "
                        "(default: embedding_service on PATH)")
    parser.add_argument("--model-dir", help="directory with config.json, tokenizer.json, model.safetensors")
    parser.add_argument("--processes", type=positive, help="service processes (default: one per CPU)")
    parser.add_argument("--no-pin", dest="pin", action="store_false",
                        help="do not give each process a CPU of its own")
    parser.add_argument("--shard", type=parse_shard, help="embed only blocks I, I+K, I+2K, ... (0 <= I < K)")
    parser.add_argument("--block-size", type=positive, default=DEFAULT_BLOCK, help="texts per shard block")
    parser.add_argument("--resume", action="store_true", help="continue OUTPUT where an earlier run ended")
    parser.add_argument("--format", choices=("auto", "json", "text"), default="auto")
    parser.add_argument("--text-key", help='the key of the text in JSON objects (default: "text")')
    parser.add_argument("--id-key", help="a key of the JSON objects whose values go to OUTPUT.ids")
    parser.add_argument("--tokenize", help="the tokenize program that counts texts at the token limit")
    parser.add_argument("--merge", action="store_true", help="merge shard outputs: OUTPUT PART [PART ...]")
    parser.add_argument("files", nargs="+", metavar="INPUT OUTPUT | OUTPUT PART", help="input and output files")
    args = parser.parse_args(argv)
    # Ctrl-C while the main thread waits must reach it as KeyboardInterrupt; SIGTERM (what job
    # runners send) ends the run the same way.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    signal.signal(signal.SIGTERM, terminate)
    try:
        if args.merge:
            if len(args.files) < 2:
                parser.error("--merge needs OUTPUT and at least one PART")
            return merge(args.files[0], args.files[1:])
        if len(args.files) != 2:
            parser.error("expected INPUT and OUTPUT")
        if not args.model_dir:
            parser.error("--model-dir is required")
        if (args.text_key or args.id_key) and args.format == "text":
            parser.error("--text-key and --id-key read JSON objects, not --format text")
        args.input, args.output = args.files
        return embed_corpus(args)
    except (UsageError, OSError) as error:
        warn(str(error))
        return EXIT_USAGE
    except KeyboardInterrupt:
        warn("interrupted")
        return EXIT_INTERRUPTED
    except Terminated:
        warn("stopped by SIGTERM")
        return EXIT_TERMINATED


if __name__ == "__main__":
    sys.exit(main())
