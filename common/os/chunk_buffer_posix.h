#pragma once

// POSIX: the state of one direction's chunk buffer, shared by chunk_buffer_posix.cpp
// (which way a chunk goes), chunk_splice_posix.cpp and chunk_copy_posix.cpp.

#include <cstddef>
#include <memory>
#include <optional>

#include "common/os/net.h"
#include "common/os/pipe_cache_posix.h"

namespace tarvex::net {

// A direction switches from copy to splice once it brings a chunk of this size.
inline constexpr std::size_t splice_from_bytes = 16384;

struct ChunkBuffer::Impl {
    Pipe pipe;                    // holds the chunk in flight, when it went through a pipe
    bool splice_refused = false;  // these sockets do not splice; copy every chunk
    bool bulk = false;            // this direction has brought a chunk of bulk size
    // A copied chunk is received into the loop's scratch buffer and usually sent on at
    // once; only what the destination does not take is moved into bytes, held, like a
    // pipe, for that one chunk.
    std::unique_ptr<char[]> bytes;
    const char* data = nullptr;
    std::size_t offset = 0;
    std::size_t pending = 0;

    ~Impl();

    std::optional<std::size_t> receive(const Socket& source, std::size_t max_bytes);
    bool send(const Socket& destination);
    void release_pipe() noexcept;

    // chunk_splice_posix.cpp
    std::optional<std::size_t> splice_in(int source, std::size_t max_bytes);
    bool splice_out(int destination);

    // chunk_copy_posix.cpp
    struct Scratch {
        std::unique_ptr<char[]> bytes;
        std::size_t size = 0;
        Impl* holder = nullptr;  // whose unsent bytes are in it; set only while there are some
    };
    // One per thread: the relay of a loop runs on that loop's thread.
    static Scratch& scratch();
    // The scratch buffer, emptied of another chunk's unsent bytes.
    static char* take_scratch(std::size_t size);
    std::optional<std::size_t> copy_in(int source, std::size_t max_bytes);
    bool copy_out(int destination);
    // Moves bytes still waiting in the scratch buffer into a buffer of this chunk's own.
    void keep_unsent_bytes();
    // Forgets the scratch buffer's bytes if they are this chunk's.
    void leave_scratch() noexcept;
};

}  // namespace tarvex::net
