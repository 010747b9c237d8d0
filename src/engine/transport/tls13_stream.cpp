#include "engine/transport/tls13_stream.h"

#include <algorithm>
#include <cstring>

#include "engine/io/relay.h"
#include "engine/tls13/errors.h"
#include "engine/tls13/record.h"

namespace tavik::engine {
namespace {

// A write is sealed and sent in pieces of this size, so memory stays bounded
// for large writes: one relay read, four full records, one write below.
constexpr std::size_t kSealChunk = kRelayBufferSize;

}  // namespace

Tls13Stream::Tls13Stream(std::unique_ptr<Stream> inner, std::shared_ptr<const tls13::Context> context,
                         tls13::Hooks hooks, std::string server_name, base::Random& random, Options options)
    : inner_(std::move(inner)),
      client_(std::move(context), random, std::move(hooks), std::move(server_name), options.peer),
      options_(std::move(options)),
      gate_(inner_->get_executor()) {
  gate_.expires_at(asio::steady_timer::time_point::max());
}

Tls13Stream::~Tls13Stream() {
  close();
  tls13::wipe(plain_);
}

void Tls13Stream::fail(const base::Error& e) {
  failed_ = true;
  if (!error_) error_ = e;
}

error_code Tls13Stream::error_now() const {
  if (closed_) return make_error(Errc::closed);
  if (input_error_) return input_error_;
  return make_error(Errc::protocol);
}

awaitable<base::Status> Tls13Stream::handshake() {
  auto started = client_.start();
  if (!started) co_return base::fail(started.error());
  for (;;) {
    error_code sent = co_await flush();
    if (sent) co_return base::fail("tls: handshake: " + sent.message());
    if (client_.handshake_done()) break;
    PooledBuffer buf = PooledBuffer::take();
    auto r = co_await inner_->read_some(asio::buffer(buf.data(), kRelayBufferSize));
    if (r.error == asio::error::eof) {
      auto ended = client_.end_of_input();
      co_return base::fail(
          ended ? base::Error("tls: the server closed the connection during the handshake", tls13::kTruncated)
                : ended.error());
    }
    if (r.error) co_return base::fail("tls: handshake: " + r.error.message());
    if (!ingest(reinterpret_cast<const std::uint8_t*>(buf.data()), r.size)) {
      // The alert, if any, goes out before we give up; its failure adds nothing.
      (void)co_await flush();
      co_return base::fail(*error_);
    }
  }
  // A server may send data right behind its Finished.
  collect();
  co_return base::ok();
}

bool Tls13Stream::ingest(const std::uint8_t* data, std::size_t size) {
  if (!options_.record_reads) {
    auto fed = client_.feed(tls13::ByteView(data, size));
    if (!fed) {
      fail(fed.error());
      return false;
    }
    return true;
  }
  if (in_at_ > 0 && in_at_ == in_.size()) {
    in_.clear();
    in_at_ = 0;
  }
  in_.insert(in_.end(), data, data + size);
  // During the handshake every complete record goes in; after it one at a time.
  if (!client_.handshake_done()) {
    while (!client_.handshake_done() && complete_record_waiting()) {
      if (!feed_one_record()) return false;
    }
  }
  return true;
}

bool Tls13Stream::complete_record_waiting() const {
  std::size_t left = in_.size() - in_at_;
  if (left < tls13::kRecordHeaderLen) return false;
  const std::uint8_t* h = in_.data() + in_at_;
  std::size_t length = std::size_t{h[3]} << 8 | h[4];
  // An oversized record is fed as far as it came, for the client to refuse.
  return length > tls13::kMaxCiphertext || left >= tls13::kRecordHeaderLen + length;
}

bool Tls13Stream::feed_one_record() {
  const std::uint8_t* h = in_.data() + in_at_;
  std::size_t left = in_.size() - in_at_;
  std::size_t length = std::size_t{h[3]} << 8 | h[4];
  std::size_t take = std::min(left, tls13::kRecordHeaderLen + length);
  auto fed = client_.feed(tls13::ByteView(h, take));
  in_at_ += take;
  if (in_at_ == in_.size()) {
    tls13::Bytes().swap(in_);
    in_at_ = 0;
  }
  if (!fed) {
    fail(fed.error());
    return false;
  }
  return true;
}

void Tls13Stream::collect() {
  if (plain_at_ == plain_.size()) {
    // The emptied buffer goes back to the client for its next records.
    client_.take_data(plain_);
    plain_at_ = 0;
    return;
  }
  tls13::Bytes more = client_.take_data();
  plain_.insert(plain_.end(), more.begin(), more.end());
  tls13::wipe(more);
}

std::size_t Tls13Stream::hand_out(asio::mutable_buffer buffer) {
  std::size_t n = std::min(buffer.size(), plain_.size() - plain_at_);
  std::memcpy(buffer.data(), plain_.data() + plain_at_, n);
  plain_at_ += n;
  if (plain_at_ == plain_.size()) {
    plain_.clear();
    plain_at_ = 0;
  }
  return n;
}

void Tls13Stream::release_idle() {
  if (plain_at_ == plain_.size()) {
    tls13::Bytes().swap(plain_);
    plain_at_ = 0;
  }
  if (!sending_) tls13::Bytes().swap(sending_buf_);
  client_.release_buffers();
}

std::size_t Tls13Stream::hand_out_raw(asio::mutable_buffer buffer) {
  std::size_t n = std::min(buffer.size(), in_.size() - in_at_);
  std::memcpy(buffer.data(), in_.data() + in_at_, n);
  in_at_ += n;
  if (in_at_ == in_.size()) {
    tls13::Bytes().swap(in_);
    in_at_ = 0;
  }
  return n;
}

void Tls13Stream::take_input(const ReadResult& r, const PooledBuffer& buf) {
  if (r.error == asio::error::eof) {
    on_input_end();
  } else if (r.error) {
    input_error_ = r.error;
    failed_ = true;
  } else if (ingest(reinterpret_cast<const std::uint8_t*>(buf.data()), r.size) && !options_.record_reads) {
    collect();
  }
}

void Tls13Stream::on_input_end() {
  auto ended = client_.end_of_input();
  if (ended) {
    eof_ = true;
  } else {
    fail(ended.error());
  }
}

base::Status Tls13Stream::raw_reads() {
  if (!options_.record_reads) return base::fail("tls: raw reads need record reads");
  if (!at_record_end()) return base::fail("tls: raw reads asked for inside a record");
  raw_read_ = true;
  return base::ok();
}

awaitable<ReadResult> Tls13Stream::read_some(asio::mutable_buffer buffer) {
  if (buffer.size() == 0) co_return ReadResult{};
  for (;;) {
    if (raw_read_) {
      if (in_at_ < in_.size()) co_return ReadResult{{}, hand_out_raw(buffer)};
      co_return co_await inner_->read_some(buffer);
    }
    if (plain_at_ < plain_.size()) co_return ReadResult{{}, hand_out(buffer)};
    if (closed_) co_return ReadResult{make_error(Errc::closed), 0};
    if (failed_) co_return ReadResult{error_now(), 0};
    if (eof_ || client_.peer_closed()) co_return ReadResult{asio::error::eof, 0};
    if (options_.record_reads && complete_record_waiting()) {
      bool fed = feed_one_record();
      if (client_.has_output()) (void)co_await flush();
      if (!fed) continue;
      collect();
      continue;
    }
    if (client_.has_output()) {
      error_code sent = co_await flush();
      if (sent) co_return ReadResult{sent, 0};
    }
    PooledBuffer buf = PooledBuffer::take();
    // Most reads find bytes waiting; free the buffers only before waiting.
    ReadResult r = inner_->try_read_some(asio::buffer(buf.data(), kRelayBufferSize));
    if (r.error == asio::error::would_block) {
      release_idle();
      r = co_await inner_->read_some(asio::buffer(buf.data(), kRelayBufferSize));
    }
    take_input(r, buf);
    buf.reset();
    if (client_.has_output()) (void)co_await flush();
  }
}

ReadResult Tls13Stream::try_read_some(asio::mutable_buffer buffer) {
  if (buffer.size() == 0) return {};
  for (;;) {
    if (raw_read_) {
      if (in_at_ < in_.size()) return {{}, hand_out_raw(buffer)};
      return inner_->try_read_some(buffer);
    }
    if (plain_at_ < plain_.size()) return {{}, hand_out(buffer)};
    if (closed_) return {make_error(Errc::closed), 0};
    if (failed_) return {error_now(), 0};
    if (eof_ || client_.peer_closed()) return {asio::error::eof, 0};
    // What the client has to send (a KeyUpdate answer, an alert) waits for
    // the next read_some, wait_readable or write.
    if (options_.record_reads && complete_record_waiting()) {
      if (feed_one_record()) collect();
      continue;
    }
    PooledBuffer buf = PooledBuffer::take();
    ReadResult r = inner_->try_read_some(asio::buffer(buf.data(), kRelayBufferSize));
    if (r.error == asio::error::would_block) {
      release_idle();
      return r;
    }
    take_input(r, buf);
  }
}

awaitable<error_code> Tls13Stream::wait_readable() {
  if (raw_read_) {
    if (in_at_ < in_.size()) co_return error_code{};
    co_return co_await inner_->wait_readable();
  }
  if (plain_at_ < plain_.size() || failed_ || eof_ || closed_ || client_.peer_closed()) co_return error_code{};
  if (options_.record_reads && complete_record_waiting()) co_return error_code{};
  if (client_.has_output()) {
    error_code sent = co_await flush();
    if (sent) co_return sent;
  }
  release_idle();
  co_return co_await inner_->wait_readable();
}

awaitable<error_code> Tls13Stream::write(asio::const_buffer buffer) {
  if (raw_write_) co_return co_await inner_->write(buffer);
  if (closed_) co_return make_error(Errc::closed);
  const auto* p = static_cast<const std::uint8_t*>(buffer.data());
  std::size_t left = buffer.size();
  while (left > 0) {
    std::size_t chunk = std::min(left, kSealChunk);
    auto sealed = client_.write(tls13::ByteView(p, chunk));
    if (!sealed) {
      fail(sealed.error());
      (void)co_await flush();
      co_return make_error(Errc::protocol);
    }
    p += chunk;
    left -= chunk;
    error_code sent = co_await flush();
    if (sent) co_return sent;
  }
  co_return error_code{};
}

awaitable<error_code> Tls13Stream::shutdown_write() {
  if (raw_write_) co_return co_await inner_->shutdown_write();
  if (closed_) co_return make_error(Errc::closed);
  auto closing = client_.close();
  error_code sent = co_await flush();
  if (!closing) co_return make_error(Errc::protocol);
  if (sent) co_return sent;
  co_return co_await inner_->shutdown_write();
}

void Tls13Stream::close() {
  if (closed_) return;
  closed_ = true;
  inner_->close();
  gate_.cancel();
}

awaitable<error_code> Tls13Stream::flush() {
  while (sending_) {
    co_await gate_.async_wait(use_nothrow);
    if (closed_) co_return make_error(Errc::closed);
  }
  sending_ = true;
  error_code ec;
  // Everything sealed so far goes out in one write of the lower stream.
  while (!ec && client_.has_output()) {
    client_.take_output(sending_buf_);
    ec = co_await inner_->write(asio::buffer(sending_buf_));
  }
  sending_buf_.clear();
  sending_ = false;
  gate_.cancel();
  co_return ec;
}

}  // namespace tavik::engine
