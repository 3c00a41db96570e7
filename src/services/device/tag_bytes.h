#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace services {

// The bytes of one tag cut out of a read response: a view into the response for registers, or
// one byte (0 or 1) per bit for coils and discrete inputs. Bit tags are short, so their bytes
// normally live inline and decoding a poll allocates nothing for them.
class TagBytes {
 public:
  // A view of `bytes`; the response must outlive this object.
  static TagBytes View(std::span<const std::uint8_t> bytes);
  // Bits `first` .. `first + count - 1` of `packed` (bit k of byte j is bit 8j + k), one per byte.
  // The caller has checked the range.
  static TagBytes Bits(std::span<const std::uint8_t> packed, std::size_t first, std::size_t count);

  std::span<const std::uint8_t> span() const;

 private:
  static constexpr std::size_t kInline = 32;

  std::span<const std::uint8_t> view_;
  bool owned_ = false;
  std::size_t size_ = 0;
  std::array<std::uint8_t, kInline> inline_{};
  std::vector<std::uint8_t> heap_;
};

}  // namespace services
