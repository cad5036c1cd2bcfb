// The checks of the gzip fuzz target, which the normal test run also replays
// on the saved inputs: the same compressed bytes through both gzip decoders
// (zlib and ISA-L), which must hand out the same bytes and end with the same
// failure, whatever the bytes are; on damaged deflate data, where each
// notices the damage in its own place, both must fail ("corrupt", or "cut"
// when the stream also ends before one of them could tell) and agree on the
// text before the damage. On a cut stream ISA-L may stop a symbol or two
// short of zlib (it wants a few more bits of look-ahead).
//
// From one input: the bytes as they are (real gzip files among the seeds,
// mutated), the bytes behind a valid member header (a deflate stream of junk),
// a gzip of the bytes (which must give them back), two members with zero
// padding, a cut gzip and one with a byte changed. Each is read in input and
// output pieces of sizes the input chooses. Where ISA-L is not built in,
// zlib alone is checked against the gzip it wrote.
#ifndef QUENDLE_FUZZ_GZIP_CHECKS_H
#define QUENDLE_FUZZ_GZIP_CHECKS_H

#include <cstddef>
#include <cstdint>
#include <string>

std::string Check_Gzip_Input(const std::uint8_t* data, std::size_t size);

#endif
