#include "Batch_Output.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Pictures.h"
#include "Stop_Signals.h"

namespace quendle {

namespace {

const std::size_t kFlushAt = 1 << 20;
const char kHex[] = "0123456789abcdef";

// Length of the UTF-8 sequence starting at s[i] (well formed, shortest
// form, no surrogates, at most U+10FFFF), or 0 if there is none.
std::size_t Utf8_Length(const std::string& s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = byte(i);
  const std::size_t left = s.size() - i;
  const auto cont = [&](std::size_t k) { return (byte(k) & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) return left >= 2 && cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (left < 3 || !cont(i + 1) || !cont(i + 2)) return 0;
    if (c == 0xE0 && byte(i + 1) < 0xA0) return 0;   // overlong
    if (c == 0xED && byte(i + 1) >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (left < 4 || !cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    if (c == 0xF0 && byte(i + 1) < 0x90) return 0;   // overlong
    if (c == 0xF4 && byte(i + 1) >= 0x90) return 0;  // past U+10FFFF
    return 4;
  }
  return 0;
}

}  // namespace

void Append_Int(long long value, std::string& out) {
  char text[24];
  const auto r = std::to_chars(text, text + sizeof text, value);
  out.append(text, r.ptr);
}

bool Parse_Output_Format(const std::string& text, Output_Format& format) {
  if (text == "tsv") format = Output_Format::Tsv;
  else if (text == "fasta") format = Output_Format::Fasta;
  else if (text == "jsonl") format = Output_Format::Jsonl;
  else if (text == "html") format = Output_Format::Html;
  else return false;
  return true;
}

void Append_Tsv_Field(const std::string& text, std::string& out) {
  for (const char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\0': out += "\\0"; break;
      default: out += c;
    }
  }
}

void Append_Json_String(const std::string& text, std::string& out) {
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      const std::size_t n = Utf8_Length(text, i);
      if (n > 0) {
        out.append(text, i, n);
        i += n;
      } else {
        out += "\\udc";
        out += kHex[c >> 4];
        out += kHex[c & 15];
        i++;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
    i++;
  }
  out += '"';
}

void Append_Json_Number(double value, std::string& out) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  char text[32];
  const auto r = std::to_chars(text, text + sizeof text, value);
  out.append(text, r.ptr);
}

const char kHtmlTitle[] = "quendle-batch";

void Append_Header(const Format_Options& options, std::string& out) {
  if (options.format == Output_Format::Tsv) out += "source\tmodel\tchain\tlength\tsequence\tletters\n";
  if (options.format == Output_Format::Html) Append_Html_Begin(kHtmlTitle, out);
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

Chain_Picture Picture_Of_Record(const Format_Options& options, const Chain_Record& record) {
  Chain_Picture chain;
  chain.name = record.chain;
  chain.sequence = record.sequence;
  chain.letters = record.letters;
  chain.residues.reserve(record.residues.size());
  for (std::size_t i = 0; i < record.residues.size(); i++) chain.residues.emplace_back(record.residues[i]);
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
  if (!whole && count > 0) {
    const auto label = [&](std::size_t i) {
      return chain.residues.empty() ? std::to_string(i + 1) : chain.residues[i];
    };
    heading += ", residues " + label(first) + " to " + label(first + count - 1);
  }
  std::string text;
  Append_Html_Section_Begin(heading, text);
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

// ---- the output file ----------------------------------------------------------

Output_File::~Output_File() { abandon(); }

void Output_File::Fail(const char* what, int error_number) {
  if (!error_.empty()) return;
  error_ = std::string(what) + " " + name_ + ": " + std::strerror(error_number);
}

bool Output_File::open(const std::string& path) {
  if (path == "-") {
    fd_ = STDOUT_FILENO;
    owned_ = false;
    name_ = "standard output";
    return true;
  }
  name_ = path;
  target_ = path;
  struct stat st;
  bool exists = ::stat(path.c_str(), &st) == 0;
  if (exists && S_ISDIR(st.st_mode)) {
    Fail("cannot open", EISDIR);
    return false;
  }
  if (exists && !S_ISREG(st.st_mode)) {
    // A device, a pipe: written as it is.
    do {
      fd_ = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    } while (fd_ < 0 && errno == EINTR);
    if (fd_ < 0) {
      Fail("cannot open", errno);
      return false;
    }
    owned_ = true;
    return true;
  }
  if (exists) {
    // The file the name leads to is replaced, links on the way stay; one
    // that may not be written is not replaced either.
    if (::access(path.c_str(), W_OK) != 0) {
      Fail("cannot open", errno);
      return false;
    }
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved) {
      target_ = resolved;
      std::free(resolved);
    }
  }
  const std::size_t slash = target_.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string() : target_.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? target_ : target_.substr(slash + 1);
  const std::string temp = dir + "." + base + ".tmp-XXXXXX";
  if (temp.size() >= sizeof temporary_) {
    Fail("cannot open", ENAMETOOLONG);
    return false;
  }
  {
    // A stop signal now waits until the file's name is where the handler
    // looks for it.
    Stop_Signals_Blocked blocked;
    char name[sizeof temporary_];
    std::memcpy(name, temp.c_str(), temp.size() + 1);
    fd_ = ::mkostemp(name, O_CLOEXEC);
    if (fd_ < 0) {
      Fail("cannot open", errno);
      return false;
    }
    owned_ = true;
    std::memcpy(temporary_, name, temp.size() + 1);
  }
  mode_t mode;
  if (exists) {
    mode = st.st_mode & 07777;
  } else {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    mode = 0666 & ~mask;
  }
  if (::fchmod(fd_, mode) != 0) {
    Fail("cannot open", errno);
    abandon();
    return false;
  }
  return true;
}

bool Output_File::Flush() {
  std::size_t done = 0;
  while (done < buffer_.size()) {
    const ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      Fail("cannot write", errno);
      buffer_.clear();
      return false;
    }
    done += static_cast<std::size_t>(n);
    if (n > 0 && !replaces()) delivered_ = true;
  }
  buffer_.clear();
  return true;
}

bool Output_File::write(const char* data, std::size_t size) {
  if (failed()) return false;
  if (fd_ < 0) {
    Fail("cannot write", EBADF);
    return false;
  }
  buffer_.append(data, size);
  if (buffer_.size() >= kFlushAt) return Flush();
  return true;
}

bool Output_File::finish() {
  if (failed()) return false;
  if (finished_) return true;
  if (fd_ < 0) {
    Fail("cannot write", EBADF);
    return false;
  }
  const bool ok = Flush();
  std::string().swap(buffer_);
  if (!ok || !replaces()) return ok;
  if (::fsync(fd_) != 0) {
    Fail("cannot write", errno);
    return false;
  }
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0 && errno != EINTR) {
    Fail("cannot write", errno);
    return false;
  }
  finished_ = true;
  return true;
}

