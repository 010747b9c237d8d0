#include "engine/relay.h"

#include <vector>

namespace tavik::engine {

using namespace asio::experimental::awaitable_operators;

namespace {

// Free buffers of this thread. Bounded so a burst does not pin memory for ever.
struct Pool {
  std::vector<char*> free;
  ~Pool() {
    for (char* p : free) delete[] p;
  }
};
thread_local Pool pool;
constexpr std::size_t kPoolMax = 64;

enum class End { eof, error };

awaitable<End> copy(Stream& from, Stream& to, std::uint64_t& count) {
  PooledBuffer buf;
  bool more_waiting = false;
  for (;;) {
    if (!more_waiting) {
      // Idle: give the buffer back and wait without one.
      buf.reset();
      error_code waited = co_await from.wait_readable();
      if (waited) co_return End::error;
    }
    if (!buf) buf = PooledBuffer::take();
    ReadResult r = co_await from.read_some(buf.buffer());
    if (r.error == asio::error::eof) {
      co_await to.shutdown_write();
      co_return End::eof;
    }
    if (r.error) co_return End::error;
    error_code written = co_await to.write(asio::buffer(buf.data(), r.size));
    if (written) co_return End::error;
    count += r.size;
    // A full read means the sender is probably ahead of us: read again at once.
    more_waiting = r.size == kRelayBufferSize;
  }
}

awaitable<void> direction(Stream& from, Stream& to, std::uint64_t& count) {
  End end = co_await copy(from, to, count);
  if (end == End::error) {
    // Abort the whole connection, which also ends the other direction.
    from.close();
    to.close();
  }
}

}  // namespace

PooledBuffer PooledBuffer::take() {
  PooledBuffer b;
  if (!pool.free.empty()) {
    b.data_ = pool.free.back();
    pool.free.pop_back();
  } else {
    b.data_ = new char[kRelayBufferSize];
  }
  return b;
}

void PooledBuffer::reset() {
  if (!data_) return;
  if (pool.free.size() < kPoolMax) pool.free.push_back(data_);
  else delete[] data_;
  data_ = nullptr;
}

awaitable<RelayStats> relay(Stream& client, Stream& upstream) {
  RelayStats stats;
  co_await (direction(client, upstream, stats.up) && direction(upstream, client, stats.down));
  client.close();
  upstream.close();
  co_return stats;
}

}  // namespace tavik::engine
