// Windows: one direction's chunk buffer. Winsock has no splice: a chunk is copied
// through a buffer in user space. The relay's sockets are non-blocking
// (prepare_for_relay), so WSAEWOULDBLOCK means "nothing there" or "no room now".
//
// A direction holds a buffer only while a chunk is on its way: it is lent when a receive
// is tried and given back once the chunk is sent (or nothing came), so a pair that has
// gone idle costs nothing, however much it has carried. A few given-back buffers are kept
// for the next chunks, in one cache for the process (the programs relay on one thread;
// tests run loops on threads of their own). The cache is never destroyed: buffers may be
// given back while the process ends, and a thread_local with a destructor is unsafe in
// mingw's static builds (its storage can be freed before its destructor runs at thread
// exit, which crashed test threads under Wine).

#include "common/os/chunk_buffer_windows.h"

#include <mutex>
#include <vector>

#include "common/os/sockets.h"

namespace tarvex::net {

namespace {

constexpr std::size_t cached_buffers = 8;

std::mutex cache_mutex;

std::vector<std::vector<char>>& buffer_cache() {
    // Room for every kept buffer from the start: giving one back never allocates.
    static std::vector<std::vector<char>>& cache = *[] {
        auto* buffers = new std::vector<std::vector<char>>;
        buffers->reserve(cached_buffers);
        return buffers;
    }();
    return cache;
}

std::vector<char> lend_buffer(std::size_t size) {
    std::vector<char> buffer;
    std::unique_lock<std::mutex> lock(cache_mutex);
    std::vector<std::vector<char>>& cache = buffer_cache();
    if (!cache.empty()) {
        buffer = std::move(cache.back());
        cache.pop_back();
    }
    lock.unlock();
    buffer.resize(size);
    return buffer;
}

// Leaves `buffer` empty; keeps what it held when the cache has room, else frees it.
void give_back(std::vector<char>& buffer) noexcept {
    std::vector<char> returned;
    returned.swap(buffer);
    std::lock_guard<std::mutex> lock(cache_mutex);
    std::vector<std::vector<char>>& cache = buffer_cache();
    if (!returned.empty() && cache.size() < cached_buffers) cache.push_back(std::move(returned));
}

}  // namespace

ChunkBuffer::Impl::~Impl() {
    give_back(bytes);
}

std::optional<std::size_t> ChunkBuffer::Impl::receive(const Socket& source, std::size_t max_bytes) {
    if (bytes.size() < max_bytes) bytes = lend_buffer(max_bytes);
    int got = ::recv(handle_of(source), bytes.data(), io_length(max_bytes), 0);
    int code = got == SOCKET_ERROR ? ::WSAGetLastError() : 0;
    offset = 0;
    pending = got > 0 ? static_cast<std::size_t>(got) : 0;
    if (pending == 0) give_back(bytes);
    if (got == SOCKET_ERROR) {
        if (code == WSAEWOULDBLOCK) return std::nullopt;
        throw SystemError("recv", code);
    }
    return pending;
}

bool ChunkBuffer::Impl::send(const Socket& destination) {
    while (pending > 0) {
        int sent = ::send(handle_of(destination), bytes.data() + offset, io_length(pending), 0);
        if (sent == SOCKET_ERROR) {
            int code = ::WSAGetLastError();
            if (code == WSAEWOULDBLOCK) return false;
            throw SystemError("send", code);
        }
        offset += static_cast<std::size_t>(sent);
        pending -= static_cast<std::size_t>(sent);
    }
    give_back(bytes);
    return true;
}

}  // namespace tarvex::net
