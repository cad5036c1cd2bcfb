#include "Structure_Reader.h"

#include <memory>
#include <new>

#include "Chain_Selection.h"
#include "Format_Readers.h"
#include "Gzip_Stream.h"
#include "Line_Input.h"

namespace quendle {

namespace {

// PDB lines are kept up to here (no field lies past column 54); mmCIF lines
// may be this long at most, which bounds memory on any input.
const std::size_t kPdbLineKeep = 64;
const std::size_t kMmcifLineLimit = 1 << 22;
// Leading white space kept of the first line that holds text: more cannot
// change how either format reads that line.
const std::size_t kIndentKeep = 64;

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
  std::string replay;
};

Detected Detect_Format(Byte_Source& source) {
  Detected d;
  // Left uninitialised: reads fill it.
  const std::size_t chunk_size = 1 << 14;
  std::unique_ptr<char[]> chunk(new char[chunk_size]);
  std::string indent;
  bool in_comment = false;
  for (;;) {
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

// Damaged gzip data, or junk after it, is no fault of a line of the text.
long long Failure_Line(const Read_Outcome& outcome, long long line, const std::string& reason) {
  return outcome.compressed && !Gzip_Failure_Has_Line(reason) ? 0 : line;
}

Read_Outcome Read_Decoded(Byte_Source& decoded, const std::string& name, const Read_Options& options,
                          Read_Outcome outcome) {
  Detected d = Detect_Format(decoded);
  if (!d.ok) return Fail(std::move(outcome), name, Failure_Line(outcome, d.lines_skipped + 1, d.error), d.error);
  if (d.empty) return Fail(std::move(outcome), name, 0, "file is empty");
  if (d.replay.empty())
    return Fail(std::move(outcome), name, 0, "file holds only blank lines and comments");
  outcome.format = d.mmcif ? Structure_Format::Mmcif : Structure_Format::Pdb;
  Prefixed_Source rest(std::move(d.replay), decoded);
  Line_Input input(rest, d.mmcif ? Line_Input::Mode::Strict : Line_Input::Mode::Keep,
                   d.mmcif ? kMmcifLineLimit : kPdbLineKeep);
  input.set_line_number(d.lines_skipped);
  Chain_Collector collector(options);
  Format_Failure failure;
  const bool read = d.mmcif ? Read_Mmcif(input, collector, failure) : Read_Pdb(input, collector, failure);
  if (!read) return Fail(std::move(outcome), name, Failure_Line(outcome, failure.line, failure.reason), failure.reason);
  outcome.chains = collector.finish();
  if (outcome.chains.empty()) {
    const char* what = options.chains == Chain_Choice::First
                           ? "no CA atom in the first chain"
                           : "no chain with a CA atom from an ATOM record";
    return Fail(std::move(outcome), name, 0, what);
  }
  return outcome;
}

}  // namespace

std::string Read_Failure::message() const {
  if (line > 0) return file + ":" + std::to_string(line) + ": " + reason;
  return file + ": " + reason;
}

Read_Outcome Read_Structure(const std::string& path, const Read_Options& options) {
  File_Source file;
  if (!file.open(path)) {
    Read_Outcome outcome;
    return Fail(std::move(outcome), path, 0, "cannot open: " + file.error());
  }
  return Read_Structure(file, path, options);
}

Read_Outcome Read_Structure(Byte_Source& source, const std::string& name, const Read_Options& options) {
  Read_Outcome outcome;
  try {
    // The first two bytes tell gzip; a source may hand them out one by one.
    std::string head;
    char buf[2];
    while (head.size() < 2) {
      const long got = source.read(buf, 2 - head.size());
      if (got < 0) return Fail(std::move(outcome), name, 0, "cannot read: " + source.error());
      if (got == 0) break;
      head.append(buf, static_cast<std::size_t>(got));
    }
    Prefixed_Source whole(head, source);
    if (Looks_Gzipped(head.data(), head.size())) {
      outcome.compressed = true;
      Gzip_Source gzip(whole);
      return Read_Decoded(gzip, name, options, std::move(outcome));
    }
    return Read_Decoded(whole, name, options, std::move(outcome));
  } catch (const std::bad_alloc&) {
    return Fail(Read_Outcome(), name, 0, "out of memory");
  }
}

bool Parse_Chain_Choice(const std::string& text, Chain_Choice& choice) {
  if (text == "first") choice = Chain_Choice::First;
  else if (text == "all") choice = Chain_Choice::All;
  else return false;
  return true;
}

bool Parse_Model_Choice(const std::string& text, Model_Choice& choice) {
  if (text == "first") choice = Model_Choice::First;
  else if (text == "all") choice = Model_Choice::All;
  else return false;
  return true;
}

}  // namespace quendle
