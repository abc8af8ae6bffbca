// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
#include "service/startup.h"

int main(int argc, char** argv) { return run_service(argc, argv); }
