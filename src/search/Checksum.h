// Checksum: the 64-bit checksum that guards the index's flat files.
//
// A file is cut into chunks of kChecksumChunk bytes (the last may be
// shorter); each chunk is hashed on its own, so that chunks can be hashed
// in parallel, and the file's checksum is the hash of its chunk hashes
// (8 bytes each, little-endian) followed by its length. The chunk hash runs
// four 64-bit lanes over 8-byte words (word i to lane i mod 4; a short last
// word is padded with zeros): lane = rotl((lane ^ word) * K, 29). Each step is
// a one-to-one map of the lane, so a change confined to one word (any
// single flipped byte) always changes the result. Written as 16 lowercase
// hexadecimal digits.
#ifndef QUENDLE_CHECKSUM_H
#define QUENDLE_CHECKSUM_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quendle {

constexpr std::size_t kChecksumChunk = 1u << 20;

// The hash of one chunk.
std::uint64_t Chunk_Hash(const unsigned char* data, std::size_t size);

// The checksum of bytes given in order, in pieces of any size.
class File_Checksum {
public:
  void update(const void* data, std::size_t size);
  std::uint64_t value() const;  // the checksum of everything given so far

private:
  std::vector<std::uint64_t> chunks_;
  std::vector<unsigned char> partial_;
  std::uint64_t length_ = 0;
};

// The checksum of `size` bytes in memory, chunks hashed on `threads` threads.
std::uint64_t Memory_Checksum(const unsigned char* data, std::size_t size, int threads);

// The checksum of the first `size` bytes of an open file, read with pread in
// chunks on `threads` threads (faster than through a fresh mapping, whose
// every page would fault once). False when the file cannot be read.
bool File_Descriptor_Checksum(int fd, std::uint64_t size, int threads, std::uint64_t& value);

// The file checksum from its chunk hashes and length.
std::uint64_t Combine_Chunk_Hashes(const std::vector<std::uint64_t>& chunks, std::uint64_t length);

std::string Checksum_Text(std::uint64_t value);

}  // namespace quendle

#endif
