// quendle._quendle, the local-shape search: the index behind quendle.Index
// (quendle/_search.py). The search runs with the GIL released, on the
// library's threads; hits come back as columns (NumPy arrays of the numbers,
// lists of the texts as bytes, which the Python side decodes), and their
// table is formed by the same code as quendle-search's (Hit_Table.h), so it
// is byte for byte the tool's. Builds and adds go through the same run as
// quendle-index's; its message lines are returned, not printed.
//
// Coordinates in ångström. Paths and texts travel as bytes.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cmath>
#include <string>
#include <vector>

#include "search/Hit_Table.h"
#include "search/Index_Run.h"
#include "search/Letter_Pattern.h"
#include "search/Local_Search.h"
#include "search/Query_File.h"
#include "quendle_python.h"
#include "search/Search_Index.h"

namespace {

using quendle_python::Read_Options_Of;

// Holds one open index for the searches made on it. Each search turns its input into a query or
// pattern with errors as ValueError, collects and orders hits with the GIL released, and then has
// Columns look up the texts of the hits in the same index.
class Index_Handle {
public:
  // A thread count of 0 or less means the available processors. The number is settled once and
  // serves for opening and for the later searches.
  Index_Handle(const std::string& path, int threads)
      : threads_(threads > 0 ? threads : quendle::Available_Processors()) {
    bool ok;
    {
      py::gil_scoped_release unlocked;
      ok = index_.open(path, threads_);
    }
    // Thrown after the GIL is back. As the constructor fails, Python gets no object, so the search
    // methods can rely on an index that opened.
    if (!ok) throw py::value_error(index_.error());
  }

  // A query window given as coordinates: an (n, 3) float64 array, 5 to 40
  // residues, no chain break.
  py::dict search_coordinates(py::array_t<double, py::array::c_style | py::array::forcecast> ca, double rmsd,
                              std::size_t max_hits, bool exhaustive) {
    // The argument type has already made pybind11 convert the input to contiguous float64, so with
    // this shape row i starts at xyz[3 * i].
    if (ca.ndim() != 2 || ca.shape(1) != 3) throw py::value_error("query must have shape (n, 3)");
    quendle::Chain_Trace chain;
    chain.chain = "query";
    const double* xyz = ca.data();
    for (py::ssize_t i = 0; i < ca.shape(0); i++) {
      // Checked before anything is searched, and counted from 1 as the residue labels below are: a
      // NaN in xyz[7], the y of the third row, is reported as residue 3.
      if (!std::isfinite(xyz[3 * i]) || !std::isfinite(xyz[3 * i + 1]) || !std::isfinite(xyz[3 * i + 2]))
        throw py::value_error("query residue " + std::to_string(i + 1) + " has a coordinate that is not a finite number");
      chain.ca.push_back(XYZ(xyz[3 * i], xyz[3 * i + 1], xyz[3 * i + 2]));
      // Coordinates carry no residue types, so each residue gets 'X' to keep the sequence as long
      // as the trace.
      chain.sequence += 'X';
      chain.residues.push_back(std::to_string(i + 1));
    }
    quendle::Search_Query query;
    std::string error;
    // The window is the whole trace, from residue 0 on. Its length and chain breaks are not
    // checked here: an unsuitable query, an empty array included, is left to this call and its
    // error text.
    if (!quendle::Make_Search_Query(chain, 0, chain.ca.size(), query, error)) throw py::value_error(error);
    return Search(query, rmsd, max_hits, exhaustive);
  }

  // A query window from a structure file, as quendle-search reads it.
  py::dict search_file(const std::string& file, const std::string& chain, const std::string& residues, double rmsd,
                       std::size_t max_hits, bool exhaustive) {
    quendle::Search_Query query;
    quendle::Chain_Trace query_chain;
    std::size_t first = 0;
    std::string error;
    bool ok;
    {
      // The arguments are C++ strings by now, so the structure file can be read without the GIL.
      // The flag is declared outside the scope so that the error is thrown with the GIL held.
      py::gil_scoped_release unlocked;
      ok = quendle::Read_Query_Window(file, chain, residues, query, query_chain, first, error);
    }
    if (!ok) throw py::value_error(error);
    return Search(query, rmsd, max_hits, exhaustive);
  }

