// An allocator that leaves the elements of a new block unset unless a value
// is given, for blocks that threads fill whole.
#pragma once

#include <memory>
#include <new>

// A loaded matrix is written whole by threads, and one thread zeroing a
// gigabyte first would take longer than reading it.
template <typename T>
struct UnsetAllocator : std::allocator<T> {
    template <typename U>
    struct rebind {
        using other = UnsetAllocator<U>;
    };
    UnsetAllocator() = default;
    template <typename U>
    UnsetAllocator(const UnsetAllocator<U>&) noexcept {}
    template <typename U>
    void construct(U* at) noexcept {
        ::new (static_cast<void*>(at)) U;
    }
    template <typename U, typename... Values>
    void construct(U* at, Values&&... values) {
        ::new (static_cast<void*>(at)) U(static_cast<Values&&>(values)...);
    }
};
