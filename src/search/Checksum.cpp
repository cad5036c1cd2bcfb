/*
 * Hashes data in chunks of kChecksumChunk bytes and folds the chunk hashes and the total length
 * into one 64-bit value. A stream (File_Checksum), a buffer (Memory_Checksum) and an open file
 * (File_Descriptor_Checksum) are cut at the same offsets and all end in Combine_Chunk_Hashes, so
 * they agree on the same bytes whatever the piece sizes or thread count. Changing a constant, a
 * rotation or the word order makes checksums already stored stop matching.
 */
#include "search/Checksum.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

namespace quendle {

namespace {

// Being odd, it has an inverse modulo 2^64, so multiplying by it loses nothing.
constexpr std::uint64_t kMultiplier = 0x9e3779b97f4a7c15ull;  // odd
constexpr std::uint64_t kLaneStart[4] = {0x243f6a8885a308d3ull, 0x13198a2e03707344ull, 0xa4093822299f31d0ull,
                                         0x082efa98ec4e6c89ull};

// r must be 1 to 63: at 0 the right shift would be by 64, which is undefined.
inline std::uint64_t Rotl(std::uint64_t v, int r) { return (v << r) | (v >> (64 - r)); }
inline std::uint64_t Step(std::uint64_t lane, std::uint64_t word) { return Rotl((lane ^ word) * kMultiplier, 29); }

// A one-to-one finish of a lane.
inline std::uint64_t Finish(std::uint64_t v) {
  v ^= v >> 31;
  v *= 0xbf58476d1ce4e5b9ull;
  v ^= v >> 29;
  v *= 0x94d049bb133111ebull;
  v ^= v >> 32;
  return v;
}

// A whole little-endian word, by one load where the machine is little-endian.
inline std::uint64_t Load_Word(const unsigned char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  w = __builtin_bswap64(w);
#endif
  return w;
}

inline std::uint64_t Load_Word(const unsigned char* p, std::size_t size) {
  std::uint64_t w = 0;
  // Takes 0 to 8 bytes; the missing high ones stay zero, so bytes 01 02 give 0x0201.
  for (std::size_t i = 0; i < size; i++) w |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  return w;
}

}  // namespace

std::uint64_t Chunk_Hash(const unsigned char* data, std::size_t size) {
  // Four lanes in registers: each is a chain of multiplies, and four
  // chains keep the multiplier busy.
  std::uint64_t l0 = kLaneStart[0], l1 = kLaneStart[1], l2 = kLaneStart[2], l3 = kLaneStart[3];
  std::size_t i = 0;
  for (; i + 32 <= size; i += 32) {
    l0 = Step(l0, Load_Word(data + i));
    l1 = Step(l1, Load_Word(data + i + 8));
    l2 = Step(l2, Load_Word(data + i + 16));
    l3 = Step(l3, Load_Word(data + i + 24));
  }
  std::uint64_t lane[4] = {l0, l1, l2, l3};
  // Fewer than 32 bytes are left, so k stays below 4. For 45 bytes the loop above takes 32, then
  // lane 0 gets 8 and lane 1 the last 5.
  for (int k = 0; i < size; i += 8, k++) lane[k] = Step(lane[k], Load_Word(data + i, std::min<std::size_t>(8, size - i)));
  // Different rotations keep two equal lanes from cancelling out in the XOR.
  std::uint64_t h = Finish(lane[0]) ^ Rotl(Finish(lane[1]), 16) ^ Rotl(Finish(lane[2]), 32) ^ Rotl(Finish(lane[3]), 48);
  // The size tells a padded last word from one that really ends in zero bytes, since both leave
  // the lanes alike.
  return Finish(h ^ (size * kMultiplier));
}

std::uint64_t Combine_Chunk_Hashes(const std::vector<std::uint64_t>& chunks, std::uint64_t length) {
  std::vector<unsigned char> bytes(8 * chunks.size() + 8);
  for (std::size_t c = 0; c <= chunks.size(); c++) {
    const std::uint64_t v = c < chunks.size() ? chunks[c] : length;
    for (int b = 0; b < 8; b++) bytes[8 * c + b] = static_cast<unsigned char>(v >> (8 * b));
  }
  return Chunk_Hash(bytes.data(), bytes.size());
}

void File_Checksum::update(const void* data, std::size_t size) {
  const unsigned char* p = static_cast<const unsigned char*>(data);
  length_ += size;
  while (size > 0) {
    // Whole chunks are hashed where they lie, but only when nothing is buffered, as otherwise the
    // chunk borders would shift. After 1.5 MiB, 0.5 MiB is held; a further 1 MiB first fills that
    // chunk, then leaves 0.5 MiB held.
    if (partial_.empty() && size >= kChecksumChunk) {
      chunks_.push_back(Chunk_Hash(p, kChecksumChunk));
      p += kChecksumChunk;
      size -= kChecksumChunk;
      continue;
    }
    const std::size_t take = std::min(size, kChecksumChunk - partial_.size());
    partial_.insert(partial_.end(), p, p + take);
    p += take;
    size -= take;
    if (partial_.size() == kChecksumChunk) {
      chunks_.push_back(Chunk_Hash(partial_.data(), partial_.size()));
      partial_.clear();
    }
  }
}

std::uint64_t File_Checksum::value() const {
  std::vector<std::uint64_t> chunks = chunks_;
  // An empty remainder adds no chunk, which matches the rounded-up count in the other two
  // functions. Working on a copy lets update() go on afterwards.
  if (!partial_.empty()) chunks.push_back(Chunk_Hash(partial_.data(), partial_.size()));
  return Combine_Chunk_Hashes(chunks, length_);
}

std::uint64_t Memory_Checksum(const unsigned char* data, std::size_t size, int threads) {
  const std::size_t count = (size + kChecksumChunk - 1) / kChecksumChunk;
  std::vector<std::uint64_t> chunks(count);
  const auto hash_from = [&](std::size_t first, std::size_t step) {
    // Worker c takes every step-th chunk from its own start, so no two threads write the same slot
    // and no lock is needed.
    for (std::size_t c = first; c < count; c += step)
      chunks[c] = Chunk_Hash(data + c * kChecksumChunk, std::min(kChecksumChunk, size - c * kChecksumChunk));
  };
  // The calling thread is one of the workers: 8 threads for 3 chunks start 2 more.
  const std::size_t workers = std::min<std::size_t>(threads > 1 ? threads : 1, count > 0 ? count : 1);
  std::vector<std::thread> pool;
  for (std::size_t t = 1; t < workers; t++) pool.emplace_back(hash_from, t, workers);
  hash_from(0, workers);
  for (std::thread& t : pool) t.join();
  return Combine_Chunk_Hashes(chunks, size);
}

bool File_Descriptor_Checksum(int fd, std::uint64_t size, int threads, std::uint64_t& value) {
  const std::uint64_t count = (size + kChecksumChunk - 1) / kChecksumChunk;
  std::vector<std::uint64_t> chunks(count);
  std::atomic<bool> failed{false};
  const auto hash_from = [&](std::uint64_t first, std::uint64_t step) {
    std::vector<unsigned char> buffer(kChecksumChunk);
    for (std::uint64_t c = first; c < count && !failed.load(); c += step) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kChecksumChunk, size - c * kChecksumChunk));
      std::size_t got = 0;
      while (got < want) {
        // pread leaves the descriptor's offset alone, so the threads can share fd; after a short
        // read the loop asks for the rest.
        const ssize_t n = ::pread(fd, buffer.data() + got, want - got, static_cast<off_t>(c * kChecksumChunk + got));
        if (n < 0 && errno == EINTR) continue;
        // Zero means the file ended before `size` bytes, which counts as a failure like a read
        // error.
        if (n <= 0) {
          failed = true;
          return;
        }
        got += static_cast<std::size_t>(n);
      }
      chunks[c] = Chunk_Hash(buffer.data(), want);
    }
  };
  const std::uint64_t workers = std::min<std::uint64_t>(threads > 1 ? threads : 1, count > 0 ? count : 1);
  std::vector<std::thread> pool;
  for (std::uint64_t t = 1; t < workers; t++) pool.emplace_back(hash_from, t, workers);
  hash_from(0, workers);
  for (std::thread& t : pool) t.join();
  // Set even after a failure, so it has a meaning only when the result is true.
  value = Combine_Chunk_Hashes(chunks, size);
  return !failed.load();
}

std::string Checksum_Text(std::uint64_t value) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text(16, '0');
  for (int i = 15; i >= 0; i--, value >>= 4) text[i] = kDigits[value & 15];
  return text;
}

}  // namespace quendle