  // Does not go through Search, since a letter pattern has no coordinates to compare and no rmsd
  // limit. The pattern's size takes the place of the query length when the columns are formed.
  py::dict search_letters(const std::string& pattern_text, std::size_t max_hits) {
    quendle::Letter_Pattern pattern;
    std::string error;
    if (!quendle::Parse_Letter_Pattern(pattern_text, pattern, error)) throw py::value_error(error);
    std::vector<quendle::Search_Hit> hits;
    {
      py::gil_scoped_release unlocked;
      hits = quendle::Search_Letters(index_, pattern, threads_);
      quendle::Order_Hits(hits, max_hits);
    }
    return Columns(hits, pattern.size());
  }

private:
  py::dict Search(const quendle::Search_Query& query, double rmsd, std::size_t max_hits, bool exhaustive) {
    // Written as !(rmsd >= 0) because comparisons with NaN are false: rmsd < 0 would let NaN
    // through. Infinity passes the first test and is caught by the second; 0 is accepted.
    if (!(rmsd >= 0) || !std::isfinite(rmsd)) throw py::value_error("rmsd must be a distance in Å, 0 or more");
    std::vector<quendle::Search_Hit> hits;
    {
      py::gil_scoped_release unlocked;
      quendle::Search_Options options;
      options.rmsd = rmsd;
      options.exhaustive = exhaustive;
      options.threads = threads_;
      hits = quendle::Search_Windows(index_, query, options);
      // Ordering works on plain C++ hits, so it stays inside the scope without the GIL.
      quendle::Order_Hits(hits, max_hits);
    }
    return Columns(hits, query.ca.size());
  }

  // Needs the GIL, as it creates Python objects. Entry i of each column describes hits[i], so the
  // order made by Order_Hits carries over; `length` is the number of residues in a matched window.
  py::dict Columns(const std::vector<quendle::Search_Hit>& hits, std::size_t length) {
    const std::size_t n = hits.size();
    py::array_t<std::int32_t> model(n);
    py::array_t<std::int64_t> index(n);
    py::array_t<double> rmsd(n);
    py::list source, chain, first, last, sequence, letters;
    quendle::Hit_Records records(index_, length);
    quendle::Hit_Record hit;
    for (std::size_t i = 0; i < n; i++) {
      // One hit that cannot be read fails the whole call: the arrays start out uninitialised, and
      // skipping a row would leave arbitrary numbers in it and the lists shorter than the arrays.
      if (!records.read(hits[i], hit)) throw py::value_error(records.error());
      model.mutable_at(i) = hit.model;
      index.mutable_at(i) = static_cast<std::int64_t>(hit.index);
      rmsd.mutable_at(i) = hit.rmsd;
      // py::bytes copies the text, which is why the same `hit` can be filled again for the next
      // row.
      source.append(py::bytes(hit.source));
      chain.append(py::bytes(hit.chain));
      first.append(py::bytes(hit.first));
      last.append(py::bytes(hit.last));
      sequence.append(py::bytes(hit.sequence));
      letters.append(py::bytes(hit.letters));
    }
    py::dict d;
    d["source"] = source;
    d["model"] = model;
    d["chain"] = chain;
    d["first"] = first;
    d["last"] = last;
    d["index"] = index;
    d["rmsd"] = rmsd;
    d["sequence"] = sequence;
    d["letters"] = letters;
    return d;
  }

