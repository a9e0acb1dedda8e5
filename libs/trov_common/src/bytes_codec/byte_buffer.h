#pragma once

// Growable byte buffer for framed streams: bytes are appended at the back and cut from the
// front by moving a read offset, so cutting a frame never copies the bytes behind it. Cut
// frames share the buffer's storage; the buffer moves its bytes within that storage only
// when no cut frame still refers to it. Owned by one task; cut frames may go anywhere.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace trov_common::bytes_codec {

// An immutable run of bytes, possibly sharing storage with the ByteBuffer it was cut from.
class Bytes {
 public:
  Bytes() = default;
  // A copy of `bytes` in storage of its own.
  static Bytes copy_of(std::span<const std::uint8_t> bytes);

  const std::uint8_t* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  std::span<const std::uint8_t> span() const noexcept { return {data_, size_}; }
  // The bytes as characters, e.g. for a JSON reader.
  std::string_view as_string_view() const noexcept {
    return {reinterpret_cast<const char*>(data_), size_};
  }
  std::vector<std::uint8_t> to_vector() const { return {data_, data_ + size_}; }
  // The `n` bytes from `offset` (offset + n <= size()), sharing this run's storage.
  Bytes slice(std::size_t offset, std::size_t n) const noexcept {
    if (n == 0) return {};
    return Bytes(owner_, data_ + offset, n);
  }

  friend bool operator==(const Bytes& a, const Bytes& b) noexcept {
    return a.as_string_view() == b.as_string_view();
  }

 private:
  friend class ByteBuffer;
  Bytes(std::shared_ptr<const std::uint8_t[]> owner, const std::uint8_t* data, std::size_t size)
      : owner_(std::move(owner)), data_(data), size_(size) {}

  std::shared_ptr<const std::uint8_t[]> owner_;
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

class ByteBuffer {
 public:
  ByteBuffer() = default;
  explicit ByteBuffer(std::size_t capacity);

  std::size_t size() const noexcept { return end_ - begin_; }
  bool empty() const noexcept { return begin_ == end_; }
  // Bytes of storage, whether holding readable bytes, cut-off front or spare room.
  std::size_t capacity() const noexcept { return capacity_; }
  // Bytes that can be appended without allocating or moving anything.
  std::size_t spare_capacity() const noexcept { return capacity_ - end_; }
  const std::uint8_t* data() const noexcept { return storage_.get() + begin_; }
  std::span<const std::uint8_t> readable() const noexcept { return {data(), size()}; }
  std::uint8_t operator[](std::size_t i) const noexcept { return data()[i]; }

  // Makes room for `additional` more bytes with no further growth, reusing the front when
  // that is cheap; grows to exactly what is asked when it must allocate.
  void reserve(std::size_t additional);
  // Writable spare room of at least `min_size` bytes (growing geometrically when needed);
  // follow with commit(n) for the n bytes actually written, e.g. by a socket read.
  std::span<std::uint8_t> prepare(std::size_t min_size);
  void commit(std::size_t n) noexcept;

  void append(std::span<const std::uint8_t> bytes);
  void append(std::string_view bytes);

  // Cuts the first n bytes (n <= size()) off the front and returns them without copying.
  Bytes split_to(std::size_t n);
  // Drops the first n bytes (n <= size()).
  void advance(std::size_t n) noexcept;
  void clear() noexcept { begin_ = end_; }

 private:
  void make_room(std::size_t additional, bool exact);

  std::shared_ptr<std::uint8_t[]> storage_;
  std::size_t capacity_ = 0;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

}  // namespace trov_common::bytes_codec
