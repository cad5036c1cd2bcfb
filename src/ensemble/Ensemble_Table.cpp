/*
 * Turns per-residue statistics and per-frame letter strings into text, appended to a string the
 * caller owns and never cleared here. The TSV and JSON forms walk the same residues, letter counts
 * and optional profiles in the same order, so a column added to one must be added to the other for
 * their names to keep matching. Frame records are built one per call, so the caller numbers the
 * frames and writes the TSV header once, before the first of them.
 */
#include "ensemble/Ensemble_Table.h"

#include <charconv>
#include <cmath>

#include "output/Text_Encoding.h"

namespace quendle {

void Append_Table_Number(double value, std::string& out) {
  // std::to_chars may spell a NaN with a sign or a suffix, so the one spelling the table promises
  // is written by hand.
  if (std::isnan(value)) {
    out += "nan";
    return;
  }
  // The longest shortest-form double has 24 characters, as in -2.2250738585072014e-308, so the
  // result fits. No NUL is written after it, hence the append up to r.ptr.
  char text[32];
  const auto r = std::to_chars(text, text + sizeof text, value);
  out.append(text, r.ptr);
}

void Append_Ensemble_Tsv(const Ensemble_Statistics& s, bool profiles, std::string& out) {
  out += "index\tresidue\taa\tconsensus\tneq\tchange_rate\tframes";
  for (int k = 0; k < kCountSlots; k++) {
    out += '\t';
    out += static_cast<char>('A' + k);
  }
  if (profiles)
    for (int k = 0; k < kLetters; k++) {
      out += "\tp_";
      out += static_cast<char>('A' + k);
    }
  out += '\n';
  for (std::size_t i = 0; i < s.residues.size(); i++) {
    const Residue_Statistics& r = s.residues[i];
    Append_Int(static_cast<long long>(i + 1), out);
    out += '\t';
    Append_Tsv_Field(r.label, out);
    out += '\t';
    // A single character still goes through the escaping, so that a tab or line feed in it cannot
    // split the row.
    Append_Tsv_Field(std::string(1, r.aa), out);
    out += '\t';
    out += r.consensus;
    out += '\t';
    Append_Table_Number(r.neq, out);
    out += '\t';
    Append_Table_Number(r.change_rate, out);
    out += '\t';
    Append_Int(s.frames, out);
    for (int k = 0; k < kCountSlots; k++) {
      out += '\t';
      Append_Int(r.counts[k], out);
    }
    if (profiles)
      for (int k = 0; k < kLetters; k++) {
        out += '\t';
        Append_Table_Number(r.mean_profile[k], out);
      }
    out += '\n';
  }
}

void Append_Frames_Header(std::string& out) { out += "frame\tsource\tmodel\tletters\n"; }

void Append_Frame_Tsv(long long frame, const std::string& source, int model, const std::string& letters,
                      std::string& out) {
  Append_Int(frame, out);
  out += '\t';
  Append_Tsv_Field(source, out);
  out += '\t';
  Append_Int(model, out);
  out += '\t';
  out += letters;
  out += '\n';
}

void Append_Frame_Fasta(long long frame, const std::string& source, int model, const std::string& letters,
                        std::string& out) {
  out += '>';
  Append_Int(frame, out);
  out += ' ';
  Append_Tsv_Field(source, out);
  out += ' ';
  Append_Int(model, out);
  out += '\n';
  out += letters;
  out += '\n';
}

void Append_Ensemble_Json(const Ensemble_Statistics& s, bool profiles, std::string& out) {
  for (std::size_t i = 0; i < s.residues.size(); i++) {
    const Residue_Statistics& r = s.residues[i];
    out += "{\"index\":" + std::to_string(i + 1) + ",\"residue\":";
    Append_Json_String(r.label, out);
    out += ",\"aa\":";
    Append_Json_String(std::string(1, r.aa), out);
    out += ",\"consensus\":\"";
    out += r.consensus;
    out += "\",\"neq\":";
    // JSON has no token for NaN, so numbers do not go through Append_Table_Number here.
    Append_Json_Number(r.neq, out);
    out += ",\"change_rate\":";
    Append_Json_Number(r.change_rate, out);
    out += ",\"frames\":" + std::to_string(s.frames);
    for (int k = 0; k < kCountSlots; k++) {
      out += ",\"";
      out += static_cast<char>('A' + k);
      out += "\":" + std::to_string(r.counts[k]);
    }
    if (profiles)
      for (int k = 0; k < kLetters; k++) {
        out += ",\"p_";
        out += static_cast<char>('A' + k);
        out += "\":";
        Append_Json_Number(r.mean_profile[k], out);
      }
    out += "}\n";
  }
}

}  // namespace quendle
