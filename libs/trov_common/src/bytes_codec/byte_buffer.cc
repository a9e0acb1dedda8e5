/*
 * Manages storage shared between a growing buffer and the runs cut from it. Appending and
 * preparing go through make_room, which finds space at the back by using what is spare, sliding
 * the live bytes forward or allocating anew. split_to hands out another owner of the same storage,
 * and the use count later tells make_room whether sliding is allowed.
 */
#include "libs/trov_common/src/bytes_codec/byte_buffer.h"

#include <algorithm>
#include <cassert>
#include <cstring>

namespace trov_common::bytes_codec {
namespace {

constexpr std::size_t kMinAllocation = 64;

std::shared_ptr<std::uint8_t[]> allocate(std::size_t n) {
  // Not value-initialised: every byte is written before it is read.
  return std::shared_ptr<std::uint8_t[]>(new std::uint8_t[n]);
}

}  // namespace

Bytes Bytes::copy_of(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return {};
  auto storage = allocate(bytes.size());
  std::memcpy(storage.get(), bytes.data(), bytes.size());
  // Taken before the pointer is moved into the result, which leaves `storage` null.
  const std::uint8_t* data = storage.get();
  return Bytes(std::move(storage), data, bytes.size());
}

ByteBuffer::ByteBuffer(std::size_t capacity) {
  if (capacity > 0) {
    storage_ = allocate(capacity);
    capacity_ = capacity;
  }
}

void ByteBuffer::make_room(std::size_t additional, bool exact) {
  // Cut frames may still read the storage before begin_; only a sole owner may move bytes.
  const bool sole_owner = !storage_ || storage_.use_count() == 1;
  if (sole_owner && empty()) begin_ = end_ = 0;
  if (capacity_ - end_ >= additional) return;
  const std::size_t live = size();
  // Moving the live bytes to the front is cheap when they are no more than what it frees.
  if (sole_owner && capacity_ - live >= additional && live <= begin_) {
    std::memmove(storage_.get(), storage_.get() + begin_, live);
    begin_ = 0;
    end_ = live;
    return;
  }
  std::size_t new_capacity = live + additional;
  // Doubling keeps repeated appends cheap. With capacity 100 and 90 live bytes, asking for 20
  // allocates 200, while an exact request allocates 110.
  if (!exact) new_capacity = std::max({new_capacity, 2 * capacity_, kMinAllocation});
  auto fresh = allocate(new_capacity);
  if (live > 0) std::memcpy(fresh.get(), storage_.get() + begin_, live);
  // Gives up only the buffer's own share; cut runs keep the old block alive and their pointers
  // stay good.
  storage_ = std::move(fresh);
  capacity_ = new_capacity;
  begin_ = 0;
  end_ = live;
}

void ByteBuffer::reserve(std::size_t additional) { make_room(additional, /*exact=*/true); }

std::span<std::uint8_t> ByteBuffer::prepare(std::size_t min_size) {
  make_room(min_size, /*exact=*/false);
  return {storage_.get() + end_, capacity_ - end_};
}

void ByteBuffer::commit(std::size_t n) noexcept {
  // `n` must fit the room that prepare handed out, since nothing is grown here.
  assert(n <= spare_capacity());
  end_ += n;
}

void ByteBuffer::append(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  make_room(bytes.size(), /*exact=*/false);
  std::memcpy(storage_.get() + end_, bytes.data(), bytes.size());
  end_ += bytes.size();
}

void ByteBuffer::append(std::string_view bytes) {
  append(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

Bytes ByteBuffer::split_to(std::size_t n) {
  assert(n <= size());
  if (n == 0) return {};
  Bytes out(storage_, storage_.get() + begin_, n);
  begin_ += n;
  return out;
}

void ByteBuffer::advance(std::size_t n) noexcept {
  assert(n <= size());
  begin_ += n;
}

}  // namespace trov_common::bytes_codec
