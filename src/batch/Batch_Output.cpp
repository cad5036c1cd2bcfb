/*
 * Turns chain records and failures into tab-separated text, FASTA, JSON lines or HTML. The Append
 * functions add to a string, while Record_Writer sends output to an Output_File. For the text
 * formats it collects Append_Record's output in a buffer; for HTML it hands Html_Pages callbacks
 * that draw each section straight into a sink. Picture_Files opens further page files on request
 * and keeps their sinks and errors. Output is whole only when the header comes first, then records
 * and failures, then the footer.
 */
#include "batch/Batch_Output.h"

#include "pictures/Pictures.h"

namespace quendle {

// The match is exact and case-sensitive; on false, `format` keeps the value it had.
bool Parse_Output_Format(const std::string& text, Output_Format& format) {
  if (text == "tsv") format = Output_Format::Tsv;
  else if (text == "fasta") format = Output_Format::Fasta;
  else if (text == "jsonl") format = Output_Format::Jsonl;
  else if (text == "html") format = Output_Format::Html;
  else return false;
  return true;
}

const char kHtmlTitle[] = "quendle-batch";

// FASTA and JSON lines have no header, so `out` stays unchanged for them; Record_Writer::header()
// relies on this to skip the write.
void Append_Header(const Format_Options& options, std::string& out) {
  if (options.format == Output_Format::Tsv) out += "source\tmodel\tchain\tlength\tsequence\tletters\n";
  if (options.format == Output_Format::Html) Append_Html_Begin(kHtmlTitle, out);
}

// Only HTML shows a failure in the output itself; the other formats get no line for it.
void Append_Failure(const Format_Options& options, const Read_Failure& failure, std::string& out) {
  if (options.format != Output_Format::Html) return;
  Append_Html_Section_Begin(failure.file, out);
  out += "<p class=\"failed\">failed: ";
  // The message is free text, so it goes through the XML helper, unlike the fixed markup around
  // it.
  Append_Xml_Text(failure.message(), out);
  out += "</p>\n";
  Append_Html_Section_End(out);
}

void Append_Footer(const Format_Options& options, std::string& out) {
  if (options.format == Output_Format::Html) Append_Html_End(out);
}

namespace {

Chain_Picture Picture_Of_Record(const Format_Options& options, const Chain_Record& record) {
  Chain_Picture chain;
  chain.name = record.chain;
  chain.sequence = record.sequence;
  chain.letters = record.letters;
  chain.residues.reserve(record.residues.size());
  for (std::size_t i = 0; i < record.residues.size(); i++) chain.residues.emplace_back(record.residues[i]);
  // An empty profile is what makes Draw_Record_Section leave out the profile picture.
  if (options.profiles) chain.profile = record.profile;
  return chain;
}

// A chain's section for residues [first, first + count): "source, model M,
// chain C" (and ", residues 27 to 1526" for a part), its strip and, when
// asked, its profile.
bool Draw_Record_Section(const std::string& source, const Chain_Record& record, const Chain_Picture& chain,
                         std::size_t first, std::size_t count, bool whole, Text_Sink& out, std::string* error) {
  std::string heading = source;
  heading += ", model ";
  Append_Int(record.model, heading);
  heading += ", chain ";
  heading += record.chain;
  // The count test also protects the last label: with first = 0 and count = 0, first + count - 1
  // would wrap round to the largest size_t.
  if (!whole && count > 0) {
    // Residues without labels are named by position from 1, so first = 1500 and count = 1500 give
    // "residues 1501 to 3000".
    const auto label = [&](std::size_t i) {
      return chain.residues.empty() ? std::to_string(i + 1) : chain.residues[i];
    };
    heading += ", residues " + label(first) + " to " + label(first + count - 1);
  }
  std::string text;
  Append_Html_Section_Begin(heading, text);
  // The heading must reach the sink before the renderers run, since they write to the same sink
  // directly. A failure at any step returns at once and leaves the section unclosed.
  if (!out.write(text.data(), text.size())) return false;
  Picture_Options options;
  options.first = first;
  options.count = count;
  // The record's fields agree with each other, so the renderers refuse only
  // when the sink does.
  if (!Render_Strip(chain, options, false, out, error)) return false;
  if (!chain.profile.empty() && !Render_Profile(chain, options, false, out, error)) return false;
  text.clear();
  Append_Html_Section_End(text);
  return out.write(text.data(), text.size());
}

void Append_Html_Record(const Format_Options& options, const std::string& source, const Chain_Record& record,
                        std::string& out) {
  String_Sink sink(out);
  Draw_Record_Section(source, record, Picture_Of_Record(options, record), 0, record.letters.size(), true, sink,
                      nullptr);
}

}  // namespace

// Adds to `out` without clearing it, so records can be gathered one after another.
void Append_Record(const Format_Options& options, const std::string& source, const Chain_Record& record,
                   std::string& out) {
  switch (options.format) {
    case Output_Format::Tsv:
      Append_Tsv_Field(source, out);
      out += '\t';
      Append_Int(record.model, out);
      out += '\t';
      Append_Tsv_Field(record.chain, out);
      out += '\t';
      // The length column counts letters, one per residue.
      Append_Int(static_cast<long long>(record.letters.size()), out);
      out += '\t';
      out += record.sequence;
      out += '\t';
      out += record.letters;
      out += '\n';
      return;
    case Output_Format::Fasta: {
      // One header serves both entries. With fasta_sequence, chain A of model 1 in a.pdb gives
      // ">a.pdb 1 A aa" with the sequence, then ">a.pdb 1 A" with the letters; the " aa" suffix
      // tells them apart.
      std::string header = ">";
      Append_Tsv_Field(source, header);
      header += ' ';
      Append_Int(record.model, header);
      header += ' ';
      Append_Tsv_Field(record.chain, header);
      if (options.fasta_sequence) {
        out += header;
        out += " aa\n";
        out += record.sequence;
        out += '\n';
      }
      out += header;
      out += '\n';
      out += record.letters;
      out += '\n';
      return;
    }
    case Output_Format::Jsonl:
      out += "{\"source\":";
      Append_Json_String(source, out);
      out += ",\"model\":";
      Append_Int(record.model, out);
      out += ",\"chain\":";
      Append_Json_String(record.chain, out);
      out += ",\"length\":";
      Append_Int(static_cast<long long>(record.letters.size()), out);
      out += ",\"sequence\":";
      Append_Json_String(record.sequence, out);
      out += ",\"letters\":";
      Append_Json_String(record.letters, out);
      out += ",\"residues\":[";
      for (std::size_t i = 0; i < record.residues.size(); i++) {
        if (i > 0) out += ',';
        Append_Json_String(std::string(record.residues[i]), out);
      }
      out += ']';
      if (options.profiles) {
        out += ",\"profile\":[";
        for (std::size_t i = 0; i < record.letters.size(); i++) {
          if (i > 0) out += ',';
          // Row i ends at value 17 * (i + 1), so residue 2 needs 51 values and reads 34 to 50. A
          // residue without a letter, or without a full row, becomes null, which keeps the array
          // at one entry per letter and the -1 fillers out of the output.
          if (record.letters[i] == 'R' || record.profile.size() < 17 * (i + 1)) {
            out += "null";
            continue;
          }
          out += '[';
          for (int k = 0; k < 17; k++) {
            if (k > 0) out += ',';
            Append_Json_Number(record.profile[17 * i + k], out);
          }
          out += ']';
        }
        out += ']';
      }
      out += "}\n";
      return;
    case Output_Format::Html:
      Append_Html_Record(options, source, record, out);
      return;
  }
}

// ---- the outputs of pictures, and the records as they are written ----------------

bool Output_Sink::write(const char* data, std::size_t size) { return file_.write(data, size); }

bool Output_Sink::end() { return file_.finish(); }

// Null when the file cannot be opened; error() can then give the set's reason. Each sink is held
// by its own pointer, so those returned earlier stay valid as the list grows.
Text_Sink* Picture_Files::open(const std::string& path) {
  Output_File* file = set_.add_open(option_, path);
  if (!file) return nullptr;
  files_.push_back(file);
  sinks_.push_back(std::unique_ptr<Output_Sink>(new Output_Sink(*file)));
  return sinks_.back().get();
}

// The opener captures `this`, so this object must outlive every use of it. The second argument is
// ignored.
Page_Opener Picture_Files::opener() {
  return [this](const std::string& path, std::size_t) { return open(path); };
}

// The first failed file in opening order wins; the set's own error is used only when none has
// failed.
std::string Picture_Files::error() const {
  for (const Output_File* file : files_)
    if (file->failed()) return file->error();
  return set_.error();
}

// `html_` is set for HTML alone, and the other methods test it to choose their route. The output
// path is passed on only when out.replaces() holds; otherwise an empty string goes in its place.
Record_Writer::Record_Writer(const Format_Options& options, Output_File& out, const std::string& out_path,
                             Picture_Files& pages)
    : options_(options), out_(out), pages_(pages), sink_(out) {
  if (options.format == Output_Format::Html)
    html_.reset(new Html_Pages(kHtmlTitle, sink_, out.replaces() ? out_path : std::string(), pages.opener()));
}

bool Record_Writer::header() {
  if (html_) return html_->begin();
  text_.clear();
  Append_Header(options_, text_);
  return text_.empty() || out_.write(text_);
}

bool Record_Writer::records(const std::string& source, const std::vector<Chain_Record>& records) {
  if (html_) {
    for (const Chain_Record& record : records) {
      const Chain_Picture chain = Picture_Of_Record(options_, record);
      // The callback can draw any residue range of the chain, whole or in part. It refers to this
      // iteration's `record` and `chain`, so it must not be kept after add() returns.
      const auto draw = [&](std::size_t first, std::size_t count, bool whole, Text_Sink& out, std::string* error) {
        return Draw_Record_Section(source, record, chain, first, count, whole, out, error);
      };
      if (!html_->add(record.letters.size(), draw)) return false;
    }
    return true;
  }
  // The whole batch is built in the reused buffer and goes out in a single write.
  text_.clear();
  for (const Chain_Record& record : records) Append_Record(options_, source, record, text_);
  return out_.write(text_);
}

// A failure has no residues, so it is added with length 0 and its callback ignores the range.
// Other formats write nothing and report success.
bool Record_Writer::failure(const Read_Failure& failure) {
  if (!html_) return true;
  return html_->add(0, [&](std::size_t, std::size_t, bool, Text_Sink& out, std::string*) {
    std::string text;
    Append_Failure(options_, failure, text);
    return out.write(text.data(), text.size());
  });
}

bool Record_Writer::footer() { return html_ ? html_->finish() : true; }

// The main output's error comes first, then one from the page files, and the page writer's own
// only when neither has any.
std::string Record_Writer::error() const {
  if (out_.failed() || !html_) return out_.error();
  const std::string page = pages_.error();
  return page.empty() ? html_->error() : page;
}

}  // namespace quendle
