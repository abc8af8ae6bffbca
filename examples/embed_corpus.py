#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
# Copyright 2026 The embedding-service authors
"""Embeds a corpus with several embedding-service processes, in Python with the standard library only.

    examples/embed_corpus.py --service BIN --model-dir DIR [--processes N] [--shard I/K]
                             [--resume] [--format auto|json|text] INPUT OUTPUT
    examples/embed_corpus.py --merge OUTPUT PART [PART ...]

INPUT holds one text per line: a JSON string, or a JSON object with a "text" string (other keys
are ignored; blank lines are skipped), or plain text (every line is a text, an empty one
included; a CR before the LF is dropped). --format auto (the default) reads JSON when the first
non-blank line is such a JSON value, plain text otherwise.

OUTPUT receives one row of float32 numbers per text, in input order: the raw little-endian
numbers, row after row, or a NumPy .npy file when OUTPUT ends in ".npy". The row length is the
dimension the service reports in "info" (384). Beside it:
  OUTPUT.lines    the input line number (from 1) of every row, one decimal number per line;
  OUTPUT.refused  "LINE<TAB>ANSWER" for every text the service refused, whose row holds NaNs
                  (written only when there is one).

How it works. N service processes run side by side (default: one per CPU this process may run
on; --processes N), each started with an affinity mask of one CPU of its own, so each computes on
one thread. Requests of up to 16 texts go to the processes in turn, at most a few ahead per
process; each process has one writer thread (requests to its standard input) and one reader
thread (answers from its standard output), so neither side can block the other. Answers come in
request order per process; rows are written in input order as soon as the rows before them are.
Every vector is bit-identical whichever process, CPU or machine computes it, so the output does
not depend on N, on the shards or on interruptions.

Failures:
- A request that the service refuses (its error answer, e.g. "Could not embed texts" for a text
  over 5 MiB, or "Invalid request" for a text that is not valid Unicode) is sent again one text
  per request; a text that is still refused is reported on standard error with its line number,
  gets a row of NaNs and is listed in OUTPUT.refused. The run goes on.
- A service process that ends (killed, crashed) is started again once and its unanswered texts
  are sent again; if it ends a second time the run stops.
- Ctrl-C stops the run. The rows written so far stay; --resume continues an interrupted or
  stopped run where it ended (and starts a new one when OUTPUT does not exist yet).

Scale-out: --shard I/K (0 <= I < K) embeds only blocks I, I+K, I+2K, ... of the input's texts
(blocks of --block-size texts, 256 by default; every shard of one corpus must use the same), so
K machines or jobs split one corpus. --merge OUTPUT PART... interleaves their outputs back into
input order by their line numbers; the result is byte for byte the file one run over the whole
input writes.

A progress bar (texts done, texts per second, time left) is drawn on standard error when it is a
terminal; a summary line is written there at the end.

Exit status: 0 every text embedded; 3 finished, but some texts were refused (their rows are
NaNs); 1 the run stopped early (the service could not start, the model did not load, a service
ended twice, an unexpected answer); 2 bad arguments or input; 130 interrupted by Ctrl-C.
"""

import argparse
import array
import ast
import collections
import heapq
import json
import os
import queue
import signal
import struct
import subprocess
import sys
import threading
import time

PROGRAM = "embed_corpus.py"
MAX_TEXTS = 16  # texts per "embed" request, the service's limit
MAX_TEXT_BYTES = 5 * 1024 * 1024  # UTF-8 bytes per text, the service's limit
REQUESTS_AHEAD = 4  # requests written to one process before its first answer is back
DEFAULT_BLOCK = 256  # texts per shard block
NPY_HEADER_BYTES = 128  # the .npy header we write: room for any row count
FLUSH_SECONDS = 0.5  # how often finished rows are flushed to the files
EXIT_OK, EXIT_STOPPED, EXIT_USAGE, EXIT_REFUSED, EXIT_INTERRUPTED = 0, 1, 2, 3, 130


class UsageError(Exception):
    """Bad arguments, input or output files: exit status 2."""


class Stopped(Exception):
    """The run cannot go on: exit status 1, the rows written so far stay."""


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


def json_text(line):
    """The text of a JSON input line, or None when the line is not such a JSON value."""
    try:
        value = json.loads(line)
    except ValueError:
        return None
    if isinstance(value, dict):
        value = value.get("text")
    return value if isinstance(value, str) else None


