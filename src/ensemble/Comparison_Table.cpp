/*
 * Turns an ensemble comparison into text, either as a tab-separated table or as one JSON object
 * per line. Both writers walk the same column table, so names and order agree between the two
 * formats. The index, label and amino acid come before those columns and the optional profile
 * differences after them. Text is appended to the caller's string, which is not cleared first.
 */
#include "ensemble/Comparison_Table.h"

#include "output/Text_Encoding.h"
#include "ensemble/Ensemble_Table.h"

namespace quendle {

namespace {

// The columns after aa, in order, each with how a residue gives it.
enum class Kind { Number, Letter, Count };
// Only the function pointer that matches kind is set and the other two are null, so a writer must
// test kind before it calls one.
struct Column {
  const char* name;
  Kind kind;
  double (*number)(const Residue_Comparison&);
  char (*letter)(const Residue_Comparison&);
  long long (*count)(const Residue_Comparison&);
};

// The order here is the output order. A row added here appears in the TSV header, the TSV lines
// and the JSON objects without further edits.
const Column kColumns[] = {
    {"jsd", Kind::Number, [](const Residue_Comparison& r) { return r.jsd; }, nullptr, nullptr},
    {"floor", Kind::Number, [](const Residue_Comparison& r) { return r.floor; }, nullptr, nullptr},
    {"excess", Kind::Number, [](const Residue_Comparison& r) { return r.excess; }, nullptr, nullptr},
    {"consensus_a", Kind::Letter, nullptr, [](const Residue_Comparison& r) { return r.consensus_a; }, nullptr},
    {"consensus_b", Kind::Letter, nullptr, [](const Residue_Comparison& r) { return r.consensus_b; }, nullptr},
    {"neq_a", Kind::Number, [](const Residue_Comparison& r) { return r.neq_a; }, nullptr, nullptr},
    {"neq_b", Kind::Number, [](const Residue_Comparison& r) { return r.neq_b; }, nullptr, nullptr},
    {"frames_a", Kind::Count, nullptr, nullptr, [](const Residue_Comparison& r) { return r.frames_a; }},
    {"frames_b", Kind::Count, nullptr, nullptr, [](const Residue_Comparison& r) { return r.frames_b; }},
};

}  // namespace

void Append_Comparison_Tsv(const Ensemble_Comparison& c, std::string& out) {
  out += "index\tresidue\taa";
  for (const Column& column : kColumns) {
    out += '\t';
    out += column.name;
  }
  // Tests the same flag as the loop over the residues below, which keeps the header and the lines
  // equally wide; k = 2 gives dp_C.
  if (c.has_profiles)
    for (int k = 0; k < kLetters; k++) {
      out += "\tdp_";
      out += static_cast<char>('A' + k);
    }
  out += '\n';
  for (const Residue_Comparison& r : c.residues) {
    // index_a counts from 0 and the output from 1, so the first residue of A prints as 1.
    Append_Int(static_cast<long long>(r.index_a + 1), out);
    out += '\t';
    Append_Tsv_Field(r.label, out);
    out += '\t';
    Append_Tsv_Field(r.aa, out);
    for (const Column& column : kColumns) {
      out += '\t';
      if (column.kind == Kind::Number) Append_Table_Number(column.number(r), out);
      else if (column.kind == Kind::Letter) out += column.letter(r);
      else Append_Int(column.count(r), out);
    }
    if (c.has_profiles)
      for (int k = 0; k < kLetters; k++) {
        out += '\t';
        Append_Table_Number(r.profile_difference[k], out);
      }
    out += '\n';
  }
}

// There is no enclosing array or header, so a comparison without residues appends nothing, whereas
// the TSV writer still appends its header line.
void Append_Comparison_Json(const Ensemble_Comparison& c, std::string& out) {
  for (const Residue_Comparison& r : c.residues) {
    out += "{\"index\":";
    Append_Int(static_cast<long long>(r.index_a + 1), out);
    out += ",\"residue\":";
    Append_Json_String(r.label, out);
    out += ",\"aa\":";
    Append_Json_String(r.aa, out);
    for (const Column& column : kColumns) {
      out += ",\"";
      out += column.name;
      out += "\":";
      if (column.kind == Kind::Number) {
        // Numbers take a different path from the TSV's because JSON has no literal for nan.
        Append_Json_Number(column.number(r), out);
      } else if (column.kind == Kind::Letter) {
        // The letter is quoted but not escaped, so it must be a character that JSON allows as it
        // stands.
        out += '"';
        out += column.letter(r);
        out += '"';
      } else {
        Append_Int(column.count(r), out);
      }
    }
    if (c.has_profiles)
      for (int k = 0; k < kLetters; k++) {
        out += ",\"dp_";
        out += static_cast<char>('A' + k);
        out += "\":";
        Append_Json_Number(r.profile_difference[k], out);
      }
    out += "}\n";
  }
}

}  // namespace quendle
