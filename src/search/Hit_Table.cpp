/*
 * Turns a search hit into a Hit_Record and writes records as TSV or JSON lines. Hit_Records::read
 * maps a position in a segment to a chain and an offset, fetches that window from the index and
 * keeps it for the next call; the Append functions need just the filled record. Both writers take
 * a NaN rmsd as a hit without one.
 */
#include "search/Hit_Table.h"

#include <cmath>
#include <cstdio>

#include "output/Text_Encoding.h"

namespace quendle {

bool Hit_Records::read(const Search_Hit& hit, Hit_Record& out) {
  const Index_Segment& seg = index_.segments()[hit.segment];
  const std::uint64_t c = seg.chain_at(hit.position);
  const std::size_t offset = hit.position - seg.chain_starts[c];
  // The kept chain_ serves again only when segment, chain and offset all match, because its labels
  // cover one window.
  if (segment_ != static_cast<std::int64_t>(hit.segment) ||
      chain_.id != seg.first_chain + static_cast<long long>(c) || offset_ != offset) {
    // Cleared first, so that whatever a failed read leaves in chain_ is not taken for a match next
    // time.
    segment_ = -1;
    if (!index_.chain_window(hit.segment, c, offset, length_, chain_)) return false;
    segment_ = hit.segment;
    offset_ = offset;
  }
  out.source = chain_.source;
  out.model = chain_.model;
  out.chain = chain_.chain;
  out.residues.clear();
  for (std::size_t i = 0; i < chain_.residues.size(); i++) out.residues.emplace_back(chain_.residues[i]);
  // Needs at least one label in the window.
  out.first = out.residues.front();
  out.last = out.residues.back();
  out.index = offset + 1;
  out.rmsd = hit.rmsd;
  // Sequence and letters are held from the chain's start, unlike the labels, so they are cut at
  // the offset.
  out.sequence = chain_.sequence.substr(offset, length_);
  out.letters = chain_.letters.substr(offset, length_);
  out.segment = hit.segment;
  out.offset = offset;
  return true;
}

namespace {

void Append_Rmsd(double rmsd, std::string& out) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", rmsd);
  out += text;
}

}  // namespace

void Append_Hit_Tsv_Header(std::string& out) { out += "source\tmodel\tchain\tfirst\tlast\tindex\trmsd\tsequence\tletters\n"; }

void Append_Hit_Tsv(const Hit_Record& hit, std::string& out) {
  Append_Tsv_Field(hit.source, out);
  out += "\t" + std::to_string(hit.model) + "\t";
  Append_Tsv_Field(hit.chain, out);
  out += "\t";
  Append_Tsv_Field(hit.first, out);
  out += "\t";
  Append_Tsv_Field(hit.last, out);
  out += "\t" + std::to_string(hit.index) + "\t";
  // The tabs around it are written either way, which keeps nine columns.
  if (!std::isnan(hit.rmsd)) Append_Rmsd(hit.rmsd, out);
  out += "\t" + hit.sequence + "\t" + hit.letters + "\n";
}

void Append_Hit_Jsonl(const Hit_Record& hit, std::string& out) {
  out += "{\"source\":";
  Append_Json_String(hit.source, out);
  out += ",\"model\":" + std::to_string(hit.model) + ",\"chain\":";
  Append_Json_String(hit.chain, out);
  out += ",\"first\":";
  Append_Json_String(hit.first, out);
  out += ",\"last\":";
  Append_Json_String(hit.last, out);
  out += ",\"index\":" + std::to_string(hit.index) + ",\"rmsd\":";
  if (std::isnan(hit.rmsd))
    out += "null";
  else
    Append_Rmsd(hit.rmsd, out);
  out += ",\"sequence\":";
  Append_Json_String(hit.sequence, out);
  out += ",\"letters\":";
  Append_Json_String(hit.letters, out);
  out += "}\n";
}

}  // namespace quendle
