# SPDX-License-Identifier: Apache-2.0
# Copyright 2026 The embedding-service authors
"""The command line of the tests in this folder: --service BIN --model-dir DIR, then unittest's own."""

import os
import sys


def service_and_model(argv):
    """(service, model directory, unittest's argv) from argv; exits with the usage when either is missing."""
    service = model = None
    arguments = argv[1:]
    while arguments and arguments[0] in ("--service", "--model-dir") and len(arguments) > 1:
        if arguments[0] == "--service":
            service = os.path.abspath(arguments[1])
        else:
            model = os.path.abspath(arguments[1])
        arguments = arguments[2:]
    if not service or not model:
        sys.exit("usage: %s --service BIN --model-dir DIR [unittest arguments]" % os.path.basename(argv[0]))
    return service, model, [argv[0]] + arguments
