#pragma once
// The frame format with no I/O: a 2-byte big-endian length, then that many bytes holding one
// datagram. A frame of length 0 is a keepalive frame. Every reader and writer of frames, on
// both sides, goes through these functions.
#include <cstddef>
#include <cstdint>
#include <span>

namespace vell {

inline constexpr size_t kMaxDatagram = 65535;
inline constexpr size_t kHeaderSize = 2;
inline constexpr size_t kMaxFrame = kHeaderSize + kMaxDatagram;

// Writes the header of a payload of length bytes (at most kMaxDatagram) into out[0..1].
inline void encodeHeader(size_t length, uint8_t* out) {
  out[0] = uint8_t(length >> 8);
  out[1] = uint8_t(length);
}

// The payload length that a header announces.
inline size_t decodeHeader(const uint8_t* header) {
  return size_t(header[0]) << 8 | header[1];
}

struct FrameSplit {
  enum Status {
    kFrame,     // payload is the first frame's, rest what follows it
    kNeedMore,  // the bytes end inside the first frame (or hold none)
    kTooBig,    // the first frame announces more than the limit; nothing after its header fits
  } status;
  std::span<const uint8_t> payload;  // empty for a keepalive frame
  std::span<const uint8_t> rest;
};

// Splits the first whole frame off the front of bytes. A frame whose length is over limit is
// kTooBig as soon as its header is there, whether or not its payload is.
inline FrameSplit splitFirstFrame(std::span<const uint8_t> bytes, size_t limit = kMaxDatagram) {
  if (bytes.size() < kHeaderSize) return {FrameSplit::kNeedMore, {}, bytes};
  size_t length = decodeHeader(bytes.data());
  if (length > limit) return {FrameSplit::kTooBig, {}, bytes};
  if (bytes.size() - kHeaderSize < length) return {FrameSplit::kNeedMore, {}, bytes};
  return {FrameSplit::kFrame, bytes.subspan(kHeaderSize, length),
          bytes.subspan(kHeaderSize + length)};
}

}  // namespace vell
