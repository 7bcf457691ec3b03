#pragma once

// Linux: kernel pipes lent for one spliced chunk at a time (chunk_splice_posix.cpp). A
// loop needs about one pipe, not two per pair, and setting one up (pipe2, F_SETPIPE_SZ,
// two closes) is no part of every connection.

#include <cstddef>

namespace tarvex::net {

struct Pipe {
    int read_end = -1;
    int write_end = -1;

    bool is_open() const noexcept { return read_end >= 0; }
    void close() noexcept;
};

// An empty pipe sized for capacity bytes where the system allows; closed when none can
// be had (descriptors exhausted).
Pipe take_pipe(std::size_t capacity);
// Takes back a pipe that holds no bytes: kept for the next chunk, or closed.
void give_pipe(Pipe pipe) noexcept;

}  // namespace tarvex::net
