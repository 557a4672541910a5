/*
 * Serves canned HTTP replies from a listening socket, one thread per accepted connection. Two
 * pipes coordinate the threads: a byte written to the stop pipe or the release pipe is never read,
 * so it stays readable and wakes every poll waiting on it. The per-path counts and the
 * open-connection count are shared under one mutex.
 */
#include "support/http_test_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace kelvanto::test {

namespace {

std::string head(int code, std::string_view reason, std::string_view extra_headers) {
    // Every reply says Connection: close; each extra header must end with its own CRLF, and the
    // empty line after them ends the head.
    return "HTTP/1.1 " + std::to_string(code) + " " + std::string(reason) + "\r\nConnection: close\r\n" +
           std::string(extra_headers) + "\r\n";
}

}  // namespace

HttpReply HttpReply::ok(std::string_view body, std::string_view content_type, bool with_length) {
    std::string headers = "Content-Type: " + std::string(content_type) + "\r\n";
    if (with_length) headers += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return {head(200, "OK", headers) + std::string(body), false};
}

HttpReply HttpReply::with_length_header(std::string_view body, std::string_view length_text) {
    // Written verbatim, so the announced length can disagree with the body or not be a number.
    return {head(200, "OK", "Content-Length: " + std::string(length_text) + "\r\n") + std::string(body), false};
}

HttpReply HttpReply::status(int code, std::string_view reason) {
    // The body repeats the status words: 404 with Not Found gives the 13-byte body "404 Not
    // Found".
    const std::string body = std::to_string(code) + " " + std::string(reason);
    return {head(code, reason, "Content-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) + "\r\n") +
                body,
            false};
}

HttpReply HttpReply::redirect(std::string_view location) {
    return {head(302, "Found", "Location: " + std::string(location) + "\r\nContent-Length: 0\r\n"), false};
}

HttpReply HttpReply::stalled() { return {"", true}; }

// serve checks hold first, then stall, then trickling, so held(trickled(r)) waits for the release
// and then trickles.
HttpReply HttpReply::held(HttpReply reply) {
    reply.hold = true;
    return reply;
}

HttpReply HttpReply::trickled(HttpReply reply, std::chrono::milliseconds interval) {
    reply.byte_interval = interval;
    return reply;
}

HttpTestServer::HttpTestServer(Handler handler, std::string address)
    : handler_(std::move(handler)), address_(std::move(address)) {
    if (pipe(stop_pipe_) != 0 || pipe(release_pipe_) != 0) throw std::runtime_error("pipe failed");
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) throw std::runtime_error("socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    if (inet_pton(AF_INET, address_.c_str(), &addr.sin_addr) != 1) throw std::runtime_error("not an IPv4 address");
    // Port 0 lets the kernel pick a free port, which getsockname reads back.
    addr.sin_port = 0;
    if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listen_fd_, 64) != 0)
        throw std::runtime_error("bind/listen failed");
    socklen_t len = sizeof addr;
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, once the socket and both pipes exist.
    acceptor_ = std::thread([this] { accept_loop(); });
}

HttpTestServer::~HttpTestServer() {
    const char stop = 's';
    [[maybe_unused]] const auto written = write(stop_pipe_[1], &stop, 1);
    // The acceptor is joined first, so no connection thread is added while the list is taken and
    // joined.
    acceptor_.join();
    std::vector<std::thread> connections;
    {
        const std::lock_guard lock(mutex_);
        connections.swap(connections_);
    }
    for (auto& t : connections) t.join();
    close(listen_fd_);
    close(stop_pipe_[0]);
    close(stop_pipe_[1]);
    close(release_pipe_[0]);
    close(release_pipe_[1]);
}

void HttpTestServer::release() {
    const char go = 'r';
    [[maybe_unused]] const auto written = write(release_pipe_[1], &go, 1);  // never read: it stays readable
}

std::string HttpTestServer::url(std::string_view path) const {
    return "http://" + address_ + ":" + std::to_string(port_) + std::string(path);
}

int HttpTestServer::open_connections() const {
    const std::lock_guard lock(mutex_);
    return open_;
}

int HttpTestServer::requests(const std::string& path) const {
    const std::lock_guard lock(mutex_);
    const auto it = counts_.find(path);
    return it == counts_.end() ? 0 : it->second;
}

void HttpTestServer::accept_loop() {
    for (;;) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) continue;
        // Stop is checked before accepting, so it wins even when a connection is also waiting.
        if (fds[1].revents != 0) return;
        const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        const std::lock_guard lock(mutex_);
        // Counted before the thread starts, so open_connections includes a connection whose thread
        // has not run yet.
        ++open_;
        connections_.emplace_back([this, fd] { serve(fd); });
    }
}

void HttpTestServer::serve(int fd) {
    // Waits for the peer's data or for the stop signal; false on stop.
    auto wait_readable = [&] {
        pollfd fds[2] = {{fd, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
        while (poll(fds, 2, -1) < 0) {
        }
        return fds[1].revents == 0;
    };
    std::string request;
    char buf[4096];
    // Reads only up to the blank line that ends the head; stop, end of stream or an error ends
    // reading early.
    while (request.find("\r\n\r\n") == std::string::npos) {
        if (!wait_readable()) break;
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
    }
    const auto first_space = request.find(' ');
    const auto second_space = request.find(' ', first_space + 1);
    if (first_space != std::string::npos && second_space != std::string::npos) {
        // The path is the request line's second word, query included: "GET /a?b=1 HTTP/1.1" gives
        // "/a?b=1". Without two spaces, nothing is sent and the connection just closes.
        const std::string path = request.substr(first_space + 1, second_space - first_space - 1);
        {
            const std::lock_guard lock(mutex_);
            // Counted before the handler runs or any hold begins, so requests() already shows a
            // request whose answer is held.
            ++counts_[path];
        }
        const HttpReply reply = handler_(path);
        // Waits for the release or for the stop signal; false on stop.
        const auto released = [&] {
            pollfd fds[2] = {{release_pipe_[0], POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
            while (poll(fds, 2, -1) < 0) {
            }
            return fds[1].revents == 0;
        };
        if (reply.hold && !released()) {
            // stopped first: nothing is sent
        } else if (reply.stall) {
            // Reads and discards whatever arrives until the peer closes or the server stops.
            while (wait_readable()) {
                if (recv(fd, buf, sizeof buf, 0) <= 0) break;
            }
        } else if (reply.byte_interval.count() > 0) {
            for (const char c : reply.raw) {
                pollfd stop{stop_pipe_[0], POLLIN, 0};
                // Polling the stop pipe with a timeout is the wait itself: zero means the interval
                // passed without a stop. At 50 ms, a 100-byte reply takes at least 5 s.
                if (poll(&stop, 1, static_cast<int>(reply.byte_interval.count())) != 0) break;
                // MSG_NOSIGNAL makes a send to a closed peer fail instead of raising SIGPIPE.
                if (send(fd, &c, 1, MSG_NOSIGNAL) <= 0) break;
            }
        } else {
            std::size_t sent = 0;
            while (sent < reply.raw.size()) {
                const ssize_t n = send(fd, reply.raw.data() + sent, reply.raw.size() - sent, MSG_NOSIGNAL);
                if (n <= 0) break;  // the client gave up, as it does past its size limit
                sent += static_cast<std::size_t>(n);
            }
        }
    }
    shutdown(fd, SHUT_RDWR);
    close(fd);
    const std::lock_guard lock(mutex_);
    --open_;
}

}  // namespace kelvanto::test
