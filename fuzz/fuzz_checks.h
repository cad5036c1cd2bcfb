// Checks that the fuzz targets run on every input, and that the normal test run
// replays on the saved crashers and seeds (built there with GCC, without
// libFuzzer). Each check returns an empty string when every property holds,
// else a description of the first one that failed. Memory faults are left to
// the sanitizers (and to the guard zones, which are checked explicitly).
#ifndef QUENDLE_FUZZ_CHECKS_H
#define QUENDLE_FUZZ_CHECKS_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/XYZ.h"

// The reader: the bytes become a file that both passes read. The passes must
// agree with each other and with a plain model of the line rules; the loading
// pass must write exactly count points and codes plus the NUL into exact-size
// guarded buffers; every code is an upper-case letter; a loading pass given
// room for one residue fewer stops without writing past it; cutting every line
// to 80 characters changes nothing. The loaded trace then goes through the
// letter checks.
std::string Check_Reader_Input(const std::uint8_t* data, std::size_t size);

// The letter assignment: the bytes are decoded into a trace (raw doubles, or
// values from a table of awkward ones, or steps that make coincident and
// collinear points) and run through btb_ori with every output.
std::string Check_Letters_Input(const std::uint8_t* data, std::size_t size);

// btb_ori on a given trace: letters in A..R, 'R' exactly at the null residues,
// the markers where no geometry exists, angles in range, profile rows that are
// probabilities, optional outputs independent of each other, nothing written
// outside the n entries of any output.
std::string Check_Letters_On_Trace(const XYZ* points, int n);

// The text routines: the bytes give a separator, a count of decimals and a
// text, which goes through the number checks, the three splitters (into
// exact-size guarded outputs), the line-end trimmer, both case conversions and
// the decimal rendering, each compared with the rule it follows.
std::string Check_Text_Input(const std::uint8_t* data, std::size_t size);

#endif
