// The checks of the mmCIF fuzz target, which the normal test run also replays
// on the saved inputs. The bytes are read through Read_Structure from memory
// with every choice of chains and models; the check returns an empty string
// when every property holds, else a description of the first that failed.
//
// Properties: success xor a failure with a one-line reason; each chain
// non-empty, with as many CA points as codes, codes upper-case letters,
// models counted from 1 in order; `first` chain gives one chain per model.
// For mmCIF also: the choices that read less agree with those that read more
// (a read failure of the smaller reading is one of the larger, no later in
// the file; the first model's chains of an all-models reading are the
// first-model reading); a gzip copy and a reading a few bytes at a time give
// the same.
#ifndef QUENDLE_FUZZ_MMCIF_CHECKS_H
#define QUENDLE_FUZZ_MMCIF_CHECKS_H

#include <cstddef>
#include <cstdint>
#include <string>

std::string Check_Mmcif_Input(const std::uint8_t* data, std::size_t size);

#endif
