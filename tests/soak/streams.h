#pragma once

// The bytes every connection carries: a header naming it, then a pattern derived from
// the connection and direction, checked at its offset and digested on both sides.

#include "basics.h"

namespace soak {

inline std::uint64_t splitmix(std::uint64_t x) {
    x += 0x9E3779B97F4A7C15ULL;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
    return x ^ (x >> 31);
}

// The bytes [offset, offset + size) of the stream `seed`.
inline void fill_pattern(std::uint64_t seed, std::uint64_t offset, unsigned char* out, std::size_t size) {
    std::uint64_t block = offset / 8;
    std::size_t skip = static_cast<std::size_t>(offset % 8);
    while (size > 0) {
        std::uint64_t word = splitmix(seed ^ (block * 0xD1B54A32D192ED03ULL));
        unsigned char bytes[8];
        std::memcpy(bytes, &word, 8);
        std::size_t take = std::min<std::size_t>(8 - skip, size);
        std::memcpy(out, bytes + skip, take);
        out += take;
        size -= take;
        skip = 0;
        ++block;
    }
}

// A digest of a byte stream that does not depend on how it was cut into chunks.
class Digest {
   public:
    void update(const unsigned char* data, std::size_t size) {
        while (size > 0 && pending_ > 0) push(*data++), --size;
        while (size >= 8) {
            std::uint64_t word;
            std::memcpy(&word, data, 8);
            mix(word);
            data += 8;
            size -= 8;
        }
        while (size > 0) push(*data++), --size;
    }
    std::uint64_t value() const {
        std::uint64_t h = hash_ ^ (count_ * 0x9E3779B97F4A7C15ULL);
        if (pending_ > 0) h = splitmix(h ^ word_ ^ (static_cast<std::uint64_t>(pending_) << 56));
        return splitmix(h);
    }

   private:
    void push(unsigned char byte) {
        word_ |= static_cast<std::uint64_t>(byte) << (8 * pending_);
        if (++pending_ == 8) {
            mix(word_);
            word_ = 0;
            pending_ = 0;
        }
    }
    void mix(std::uint64_t word) {
        hash_ = (hash_ ^ word) * 0x100000001B3ULL;
        hash_ = (hash_ << 31) | (hash_ >> 33);
        ++count_;
    }
    std::uint64_t hash_ = 0xCBF29CE484222325ULL;
    std::uint64_t count_ = 0;
    std::uint64_t word_ = 0;
    unsigned pending_ = 0;
};

constexpr std::size_t header_size = 16;
constexpr std::uint64_t header_magic = 0x7461727665785351ULL;  // "tarvexSQ"

inline void make_header(std::uint64_t id, unsigned char* out) {
    std::uint64_t check = splitmix(id ^ header_magic);
    std::memcpy(out, &id, 8);
    std::memcpy(out + 8, &check, 8);
}

inline std::optional<std::uint64_t> read_header(const unsigned char* in) {
    std::uint64_t id, check;
    std::memcpy(&id, in, 8);
    std::memcpy(&check, in + 8, 8);
    if (check != splitmix(id ^ header_magic)) return std::nullopt;
    return id;
}

}  // namespace soak
