/*
 * Writes one fuzz input to a scratch file, runs Batch_Encoder on it and compares the results with
 * a second reading of the same bytes. Read_Reference turns the bytes into a list of steps by
 * walking them with libarchive; Check_Archive_Input then moves through results and steps side by
 * side and compares each member's records, as text, with what Read_Alone makes of its bytes. The
 * scratch path depends only on the process and the name chosen, and the letter engine is static,
 * so checks must not run at the same time in one process.
 */
#include "archive_checks.h"

#include <archive.h>
#include <archive_entry.h>
#include <zlib.h>

#include <locale.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "batch/Batch_Encoder.h"
#include "engine/Confo_Lett.h"
#include "batch/Input_Walk.h"
#include "read/Structure_Reader.h"
#include "gzip_bytes.h"

namespace {

using quendle::File_Result;

// Tries the environment variable, then /dev/shm if writable, then TMPDIR, then /tmp; a variable
// set to nothing counts as unset.
std::string Scratch_Dir() {
  const char* dir = std::getenv("QUENDLE_FUZZ_SCRATCH");
  if (!dir || !*dir) dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : std::getenv("TMPDIR");
  return (dir && *dir) ? dir : "/tmp";
}

bool Write(const std::string& path, const std::string& bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // fclose comes first in the test so that the file is closed even after a short write; its own
  // result catches a failed flush.
  return std::fclose(f) == 0 && ok;
}

// The archive as a plain libarchive walk over the whole bytes in memory sees it.
struct Step {
  bool damaged = false;
  std::string name;
  bool regular = false;
  std::string link_to;
  // True only when the data were read to their end, so an empty file has it set and a member cut
  // short does not.
  bool has_data = false;
  std::string data;
};

struct Reference {
  std::vector<Step> steps;
  bool clean = false;  // ended cleanly, the gzip stream under it too
};

Reference Read_Reference(const std::string& bytes) {
  // UTF-8 names as they are, as the archive reader takes them.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  struct Locale_Guard {
    // uselocale switches this thread only; the destructor puts the old locale back on each way out
    // of the function.
    locale_t previous = utf8 ? uselocale(utf8) : static_cast<locale_t>(0);
    ~Locale_Guard() {
      if (previous) uselocale(previous);
    }
  } guard;
  Reference ref;
  std::string plain;
  bool stream_ok = true;
  const bool gzip = quendle::Looks_Gzipped(bytes.data(), bytes.size());
  if (gzip) {
    // In tar blocks, as the archive reader takes them: what precedes a
    // failure is what it saw.
    quendle::Memory_Source memory(bytes.data(), bytes.size());
    quendle::Gzip_Source stream(memory);
    char piece[512];
    for (;;) {
      const long got = stream.read(piece, sizeof piece);
      // The bytes unpacked before the failure are still walked below; only a clean end is ruled
      // out.
      if (got < 0) stream_ok = false;
      if (got <= 0) break;
      plain.append(piece, static_cast<std::size_t>(got));
      if (plain.size() > (64u << 20)) return ref;  // not what the checks are about
    }
  } else {
    plain = bytes;
  }
  archive* a = archive_read_new();
  // Gzip has been undone above, so no filter is enabled for it and a second compressed layer is
  // not opened.
  if (!gzip) archive_read_support_filter_all(a);
  archive_read_support_format_tar(a);
  if (archive_read_open_memory(a, plain.data(), plain.size()) != ARCHIVE_OK) {
    archive_read_free(a);
    return ref;
  }
  archive_entry* entry = nullptr;
  int rc = archive_read_next_header(a, &entry);
  for (;;) {
    if (rc == ARCHIVE_RETRY) {
      // One damaged stretch, however many blocks libarchive looks through.
      Step damaged;
      damaged.damaged = true;
      ref.steps.push_back(damaged);
      do rc = archive_read_next_header(a, &entry);
      while (rc == ARCHIVE_RETRY);
      continue;
    }
    if (rc == ARCHIVE_EOF) {
      // Reaching the end of the tar is not enough: a gzip stream can fail after the tar's end
      // blocks, and then the archive is not clean.
      ref.clean = stream_ok;
      break;
    }
    // A mere warning counts as damage too: the entry is recorded without its name, so no result
    // can match it.
    if (rc == ARCHIVE_WARN || rc == ARCHIVE_FAILED) {
      Step damaged;
      damaged.damaged = true;
      ref.steps.push_back(damaged);
      rc = archive_read_next_header(a, &entry);
      continue;
    }
    if (rc != ARCHIVE_OK || !entry) break;
    Step step;
    const char* name = archive_entry_pathname(entry);
    step.name = name ? name : "";
    const char* link = archive_entry_hardlink(entry);
    if (link) step.link_to = link;
    const long long size = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : -1;
    // A hard link that carries data of its own counts as a regular member; one with size 0 or no
    // size does not, and its bytes come from Link_Data. An ordinary file of size 0 is still
    // regular.
    step.regular = archive_entry_filetype(entry) == AE_IFREG && (!link || size > 0);
    if (step.regular) {  // a hard link may lead to any name
      char buffer[4096];
      la_ssize_t got;
      while ((got = archive_read_data(a, buffer, sizeof buffer)) > 0) step.data.append(buffer, static_cast<std::size_t>(got));
      step.has_data = got == 0;
      // This leaves the outer loop: the member stays in the list without has_data, and the walk
      // ends with clean still false.
      if (got < 0) {
        ref.steps.push_back(step);
        break;
      }
    }
    ref.steps.push_back(step);
    rc = archive_read_next_header(a, &entry);
  }
  archive_read_free(a);
  return ref;
}

