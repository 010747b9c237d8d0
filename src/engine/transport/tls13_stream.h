#pragma once
// Our own TLS 1.3 client (engine/tls13, sans-I/O) driven as a TlsStream over
// any lower Stream. The handshake is a plain loop (send what the client has,
// read, feed) with no deadline of its own: the dialer's time-out closes the
// lower stream, which ends the loop. After it:
//   - read_some hands out decrypted bytes; an idle connection holds no
//     buffer (reads go through the relay's pooled buffer, the client's record
//     buffers are released whenever no partial record waits), so what stays
//     per connection is the keys, the state and the certificates;
//   - write seals up to 64 KiB at a time into full-size records and sends
//     them in one write of the lower stream; one reader and one writer may
//     run at once, and whatever either makes the client send (a KeyUpdate
//     answer, an alert) goes out in the order it was sealed;
//   - shutdown_write sends close_notify and half-closes the lower stream;
//     the server's close_notify is the end of the stream, an end without it
//     an error (the data may be cut short).
//
// Record reads (Options::record_reads, for the Vision flow): read_some hands
// out the plaintext of one record at a time and feeds the next record only
// when that one is consumed, so a layer above can stop at a record's end and
// take the rest of the connection raw: raw_reads() / raw_writes() switch a
// direction to the lower stream's bytes, unchanged (the ciphertext read but
// not yet fed comes first).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/random.h"
#include "engine/io/relay.h"
#include "engine/io/stream.h"
#include "engine/tls13/client.h"
#include "engine/transport/tls.h"

namespace tavik::engine {

class Tls13Stream final : public TlsStream {
 public:
  struct Options {
    bool record_reads = false;
    // The server's address and port, for the key of session tickets
    // (tls13::Client); empty keeps none.
    std::string peer;
  };

  Tls13Stream(std::unique_ptr<Stream> inner, std::shared_ptr<const tls13::Context> context, tls13::Hooks hooks,
              std::string server_name, base::Random& random, Options options);
  ~Tls13Stream() override;

  // Runs the handshake; errors carry the client's kinds (tls13/errors.h) and messages.
  [[nodiscard]] awaitable<base::Status> handshake();

  executor_type get_executor() override { return inner_->get_executor(); }
  [[nodiscard]] awaitable<ReadResult> read_some(asio::mutable_buffer buffer) override;
  [[nodiscard]] awaitable<error_code> write(asio::const_buffer buffer) override;
  [[nodiscard]] awaitable<error_code> shutdown_write() override;
  void close() override;
  [[nodiscard]] awaitable<error_code> wait_readable() override;
  ReadResult try_read_some(asio::mutable_buffer buffer) override;
  std::string alpn() const override { return client_.alpn(); }
  bool resumed() const override { return client_.resumed(); }

  const tls13::Client& client() const { return client_; }
  // Why the client failed, when it did.
  const std::optional<base::Error>& error() const { return error_; }

  // Record reads only: no plaintext of the record last fed is left.
  bool at_record_end() const { return plain_at_ == plain_.size(); }
  // From now on reads return the lower stream's bytes unchanged. Record reads
  // only, and only at a record's end; fails otherwise.
  [[nodiscard]] base::Status raw_reads();
  // From now on writes go to the lower stream unchanged (no close_notify at
  // shutdown_write).
  void raw_writes() { raw_write_ = true; }

 private:
  // Sends whatever the client has to send; one sender at a time.
  awaitable<error_code> flush();
  // Feeds bytes from the network; false (and error_) when the client failed.
  bool ingest(const std::uint8_t* data, std::size_t size);
  // Record reads: feeds the next complete record waiting in in_, if any.
  bool feed_one_record();
  bool complete_record_waiting() const;
  // Moves what the client decrypted to plain_.
  void collect();
  std::size_t hand_out(asio::mutable_buffer buffer);
  // Frees what a waiting connection does not need (called where the relay
  // would wait: nothing decrypted is left to hand out).
  void release_idle();
  std::size_t hand_out_raw(asio::mutable_buffer buffer);
  // What a read of the lower stream into `buf` brought: its end, an error
  // (both kept for the next turn of the read loop), or bytes for the client,
  // whose decrypted data is collected unless records are read one at a time.
  void take_input(const ReadResult& r, const PooledBuffer& buf);
  // Handles the lower stream's end.
  void on_input_end();
  void fail(const base::Error& e);
  error_code error_now() const;

  std::unique_ptr<Stream> inner_;
  tls13::Client client_;
  Options options_;
  asio::steady_timer gate_;
  bool sending_ = false;
  bool closed_ = false;
  bool eof_ = false;     // the server's close_notify came and its data is handed out
  bool failed_ = false;  // the client failed (error_) or the lower stream did (input_error_)
  error_code input_error_;
  bool raw_read_ = false;
  bool raw_write_ = false;
  tls13::Bytes in_;  // record reads: ciphertext read but not fed
  std::size_t in_at_ = 0;
  tls13::Bytes plain_;  // decrypted, not yet handed out
  std::size_t plain_at_ = 0;
  tls13::Bytes sending_buf_;  // what flush() is sending; its storage goes back to the client
  std::optional<base::Error> error_;
};

}  // namespace tavik::engine
