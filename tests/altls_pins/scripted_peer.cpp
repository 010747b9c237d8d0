#include "scripted_peer.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>

namespace tavik::altls::pins::testpeer {

namespace {

bool peer_read_exact(int fd, std::uint8_t* out, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::recv(fd, out + got, n - got, 0);
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

}  // namespace

std::vector<std::uint8_t> framed(const std::vector<std::uint8_t>& message) {
  std::vector<std::uint8_t> out(message.size() + 2);
  out[0] = static_cast<std::uint8_t>(message.size() >> 8);
  out[1] = static_cast<std::uint8_t>(message.size() & 0xff);
  std::copy(message.begin(), message.end(), out.begin() + 2);
  return out;
}

ScriptedPeer::ScriptedPeer(std::vector<std::uint8_t> reply) : reply_(std::move(reply)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(::listen(listen_fd_, 64), 0);
  socklen_t len = sizeof a;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  acceptor_ = std::thread([this] { serve(); });
}

ScriptedPeer::~ScriptedPeer() {
  {
    std::lock_guard lock(mu_);
    closing_ = true;
    held_ = false;
  }
  cv_.notify_all();
  ::shutdown(listen_fd_, SHUT_RDWR);
  acceptor_.join();
  for (auto& w : workers_) w.join();
  ::close(listen_fd_);
}

void ScriptedPeer::serve() {
  for (;;) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    std::lock_guard lock(mu_);
    if (closing_) {
      ::close(fd);
      return;
    }
    ++connections_;
    workers_.emplace_back([this, fd] { answer(fd); });
  }
}

void ScriptedPeer::answer(int fd) {
  std::uint8_t prefix[2];
  std::vector<std::uint8_t> query;
  if (peer_read_exact(fd, prefix, 2)) {
    query.resize(static_cast<std::size_t>(prefix[0]) << 8 | prefix[1]);
    if (!peer_read_exact(fd, query.data(), query.size())) query.clear();
  }
  {
    std::unique_lock lock(mu_);
    last_query_ = query;
    ++queries_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return !held_ || closing_; });
  }
  std::size_t sent = 0;
  while (sent < reply_.size()) {
    const ssize_t n = ::send(fd, reply_.data() + sent, reply_.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

void ScriptedPeer::hold() {
  std::lock_guard lock(mu_);
  held_ = true;
}

void ScriptedPeer::release() {
  {
    std::lock_guard lock(mu_);
    held_ = false;
  }
  cv_.notify_all();
}

void ScriptedPeer::wait_for_queries(int n) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return queries_ >= n; });
}

int ScriptedPeer::connections() const {
  std::lock_guard lock(mu_);
  return connections_;
}

std::vector<std::uint8_t> ScriptedPeer::last_query() const {
  std::lock_guard lock(mu_);
  return last_query_;
}

}  // namespace tavik::altls::pins::testpeer
