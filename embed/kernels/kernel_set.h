#pragma once
// Kernel sets: one struct of function pointers per instruction set, chosen once per process.
//
// Every kernel set computes exactly the same bits; they differ only in speed. select_kernels()
// reads the CPU features once and picks the best set this machine can run; TextEncoder keeps
// that choice and nothing below asks the CPU again. Tests reach every set through
// known_kernels() and kernel_set_supported().
//
// Plain declarations only: the ISA files include this header, and nothing here may carry
// inline code that a generic translation unit also compiles.

#include <cstddef>

// One kernel set's product over a block of panels (gemm.h): for rows 0 .. m-1 and the columns
// of panels [panel_begin, panel_end), C[i][j] = the ordered chain over A's row i (row stride
// lda) and B's column j (packed, k rows, n columns in all). Columns at or past n are not written.
using GemmPanelsFn = void (*)(const float* a, std::size_t lda, const float* packed_b, std::size_t k,
                              std::size_t n, std::size_t panel_begin, std::size_t panel_end, float* c,
                              std::size_t ldc, std::size_t m);

// x[i] = gelu_erf_form(x[i]) for i < count, with every lane doing the scalar operations.
using GeluFn = void (*)(float* x, std::size_t count);

struct KernelSet {
    const char* name;  // "avx512", "avx2", "scalar"
    GemmPanelsFn gemm_panels;
    GeluFn gelu_erf;
};

// The best kernel set this CPU and OS can run (checked once, the first time; later calls
// return the same set).
const KernelSet& select_kernels();

// Every kernel set built into the program, best first, whether or not this machine can run it;
// kernel_set_supported says which ones can run here. Tests loop over these.
struct KernelSetList {
    const KernelSet* const* sets;
    std::size_t count;
};
KernelSetList known_kernels();
bool kernel_set_supported(const KernelSet& set);

// The kernel sets this machine can run, best first (a subset of known_kernels()).
// Fills up to `capacity` entries of out and returns how many there are.
std::size_t available_kernels(const KernelSet** out, std::size_t capacity);

// GELU, erf form (elementwise.h), 16 or 8 lanes at a time (gelu_avx512.cpp, gelu_avx2.cpp).
void gelu_erf_form_avx512(float* x, std::size_t count);
void gelu_erf_form_avx2(float* x, std::size_t count);

// CPU and OS support for the two vector sets (cpuid feature bits plus OSXSAVE and the XCR0
// state bits the registers need), read once (cpu_features.cpp).
bool cpu_supports_avx2_fma();
bool cpu_supports_avx512f();
