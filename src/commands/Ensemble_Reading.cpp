#include "commands/Ensemble_Reading.h"

#include <unistd.h>

#include <exception>

#include "commands/Batch_Command.h"
#include "ensemble/Ensemble_Frames.h"
#include "ensemble/Ensemble_Table.h"
#include "batch/Input_Walk.h"

namespace quendle {

namespace {

// Standard error: messages, and a progress line while it is a terminal.
class Messages {
public:
  Messages(const char* program, bool progress) : program_(program), pace_(progress) {}
  ~Messages() { clear(); }

  void line(const std::string& text) { Write_Message_Line(text); }

  void progress(long long files, long long frames) {
    if (pace_.due())
      Draw_Progress_Line(std::string(program_) + ": " + Count(files, "file", "files") + ", " +
                         Count(frames, "frame", "frames"));
  }

  void clear() { Clear_Progress_Line(); }

private:
  const char* program_;
  Progress_Pace pace_;
};


Chain_Pick Pick_Of(const Frame_Reading& reading) {
  return reading.chain_given ? Chain_Pick::Named(reading.chain) : Chain_Pick::First();
}

// The bytes a file was read from, for the annotated copy: read again from
// where they came from (an archive member from its archive). A file read
// well is not read by the reading interface again.
Annotation_Input Annotation_Input_Of(const File_Result& last_part) {
  const File_Origin origin = last_part.origin;
  Annotation_Input input(last_part.source, origin.path,
                         [origin](std::string& error) { return Open_Origin(origin, error); });
  if (last_part.ok) input.read_before(last_part.format);
  return input;
}

// What the copy of the first file that gave frames needs, checked as soon
// as that file is read, before the work on the other files: false with the
// reason the run stops when the copy cannot be made.
bool Plan_Copy(const Frame_Reading& reading, const File_Result& last_part, Annotation_Plan& plan,
               std::string& stop_reason, int& stop_status) {
  const Annotation_Outcome planned = Plan_Annotation(Annotation_Input_Of(last_part), Pick_Of(reading), plan);
  if (planned.ok()) return true;
  stop_reason = "--annotate: " + planned.error;
  stop_status = planned.problem == Annotation_Problem::Output ? 2 : 1;
  return false;
}

}  // namespace

bool Read_Frames(const Frame_Reading& reading, Path_Feed& feed, Output_File* frames_out, Run_Context& run,
                 Frames_Read& read) {
  Messages messages(reading.program, !reading.quiet && ::isatty(STDERR_FILENO));
  Ensemble_Accumulator& accumulator = read.accumulator;
  Encode_Options encode;
  encode.read.chains = reading.chain_given ? Chain_Choice::All : Chain_Choice::First;
  encode.read.models = Model_Choice::All;
  encode.threads = reading.threads;
  encode.profiles = reading.profiles;
  encode.file_parts = true;  // one part of a file at a time, whatever its models
  Frame_Choice choice;
  choice.named = reading.chain_given;
  choice.chain = reading.chain;
  Model_Frames chooser(choice);

  const bool keep_frames = frames_out != nullptr;
  bool write_failed = false;
  std::string stop_reason;  // a frame that differs, or the run cannot go on
  int stop_status = 1;
  std::string text;
  if (keep_frames && reading.frames_format == Frames_Format::Tsv) Append_Frames_Header(text);
  try {
    Batch_Encoder encoder([&feed](std::string& path) { return feed.next(path); }, encode);
    File_Result result;
    bool in_file = false;       // parts of a file have come and more will
    long long file_frames = 0;  // frames the current file gave
    long long files_done = 0;
    // Models without the chain: named, left out, and no pair across them.
    const auto leave_out = [&](const std::string& source, const Missing_Models& missing) {
      if (!missing.any()) return;
      messages.line(std::string(reading.program) + ": " + Escaped(source) + ": " +
                    chooser.reason(missing, Escaped(reading.chain)));
      read.models_left_out += missing.count();
      accumulator.break_pairs();
    };
    while (encoder.next(result)) {
      if (!in_file) {
        chooser.start_file();
        file_frames = 0;
      }
      in_file = result.more;
      for (const Chain_Record& record : result.records) {
        Missing_Models missing;
        if (!chooser.take(record.model, record.chain, missing)) continue;
        leave_out(result.source, missing);
        if (!accumulator.has_residues()) {
          accumulator.set_residues(record.residues, record.sequence);
          read.chain_name = record.chain;
        } else {
          const std::string differs = accumulator.mismatch(record.residues, record.sequence);
          if (!differs.empty()) {
            stop_reason = Escaped(result.source) + ": model " + std::to_string(record.model) + " (frame " +
                          std::to_string(accumulator.frames() + 1) + "): " + differs;
            break;
          }
        }
        accumulator.add_letters(record.letters.data(), reading.profiles ? record.profile.data() : nullptr);
        if (file_frames++ == 0) {
          if (read.files_read++ == 0) read.first_file = result.source;
          read.last_file = result.source;
        }
        if (keep_frames) {
          if (reading.frames_format == Frames_Format::Tsv)
            Append_Frame_Tsv(accumulator.frames(), result.source, record.model, record.letters, text);
          else
            Append_Frame_Fasta(accumulator.frames(), result.source, record.model, record.letters, text);
        }
      }
      if (!stop_reason.empty()) break;
      if (keep_frames && text.size() > (1 << 16)) {
        if (!frames_out->write(text)) {
          write_failed = true;
          break;
        }
        text.clear();
      }
      if (result.more) continue;
      if (!result.ok) {
        // A file that fails after some of its parts keeps their frames.
        read.files_failed++;
        std::string line = std::string(reading.program) + ": " + Failure_Text(result.source, result.failure);
        if (file_frames > 0) line += " (after " + Count(file_frames, "frame", "frames") + " of it were taken)";
        messages.line(line);
        accumulator.break_pairs();
      } else {
        leave_out(result.source, chooser.end_file(result.models));
        if (file_frames == 0) read.files_failed++;
      }
      if (reading.plan_copy && file_frames > 0 && !read.annotation.ready() &&
          !Plan_Copy(reading, result, read.annotation, stop_reason, stop_status))
        break;
      messages.progress(++files_done, accumulator.frames());
    }
    feed.stop = true;
    encoder.cancel();
  } catch (const std::exception& e) {
    stop_reason = "cannot go on: " + std::string(e.what());
    stop_status = 2;
  }
  messages.clear();
  if (!feed.error().empty()) {
    stop_reason = feed.error();
    stop_status = 2;
  }
  if (read.files_failed > 0 || read.models_left_out > 0) run.note_failure();
  read.stopped = write_failed || !stop_reason.empty();
  if (write_failed) return run.fail(2, frames_out->error());
  if (!stop_reason.empty()) return run.fail(stop_status, (stop_status == 2 ? std::string() : reading.side) + stop_reason);
  if (accumulator.frames() == 0) return run.fail(1, reading.side + "no frame found");
  if (keep_frames && !frames_out->write(text)) return run.fail(2, frames_out->error());
  return true;
}


std::string Files_Summary(const Frames_Read& read) {
  std::string text = "from " + Count(read.files_read, "file", "files") + ", " +
                     Count(read.files_failed, "file", "files") + " failed";
  if (read.models_left_out > 0) text += ", " + Count(read.models_left_out, "model", "models") + " left out";
  return text;
}

}  // namespace quendle
