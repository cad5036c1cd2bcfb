/*
 * Gives the names used in an index directory, the size of its seed table and the text form of
 * residue labels. Encode_Labels shortens runs of consecutive integers to "A..B" and escapes other
 * labels; Decode_Labels undoes this and checks the text on the way. Both use Plain_Integer, whose
 * strictness makes a label that passes through a number come back with the same spelling.
 */
#include "search/Index_Format.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace quendle {

const char kIndexFormatName[] = "quendle-index";
const char kCatalogueName[] = "catalogue.sqlite";
const char kSeedsMagic[8] = {'Q', 'N', 'D', 'L', 'S', 'E', 'E', 'D'};

std::string Segment_File_Name(std::uint64_t segment, Segment_File file) {
  return "segment-" + std::to_string(segment) + "." + Segment_File_Content(file);
}

const char* Segment_File_Content(Segment_File file) {
  switch (file) {
    case Segment_File::Coords: return "coords";
    case Segment_File::Letters: return "letters";
    case Segment_File::Seeds: return "seeds";
  }
  return "";
}

std::uint64_t Seed_Table_Size(int k) {
  std::uint64_t n = 1;
  // k = 2 gives 289; past k = 15 the product no longer fits 64 bits.
  for (int i = 0; i < k; i++) n *= kLetterCount;
  return n;
}

namespace {

// A plain integer: an optional '-', then digits without a leading zero
// (and no "-0"), small enough to step through.
bool Plain_Integer(std::string_view text, long long& value) {
  std::size_t i = text.size() > 0 && text[0] == '-' ? 1 : 0;
  // At most 15 digits, so the value cannot overflow.
  if (i == text.size() || text.size() - i > 15) return false;
  // "007" and "-0" would come back from a number as "7" and "0", so the encoder must treat them as
  // ordinary labels.
  if (text[i] == '0' && (text.size() - i > 1 || i == 1)) return false;
  value = 0;
  for (std::size_t k = i; k < text.size(); k++) {
    if (text[k] < '0' || text[k] > '9') return false;
    value = value * 10 + (text[k] - '0');
  }
  if (i == 1) value = -value;
  return true;
}

void Append_Escaped(std::string_view label, std::string& out) {
  // Writing nothing would leave an empty token, which the decoder rejects.
  if (label.empty()) {
    out += "\\e";
    return;
  }
  for (char c : label) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case ' ': out += "\\s"; break;
      case '.': out += "\\."; break;
      default: out += c;
    }
  }
}

}  // namespace

std::string Encode_Labels(const Residue_Labels& labels) {
  std::string out;
  std::size_t i = 0;
  while (i < labels.size()) {
    if (!out.empty()) out += ' ';
    long long first;
    if (!Plain_Integer(labels[i], first)) {
      Append_Escaped(labels[i], out);
      i++;
      continue;
    }
    // The run grows while label j equals the first plus j - i: 5, 6, 7, 7A, 9 becomes "5..7 7A 9".
    std::size_t j = i + 1;
    long long next;
    while (j < labels.size() && Plain_Integer(labels[j], next) && next == first + static_cast<long long>(j - i)) j++;
    out.append(labels[i].data(), labels[i].size());
    if (j - i >= 2) {
      out += "..";
      out.append(labels[j - 1].data(), labels[j - 1].size());
    }
    i = j;
  }
  return out;
}

bool Decode_Labels(const std::string& text, Residue_Labels& labels) {
  std::size_t total = 0;
  return Decode_Labels(text, 0, static_cast<std::size_t>(-1), labels, total);
}

bool Decode_Labels(const std::string& text, std::size_t first, std::size_t count, Residue_Labels& labels,
                   std::size_t& total) {
  const std::size_t end_wanted = count > static_cast<std::size_t>(-1) - first ? static_cast<std::size_t>(-1) : first + count;
  const auto wanted = [&](std::size_t position) { return position >= first && position < end_wanted; };
  total = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find(' ', pos);
    if (end == std::string::npos) end = text.size();
    const std::string_view token(text.data() + pos, end - pos);
    if (token.empty()) return false;
    // An escaped label cannot hold two dots in a row, as a dot is written "\.", so ".." marks a
    // run.
    const std::size_t dots = token.find("..");
    if (dots != std::string_view::npos) {
      long long a, b;
      if (!Plain_Integer(token.substr(0, dots), a) || !Plain_Integer(token.substr(dots + 2), b) || b <= a)
        return false;
      // Only the run's part inside the window is spelled out.
      const std::size_t run = static_cast<std::size_t>(b - a) + 1;
      // Positions count over the whole text. With "10..19", first 3 and count 4, p goes from 3 to
      // 6 and gives 13 to 16, while total grows by 10; a run outside the window gives an empty
      // range.
      const std::size_t from = std::max(first, total), to = std::min(end_wanted, total + run);
      for (std::size_t p = from; p < to; p++) labels.push_back(std::to_string(a + static_cast<long long>(p - total)));
      total += run;
    } else if (token == "\\e") {
      if (wanted(total)) labels.push_back(std::string_view());
      total++;
    } else {
      std::string label;
      // Labels outside the window are decoded too, so that a bad escape anywhere fails the whole
      // text. Labels appended before a failure stay in the output.
      for (std::size_t k = 0; k < token.size(); k++) {
        if (token[k] != '\\') {
          if (token[k] == '.') return false;
          label += token[k];
          continue;
        }
        if (++k == token.size()) return false;
        switch (token[k]) {
          case '\\': label += '\\'; break;
          case 's': label += ' '; break;
          case '.': label += '.'; break;
          default: return false;
        }
      }
      if (wanted(total)) labels.push_back(label);
      total++;
    }
    pos = end + (end < text.size() ? 1 : 0);
    // The loop would end here without meeting the empty token after the blank.
    if (end < text.size() && pos == text.size()) return false;  // a trailing blank
  }
  return true;
}

}  // namespace quendle
