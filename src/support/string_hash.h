// A hash of byte strings that extends one byte at a time and joins: the
// hashes of every prefix of a string, or of every suffix, come from one pass
// over it, where hashing each anew would cost its length each time.
//
// Two polynomial hashes modulo primes below 2^31 (so that every product fits
// in 64 bits), with bases drawn once per process, so that no input can be
// made to collide on purpose. A caller still confirms a match by comparing
// the strings.
#pragma once

#include <cstdint>
#include <random>
#include <string_view>

namespace vivireve {

class StringHash {
public:
  // The hash of `text`.
  static StringHash of(std::string_view text) {
    StringHash hash;
    for (char byte : text)
      hash.add(byte);
    return hash;
  }

  // Appends one byte.
  void add(char byte) {
    const std::uint64_t term = static_cast<unsigned char>(byte) + 1;
    first_ = (first_ * bases().first + term) % kFirstModulus;
    second_ = (second_ * bases().second + term) % kSecondModulus;
    ++length_;
  }

  // The hash of this string followed by the string `after` hashes.
  StringHash followed_by(const StringHash& after) const {
    StringHash joined;
    joined.first_ = (first_ * power(bases().first, after.length_, kFirstModulus) + after.first_) %
                    kFirstModulus;
    joined.second_ =
        (second_ * power(bases().second, after.length_, kSecondModulus) + after.second_) %
        kSecondModulus;
    joined.length_ = length_ + after.length_;
    return joined;
  }

  std::uint64_t value() const { return first_ << 32 | second_; }

private:
  static constexpr std::uint64_t kFirstModulus = 2147483647; // 2^31 - 1
  static constexpr std::uint64_t kSecondModulus = 2147483629;

  struct Bases {
    std::uint64_t first;
    std::uint64_t second;
  };
  static const Bases& bases() {
    static const Bases drawn = [] {
      std::random_device device;
      // Above every term, so that no byte maps to a multiple of the base.
      return Bases{device() % (kFirstModulus - 257) + 257, device() % (kSecondModulus - 257) + 257};
    }();
    return drawn;
  }

  static std::uint64_t power(std::uint64_t base, std::uint64_t exponent, std::uint64_t modulus) {
    std::uint64_t result = 1;
    for (; exponent != 0; exponent /= 2, base = base * base % modulus)
      if (exponent % 2 != 0) result = result * base % modulus;
    return result;
  }

  std::uint64_t first_ = 0;
  std::uint64_t second_ = 0;
  std::uint64_t length_ = 0;
};

} // namespace vivireve
