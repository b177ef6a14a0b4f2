#pragma once

#include <string.h>

#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <vector>

namespace tarvane_embed {

// An allocator whose memory is overwritten before it is given back, whenever that happens: when
// the container goes, and when it grows and moves its content to a larger block. Key text and key
// bytes live only in containers that use it, so that no freed block holds a copy of a key.
template <typename T>
struct WipingAllocator {
    using value_type = T;

    WipingAllocator() noexcept = default;
    template <typename U>
    WipingAllocator(const WipingAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T))); }
    void deallocate(T* p, std::size_t n) noexcept {
        ::explicit_bzero(p, n * sizeof(T));
        ::operator delete(p);
    }

    template <typename U>
    bool operator==(const WipingAllocator<U>&) const noexcept {
        return true;
    }
};

// Text that may hold a private key (PEM), and decoded bytes that may (DER).
using SecretText = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;
using SecretBytes = std::vector<std::uint8_t, WipingAllocator<std::uint8_t>>;

}  // namespace tarvane_embed
