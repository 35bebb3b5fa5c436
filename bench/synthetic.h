// Reproducible file contents for the benches: the same seed gives the same
// bytes on every machine, so figures from different runs compare.
#ifndef VORLAN_BENCH_SYNTHETIC_H_
#define VORLAN_BENCH_SYNTHETIC_H_

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace synthetic {

// splitmix64: tiny, fast, and its sequence is fixed by definition, unlike
// the standard distributions whose output differs between libraries.
class Rng {
 public:
  explicit Rng(uint64_t seed) : state_(seed) {}
  uint64_t next() {
    uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  uint64_t below(uint64_t n) { return next() % n; }
  // Sizes of real files spread over orders of magnitude, so the logarithm is
  // drawn evenly rather than the size.
  uint64_t log_uniform(uint64_t low, uint64_t high) {
    double u = static_cast<double>(next() >> 11) / 9007199254740992.0;
    double ratio = static_cast<double>(high) / static_cast<double>(low);
    return static_cast<uint64_t>(static_cast<double>(low) * std::pow(ratio, u));
  }

 private:
  uint64_t state_;
};

inline std::vector<std::string> make_vocabulary(Rng& rng) {
  std::vector<std::string> words;
  for (int i = 0; i < 4096; ++i) {
    std::string word;
    size_t length = 2 + rng.below(9);
    for (size_t k = 0; k < length; ++k) word += static_cast<char>('a' + rng.below(26));
    words.push_back(word);
  }
  return words;
}

// Source-like lines. The skewed word choice (a random prefix of the
// vocabulary, then a word within it) makes the text compress about as well
// as real source and markup does.
inline void append_text(Rng& rng, const std::vector<std::string>& words, size_t n,
                        std::string& out) {
  size_t end = out.size() + n;
  while (out.size() < end) {
    out.append(rng.below(4) * 2, ' ');
    size_t count = 3 + rng.below(10);
    for (size_t i = 0; i < count; ++i) {
      size_t bound = 1 + rng.below(words.size());
      out += words[rng.below(bound)];
      if (rng.below(7) == 0) {
        out += '_';
        out += std::to_string(rng.below(100));
      }
      out += ' ';
    }
    out += '\n';
  }
  out.resize(end);
}

// Stands for already-compressed data (images, archives) that no level shrinks.
inline void append_random(Rng& rng, size_t n, std::string& out) {
  size_t end = out.size() + n;
  while (out.size() < end) {
    uint64_t value = rng.next();
    out.append(reinterpret_cast<const char*>(&value), sizeof value);
  }
  out.resize(end);
}

// Six in ten files text, three random, one a patchwork of both in 64 KiB
// pieces, which is roughly how binaries with embedded resources look to a
// compressor.
inline std::string file_content(Rng& rng, const std::vector<std::string>& words,
                                size_t size) {
  std::string content;
  content.reserve(size);
  uint64_t kind = rng.below(10);
  if (kind < 6) {
    append_text(rng, words, size, content);
  } else if (kind < 9) {
    append_random(rng, size, content);
  } else {
    while (content.size() < size) {
      size_t piece = std::min<size_t>(size - content.size(), 65536);
      if (rng.below(2) == 0) {
        append_text(rng, words, piece, content);
      } else {
        append_random(rng, piece, content);
      }
    }
  }
  return content;
}

}  // namespace synthetic

#endif  // VORLAN_BENCH_SYNTHETIC_H_