// What a member's bytes give read alone: one line per chain with letters.
std::string Read_Alone(const std::string& bytes, const std::string& name) {
  quendle::Memory_Source memory(bytes.data(), bytes.size());
  quendle::Read_Outcome outcome = quendle::Read_Structure(memory, name);
  // Can never equal the text of a good result, whose lines each hold spaces and a line feed.
  if (!outcome.ok) return "failed";
  static Confo_Lett engine;
  std::string out;
  for (quendle::Chain_Trace& c : outcome.chains) {
    std::string letters(c.ca.size(), 'R');
    engine.btb_ori(nullptr, nullptr, nullptr, static_cast<int>(c.ca.size()), c.ca.data(), &letters[0], nullptr);
    out += std::to_string(c.model) + " " + c.chain + " " + c.sequence + " " + letters + "\n";
  }
  return out;
}

// Must keep the same layout as Read_Alone, since the two texts are compared whole.
std::string Records(const File_Result& r) {
  std::string out;
  for (const quendle::Chain_Record& c : r.records)
    out += std::to_string(c.model) + " " + c.chain + " " + c.sequence + " " + c.letters + "\n";
  return out;
}

// The bytes a hard link at `index` stands for; false when none.
bool Link_Data(const Reference& ref, std::size_t index, std::string& data) {
  // Searches only the steps before the link, and the last match wins, as a later entry replaces an
  // earlier one of that name. With steps a (file), b to a, c to b, the link c finds b at 1, then a
  // at 0, and takes its data. The index falls at each hop, so links cannot go round in a circle;
  // after 16 lookups without a file the search gives up.
  std::string target = ref.steps[index].link_to;
  for (int hop = 0; hop < 16; hop++) {
    std::size_t found = index;
    for (std::size_t i = 0; i < index; i++)
      if (!ref.steps[i].damaged && ref.steps[i].name == target &&
          (ref.steps[i].regular || !ref.steps[i].link_to.empty()))
        found = i;
    if (found == index) return false;
    const Step& s = ref.steps[found];
    if (s.regular) {
      if (!s.has_data) return false;
      data = s.data;
      return true;
    }
    target = s.link_to;
    index = found;
  }
  return false;
}

}  // namespace

