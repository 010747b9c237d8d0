// libFuzzer target for the AnyTLS frame reader, settings texts and padding
// schemes. The first byte picks the size of the pieces the rest is fed in;
// the frames (and the error, if any) must be those of feeding it all at once,
// each frame must encode back to the bytes it came from, and the reader must
// never hold more than its limit. Frame data is also read as settings and as
// a padding scheme; a scheme that parses must cut a packet without losing
// or reordering a byte.
//
// Built and run by tests/fuzz/run.sh (target anytls).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <vector>

#include "engine/proto/anytls_frames.h"
#include "engine/proto/anytls_padding.h"

using namespace tavik;
using namespace tavik::engine::anytls;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

class FuzzRandom : public base::Random {
 public:
  base::Status fill(std::span<std::uint8_t> out) override {
    for (auto& b : out) b = static_cast<std::uint8_t>(counter_++ * 37 + 11);
    return base::ok();
  }

 private:
  std::uint64_t counter_ = 0;
};

struct Outcome {
  std::vector<Frame> frames;
  std::optional<std::string> error;
};

Outcome read_all(std::span<const std::uint8_t> in, std::size_t piece) {
  Outcome out;
  FrameReader reader;
  for (std::size_t at = 0; at < in.size() && !out.error; at += piece) {
    auto st = reader.feed(in.subspan(at, std::min(piece, in.size() - at)));
    check(st.has_value());  // pieces are taken out between feeds, so the limit is never reached
    for (;;) {
      auto f = reader.next();
      if (!f) {
        out.error = f.error().message();
        check(!reader.next().has_value());
        break;
      }
      if (!*f) break;
      out.frames.push_back(std::move(**f));
    }
    check(reader.buffered() <= FrameReader::kMaxBuffered);
  }
  return out;
}

void padding_holds(const Frame& f) {
  std::string_view text(reinterpret_cast<const char*>(f.data.data()), f.data.size());
  (void)parse_settings(text);
  auto scheme = PaddingScheme::parse(text);
  if (!scheme) return;
  check(scheme->md5_hex().size() == 32);
  FuzzRandom random;
  for (std::size_t packet = 0; packet < std::min<std::size_t>(scheme->stop(), 4); ++packet) {
    auto sizes = scheme->draw(packet, random);
    check(sizes.has_value());
    std::vector<std::uint8_t> data(f.data.size() % 3000, 0x61);
    // The data comes first, whole and in order; only waste frames follow it
    // (their headers may hold any byte, so they are not counted).
    std::vector<std::uint8_t> sent;
    for (const auto& w : cut_packet(data, *sizes)) sent.insert(sent.end(), w.begin(), w.end());
    check(sent.size() >= data.size() && std::equal(data.begin(), data.end(), sent.begin()));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::span<const std::uint8_t> in(data + 1, size - 1);
  std::size_t piece = std::size_t{data[0]} % 64 + 1;
  Outcome whole = read_all(in, std::max<std::size_t>(in.size(), 1));
  Outcome cut = read_all(in, piece);
  check(whole.error == cut.error);
  check(whole.frames.size() == cut.frames.size());
  std::size_t offset = 0;
  for (std::size_t i = 0; i < whole.frames.size(); ++i) {
    const Frame& f = whole.frames[i];
    check(f.command == cut.frames[i].command && f.stream_id == cut.frames[i].stream_id && f.data == cut.frames[i].data);
    std::vector<std::uint8_t> encoded;
    check(append_frame(encoded, f.command, f.stream_id, f.data).has_value());
    check(offset + encoded.size() <= in.size());
    check(std::equal(encoded.begin(), encoded.end(), in.begin() + static_cast<std::ptrdiff_t>(offset)));
    offset += encoded.size();
    if (f.command == Command::kUpdatePaddingScheme || f.command == Command::kSettings) padding_holds(f);
  }
  return 0;
}
