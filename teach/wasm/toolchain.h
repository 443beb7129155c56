// What Debian's emscripten (3.1.6, libc++ 14) lacks of what the library's
// sources name, for the WebAssembly build alone (force-included by its
// Makefile). Nothing here computes: the library runs on one thread there,
// and the names below only have to exist.
#pragma once

#ifdef __cplusplus
#include <bit>
#include <thread>
#include <utility>

// std::bit_cast (libc++ 14 lacks it).
#ifndef __cpp_lib_bit_cast
namespace std {
template <class To, class From>
constexpr To bit_cast(const From& from) noexcept {
    return __builtin_bit_cast(To, from);
}
}  // namespace std
#endif

// std::jthread (libc++ 15): the library names it for a file closed on a
// thread of its own, which the page's engine never does.
namespace std {
class jthread {
public:
    jthread() noexcept = default;
    template <class F>
    explicit jthread(F&& f) : thread_(std::forward<F>(f)) {}
    jthread(jthread&&) noexcept = default;
    jthread& operator=(jthread&& other) noexcept {
        if (thread_.joinable())
            thread_.join();
        thread_ = std::move(other.thread_);
        return *this;
    }
    ~jthread() {
        if (thread_.joinable())
            thread_.join();
    }
    bool joinable() const noexcept { return thread_.joinable(); }
    void join() { thread_.join(); }

private:
    thread thread_;
};
}  // namespace std
#endif

// No x86 instruction set here: the storing kernels take their portable path.
#define __builtin_cpu_supports(feature) 0
