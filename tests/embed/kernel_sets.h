// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
#pragma once
// A test suite run once for every kernel set built into the program: a set this CPU cannot run
// reports itself as skipped, never as passed.
//
//   class MyKernelTest : public EveryKernelSet {};
//   TEST_P(MyKernelTest, Something) { ... set() ... }
//   INSTANTIATE_FOR_EVERY_KERNEL_SET(MyKernelTest);

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "embed/kernels/kernel_set.h"

class EveryKernelSet : public ::testing::TestWithParam<std::size_t> {
protected:
    const KernelSet& set() const { return *known_kernels().sets[GetParam()]; }
    void SetUp() override {
        if (!kernel_set_supported(set())) GTEST_SKIP() << set().name << " not supported on this CPU";
    }
};

inline std::string kernel_set_test_name(const ::testing::TestParamInfo<std::size_t>& info) {
    return known_kernels().sets[info.param]->name;
}

#define INSTANTIATE_FOR_EVERY_KERNEL_SET(suite)                                                      \
    INSTANTIATE_TEST_SUITE_P(AllSets, suite, ::testing::Range<std::size_t>(0, known_kernels().count), \
                             kernel_set_test_name)
