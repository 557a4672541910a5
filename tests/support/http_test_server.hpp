#pragma once
// A small threaded HTTP/1.1 server on 127.0.0.1 (or another IPv4 address of this
// machine) for tests: one request per
// connection, answers chosen by a handler from the request path, and a count of
// requests per path. Stopping (the destructor) wakes every connection, stalled
// ones included, and joins all threads.

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kelvanto::test {

struct HttpReply {
    std::string raw;     // the whole response as sent: status line, headers, body
    bool stall = false;  // send nothing at all and keep the connection open until the server stops
    bool hold = false;   // sent only once the server is released (never, if it stops first)
    // When not zero, `raw` goes out one byte per interval (until the server stops).
    std::chrono::milliseconds byte_interval{0};

    // 200 with the body; with or without a Content-Length header (without it, the
    // end of the body is the closing of the connection).
    static HttpReply ok(std::string_view body, std::string_view content_type = "application/octet-stream",
                        bool with_length = true);
    // 200 with a Content-Length header written exactly as given.
    static HttpReply with_length_header(std::string_view body, std::string_view length_text);
    static HttpReply status(int code, std::string_view reason);
    static HttpReply redirect(std::string_view location);
    static HttpReply stalled();
    // `reply` sent one byte at a time, `interval` apart.
    static HttpReply trickled(HttpReply reply, std::chrono::milliseconds interval);
    // `reply` held back until HttpTestServer::release: requests that arrive wait
    // in their connections, so a test sees who asked while an answer was due.
    static HttpReply held(HttpReply reply);
};

class HttpTestServer {
public:
    using Handler = std::function<HttpReply(const std::string& path)>;

    explicit HttpTestServer(Handler handler, std::string address = "127.0.0.1");
    ~HttpTestServer();
    HttpTestServer(const HttpTestServer&) = delete;
    HttpTestServer& operator=(const HttpTestServer&) = delete;

    int port() const { return port_; }
    // "http://<address>:<port>" followed by `path`.
    std::string url(std::string_view path) const;
    // How many requests for `path` have arrived.
    int requests(const std::string& path) const;
    // Connections accepted and not yet closed (by the client, or by the server
    // once it has answered).
    int open_connections() const;
    // Lets every held reply go, those waiting and those to come. Safe from any
    // thread, also while the process exits.
    void release();

private:
    void accept_loop();
    void serve(int fd);

    Handler handler_;
    std::string address_;
    int listen_fd_ = -1;
    int stop_pipe_[2] = {-1, -1};
    int release_pipe_[2] = {-1, -1};  // readable once released
    int port_ = 0;
    std::thread acceptor_;
    mutable std::mutex mutex_;
    std::vector<std::thread> connections_;
    std::map<std::string, int> counts_;
    int open_ = 0;
};

}  // namespace kelvanto::test