  int threads_;
  quendle::Search_Index index_;
};

// The tab-separated table of hits given as columns, as quendle-search writes it.
py::bytes Hit_Table(const std::vector<std::string>& source, py::array_t<std::int64_t> model,
                    const std::vector<std::string>& chain, const std::vector<std::string>& first,
                    const std::vector<std::string>& last, py::array_t<std::int64_t> index, py::array_t<double> rmsd,
                    const std::vector<std::string>& sequence, const std::vector<std::string>& letters) {
  const std::size_t n = source.size();
  // Must come before the loop: indexing a std::vector does not check bounds, so a column shorter
  // than `source` would be read past its end. With no rows the result is the header alone.
  if (static_cast<std::size_t>(model.size()) != n || chain.size() != n || first.size() != n || last.size() != n ||
      static_cast<std::size_t>(index.size()) != n || static_cast<std::size_t>(rmsd.size()) != n ||
      sequence.size() != n || letters.size() != n)
    throw py::value_error("the columns differ in length");
  std::string text;
  quendle::Append_Hit_Tsv_Header(text);
  quendle::Hit_Record hit;
  for (std::size_t i = 0; i < n; i++) {
    hit.source = source[i];
    // Columns gives the model as int32 while this function takes int64; pybind11 converts the
    // array on the way in, and the value is narrowed again here.
    hit.model = static_cast<int>(model.at(i));
    hit.chain = chain[i];
    hit.first = first[i];
    hit.last = last[i];
    // Undoes the cast to a signed number made in Columns, so an index taken from there comes back
    // unchanged.
    hit.index = static_cast<std::uint64_t>(index.at(i));
    hit.rmsd = rmsd.at(i);
    hit.sequence = sequence[i];
    hit.letters = letters[i];
    quendle::Append_Hit_Tsv(hit, text);
  }
  return py::bytes(text);
}

// A build or add as quendle-index runs it: (exit status, message lines).
py::tuple Write_Index(const std::string& action, const std::string& index, const std::vector<std::string>& inputs,
                      const std::string& chains, const std::string& models, int threads, bool fail_fast) {
  quendle::Index_Command_Line command;
  // Only the exact text "add" selects an add; any other action is run as a build, so the caller
  // must pass the right word.
  command.action = action == "add" ? quendle::Index_Command_Line::Action::Add
                                   : quendle::Index_Command_Line::Action::Build;
  command.index = index;
  for (const std::string& path : inputs) command.inputs.push_back({false, path});
  // Raises ValueError for a word other than "first" or "all", and so has to run while the GIL is
  // still held, as does the range check that follows.
  command.encode.read = Read_Options_Of(chains, models);
  // 0 and 1024 are accepted, -1 and 1025 refused. A 0 is passed on as it is, not replaced by a
  // processor count here.
  if (threads < 0 || threads > 1024) throw py::value_error("threads must be 0 to 1024");
  command.encode.threads = threads;
  command.fail_fast = fail_fast;
  command.quiet = true;
  std::vector<std::string> messages, notes;
  quendle::Index_Run_Hooks hooks;
  // The hooks are called while the GIL is released, so they gather C++ strings and create no
  // Python objects. They refer to local vectors, which must stay alive until the run has returned.
  hooks.say = [&messages](const std::string& line) { messages.push_back(line); };
  hooks.warn = [&notes](const std::string& line) { notes.push_back(line); };
  int status;
  {
    py::gil_scoped_release unlocked;
    // The namespace is needed: a plain Write_Index would name this binding function and not the
    // library's.
    status = quendle::Write_Index(command, hooks);
  }
  py::list lines, warnings;
  for (const std::string& m : messages) lines.append(py::bytes(m));
  for (const std::string& m : notes) warnings.append(py::bytes(m));
  // The tuple has three items: the status, the lines given to say and those given to warn. A
  // failed run is not raised as an exception here, so the caller has to look at the status.
  return py::make_tuple(status, lines, warnings);
}

}  // namespace

void Bind_Search(py::module_& m) {
  py::class_<Index_Handle>(m, "_SearchIndex", "The index behind quendle.Index; use that class instead.")
      .def(py::init<const std::string&, int>(), py::arg("path"), py::arg("threads"))
      .def("search_coordinates", &Index_Handle::search_coordinates, py::arg("ca"), py::arg("rmsd"),
           py::arg("max_hits"), py::arg("exhaustive"))
      .def("search_file", &Index_Handle::search_file, py::arg("file"), py::arg("chain"), py::arg("residues"),
           py::arg("rmsd"), py::arg("max_hits"), py::arg("exhaustive"))
      .def("search_letters", &Index_Handle::search_letters, py::arg("pattern"), py::arg("max_hits"));
  // Registered without argument names, so the nine columns are passed by position, in the order in
  // which Columns fills its dict. The lists may hold bytes, which pybind11 accepts for
  // std::string.
  m.def("_hit_table", &Hit_Table, "The table behind quendle.Hits.to_table().");
  m.def("_write_index", &Write_Index, py::arg("action"), py::arg("index"), py::arg("inputs"), py::arg("chains"),
        py::arg("models"), py::arg("threads"), py::arg("fail_fast"), "The run behind quendle.Index.build().");
}
