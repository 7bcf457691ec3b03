#include "tests/support/name_server_posix.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>

namespace tarvex::test {

using namespace std::chrono_literals;

// When socket or bind fails, failure_ says why and no thread starts, so the destructor has nothing
// to join.
NameServer::NameServer(std::string name) : name_(std::move(name)) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        failure_ = std::string("socket: ") + std::strerror(errno);
        return;
    }
    // socket_ owns the descriptor from here on, so it is closed even when bind fails below.
    socket_ = net::Socket(static_cast<net::Socket::native_type>(fd));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(53);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        failure_ = std::string("bind 127.0.0.1:53: ") + std::strerror(errno);
        return;
    }
    // The thread starts only once the socket is bound, because serve() reads socket_ from its
    // first step.
    thread_ = std::thread([this] { serve(); });
}

NameServer::~NameServer() {
    // Replies still queued when the thread ends are never sent.
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
}

void NameServer::answer(Answers answers) {
    std::lock_guard<std::mutex> lock(mutex_);
    answers_ = answers;
}

void NameServer::serve() {
    int fd = static_cast<int>(socket_.native());
    while (!stopping_) {
        // Due replies go out before every poll, so a held reply leaves within about 10 ms of its
        // release or due time even when no query comes.
        send_due_replies(fd);
        pollfd entry{fd, POLLIN, 0};
        // A time-out or a poll error just loops back to check stopping_.
        if (::poll(&entry, 1, 10) <= 0) continue;
        std::array<char, 1500> query{};
        Reply reply{};
        reply.peer_length = sizeof reply.peer;
        ssize_t got =
            ::recvfrom(fd, query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&reply.peer), &reply.peer_length);
        if (got <= 0) continue;
        std::optional<Answers> answers =
            answer_for(std::string(query.data(), static_cast<std::size_t>(got)), reply.bytes);
        // An unreadable query, or an answer of never, gets no reply at all, so the client waits
        // out its own time-out.
        if (!answers || *answers == Answers::never) continue;
        reply.held = *answers == Answers::held;
        // An at-once reply is due now and goes out on the next pass of the loop.
        reply.due = Clock::now() + (reply.held ? 500ms : 0ms);
        std::lock_guard<std::mutex> lock(mutex_);
        replies_.push_back(std::move(reply));
    }
}

std::optional<NameServer::Answers> NameServer::answer_for(const std::string& query, std::string& reply) {
    constexpr std::size_t header_size = 12;
    // After the 12-byte header the question needs at least a root label byte, two type bytes and
    // two class bytes.
    if (query.size() < header_size + 5) return std::nullopt;
    std::string name;
    std::size_t at = header_size;
    // Labels are length-prefixed and end at a zero byte; a byte above 63, such as a compression
    // pointer, makes the query unreadable.
    while (at < query.size() && query[at] != 0) {
        auto label = static_cast<std::size_t>(static_cast<unsigned char>(query[at]));
        // The check also leaves room for a byte after the label. Example: at 12, label length 7,
        // query of 20 bytes gives 12+1+7 = 20, so nullopt.
        if (label > 63 || at + 1 + label >= query.size()) return std::nullopt;
        if (!name.empty()) name += '.';
        name.append(query, at + 1, label);
        at += 1 + label;
    }
    // at is on the root byte. Example: name "a" puts 1 at 12, 'a' at 13 and 0 at 14, so at is 14
    // and question_end is 19.
    std::size_t question_end = at + 5;  // the root label, type and class
    if (question_end > query.size()) return std::nullopt;
    int type = static_cast<unsigned char>(query[at + 1]) << 8 | static_cast<unsigned char>(query[at + 2]);
    // Matching ignores case only on the query's side: name_ is compared as it was given.
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });

    constexpr int aaaa = 28;
    bool ours = name == name_;
    bool with_address = ours && type == aaaa;
    // Identifier; a response to a standard query, recursion desired as asked and
    // available; no error, or no such name.
    reply.assign(query, 0, 2);
    // 0x80 sets the response bit with opcode 0, and only the recursion-desired bit of the query's
    // third byte is copied.
    reply += static_cast<char>(0x80 | (query[2] & 0x01));
    // 0x80 is recursion available; 0x83 adds response code 3, no such name. So an A query for our
    // name gets no error and no answer.
    reply += static_cast<char>(ours ? 0x80 : 0x83);
    // One question, one answer or none, and no authority or additional records.
    reply += std::string{0, 1, 0, static_cast<char>(with_address ? 1 : 0), 0, 0, 0, 0};
    reply.append(query, header_size, question_end - header_size);
    // Other names and other types are always answered at once, whatever answers_ says, and
    // queries_ does not count them.
    if (!with_address) return Answers::at_once;
    // The name by reference to the question, AAAA, IN, time to live 0, and ::1.
    reply += std::string{static_cast<char>(0xC0), 0x0C, 0, aaaa, 0, 1, 0, 0, 0, 0, 0, 16};
    reply += std::string(15, '\0') + '\1';
    // The count rises before answers_ is read, so queries that are held or never answered are
    // counted too.
    ++queries_;
    std::lock_guard<std::mutex> lock(mutex_);
    return answers_;
}

void NameServer::send_due_replies(int fd) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto now = Clock::now();
    std::erase_if(replies_, [&](const Reply& reply) {
        // A held reply needs both its due time and release(). The result of sendto is not checked:
        // once tried, the reply leaves the queue.
        if (reply.due > now || (reply.held && !released_)) return false;
        ::sendto(fd, reply.bytes.data(), reply.bytes.size(), 0, reinterpret_cast<const sockaddr*>(&reply.peer),
                 reply.peer_length);
        return true;
    });
}

}  // namespace tarvex::test
