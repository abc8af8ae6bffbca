// Every kernel set this machine runs on one input, against the reference loop; aborts on any
// bit difference. The input picks the shape (m, n, k: across the row tiles, the panel width and
// the inner blocks) and supplies the values as raw float bit patterns, so zeros of both signs,
// subnormals, infinities and NaNs all occur. Two NaNs count as equal in products: which NaN
// operand an FMA passes on depends on the instruction form, and no NaN can reach a returned
// vector. The GELU kernels are compared on the same values bit for bit, NaNs included.

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/worker_pool.h"
#include "embed/kernels/elementwise.h"
#include "embed/kernels/gemm.h"

namespace {

std::vector<float> values_from(const std::uint8_t* data, std::size_t size, std::size_t count) {
    std::vector<float> v(count);
    std::uint64_t state = 0x9E3779B97F4A7C15ull ^ size;
    for (std::size_t i = 0; i < count; ++i) {
        std::uint32_t bits;
        if (size >= 4 && 4 * i + 4 <= size) {
            std::memcpy(&bits, data + 4 * i, 4);
        } else {
            // Past the input: small values, so long products stay finite and meaningful.
            state ^= state >> 12;
            state ^= state << 25;
            state ^= state >> 27;
            bits = static_cast<std::uint32_t>((state * 0x2545F4914F6CDD1Dull) >> 41) | 0x3F000000u;
            if (state & 1) bits |= 0x80000000u;
        }
        v[i] = std::bit_cast<float>(bits);
    }
    return v;
}

bool same(float a, float b, bool nan_equal) {
    if (nan_equal && std::isnan(a) && std::isnan(b)) return true;
    return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    const std::size_t m = 1 + data[0] % 26;
    const std::size_t n = 1 + data[1] % 70;
    const std::size_t k = (data[2] | (static_cast<std::size_t>(data[3]) << 8)) % 600;
    data += 4;
    size -= 4;
    const auto a = values_from(data, size, m * k);
    const std::size_t used = std::min(size, 4 * m * k);
    const auto w = values_from(data + used, size - used, n * k);

    std::vector<float> want(m * n);
    gemm_reference(a.data(), k, w.data(), 1, k, want.data(), n, m, n, k);
    std::vector<float> packed(packed_panel_floats(k, n) + 1);
    pack_panels_transposed(w.data(), k, n, k, packed.data());

    static WorkerPool one(1);
    static WorkerPool two(2);
    const KernelSet* sets[8];
    const std::size_t count = available_kernels(sets, 8);
    std::vector<float> gelu_want = a;
    gelu_erf_form(gelu_want.data(), gelu_want.size());
    for (std::size_t s = 0; s < count; ++s) {
        for (WorkerPool* pool : {&one, &two}) {
            std::vector<float> got(m * n);
            gemm_packed(*sets[s], *pool, a.data(), k, m, packed.data(), k, n, got.data(), n);
            for (std::size_t i = 0; i < m * n; ++i)
                if (!same(want[i], got[i], true)) std::abort();
        }
        std::vector<float> gelu_got = a;
        sets[s]->gelu_erf(gelu_got.data(), gelu_got.size());
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!same(gelu_want[i], gelu_got[i], false)) std::abort();
    }
    return 0;
}