bool Output_File::commit() {
  if (failed() || (fd_ < 0 && !finished_)) {
    if (!failed()) Fail("cannot write", EBADF);
    abandon();
    return false;
  }
  bool ok = true;
  if (!finished_) {
    ok = Flush();
    if (ok && replaces() && ::fsync(fd_) != 0) {
      Fail("cannot write", errno);
      ok = false;
    }
    // Standard output is closed too: a delayed write error shows only there.
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0 && ok && errno != EINTR) {
      Fail("cannot write", errno);
      ok = false;
    }
  }
  if (ok && replaces()) {
    // The name is dropped with the rename: a handler must not remove the
    // name once it is no longer the temporary file's.
    Stop_Signals_Blocked blocked;
    if (::rename(temporary_, target_.c_str()) == 0) {
      temporary_[0] = '\0';
      delivered_ = true;
    } else {
      Fail("cannot write", errno);
      ok = false;
    }
  }
  if (!ok) {
    abandon();
    return false;
  }
  return true;
}

void Output_File::abandon() {
  if (owned_ && fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (temporary_[0]) {
    Stop_Signals_Blocked blocked;
    ::unlink(temporary_);
    temporary_[0] = '\0';
  }
  buffer_.clear();
}

// ---- the outputs of pictures, and the records as they are written ----------------

bool Output_Sink::write(const char* data, std::size_t size) { return file_.write(data, size); }

bool Output_Sink::end() { return file_.finish(); }

Text_Sink* Picture_Files::open(const std::string& path) {
  files_.push_back(std::unique_ptr<Output_File>(new Output_File));
  if (!files_.back()->open(path)) return nullptr;
  sinks_.push_back(std::unique_ptr<Output_Sink>(new Output_Sink(*files_.back())));
  return sinks_.back().get();
}

Page_Opener Picture_Files::opener() {
  return [this](const std::string& path, std::size_t) { return open(path); };
}

bool Picture_Files::commit() {
  for (std::size_t i = 0; i < files_.size(); i++)
    if (!files_[i]->commit()) {
      abandon();
      return false;
    }
  return true;
}

void Picture_Files::abandon() {
  for (const std::unique_ptr<Output_File>& file : files_) file->abandon();
}

std::string Picture_Files::error() const {
  for (const std::unique_ptr<Output_File>& file : files_)
    if (file->failed()) return file->error();
  return {};
}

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
      const auto draw = [&](std::size_t first, std::size_t count, bool whole, Text_Sink& out, std::string* error) {
        return Draw_Record_Section(source, record, chain, first, count, whole, out, error);
      };
      if (!html_->add(record.letters.size(), draw)) return false;
    }
    return true;
  }
  text_.clear();
  for (const Chain_Record& record : records) Append_Record(options_, source, record, text_);
  return out_.write(text_);
}

bool Record_Writer::failure(const Read_Failure& failure) {
  if (!html_) return true;
  return html_->add(0, [&](std::size_t, std::size_t, bool, Text_Sink& out, std::string*) {
    std::string text;
    Append_Failure(options_, failure, text);
    return out.write(text.data(), text.size());
  });
}

bool Record_Writer::footer() { return html_ ? html_->finish() : true; }

std::string Record_Writer::error() const {
  if (out_.failed() || !html_) return out_.error();
  const std::string page = pages_.error();
  return page.empty() ? html_->error() : page;
}

}  // namespace quendle
