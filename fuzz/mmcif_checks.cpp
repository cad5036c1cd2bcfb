/*
 * Reads one input under the four combinations of first or all chains and first or all models, and
 * holds the outcomes against each other. Each outcome is checked on its own first, and the four
 * must agree on the format. Input read as mmCIF then goes on to the comparisons between choices, a
 * reading in small pieces and a reading of a gzip copy. The first property that fails returns at
 * once as text, so later steps rely on earlier ones: chains[0] may be used on a success because
 * Check_One has refused a success without chains.
 */
#include "mmcif_checks.h"


#include <cstring>
#include <vector>

#include "read/Structure_Reader.h"
#include "gzip_bytes.h"

namespace {

using quendle::Byte_Source;
using quendle::Chain_Choice;
using quendle::Chain_Trace;
using quendle::Memory_Source;
using quendle::Model_Choice;
using quendle::Read_Options;
using quendle::Read_Outcome;

// Given to every reading, so that Check_One can demand it in failure.file and Same_Outcome can
// compare the file of a plain and a gzip reading.
const char kName[] = "fuzz.cif";

// Fields other than these two keep their defaults, so two readings of the same bytes differ in
// nothing but the choices.
Read_Options Options(Chain_Choice chains, Model_Choice models) {
  Read_Options o;
  o.chains = chains;
  o.models = models;
  return o;
}

// Hands out 1 to 7 bytes per read, in turn.
class Trickle_Source : public Byte_Source {
public:
  // Keeps the pointer without copying, so the bytes must outlive the source.
  Trickle_Source(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  long read(char* buffer, std::size_t size) override {
    // Runs 1, 2, ... 7, then 1 again (7 % 7 + 1). An input of 20 bytes, given enough room, comes
    // out as 1, 2, 3, 4, 5, 5 and then 0 for the end.
    step_ = step_ % 7 + 1;
    std::size_t n = size_ - pos_;
    if (n > step_) n = step_;
    if (n > size) n = size;
    // At the end n is 0 and the copy is skipped, as memcpy must not get a null pointer even for no
    // bytes.
    if (n > 0) std::memcpy(buffer, data_ + pos_, n);
    pos_ += n;
    return static_cast<long>(n);
  }

private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
  std::size_t step_ = 0;
};

// Each call makes its own source, so every reading starts at the first byte.
Read_Outcome Read(const void* data, std::size_t size, const Read_Options& options) {
  Memory_Source source(static_cast<const char*>(data), size);
  return quendle::Read_Structure(source, kName, options);
}

// Empty only when zlib fails: even an empty input compresses to a header and a trailer.
std::string Gzip(const std::uint8_t* data, std::size_t size) {
  return quendle_test::Gzip_Member(reinterpret_cast<const char*>(data), size, 1);
}

// Compares representations, not values: a NaN equals an identical NaN, while 0.0 and -0.0 differ.
bool Same_Bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

bool Same_Chain(const Chain_Trace& a, const Chain_Trace& b) {
  if (a.model != b.model || a.chain != b.chain || a.sequence != b.sequence || a.ca.size() != b.ca.size() ||
      a.residues != b.residues)
    return false;
  // The sizes were found equal above, which keeps b.ca[i] in range.
  for (std::size_t i = 0; i < a.ca.size(); i++)
    if (!Same_Bits(a.ca[i].x, b.ca[i].x) || !Same_Bits(a.ca[i].y, b.ca[i].y) || !Same_Bits(a.ca[i].z, b.ca[i].z))
      return false;
  return true;
}

// The compressed flag is left out, since a gzip copy must differ from the plain bytes there.
bool Same_Outcome(const Read_Outcome& a, const Read_Outcome& b) {
  if (a.ok != b.ok || a.format != b.format) return false;
  if (!a.ok)
    return a.failure.line == b.failure.line && a.failure.reason == b.failure.reason &&
           a.failure.file == b.failure.file;
  if (a.chains.size() != b.chains.size()) return false;
  for (std::size_t i = 0; i < a.chains.size(); i++)
    if (!Same_Chain(a.chains[i], b.chains[i])) return false;
  return true;
}

// The failures that say what the selection found rather than what the file
// holds: they differ between choices by design.
bool Selection_Failure(const Read_Outcome& r) {
  // Matched by exact text: if the reader words these reasons differently, this must follow, or
  // Check_Inclusion takes them for read failures.
  return !r.ok && r.failure.line == 0 &&
         (r.failure.reason == "no CA atom in the first chain" ||
          r.failure.reason == "no chain with a CA atom from an ATOM record");
}

std::string Check_One(const Read_Outcome& r, const char* what, bool first_chain, bool first_model) {
  const std::string w = std::string(what) + ": ";
  if (r.ok) {
    if (r.chains.empty()) return w + "success without a chain";
    if (!r.failure.reason.empty()) return w + "success with a failure reason";
  } else {
    if (!r.chains.empty()) return w + "failure with chains";
    if (r.failure.reason.empty()) return w + "failure without a reason";
    if (r.failure.reason.find('\n') != std::string::npos) return w + "reason of several lines";
    if (r.failure.file != kName) return w + "failure names another file";
    if (r.failure.line < 0) return w + "negative line";
    return std::string();
  }
  // Starts below the lowest valid model, so the first chain cannot count as a second one of its
  // model. Models 1, 1, 2 pass with all chains but fail with first_chain; 1, 3 passes, as gaps are
  // allowed; 2, 1 fails.
  int last_model = 0;
  for (const Chain_Trace& c : r.chains) {
    if (c.sequence.empty()) return w + "empty chain";
    if (c.sequence.size() != c.ca.size()) return w + "codes and points differ in number";
    if (c.residues.size() != c.ca.size()) return w + "labels and points differ in number";
    for (char code : c.sequence)
      if (code < 'A' || code > 'Z') return w + "code outside A-Z";
    if (c.model < 1 || c.model < last_model) return w + "models out of order";
    if (first_model && c.model != 1) return w + "a model other than the first";
    if (first_chain && c.model == last_model) return w + "two chains of one model";
    last_model = c.model;
  }
  return std::string();
}

// The reading `small` reads a part of what `large` reads, in the same way.
std::string Check_Inclusion(const Read_Outcome& small, const Read_Outcome& large, const char* what) {
  // A smaller reading that succeeds proves nothing here, as the larger may fail on what the
  // smaller had no need to read.
  if (small.ok || Selection_Failure(small)) return std::string();
  if (large.ok || Selection_Failure(large))
    return std::string(what) + ": the smaller reading fails (" + small.failure.message() +
           "), the larger does not";
  if (large.failure.line > small.failure.line || (small.failure.line == 0) != (large.failure.line == 0))
    return std::string(what) + ": the larger reading fails later (" + large.failure.message() + " after " +
           small.failure.message() + ")";
  return std::string();
}

// The chains of model 1 of `all_models` are those of `first_model`.
std::string Check_First_Model(const Read_Outcome& first_model, const Read_Outcome& all_models,
                              const char* what) {
  if (!first_model.ok || !all_models.ok) return std::string();
  // Points into all_models, which outlives the vector; the order of the chains is kept and
  // compared too.
  std::vector<const Chain_Trace*> ones;
  for (const Chain_Trace& c : all_models.chains)
    if (c.model == 1) ones.push_back(&c);
  if (ones.size() != first_model.chains.size()) return std::string(what) + ": model 1 differs in chains";
  for (std::size_t i = 0; i < ones.size(); i++)
    if (!Same_Chain(*ones[i], first_model.chains[i])) return std::string(what) + ": model 1 differs";
  return std::string();
}

}  // namespace

std::string Check_Mmcif_Input(const std::uint8_t* data, std::size_t size) {
  // The first letter is the choice of chains, the second that of models.
  const Read_Options ff = Options(Chain_Choice::First, Model_Choice::First);
  const Read_Options fa = Options(Chain_Choice::First, Model_Choice::All);
  const Read_Options af = Options(Chain_Choice::All, Model_Choice::First);
  const Read_Options aa = Options(Chain_Choice::All, Model_Choice::All);
  const Read_Outcome r_ff = Read(data, size, ff);
  const Read_Outcome r_fa = Read(data, size, fa);
  const Read_Outcome r_af = Read(data, size, af);
  const Read_Outcome r_aa = Read(data, size, aa);

  std::string failure;
  if (!(failure = Check_One(r_ff, "first/first", true, true)).empty()) return failure;
  if (!(failure = Check_One(r_fa, "first/all", true, false)).empty()) return failure;
  if (!(failure = Check_One(r_af, "all/first", false, true)).empty()) return failure;
  if (!(failure = Check_One(r_aa, "all/all", false, false)).empty()) return failure;
  if (r_ff.format != r_aa.format || r_ff.format != r_fa.format || r_ff.format != r_af.format)
    return "the format depends on the choice";

  // The PDB reader's first chain of the first model follows the legacy rules
  // (TER and END lines only), so these relations are the mmCIF reader's.
  if (r_ff.format != quendle::Structure_Format::Mmcif) return std::string();
  // Each pair widens one choice only; first/first against all/all follows from two such steps.
  if (!(failure = Check_Inclusion(r_ff, r_fa, "first/first in first/all")).empty()) return failure;
  if (!(failure = Check_Inclusion(r_ff, r_af, "first/first in all/first")).empty()) return failure;
  if (!(failure = Check_Inclusion(r_af, r_aa, "all/first in all/all")).empty()) return failure;
  if (!(failure = Check_Inclusion(r_fa, r_aa, "first/all in all/all")).empty()) return failure;
  if (!(failure = Check_First_Model(r_ff, r_fa, "first/first against first/all")).empty()) return failure;
  if (!(failure = Check_First_Model(r_af, r_aa, "all/first against all/all")).empty()) return failure;
  // With first chain, a model whose first chain holds no CA gives nothing,
  // in either reading.
  if (r_ff.ok && r_fa.ok && r_fa.chains[0].model != 1) return "first/all lacks the first model's chain";
  // Models are in ascending order, so chains[0] alone tells whether model 1 gave a chain.
  if (Selection_Failure(r_ff) && r_fa.ok && r_fa.chains[0].model == 1)
    return "first/all has a first-model chain that first/first does not";

  // The same bytes a few at a time, and gzip-compressed.
  Trickle_Source trickle(data, size);
  if (!Same_Outcome(quendle::Read_Structure(trickle, kName, aa), r_aa))
    return "all/all read a few bytes at a time differs";
  // (Bytes that are gzip already would be decompressed once only.)
  if (size >= 2 && data[0] == 0x1f && data[1] == 0x8b) return std::string();
  const std::string packed = Gzip(data, size);
  if (packed.empty()) return "cannot compress the input";
  // The narrowest and the widest choice, each with the outcome already read from the plain bytes.
  for (const auto& pair : {std::make_pair(&ff, &r_ff), std::make_pair(&aa, &r_aa)}) {
    const Read_Outcome r = Read(packed.data(), packed.size(), *pair.first);
    if (!r.compressed) return "gzip copy not seen as gzip";
    if (!Same_Outcome(r, *pair.second))
      return "gzip copy reads otherwise: " + (r.ok ? std::string("ok") : r.failure.message()) + " / " +
             (pair.second->ok ? std::string("ok") : pair.second->failure.message());
  }
  return std::string();
}
