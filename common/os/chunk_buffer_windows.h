#pragma once

// Windows: the state of one direction's chunk buffer (chunk_buffer_windows.cpp).

#include <cstddef>
#include <optional>
#include <vector>

#include "common/os/net.h"

namespace tarvex::net {

struct ChunkBuffer::Impl {
    std::vector<char> bytes;  // empty while no chunk is on its way
    std::size_t offset = 0;
    std::size_t pending = 0;

    ~Impl();

    std::optional<std::size_t> receive(const Socket& source, std::size_t max_bytes);
    bool send(const Socket& destination);
};

}  // namespace tarvex::net
