// Zeroed memory from calloc, for the buffers of a block render. Memory new to the process
// comes zeroed from the system, and calloc leaves it so: its pages cost nothing until a block
// first touches them. A vector would write every byte of the buffers (the mix ring alone is
// 6 MB) before the first block, on the way to the first frames live mode plays.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

struct FreeMemory {
    void operator()(void* memory) const { std::free(memory); }
};

template <typename Value>
using Zeroed = std::unique_ptr<Value[], FreeMemory>;

// Throws std::bad_alloc when the system refuses the memory.
template <typename Value>
Zeroed<Value> zeroed(size_t count) {
    void* memory = std::calloc(count, sizeof(Value));
    if (!memory) throw std::bad_alloc();
    return Zeroed<Value>(static_cast<Value*>(memory));
}

// Many zeroed arrays that live as long as their owner: for plain values whose all-zero bytes
// are their starting state (numbers, null pointers).
class ZeroedArrays {
public:
    template <typename Value>
    Value* take(size_t count) {
        arrays_.push_back(zeroed<unsigned char>(count ? count * sizeof(Value) : 1));
        return reinterpret_cast<Value*>(arrays_.back().get());
    }

private:
    std::vector<Zeroed<unsigned char>> arrays_;
};
