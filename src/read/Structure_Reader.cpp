#include "read/Structure_Reader.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "read/Chain_Selection.h"
#include "read/Format_Readers.h"
#include "read/Gzip_Stream.h"
#include "read/Line_Input.h"

namespace quendle {

namespace {

// PDB lines are kept up to here (no field lies past column 54); mmCIF lines
// may be this long at most, which bounds memory on any input.
const std::size_t kPdbLineKeep = 64;
const std::size_t kMmcifLineLimit = 1 << 22;
// Leading white space kept of the first line that holds text: more cannot
// change how either format reads that line.
const std::size_t kIndentKeep = 64;
// Text read without an atom at most: input that never ends fails here. Set
// far above any header a structure file is meant to carry.
const std::size_t kTextWithoutAtoms = std::size_t{256} << 20;
const char kLimitText[] = "256 MiB";
// What the format detection asks for at a time.
const std::size_t kFirstChunk = 1 << 14;

bool Is_Space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

bool Is_Data_Header(const char* p, std::size_t n) {
  static const char kData[] = "data_";
  if (n < 5) return false;
  // "data" in any case; the underscore as it is ('_' | 0x20 is no '_').
  for (int i = 0; i < 4; i++)
    if ((p[i] | 0x20) != kData[i]) return false;
  return p[4] == '_';
}

// Looks past blank lines and comment lines for the first text of the file.
// Leaves in `replay` the bytes from the start of that line (its indent cut to
// kIndentKeep), so the format reader sees the file from there on.
struct Detected {
  bool ok = true;
  std::string error;
  bool empty = true;
  bool mmcif = false;
  long long lines_skipped = 0;
  std::size_t bytes_skipped = 0;  // ahead of the replay
  std::string replay;
};

Detected Detect_Format(Byte_Source& source) {
  Detected d;
  // Left uninitialised: reads fill it.
  const std::size_t chunk_size = kFirstChunk;
  std::unique_ptr<char[]> chunk(new char[chunk_size]);
  std::string indent;
  bool in_comment = false;
  std::size_t before_chunk = 0;
  for (;;) {
    if (before_chunk >= kTextWithoutAtoms) {
      d.ok = false;
      d.error = std::string("only blank lines and comments in the first ") + kLimitText;
      return d;
    }
    const long got = source.read(chunk.get(), chunk_size);
    if (got < 0) {
      d.ok = false;
      d.error = source.error().empty() ? "read failed" : source.error();
      return d;
    }
    if (got == 0) return d;  // nothing but blanks and comments
    d.empty = false;
    const char* p = chunk.get();
    const char* end = p + got;
    for (; p < end; p++) {
      const char c = *p;
      if (c == '\n') {
        d.lines_skipped++;
        indent.clear();
        in_comment = false;
        continue;
      }
      if (in_comment) continue;
      if (c == '#') {
        in_comment = true;
        continue;
      }
      if (Is_Space(c)) {
        if (indent.size() < kIndentKeep) indent.push_back(c);
        continue;
      }
      // The first text. "data_" may straddle the chunk's end: take the rest
      // of the chunk, and a few bytes more if needed, before deciding.
      d.bytes_skipped = before_chunk + static_cast<std::size_t>(p - chunk.get()) - indent.size();
      d.replay = indent;
      d.replay.append(p, static_cast<std::size_t>(end - p));
      const std::size_t start = indent.size();
      while (d.replay.size() - start < 5) {
        char more[8];
        const long extra = source.read(more, sizeof more);
        if (extra < 0) {
          d.ok = false;
          d.error = source.error().empty() ? "read failed" : source.error();
          return d;
        }
        if (extra == 0) break;
        d.replay.append(more, static_cast<std::size_t>(extra));
      }
      d.mmcif = Is_Data_Header(d.replay.data() + start, d.replay.size() - start);
      return d;
    }
    before_chunk += static_cast<std::size_t>(got);
  }
}

Read_Outcome Fail(Read_Outcome outcome, const std::string& name, long long line, std::string reason) {
  outcome.ok = false;
  outcome.chains.clear();
  outcome.failure.file = name;
  outcome.failure.line = line;
  outcome.failure.reason = std::move(reason);
  return outcome;
}

// Up to `size` bytes into `buffer`, fewer only at the end or on a failure
// (which the next read of `source` meets again).
std::size_t Read_Up_To(Byte_Source& source, char* buffer, std::size_t size) {
  std::size_t used = 0;
  while (used < size) {
    const long got = source.read(buffer + used, size - used);
    if (got <= 0) break;
    used += static_cast<std::size_t>(got);
  }
  return used;
}

// Hands out the bytes of `inner`, keeping a copy of each in `taken`; the
// bytes already in `taken` come first.
class Recording_Source : public Byte_Source {
public:
  Recording_Source(Byte_Source& inner, std::string& taken) : inner_(inner), taken_(taken) {}
  long read(char* buffer, std::size_t size) override {
    if (pos_ == taken_.size()) {
      // Small steps: a peek needs only the first few hundred bytes.
      char chunk[4096];
      const long got = inner_.read(chunk, sizeof chunk);
      if (got <= 0) return got;
      taken_.append(chunk, static_cast<std::size_t>(got));
    }
    const std::size_t n = std::min(size, taken_.size() - pos_);
    std::memcpy(buffer, taken_.data() + pos_, n);
    pos_ += n;
    return static_cast<long>(n);
  }
  const std::string& error() const override { return inner_.error(); }

private:
  Byte_Source& inner_;
  std::string& taken_;
  std::size_t pos_ = 0;
};

// Damaged gzip data, or junk after it, is no fault of a line of the text.
long long Failure_Line(const Read_Outcome& outcome, long long line, const std::string& reason) {
  return outcome.compressed && !Gzip_Failure_Has_Line(reason) ? 0 : line;
}

Read_Outcome Read_Decoded(Byte_Source& decoded, const std::string& name, const Read_Options& options,
                          const Model_Handler& on_model, Read_Outcome outcome) {
  // An archive would otherwise give the chains of one member, silently. The
  // first read is one chunk, as the format detection's would be, so that a
  // failure in it is met where it was met before.
  std::string head(kFirstChunk, '\0');
  const long first = decoded.read(&head[0], head.size());
  std::size_t head_size = first > 0 ? static_cast<std::size_t>(first) : 0;
  if (first > 0 && head_size < kTarMagicEnd)
    head_size += Read_Up_To(decoded, &head[head_size], kTarMagicEnd - head_size);
  head.resize(head_size);
  if (Looks_Like_Tar(head.data(), head.size())) return Fail(std::move(outcome), name, 0, kTarArchiveReason);
  Prefixed_Source from_start(std::move(head), decoded);
  Detected d = Detect_Format(from_start);
  if (!d.ok) return Fail(std::move(outcome), name, Failure_Line(outcome, d.lines_skipped + 1, d.error), d.error);
  if (d.empty) return Fail(std::move(outcome), name, 0, "file is empty");
  if (d.replay.empty())
    return Fail(std::move(outcome), name, 0, "file holds only blank lines and comments");
  outcome.format = d.mmcif ? Structure_Format::Mmcif : Structure_Format::Pdb;
  Prefixed_Source rest(std::move(d.replay), from_start);
  Line_Input input(rest, d.mmcif ? Line_Input::Mode::Strict : Line_Input::Mode::Keep,
                   d.mmcif ? kMmcifLineLimit : kPdbLineKeep);
  input.set_line_number(d.lines_skipped);
  // What lay ahead of the first text counts towards the limit.
  const std::size_t until_first_atom =
      d.bytes_skipped < kTextWithoutAtoms ? kTextWithoutAtoms - d.bytes_skipped : 0;
  input.watch(until_first_atom, kTextWithoutAtoms,
              std::string(kLimitText) + " of text without " +
                  (d.mmcif ? "an _atom_site item" : "an ATOM or HETATM record"));
  Chain_Collector collector(options, on_model);
  Format_Failure failure;
  const bool read = d.mmcif ? Read_Mmcif(input, collector, failure) : Read_Pdb(input, collector, failure);
  outcome.models = collector.models();
  if (!read) return Fail(std::move(outcome), name, Failure_Line(outcome, failure.line, failure.reason), failure.reason);
  collector.finish();
  outcome.models = collector.models();
  if (collector.chains_handed() == 0 && !collector.stopped()) {
    const char* what = options.chains == Chain_Choice::First
                           ? "no CA atom in the first chain"
                           : "no chain with a CA atom from an ATOM record";
    return Fail(std::move(outcome), name, 0, what);
  }
  return outcome;
}

}  // namespace

const char kTarArchiveReason[] = "is a tar archive; read it with quendle-batch or encode_files";

bool Starts_As_Tar(Byte_Source& source, std::string& taken) {
  char head[kTarMagicEnd];
  Recording_Source raw(source, taken);
  Decoded_Source decoded(raw);
  if (!decoded.open()) return false;
  return Looks_Like_Tar(head, Read_Up_To(decoded, head, sizeof head));
}

std::string Read_Failure::message() const {
  if (line > 0) return file + ":" + std::to_string(line) + ": " + reason;
  return file + ": " + reason;
}

Read_Outcome Read_Models(const std::string& path, const Read_Options& options, const Model_Handler& on_model) {
  File_Source file;
  if (!file.open(path)) {
    Read_Outcome outcome;
    return Fail(std::move(outcome), path, 0, "cannot open: " + file.error());
  }
  return Read_Models(file, path, options, on_model);
}

Read_Outcome Read_Models(Byte_Source& source, const std::string& name, const Read_Options& options,
                         const Model_Handler& on_model) {
  Read_Outcome outcome;
  try {
    Decoded_Source decoded(source);
    if (!decoded.open()) return Fail(std::move(outcome), name, 0, "cannot read: " + source.error());
    outcome.compressed = decoded.compressed();
    return Read_Decoded(decoded, name, options, on_model, std::move(outcome));
  } catch (const std::bad_alloc&) {
    return Fail(Read_Outcome(), name, 0, "out of memory");
  }
}

namespace {

// A handler that gathers every model's chains in file order.
Model_Handler Gather_Into(std::vector<Chain_Trace>& chains) {
  return [&chains](int, std::vector<Chain_Trace>& model) {
    for (Chain_Trace& chain : model) chains.push_back(std::move(chain));
    return true;
  };
}

Read_Outcome With_Chains(Read_Outcome outcome, std::vector<Chain_Trace>& chains) {
  if (outcome.ok) outcome.chains = std::move(chains);
  return outcome;
}

}  // namespace

Read_Outcome Read_Structure(const std::string& path, const Read_Options& options) {
  std::vector<Chain_Trace> chains;
  return With_Chains(Read_Models(path, options, Gather_Into(chains)), chains);
}

Read_Outcome Read_Structure(Byte_Source& source, const std::string& name, const Read_Options& options) {
  std::vector<Chain_Trace> chains;
  return With_Chains(Read_Models(source, name, options, Gather_Into(chains)), chains);
}

bool Parse_Chain_Choice(const std::string& text, Chain_Choice& choice) {
  if (text == "first") choice = Chain_Choice::First;
  else if (text == "all") choice = Chain_Choice::All;
  else return false;
  return true;
}

namespace {

std::string_view Trim_Blanks(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

}  // namespace

bool Chain_Id_Matches(std::string_view reported, std::string_view given) {
  return Trim_Blanks(reported) == Trim_Blanks(given);
}

bool Parse_Model_Choice(const std::string& text, Model_Choice& choice) {
  if (text == "first") choice = Model_Choice::First;
  else if (text == "all") choice = Model_Choice::All;
  else return false;
  return true;
}

}  // namespace quendle