std::string Check_Archive_Input(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return "";
  // First byte: bit 0 wraps the rest in gzip, bit 1 names the file as a
  // structure rather than an archive.
  const unsigned choices = data[0];
  std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (choices & 1) bytes = quendle_test::Gzip_Member(bytes);
  static const std::string dir = Scratch_Dir();
  // The process id keeps fuzzing processes that share the directory apart. A first byte of 3, for
  // example, gives gzip bytes under the structure name.
  const std::string path = dir + "/quendle_fuzz_" + std::to_string(static_cast<long long>(getpid())) +
                           ((choices & 2) ? "_member.pdb" : "_archive.tar");
  if (!Write(path, bytes)) return "cannot write " + path;

  std::vector<File_Result> results;
  {
    quendle::Encode_Options options;
    options.threads = 1;
    bool given = false;
    quendle::Batch_Encoder encoder(
        [&](std::string& p) {
          if (given) return false;
          given = true;
          p = path;
          return true;
        },
        options);
    File_Result r;
    while (encoder.next(r)) results.push_back(std::move(r));
  }
  // The block above has ended, so the encoder is gone before its file is removed.
  std::remove(path.c_str());

  bool any_failure = false;
  for (const File_Result& r : results) {
    if (r.source != path && r.source.rfind(path + ":", 0) != 0) return "result named " + r.source;
    if (!r.ok) {
      any_failure = true;
      if (r.failure.reason.empty() || r.failure.reason.find('\n') != std::string::npos)
        return "failure reason not one line: " + r.failure.reason;
      if (!r.records.empty()) return "failed result with records";
    } else if (r.records.empty()) {
      return "result without records: " + r.source;
    }
  }

  std::string taken;
  quendle::Memory_Source memory(bytes.data(), bytes.size());
  // A structure name does not settle it: bytes that start as a tar are still checked as an
  // archive.
  const bool archive = !(choices & 2) || quendle::Starts_As_Tar(memory, taken);
  if (!archive) {
    if (results.size() != 1 || results[0].source != path) return "one structure file gave other results";
    if (results[0].ok && Records(results[0]) != Read_Alone(bytes, path)) return "structure file read differently";
    return "";
  }

  // Each member read is read exactly, in archive order.
  const Reference ref = Read_Reference(bytes);
  std::size_t next = 0;
  std::size_t read = 0;
  std::size_t expected = 0;
  for (const Step& s : ref.steps)
    if (!s.damaged && quendle::Is_Structure_Name(s.name) && (s.regular || !s.link_to.empty())) expected++;
  for (const File_Result& r : results) {
    if (!r.ok) continue;
    const std::string name = r.source.substr(path.size() + 1);
    // The position only moves forward, which is what checks the order: with members a, b, c, a
    // result for c followed by one for a finds nothing left to match. Members passed over here are
    // not errors yet; the count at the end deals with them.
    while (next < ref.steps.size() && (ref.steps[next].damaged || ref.steps[next].name != name ||
                                       !(ref.steps[next].regular || !ref.steps[next].link_to.empty())))
      next++;
    if (next == ref.steps.size()) return "member read that the archive does not hold in that order: " + name;
    std::string member_bytes;
    if (ref.steps[next].regular) {
      if (!ref.steps[next].has_data) return "member read whose data the archive does not hold whole: " + name;
      member_bytes = ref.steps[next].data;
    } else if (!Link_Data(ref, next, member_bytes)) {
      return "hard link read whose target the archive does not hold: " + name;
    }
    if (Records(r) != Read_Alone(member_bytes, r.source))
      return "member read differently from its bytes: " + name + "\n" + Records(r) + "--\n" +
             Read_Alone(member_bytes, r.source);
    // Steps past the matched member, so that a second result of the same name needs a second
    // entry.
    next++;
    read++;
  }
  // A reported failure may explain missing members, so completeness is asked only of a run without
  // one: 2 members read of 3 expected is then an error.
  if (!any_failure) {
    if (!ref.clean) return "no failure reported, but the archive is not clean to its end";
    for (const Step& s : ref.steps)
      if (s.damaged) return "no failure reported, but a header is damaged";
    if (read != expected)
      return "no failure reported, but " + std::to_string(read) + " of " + std::to_string(expected) +
             " members read";
  }
  return "";
}
