// Ensemble_Table: the per-residue statistics of an ensemble as text, the
// same bytes from the tool and from Python.
//
// TSV: the header
//   index residue aa consensus neq change_rate frames A B ... Q R
// (tab-separated; with profiles p_A ... p_Q after R), then one line per
// residue: index counts from 1 along the chain; residue is the label ("27",
// "27A"); frames is the number of frames; A..R the frames with each letter;
// neq, change_rate and p_* are the shortest decimals that read back to the
// same doubles, "nan" where there is no value. A backslash, tab, line feed,
// carriage return or NUL in a label is written \\, \t, \n, \r or \0.
//
// Frames: one line per frame, "frame source model letters" tab-separated
// after a header line of those names (frame counts from 1), or FASTA:
// ">frame source model", then the letters.
#ifndef QUENDLE_ENSEMBLE_TABLE_H
#define QUENDLE_ENSEMBLE_TABLE_H

#include <string>

#include "ensemble/Ensemble_Statistics.h"

namespace quendle {

void Append_Ensemble_Tsv(const Ensemble_Statistics& statistics, bool profiles, std::string& out);
// One JSON line per residue, with the TSV's names as keys.
void Append_Ensemble_Json(const Ensemble_Statistics& statistics, bool profiles, std::string& out);

// A number as the table writes it.
void Append_Table_Number(double value, std::string& out);

void Append_Frames_Header(std::string& out);
void Append_Frame_Tsv(long long frame, const std::string& source, int model, const std::string& letters,
                      std::string& out);
void Append_Frame_Fasta(long long frame, const std::string& source, int model, const std::string& letters,
                        std::string& out);

}  // namespace quendle

#endif
