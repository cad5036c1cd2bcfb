#include "Batch_Output.h"

#include "Pictures.h"

namespace quendle {

bool Parse_Output_Format(const std::string& text, Output_Format& format) {
  if (text == "tsv") format = Output_Format::Tsv;
  else if (text == "fasta") format = Output_Format::Fasta;
  else if (text == "jsonl") format = Output_Format::Jsonl;
  else if (text == "html") format = Output_Format::Html;
  else return false;
  return true;
}

void Append_Header(const Format_Options& options, std::string& out) {
  if (options.format == Output_Format::Tsv) out += "source\tmodel\tchain\tlength\tsequence\tletters\n";
  if (options.format == Output_Format::Html) Append_Html_Begin("quendle-batch", out);
}

void Append_Failure(const Format_Options& options, const Read_Failure& failure, std::string& out) {
  if (options.format != Output_Format::Html) return;
  Append_Html_Section_Begin(failure.file, out);
  out += "<p class=\"failed\">failed: ";
  Append_Xml_Text(failure.message(), out);
  out += "</p>\n";
  Append_Html_Section_End(out);
}

void Append_Footer(const Format_Options& options, std::string& out) {
  if (options.format == Output_Format::Html) Append_Html_End(out);
}

namespace {

void Append_Html_Record(const Format_Options& options, const std::string& source, const Chain_Record& record,
                        std::string& out) {
  Chain_Picture chain;
  chain.name = record.chain;
  chain.sequence = record.sequence;
  chain.letters = record.letters;
  chain.residues.reserve(record.residues.size());
  for (std::size_t i = 0; i < record.residues.size(); i++) chain.residues.emplace_back(record.residues[i]);
  if (options.profiles) chain.profile = record.profile;
  std::string heading = source;
  heading += ", model ";
  Append_Int(record.model, heading);
  heading += ", chain ";
  heading += record.chain;
  Append_Html_Section_Begin(heading, out);
  // The record's fields agree with each other, so the renderers never refuse.
  Render_Strip(chain, Picture_Options(), false, out);
  if (!chain.profile.empty()) Render_Profile(chain, Picture_Options(), false, out);
  Append_Html_Section_End(out);
}

}  // namespace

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
      Append_Int(static_cast<long long>(record.letters.size()), out);
      out += '\t';
      out += record.sequence;
      out += '\t';
      out += record.letters;
      out += '\n';
      return;
    case Output_Format::Fasta: {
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

}  // namespace quendle
