// Comparison_Table: the comparison of two ensembles as text, the same bytes
// from the tool and from Python.
//
// TSV: the header
//   index residue aa jsd floor excess consensus_a consensus_b neq_a neq_b frames_a frames_b
// (tab-separated; with profiles dp_A ... dp_Q after frames_b), then one line
// per residue compared: index is the residue's position in A, from 1;
// residue its label ("27", "27A"); aa A's amino acid ("G/A" where B's
// differs, with aligned labels); frames_a and frames_b the frames with a
// letter there; the numbers as the ensemble table writes them
// (Ensemble_Table.h): the shortest decimals that read back to the same
// doubles, "nan" where there is no value. Labels are escaped as there.
// JSON lines: one object per residue with the same names, null for nan.
#ifndef QUENDLE_COMPARISON_TABLE_H
#define QUENDLE_COMPARISON_TABLE_H

#include <string>

#include "ensemble/Ensemble_Comparison.h"

namespace quendle {

void Append_Comparison_Tsv(const Ensemble_Comparison& comparison, std::string& out);
void Append_Comparison_Json(const Ensemble_Comparison& comparison, std::string& out);

}  // namespace quendle

#endif
