#include "model/tensor_buffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <new>

namespace {

constexpr std::size_t PAGE_BYTES = 4096;

std::size_t round_up(std::size_t n, std::size_t to) { return (n + to - 1) / to * to; }

struct UnmapBuffer {
    std::size_t length;
    void operator()(std::byte* p) const { ::munmap(p, length); }
};

struct DeleteAligned {
    void operator()(std::byte* p) const { ::operator delete(p, std::align_val_t{TENSOR_ALIGNMENT}); }
};

// Maps length + 2 MiB and trims both ends so that the kept part starts on a 2 MiB boundary.
std::byte* map_aligned(std::size_t length) {
    const std::size_t span = length + HUGE_PAGE_BYTES;
    void* raw = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) return nullptr;
    const auto base = reinterpret_cast<std::uintptr_t>(raw);
    const std::uintptr_t start = (base + HUGE_PAGE_BYTES - 1) & ~(std::uintptr_t{HUGE_PAGE_BYTES} - 1);
    const std::size_t head = start - base;
    const std::size_t tail = span - head - length;
    if (head > 0) ::munmap(raw, head);
    if (tail > 0) ::munmap(reinterpret_cast<void*>(start + length), tail);
    return reinterpret_cast<std::byte*>(start);
}

}  // namespace

std::shared_ptr<std::byte> allocate_buffer(std::size_t bytes, PageAdvice advice) {
    if (bytes == 0) bytes = 1;
    try {
        if (bytes >= HUGE_PAGE_BYTES) {
            if (bytes > SIZE_MAX - 2 * HUGE_PAGE_BYTES) return nullptr;
            const std::size_t length = round_up(bytes, PAGE_BYTES);
            std::byte* p = map_aligned(length);
            if (p == nullptr) return nullptr;
            // Advice is a hint: a kernel without transparent huge pages refuses it, and the
            // buffer then works with ordinary pages.
            if (advice == PageAdvice::HUGE_PAGES) (void)::madvise(p, length, MADV_HUGEPAGE);
            // Should the control block not fit, the constructor itself unmaps p.
            return std::shared_ptr<std::byte>(p, UnmapBuffer{length});
        }
        auto* p = static_cast<std::byte*>(::operator new(bytes, std::align_val_t{TENSOR_ALIGNMENT}, std::nothrow));
        if (p == nullptr) return nullptr;
        return std::shared_ptr<std::byte>(p, DeleteAligned{});
    } catch (...) {
        return nullptr;
    }
}
