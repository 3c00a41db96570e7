/*
 * Builds TagBytes as a borrowed view of response bytes or as owned unpacked bits, stored inline up
 * to kInline and in heap_ beyond; span() returns whichever holds them.
 */
#include "services/device/tag_bytes.h"

namespace services {

TagBytes TagBytes::View(std::span<const std::uint8_t> bytes) {
  TagBytes t;
  t.view_ = bytes;
  return t;
}

TagBytes TagBytes::Bits(std::span<const std::uint8_t> packed, std::size_t first, std::size_t count) {
  TagBytes t;
  t.owned_ = true;
  t.size_ = count;
  std::uint8_t* out = t.inline_.data();
  if (count > kInline) {
    t.heap_.resize(count);
    out = t.heap_.data();
  }
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t pos = first + i;
    // For example, bit 10 is bit 2 of byte 1, shifted down to 0 or 1.
    out[i] = (packed[pos / 8] >> (pos % 8)) & 1u;
  }
  return t;
}

std::span<const std::uint8_t> TagBytes::span() const {
  if (!owned_) return view_;
  return {size_ > kInline ? heap_.data() : inline_.data(), size_};
}

}  // namespace services