def detect_format(path):
    with open(path, "rb") as f:
        for raw in f:
            line = split_line(raw)
            if line.strip(" \t"):
                return "json" if json_text(line) is not None else "text"
    return "text"


def read_records(path, fmt):
    """Yields (line number, text) for every text of the input, in order."""
    with open(path, "rb") as f:
        for number, raw in enumerate(f, 1):
            line = split_line(raw)
            if fmt == "text":
                yield number, line
                continue
            if not line.strip(" \t"):
                continue
            text = json_text(line)
            if text is None:
                raise UsageError('%s:%d: not a JSON string nor a JSON object with a "text" string '
                                 '(use --format text for plain lines)' % (path, number))
            yield number, text


def selected(records, shard, block):
    """The records of one shard: blocks index, index + count, ... of `block` records each."""
    index, count = shard
    for position, record in enumerate(records):
        if (position // block) % count == index:
            yield record


# ---------------------------------------------------------------------------------------------
# Output: the rows, their line numbers and the refused texts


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


def read_line_numbers(path):
    """The line numbers of a .lines file; a last line without its line feed is not counted."""
    try:
        with open(path, "rb") as f:
            data = f.read()
    except FileNotFoundError:
        return []
    lines = data.split(b"\n")[:-1]
    try:
        return [int(line) for line in lines]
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


class Output:
    """Rows written in order to OUTPUT, with OUTPUT.lines beside them and OUTPUT.refused."""

    def __init__(self, path, dim, resume):
        self.path = path
        self.lines_path = path + ".lines"
        self.refused_path = path + ".refused"
        self.dim = dim
        self.row_bytes = 4 * dim
        self.npy = path.endswith(".npy")
        self.header_bytes = 0
        self.kept = []  # line numbers of the rows kept from an earlier run
        self.refused = []  # (line number, answer) of every refused text, kept ones included
        self.rows = 0
        exists = os.path.exists(path)
        if exists and not resume:
            raise UsageError("%s exists: pass --resume to continue it, or remove it" % path)
        if exists and os.path.getsize(path) > 0:
            self._reopen()
        else:
            self.data = open(path, "w+b")
            if self.npy:
                self.header_bytes = NPY_HEADER_BYTES
                self.data.write(npy_header(0, dim))
            self.lines = open(self.lines_path, "w", encoding="ascii")
            if os.path.exists(self.refused_path):
                os.remove(self.refused_path)
        self.refused_file = None
        if self.refused:
            self._rewrite_refused()

    def _reopen(self):
        """Keeps the complete rows of an earlier run that have a line number beside them."""
        self.data = open(self.path, "r+b")
        if self.npy:
            self.header_bytes, dim = read_npy_header(self.path, self.data)
            if dim != self.dim:
                raise UsageError("%s holds rows of %d numbers, the service gives %d" % (self.path, dim, self.dim))
        size = os.path.getsize(self.path) - self.header_bytes
        numbers = read_line_numbers(self.lines_path)
        rows = min(size // self.row_bytes, len(numbers))
        self.kept = numbers[:rows]
        self.rows = rows
        self.data.truncate(self.header_bytes + rows * self.row_bytes)
        self.data.seek(0, os.SEEK_END)
        with open(self.lines_path, "w", encoding="ascii") as f:
            f.writelines("%d\n" % n for n in self.kept)
        self.lines = open(self.lines_path, "a", encoding="ascii")
        last = self.kept[-1] if self.kept else 0
        self.refused = [entry for entry in read_refused(self.refused_path) if entry[0] <= last]
        if not self.refused and os.path.exists(self.refused_path):
            os.remove(self.refused_path)
        self._write_header()

    def _rewrite_refused(self):
        self.refused_file = open(self.refused_path, "w", encoding="utf-8")
        self.refused_file.writelines("%d\t%s\n" % entry for entry in self.refused)
        self.refused_file.flush()

    def write(self, number, row, refusal=None):
        self.data.write(row)
        self.lines.write("%d\n" % number)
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
        self.lines.flush()
        if self.refused_file is not None:
            self.refused_file.flush()

    def close(self):
        self.flush()
        self.data.close()
        self.lines.close()
        if self.refused_file is not None:
            self.refused_file.close()

    def files(self):
        return [self.path, self.lines_path] + ([self.refused_path] if self.refused else [])


# ---------------------------------------------------------------------------------------------
# Service processes


def vector_row(values, dim):
    if len(values) != dim:
        raise ValueError("a vector of %d numbers, not %d" % (len(values), dim))
    row = array.array("f", [float("nan") if x is None else x for x in values])
    if sys.byteorder == "big":
        row.byteswap()
    return row.tobytes()


class Request:
    __slots__ = ("id", "kind", "items")

    def __init__(self, request_id, kind, items):
        self.id = request_id
        self.kind = kind  # "info", "load" (an empty "embed" that loads the model) or "embed"
        self.items = items  # [(position, line number, text)] of an "embed"


def encode_request(request):
    body = {"id": request.id, "op": "info" if request.kind == "info" else "embed"}
    if request.kind != "info":
        body["texts"] = [text for _, _, text in request.items]
    try:
        return (json.dumps(body, ensure_ascii=False) + "\n").encode("utf-8")
    except UnicodeEncodeError:
        # A lone surrogate (input that is not UTF-8): sent as a JSON escape, which the service
        # refuses as it should, rather than as bytes that are not UTF-8, which would end it.
        return (json.dumps(body) + "\n").encode("ascii")


class Service:
    """One service process, its writer thread and its reader thread. Answers go to `events`."""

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
        self.ready = False  # "info" answered and the model loaded
        self.process = None

    def name(self):
        return "service %d%s" % (self.number, "" if self.cpu is None else " (CPU %d)" % self.cpu)

    def start(self):
        self.generation += 1
        self.waiting.clear()
        self.ready = False
        # The child inherits the affinity of the thread that starts it: pin this thread for the
        # moment of the start, so the service counts one CPU and computes on one thread.
        saved = os.sched_getaffinity(0) if self.cpu is not None else None
        try:
            if saved is not None:
                os.sched_setaffinity(0, {self.cpu})
            self.process = subprocess.Popen(self.argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                            stderr=subprocess.PIPE, start_new_session=True)
        except OSError as error:
            raise Stopped("cannot start %s: %s" % (self.argv[0], error)) from None
        finally:
            if saved is not None:
                os.sched_setaffinity(0, saved)
        self.outbox = queue.Queue()
        threading.Thread(target=self._write, args=(self.process, self.outbox), daemon=True).start()
        threading.Thread(target=self._read, args=(self.process, self.generation), daemon=True).start()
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
        self.outbox.put(encode_request(request))

    @staticmethod
    def _write(process, outbox):
        try:
            while (line := outbox.get()) is not None:
                process.stdin.write(line)
                process.stdin.flush()
        except OSError:
            pass  # the process has gone; the reader reports it
        finally:
            try:
                process.stdin.close()
            except OSError:
                pass

    def _read(self, process, generation):
        # Parses the answers here, off the main thread: (id, error text or None, rows or None).
        for line in process.stdout:
            try:
                answer = json.loads(line)
                if "vectors" in answer:
                    dim = len(answer["vectors"][0]) if answer["vectors"] else 0
                    rows = [vector_row(v, dim) for v in answer["vectors"]]
                    event = (answer.get("id"), None, rows, answer.get("dim"))
                else:
                    event = (answer.get("id"), answer.get("error"), None, answer.get("dim"))
            except (ValueError, TypeError, AttributeError, IndexError):
                event = ("unreadable", "an answer that is not one: %r" % line[:100], None, None)
            self.events.put(("answer", self, generation, event))
        process.stdout.close()
        note = process.stderr.read().decode("utf-8", "replace").strip()
        process.stderr.close()
        self.events.put(("ended", self, generation, (process.wait(), note)))

    def close(self):
        """Closes the input of a process that has answered everything; returns its exit status."""
        self.outbox.put(None)
        return self.process.wait()

    def stop(self):
        if self.process is not None and self.process.poll() is None:
            self.outbox.put(None)
            self.process.terminate()
            try:
                self.process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


def describe_status(status, note):
    text = "was killed by signal %d" % -status if status < 0 else "exited with status %d" % status
    return text + (" (%s)" % note if note else "")


# ---------------------------------------------------------------------------------------------
# Progress


class Progress:
    shown = False

    def __init__(self, total, done):
        self.total = total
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
    def __init__(self, args, total):
        self.args = args
        self.total = total  # texts of this shard
        self.events = queue.Queue()
        cpus = sorted(os.sched_getaffinity(0))
        count = args.processes or len(cpus)
        argv = [args.service, "--model-dir", args.model_dir]
        self.services = [Service(i + 1, argv, cpus[i % len(cpus)] if args.pin else None, self.events)
                         for i in range(count)]
        self.retry = collections.deque()  # requests to send again, first in line
        self.pending = {}  # position -> (line number, row, refusal), waiting for earlier rows
        self.next_position = 0  # position of the next row to write
        self.turn = 0
        self.output = None

    # The services answer "info" and load the model before any text is sent.
    def start_services(self):
        for service in self.services:
            service.start()
        dim = None
        while not all(s.ready for s in self.services):
            self.handle(self.events.get())
            for service in self.services:
                if service.dim is not None:
                    if dim is not None and service.dim != dim:
                        raise Stopped("the services report different dimensions: %d and %d" % (dim, service.dim))
                    dim = service.dim
        return dim

    def handle(self, event):
        kind, service, generation, payload = event
        if generation != service.generation:
            return  # from a process that was already replaced
        if kind == "ended":
            self.ended(service, *payload)
            return
        request_id, error, rows, dim = payload
        if not service.waiting:
            raise Stopped("%s answered a request it was not sent" % service.name())
        request = service.waiting.popleft()
        if request_id != request.id and not (request_id is None and error == "Invalid request"):
            raise Stopped("%s answered request %d with %r" % (service.name(), request.id,
                                                               error or "the answer of request %r" % request_id))
        if request.kind == "info":
            if error is not None or not isinstance(dim, int) or dim <= 0:
                raise Stopped("%s answered \"info\" with an error or no dimension: %s" % (service.name(), error))
            service.dim = dim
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
                position, number, text = request.items[0]
                hint = refusal_hint(text)
                warn("line %d: refused by the service: %s%s" % (number, error, " (%s)" % hint if hint else ""))
                self.done(position, number, struct.pack("<f", float("nan")) * service.dim, error)
        else:
            if len(rows) != len(request.items) or any(len(r) != 4 * service.dim for r in rows):
                raise Stopped("%s answered %d texts with %d vectors" % (service.name(), len(request.items), len(rows)))
            for (position, number, _), row in zip(request.items, rows):
                self.done(position, number, row, None)

    def ended(self, service, status, note):
        unanswered = [r for r in service.waiting if r.kind == "embed"]
        lines = [number for r in unanswered for _, number, _ in r.items]
        where = " with lines %d to %d unanswered" % (min(lines), max(lines)) if lines else ""
        if service.restarted:
            raise Stopped("%s %s again%s" % (service.name(), describe_status(status, note), where))
        warn("%s %s%s; starting it again and sending those texts again" % (
            service.name(), describe_status(status, note), where))
        service.restarted = True
        self.retry.extendleft(reversed([r.items for r in unanswered]))
        service.start()

    def done(self, position, number, row, refusal):
        self.pending[position] = (number, row, refusal)
        while self.next_position in self.pending:
            number, row, refusal = self.pending.pop(self.next_position)
            self.output.write(number, row, refusal)
            self.next_position += 1

    def batches(self, records):
        """Requests of up to MAX_TEXTS texts: [(position, line number, text)]."""
        batch = []
        for position, (number, text) in enumerate(records, self.next_position):
            batch.append((position, number, text))
            if len(batch) == MAX_TEXTS:
                yield batch
                batch = []
        if batch:
            yield batch

    def embed(self, records, progress):
        source = self.batches(records)
        exhausted = False
        last_flush = time.monotonic()
        while self.next_position < self.total:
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
                    service.send_texts(items)
                    sent = True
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


def embed_corpus(args):
    fmt = detect_format(args.input) if args.format == "auto" else args.format
    shard = args.shard or (0, 1)
    # A first pass checks the whole input and counts this shard's texts before any process starts.
    total = sum(1 for _ in selected(read_records(args.input, fmt), shard, args.block_size))
    run = Run(args, total)
    started = time.monotonic()
    status = EXIT_OK
    message = None
    try:
        dim = run.start_services()
        run.output = Output(args.output, dim, args.resume)
        kept = run.output.kept
        run.next_position = len(kept)
        records = selected(read_records(args.input, fmt), shard, args.block_size)
        for row, (number, (line, _)) in enumerate(zip(kept, records), 1):
            if number != line:
                raise UsageError("%s was written from another input, shard or block size (its row %d is line %d, "
                                 "this run's is line %d)" % (args.output, row, number, line))
        if len(kept) > total:
            raise UsageError("%s holds more rows than this input has texts" % args.output)
        progress = Progress(total, len(kept))
        run.embed(records, progress)
        run.close_services()
    except KeyboardInterrupt:
        status, message = EXIT_INTERRUPTED, "interrupted"
    except Stopped as stop:
        status, message = EXIT_STOPPED, "stopped: %s" % stop
    finally:
        run.stop_services()
        if run.output is not None:
            run.output.close()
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
    summary = "%d of %d texts written (%d embedded now in %.1f s, %.1f texts/s, %d process%s%s)" % (
        output.rows, total, fresh, elapsed, fresh / elapsed if elapsed > 0 else 0.0, processes,
        "" if processes == 1 else "es", ", %d kept from before" % len(output.kept) if output.kept else "")
    if refused:
        summary += "; %d refused: line%s %s (NaN rows, listed in %s)" % (
            refused, "s" if refused > 1 else "", ", ".join(str(n) for n, _ in output.refused[:10]) +
            (", ..." if refused > 10 else ""), output.refused_path)
    summary += "; files: %s" % ", ".join(output.files())
    if message:
        summary = "%s; %s; run again with --resume to continue" % (message, summary)
    warn(summary)
    if status == EXIT_OK and refused:
        status = EXIT_REFUSED
    return status


# ---------------------------------------------------------------------------------------------
# Merge


class Part:
    def __init__(self, path):
        self.path = path
        self.numbers = read_line_numbers(path + ".lines")
        self.refused = read_refused(path + ".refused")
        self.data = open(path, "rb")
        self.header_bytes, self.dim = read_npy_header(path, self.data) if path.endswith(".npy") else (0, None)
        size = os.path.getsize(path) - self.header_bytes
        if self.dim is None and self.numbers:
            self.dim = size // 4 // len(self.numbers)
        if self.dim is not None and size != len(self.numbers) * 4 * self.dim:
            raise UsageError("%s holds %d bytes of rows for %d line numbers: an unfinished run? (finish it "
                             "with --resume)" % (path, size, len(self.numbers)))
        self.data.seek(self.header_bytes)

    def rows(self):
        for number in self.numbers:
            yield number, self.data.read(4 * self.dim)


def merge(output_path, part_paths):
    parts = [Part(path) for path in part_paths]
    dims = {part.dim for part in parts if part.dim is not None}
    if len(dims) > 1:
        raise UsageError("the parts hold rows of different lengths: %s" % sorted(dims))
    dim = dims.pop() if dims else 384
    output = Output(output_path, dim, resume=False)
    refusals = dict(entry for part in parts for entry in part.refused)
    previous = 0
    for number, row in heapq.merge(*(part.rows() for part in parts), key=lambda r: r[0]):
        if number <= previous:
            output.close()
            raise UsageError("line %d is in two parts (or a part is out of order)" % number)
        previous = number
        output.write(number, row, refusals.get(number))
    output.close()
    warn("%d rows from %d parts; files: %s" % (output.rows, len(parts), ", ".join(output.files())))
    return EXIT_REFUSED if output.refused else EXIT_OK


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
    parser.add_argument("--merge", action="store_true", help="merge shard outputs: OUTPUT PART [PART ...]")
    parser.add_argument("files", nargs="+", metavar="INPUT OUTPUT | OUTPUT PART", help="input and output files")
    args = parser.parse_args(argv)
    # Ctrl-C while the main thread waits must reach it as KeyboardInterrupt.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        if args.merge:
            if len(args.files) < 2:
                parser.error("--merge needs OUTPUT and at least one PART")
            return merge(args.files[0], args.files[1:])
        if len(args.files) != 2:
            parser.error("expected INPUT and OUTPUT")
        if not args.model_dir:
            parser.error("--model-dir is required")
        args.input, args.output = args.files
        return embed_corpus(args)
    except (UsageError, OSError) as error:
        warn(str(error))
        return EXIT_USAGE
    except KeyboardInterrupt:
        warn("interrupted")
        return EXIT_INTERRUPTED


if __name__ == "__main__":
    sys.exit(main())
