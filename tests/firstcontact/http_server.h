#pragma once
// A small HTTP/1.1 server on 127.0.0.1 (port chosen by the system) for tests:
// each connection gets one answer from the handler, then is closed. A handler
// may stall until the server is released or destroyed; while it stalls the
// server watches the client, and counts a client that hangs up as abandoned.

#include <poll.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tavik::testing {

struct HttpRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;
  std::string body;
};

struct HttpAnswer {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  bool stall = false;  // hold the answer until release() or the end of the server
  std::map<std::string, std::string> headers;
};

class HttpServer {
 public:
  using Handler = std::function<HttpAnswer(const HttpRequest&)>;

  explicit HttpServer(Handler handler) : handler_(std::move(handler)), acceptor_(io_) {
    namespace ip = boost::asio::ip;
    ip::tcp::endpoint ep(ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.set_option(ip::tcp::acceptor::reuse_address(true));
    acceptor_.bind(ep);
    acceptor_.listen();
    acceptor_.non_blocking(true);
    port_ = acceptor_.local_endpoint().port();
    accept_thread_ = std::thread([this] { accept_loop(); });
  }

  ~HttpServer() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      released_ = true;
    }
    cv_.notify_all();
    accept_thread_.join();
    for (auto& t : conns_) t.join();
  }

  std::uint16_t port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  void release() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }

  std::vector<HttpRequest> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  int abandoned() const { return abandoned_.load(); }
  int accepted() const { return accepted_.load(); }

  // Waits (up to `limit`) until `pred` holds; for state that other threads change.
  template <class Pred>
  static bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pred();
  }

 private:
  void accept_loop() {
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (stopping_) return;
      }
      pollfd p{acceptor_.native_handle(), POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      boost::system::error_code ec;
      boost::asio::ip::tcp::socket sock(io_);
      acceptor_.accept(sock, ec);
      if (ec) continue;
      ++accepted_;
      std::lock_guard lock(mu_);
      conns_.emplace_back([this, s = std::move(sock)]() mutable { serve(std::move(s)); });
    }
  }

  void serve(boost::asio::ip::tcp::socket sock) {
    namespace http = boost::beast::http;
    boost::system::error_code ec;
    boost::beast::flat_buffer buf;
    http::request<http::string_body> req;
    http::read(sock, buf, req, ec);
    if (ec) return;
    HttpRequest r{.method = std::string(req.method_string()), .target = std::string(req.target()), .body = req.body()};
    for (const auto& f : req) r.headers[std::string(f.name_string())] = std::string(f.value());
    {
      std::lock_guard lock(mu_);
      requests_.push_back(r);
    }
    HttpAnswer a = handler_(r);
    if (a.stall && !stall(sock)) return;
    http::response<http::string_body> res(static_cast<http::status>(a.status), 11);
    if (!a.body.empty() || a.status != 204) res.set(http::field::content_type, a.content_type);
    for (const auto& [k, v] : a.headers) res.set(k, v);
    res.body() = a.body;
    res.keep_alive(false);
    res.prepare_payload();
    http::write(sock, res, ec);
    sock.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
  }

  // False when the client hung up while the answer was held back.
  bool stall(boost::asio::ip::tcp::socket& sock) {
    for (;;) {
      {
        std::unique_lock lock(mu_);
        if (cv_.wait_for(lock, std::chrono::milliseconds(10), [&] { return released_; })) return !stopping_;
      }
      pollfd p{sock.native_handle(), POLLIN, 0};
      if (::poll(&p, 1, 0) > 0) {
        char c;
        if (::recv(sock.native_handle(), &c, 1, MSG_PEEK) <= 0) {
          ++abandoned_;
          return false;
        }
      }
    }
  }

  Handler handler_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::thread accept_thread_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  bool released_ = false;
  std::vector<std::thread> conns_;
  std::vector<HttpRequest> requests_;
  std::atomic<int> abandoned_{0};
  std::atomic<int> accepted_{0};
};

}  // namespace tavik::testing
