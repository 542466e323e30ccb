// The shipped launcher is built without exceptions (cmake/SizeOptions.cmake): one use of the
// C++ runtime's exception machinery would link all of it, several times the launcher's own
// size. What the runtime would throw lands here instead. Running out of memory goes to the
// new-handler that start-up installs, which reports it and ends the run; anything else is a
// programming error and ends the process, as an uncaught exception would.
//
// Only the functions that the launcher's code calls are here. Code that calls another one
// links the runtime's own set of them and fails with "multiple definition" errors: add the
// missing one here.
#include <cstdlib>
#include <new>
#include <string>  // declares the runtime's std::__throw_* functions

namespace {

// Returns only when the handler made memory available.
void CallNewHandler() {
    const std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) {
        std::abort();
    }
    handler();
}

void* Allocate(std::size_t size) {
    const std::size_t bytes = size == 0 ? 1 : size;
    void* memory = std::malloc(bytes);
    while (memory == nullptr) {
        CallNewHandler();
        memory = std::malloc(bytes);
    }
    return memory;
}

// Without memory null at once, the new-handler untried: a caller that asks this way can go on
// without the memory (the reader's larger stream buffers), and does.
void* TryAllocate(std::size_t size) noexcept {
    return std::malloc(size == 0 ? 1 : size);
}

}  // namespace

// The replaceable allocation functions.
void* operator new(std::size_t size) {
    return Allocate(size);
}
void* operator new[](std::size_t size) {
    return Allocate(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return TryAllocate(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return TryAllocate(size);
}
void operator delete(void* memory) noexcept {
    std::free(memory);
}
void operator delete[](void* memory) noexcept {
    std::free(memory);
}
void operator delete(void* memory, std::size_t) noexcept {
    std::free(memory);
}
void operator delete[](void* memory, std::size_t) noexcept {
    std::free(memory);
}
void operator delete(void* memory, const std::nothrow_t&) noexcept {
    std::free(memory);
}
void operator delete[](void* memory, const std::nothrow_t&) noexcept {
    std::free(memory);
}

// What the containers call instead of throwing.
namespace std {

void __throw_bad_alloc() {
    CallNewHandler();
    std::abort();
}

void __throw_length_error(const char*) {
    std::abort();
}

void __throw_bad_function_call() {
    std::abort();
}

void __throw_out_of_range_fmt(const char*, ...) {
    std::abort();
}

}  // namespace std
