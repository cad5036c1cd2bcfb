#include "batch/Batch_Encoder.h"

#include <sched.h>

#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <new>
#include <thread>
#include <utility>

#include "engine/Letter_Encoder.h"
#include "batch/Input_Walk.h"
#include "batch/Tar_Archive.h"

namespace quendle {

namespace {

const char kResult = 1;
const char kArchive = 2;

// Archive members up to this size are copied to memory so that workers read
// them while the archive moves on; bigger ones are read by a worker straight
// from the archive, which waits meanwhile.
const long long kBufferMemberUpTo = 64LL << 20;
// Bytes of buffered members in flight at most (one member may exceed it).
const std::size_t kBufferedBytesLimit = 256u << 20;

// A member being read by a worker straight from its archive: the walker
// waits until the worker is done with it.
struct Stream_Handoff {
  Byte_Source* source = nullptr;
  bool released = false;
};

struct Job {
  enum class Kind { Path, Memory, Stream };
  Kind kind = Kind::Path;
  std::size_t seq = 0;
  std::string source;  // the name results carry
  File_Origin origin;  // where its bytes are
  std::string bytes;   // Memory: the member's bytes
  Stream_Handoff* stream = nullptr;
};

// Passes reads through until the run is cancelled, so that a worker on a
// huge file gives up promptly.
class Cancellable_Source : public Byte_Source {
public:
  Cancellable_Source(Byte_Source& inner, const std::atomic<bool>& cancelled)
      : inner_(inner), cancelled_(cancelled) {}
  long read(char* buffer, std::size_t size) override {
    if (cancelled_.load(std::memory_order_relaxed)) {
      error_ = "cancelled";
      return -1;
    }
    const long got = inner_.read(buffer, size);
    if (got < 0) error_ = inner_.error();
    return got;
  }

private:
  Byte_Source& inner_;
  const std::atomic<bool>& cancelled_;
};

// The file a path names: "-" here is a file of that name, never standard
// input.
std::string On_Disk(const std::string& path) { return path == "-" ? "./-" : path; }

void Set_Failure(File_Result& result, long long line, std::string reason) {
  result.ok = false;
  result.records.clear();
  result.failure.file = result.source;
  result.failure.line = line;
  result.failure.reason = std::move(reason);
}

// What a record holds, near enough to bound a part by.
std::size_t Record_Bytes(const Chain_Record& r) {
  return sizeof(Chain_Record) + r.chain.size() + r.sequence.size() + r.letters.size() +
         8 * r.residues.size() + sizeof(double) * r.profile.size();
}

// The parts of one file handed in by its worker, to be taken by next().
struct File_Slot {
  std::deque<File_Result> parts;
  char last = 0;  // the last part is in: kResult, or kArchive for a tar archive
};

}  // namespace

int Available_Processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  const unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? static_cast<int>(n) : 1;
}

struct Batch_Encoder::State {
  Path_Source next_path;
  Encode_Options options;
  int threads = 1;
  std::size_t window = 16;

  mutable std::mutex mutex;
  std::condition_variable work_ready;    // workers: a job, or the end
  std::condition_variable space_ready;   // walker: room in the window, or a stream released
  std::condition_variable result_ready;  // consumer: the next result, or the end
  std::condition_variable part_taken;   // workers: a part of their file was handed out
  std::deque<Job> queue;
  std::vector<File_Slot> slots;  // the parts of seq at seq % window
  std::size_t issued = 0;     // sequence numbers handed out
  std::size_t consumed = 0;   // results taken by next()
  std::size_t buffered_bytes = 0;
  // A thread is woken only when it waits and what it waits for may be there:
  // each wake costs a switch, which is a fair share of a small file's time.
  bool walker_waiting = false;
  bool consumer_waiting = false;
  int workers_waiting = 0;  // for part_taken
  bool walker_done = false;
  std::atomic<bool> cancelled{false};
  std::exception_ptr input_error;
  // The inputs are tar archives, each read as one (whatever its name).
  bool archives_only = false;
  // An archive found by its content among the inputs: its members are
  // handed out in its place, by an encoder of their own (the consumer's;
  // set and reset under the mutex).
  std::unique_ptr<Batch_Encoder> nested;
  bool expand_last = false;  // the result Next_Own gave last is an archive to read

  std::thread walker;
  std::vector<std::thread> workers;

  // ---- the walker's side ----

  bool Bytes_Fit(std::size_t bytes) const {
    return bytes == 0 || buffered_bytes == 0 || buffered_bytes + bytes <= kBufferedBytesLimit;
  }

  // Waits until there is room for one more file and `bytes` of buffered
  // data. Once the window is full it waits until half of it is free again,
  // so that it refills the window in runs rather than one file per wake.
  void Wait_For_Room(std::unique_lock<std::mutex>& lock, std::size_t bytes) {
    if (cancelled.load() || (issued - consumed < window && Bytes_Fit(bytes))) return;
    walker_waiting = true;
    space_ready.wait(lock, [&] {
      return cancelled.load() || (issued - consumed <= window / 2 && Bytes_Fit(bytes));
    });
    walker_waiting = false;
  }

  // Waits for room for one more file (and `bytes` of buffered data); false
  // once cancelled. Gives the file its sequence number.
  bool Reserve(std::size_t bytes, std::size_t& seq) {
    std::unique_lock<std::mutex> lock(mutex);
    Wait_For_Room(lock, bytes);
    if (cancelled.load()) return false;
    seq = issued++;
    buffered_bytes += bytes;
    return true;
  }

  // False once cancelled: the workers may be gone, so the job is dropped.
  bool Submit(Job&& job) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (cancelled.load()) return false;
      queue.push_back(std::move(job));
    }
    work_ready.notify_one();
    return true;
  }

  // The last part of a file. `mark`: kResult, or kArchive for a file that
  // is a tar archive, to be read as one where its result would be.
  void Deliver(std::size_t seq, File_Result&& result, char mark = kResult) {
    bool wake;
    {
      std::lock_guard<std::mutex> lock(mutex);
      File_Slot& slot = slots[seq % window];
      result.more = false;
      slot.parts.push_back(std::move(result));
      slot.last = mark;
      wake = consumer_waiting && seq == consumed;
    }
    if (wake) result_ready.notify_all();
  }

  // A part of a file with more to come. Waits while the file has
  // kFilePartsWaiting parts not yet handed out; false once cancelled.
  bool Deliver_Part(std::size_t seq, File_Result&& part) {
    bool wake;
    {
      std::unique_lock<std::mutex> lock(mutex);
      File_Slot& slot = slots[seq % window];
      workers_waiting++;
      part_taken.wait(lock, [&] { return cancelled.load() || slot.parts.size() < kFilePartsWaiting; });
      workers_waiting--;
      if (cancelled.load()) return false;
      part.more = true;
      slot.parts.push_back(std::move(part));
      wake = consumer_waiting && seq == consumed;
    }
    if (wake) result_ready.notify_all();
    return true;
  }

  bool Emit_Failure(const std::string& source, long long line, std::string reason) {
    std::size_t seq;
    if (!Reserve(0, seq)) return false;
    File_Result result;
    result.source = source;
    Set_Failure(result, line, std::move(reason));
    Deliver(seq, std::move(result));
    return true;
  }

  bool Emit_Path(const std::string& path) {
    Job job;
    if (!Reserve(0, job.seq)) return false;
    job.kind = Job::Kind::Path;
    job.source = path;
    job.origin.path = On_Disk(path);
    return Submit(std::move(job));
  }

  bool Walk_Archive(const std::string& path) {
    Tar_Archive archive;
    if (!archive.open(path)) return Emit_Failure(path, 0, archive.error());
    std::size_t members = 0;
    for (;;) {
      Tar_Member member;
      const Tar_Archive::Step step = archive.next(member);
      if (step == Tar_Archive::Step::End) break;
      if (step == Tar_Archive::Step::Failed) return Emit_Failure(path, 0, archive.error());
      if (step == Tar_Archive::Step::Damaged) {
        // Whatever it held, it is not read: said, and the walk goes on.
        members++;
        if (!Emit_Failure(member.name.empty() ? path : path + ":" + member.name, 0, archive.error())) return false;
        continue;
      }
      if (!Is_Structure_Name(member.name)) continue;
      if (!member.regular && !member.link_to.empty()) {
        // A hard link reads as the member it links to, under its own name.
        members++;
        const std::string source = path + ":" + member.name;
        Job job;
        std::string why;
        if (!Reserve(0, job.seq)) return false;
        if (!archive.read_link_target(member, static_cast<std::size_t>(kBufferMemberUpTo), job.bytes, why)) {
          File_Result result;
          result.source = source;
          Set_Failure(result, 0, why);
          Deliver(job.seq, std::move(result));
          continue;
        }
        Adjust_Bytes(0, job.bytes.size());
        job.kind = Job::Kind::Memory;
        job.source = source;
        job.origin = File_Origin{path, true, member.index};
        if (!Submit(std::move(job))) return false;
        continue;
      }
      if (!member.regular) continue;
      members++;
      Job job;
      job.source = path + ":" + member.name;
      job.origin = File_Origin{path, true, member.index};
      if (member.size >= 0 && member.size <= kBufferMemberUpTo) {
        const std::size_t size = static_cast<std::size_t>(member.size);
        if (!Reserve(size, job.seq)) return false;
        job.kind = Job::Kind::Memory;
        job.bytes.reserve(size + (1 << 16));
        if (!archive.read_all(job.bytes)) {
          Release_Bytes(size);
          File_Result result;
          result.source = job.source;
          Set_Failure(result, 0, archive.error());
          Deliver(job.seq, std::move(result));
          return true;  // the archive cannot go on past a broken member
        }
        // Keep the reservation at what the job holds.
        Adjust_Bytes(size, job.bytes.size());
        if (!Submit(std::move(job))) return false;
      } else {
        if (!Reserve(0, job.seq)) return false;
        Stream_Handoff handoff;
        handoff.source = &archive.data();
        job.kind = Job::Kind::Stream;
        job.stream = &handoff;
        if (!Submit(std::move(job))) return false;
        std::unique_lock<std::mutex> lock(mutex);
        walker_waiting = true;
        space_ready.wait(lock, [&] { return handoff.released; });
        walker_waiting = false;
        if (cancelled.load()) return false;
        if (!archive.error().empty()) return true;  // already reported with the member
      }
    }
    if (members == 0)
      return Emit_Failure(path, 0, "no .pdb, .ent, .cif or .mmcif member (optionally .gz) in this archive");
    return true;
  }

  void Release_Bytes(std::size_t bytes) {
    std::lock_guard<std::mutex> lock(mutex);
    buffered_bytes -= bytes;
  }

  void Adjust_Bytes(std::size_t reserved, std::size_t held) {
    std::lock_guard<std::mutex> lock(mutex);
    buffered_bytes = buffered_bytes - reserved + held;
  }

  void Walk() {
    try {
      std::string path;
      const std::function<bool(Walk_Item&)> emit = [&](Walk_Item& item) {
        switch (item.kind) {
          case Walk_Item::Kind::Structure: return Emit_Path(item.path);
          case Walk_Item::Kind::Archive: return Walk_Archive(item.path);
          case Walk_Item::Kind::Failure: return Emit_Failure(item.path, 0, item.reason);
        }
        return false;
      };
      while (!cancelled.load()) {
        // Asks for a path only once there is room for its file.
        {
          std::unique_lock<std::mutex> lock(mutex);
          Wait_For_Room(lock, 0);
          if (cancelled.load()) break;
        }
        if (!next_path(path)) break;
        if (archives_only ? !Walk_Archive(path) : !Walk_Input(path, emit)) break;
      }
    } catch (...) {
      std::lock_guard<std::mutex> lock(mutex);
      input_error = std::current_exception();
    }
    {
      std::lock_guard<std::mutex> lock(mutex);
      walker_done = true;
    }
    work_ready.notify_all();
    result_ready.notify_all();
  }

  // ---- the workers' side ----

  // A chain's record with its letters (and profile); the trace's points are
  // freed.
  Chain_Record Encode_Trace(Chain_Trace& trace, Letter_Encoder& encoder) {
    Chain_Record record;
    record.model = trace.model;
    record.chain = std::move(trace.chain);
    record.sequence = std::move(trace.sequence);
    record.residues = std::move(trace.residues);
    record.letters.assign(trace.ca.size(), kNoLetter);
    if (options.profiles) record.profile.assign(trace.ca.size() * kLetters, -1.0);
    encoder.encode(trace.ca.data(), trace.ca.size(), record.letters.empty() ? nullptr : &record.letters[0],
                   options.profiles ? record.profile.data() : nullptr);
    if (options.coordinates)
      record.ca = std::move(trace.ca);
    else
      trace.ca = std::vector<XYZ>();  // done with it: free as we go
    return record;
  }

  // Reads the job's file, encoding each model as it completes; with
  // file_parts, hands out a part whenever one is full. `result` is the last
  // part. False when the file is a tar archive, to be read as one.
  bool Encode(Job& job, Letter_Encoder& encoder, File_Result& result) {
    result.source = job.source;
    result.origin = job.origin;
    result.ok = true;
    std::size_t part_bytes = 0;
    std::string too_long;  // a chain the engine cannot take
    const std::size_t part_limit = options.file_parts ? kFilePartBytes : SIZE_MAX;
    const Model_Handler on_model = [&](int, std::vector<Chain_Trace>& chains) {
      for (Chain_Trace& trace : chains) {
        if (trace.ca.size() > Letter_Encoder::max_residues()) {
          too_long = "chain " + trace.chain + " is too long to encode";
          return false;
        }
        result.records.push_back(Encode_Trace(trace, encoder));
        part_bytes += Record_Bytes(result.records.back());
      }
      if (part_bytes >= part_limit) {
        if (!Deliver_Part(job.seq, std::move(result))) return false;
        result = File_Result();
        result.source = job.source;
        result.origin = job.origin;
        result.ok = true;
        part_bytes = 0;
      }
      return !cancelled.load(std::memory_order_relaxed);
    };
    Read_Outcome outcome;
    switch (job.kind) {
      case Job::Kind::Path: {
        File_Source file;
        if (!file.open(job.origin.path)) {
          Set_Failure(result, 0, "cannot open: " + file.error());
          return true;
        }
        // A FIFO or device may never give data: cancelling ends the wait.
        file.set_interrupt([this] { return cancelled.load(); });
        Cancellable_Source source(file, cancelled);
        outcome = Read_Models(source, job.source, options.read, on_model);
        // The reader tells an archive by its first bytes, whatever its name.
        if (!outcome.ok && outcome.failure.line == 0 && outcome.failure.reason == kTarArchiveReason) {
          Set_Failure(result, 0, std::move(outcome.failure.reason));
          return false;
        }
        break;
      }
      case Job::Kind::Memory: {
        Memory_Source memory(job.bytes.data(), job.bytes.size());
        outcome = Read_Models(memory, job.source, options.read, on_model);
        break;
      }
      case Job::Kind::Stream: {
        Cancellable_Source source(*job.stream->source, cancelled);
        outcome = Read_Models(source, job.source, options.read, on_model);
        break;
      }
    }
    // What was read since the last part handed out goes with the failure.
    if (!too_long.empty()) Set_Failure(result, 0, std::move(too_long));
    else if (!outcome.ok) Set_Failure(result, outcome.failure.line, std::move(outcome.failure.reason));
    result.models = outcome.models;
    if (result.ok) result.format = outcome.format;
    return true;
  }

  void Work() {
    Letter_Encoder encoder;
    for (;;) {
      Job job;
      {
        std::unique_lock<std::mutex> lock(mutex);
        work_ready.wait(lock, [&] { return cancelled.load() || !queue.empty() || walker_done; });
        if (queue.empty()) return;
        job = std::move(queue.front());
        queue.pop_front();
      }
      File_Result result;
      char mark = kResult;
      if (!cancelled.load()) {
        try {
          if (!Encode(job, encoder, result)) mark = kArchive;
        } catch (const std::bad_alloc&) {
          result = File_Result();
          result.source = job.source;
          Set_Failure(result, 0, "out of memory");
        } catch (const std::exception& e) {
          result = File_Result();
          result.source = job.source;
          Set_Failure(result, 0, e.what());
        }
      }
      const std::size_t held = job.kind == Job::Kind::Memory ? job.bytes.size() : 0;
      job.bytes = std::string();
      bool wake_walker = false;
      if (held > 0 || job.stream) {
        std::lock_guard<std::mutex> lock(mutex);
        buffered_bytes -= held;
        if (job.stream) job.stream->released = true;
        wake_walker = walker_waiting;
      }
      if (wake_walker) space_ready.notify_all();
      Deliver(job.seq, std::move(result), mark);
    }
  }
};

Batch_Encoder::Batch_Encoder(Path_Source next_path, const Encode_Options& options)
    : Batch_Encoder(std::move(next_path), options, false) {}

Batch_Encoder::Batch_Encoder(Path_Source next_path, const Encode_Options& options, bool archives_only)
    : state_(new State) {
  State& s = *state_;
  s.archives_only = archives_only;
  s.next_path = std::move(next_path);
  s.options = options;
  s.threads = options.threads > 0 ? options.threads : Available_Processors();
  s.window = options.max_in_flight > 0 ? options.max_in_flight
                                       : std::max<std::size_t>(16, 4 * static_cast<std::size_t>(s.threads));
  s.slots.resize(s.window);
  try {
    s.workers.reserve(static_cast<std::size_t>(s.threads));
    for (int i = 0; i < s.threads; i++) s.workers.emplace_back([&s] { s.Work(); });
    s.walker = std::thread([&s] { s.Walk(); });
  } catch (...) {
    cancel();
    for (std::thread& t : s.workers) t.join();
    throw;
  }
}

Batch_Encoder::~Batch_Encoder() {
  cancel();
  State& s = *state_;
  if (s.walker.joinable()) s.walker.join();
  for (std::thread& t : s.workers) t.join();
}

void Batch_Encoder::cancel() {
  State& s = *state_;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.cancelled.store(true);
    if (s.nested) s.nested->cancel();
  }
  s.work_ready.notify_all();
  s.space_ready.notify_all();
  s.result_ready.notify_all();
  s.part_taken.notify_all();
}

bool Batch_Encoder::next(File_Result& result) {
  State& s = *state_;
  for (;;) {
    if (s.nested) {
      // Only this thread sets or resets it: read without the lock.
      if (s.nested->next(result)) return true;
      std::unique_ptr<Batch_Encoder> done;
      {
        std::lock_guard<std::mutex> lock(s.mutex);
        done = std::move(s.nested);
      }
    }
    if (!Next_Own(result)) return false;
    if (!s.expand_last) return true;
    // An archive under another name: its members, in its place.
    s.expand_last = false;
    Encode_Options options = s.options;
    const std::string path = result.source;
    bool given = false;
    std::unique_ptr<Batch_Encoder> nested(new Batch_Encoder(
        [path, given](std::string& p) mutable {
          if (given) return false;
          given = true;
          p = path;
          return true;
        },
        options, true));
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.cancelled.load()) return false;
    s.nested = std::move(nested);
  }
}

bool Batch_Encoder::Next_Own(File_Result& result) {
  State& s = *state_;
  std::unique_lock<std::mutex> lock(s.mutex);
  File_Slot& slot = s.slots[s.consumed % s.window];
  s.consumer_waiting = true;
  s.result_ready.wait(lock, [&] {
    return s.cancelled.load() || !slot.parts.empty() || (s.walker_done && s.consumed == s.issued);
  });
  s.consumer_waiting = false;
  if (s.cancelled.load()) return false;
  if (!slot.parts.empty()) {
    result = std::move(slot.parts.front());
    slot.parts.pop_front();
    const bool wake_worker = s.workers_waiting > 0;
    bool wake_walker = false;
    if (!result.more) {
      s.expand_last = slot.last == kArchive;
      slot.last = 0;
      s.consumed++;
      wake_walker = s.walker_waiting && s.issued - s.consumed <= s.window / 2;
    }
    lock.unlock();
    if (wake_worker) s.part_taken.notify_all();
    if (wake_walker) s.space_ready.notify_all();
    return true;
  }
  if (s.input_error) {
    std::exception_ptr error = s.input_error;
    s.input_error = nullptr;
    std::rethrow_exception(error);
  }
  return false;
}

bool Batch_Encoder::wait(std::chrono::milliseconds timeout) {
  State& s = *state_;
  std::unique_lock<std::mutex> lock(s.mutex);
  const File_Slot& slot = s.slots[s.consumed % s.window];
  const auto ready = [&] {
    return s.cancelled.load() || !slot.parts.empty() || (s.walker_done && s.consumed == s.issued);
  };
  s.consumer_waiting = true;
  const bool got = s.result_ready.wait_for(lock, timeout, ready);
  s.consumer_waiting = false;
  return got;
}

Encode_Progress Batch_Encoder::progress() const {
  const State& s = *state_;
  std::lock_guard<std::mutex> lock(s.mutex);
  Encode_Progress p;
  p.files_found = s.issued;
  p.all_found = s.walker_done;
  if (s.nested) {
    const Encode_Progress inner = s.nested->progress();
    p.files_found += inner.files_found;
    p.all_found = p.all_found && inner.all_found;
  }
  return p;
}

int Batch_Encoder::threads() const { return state_->threads; }

std::unique_ptr<Byte_Source> Open_Origin(const File_Origin& origin, std::string& error) {
  if (origin.member)
    return Open_Tar_Member(origin.path, origin.index, static_cast<std::size_t>(kBufferMemberUpTo), error);
  auto file = std::make_unique<File_Source>();
  if (!file->open(origin.path)) {
    error = "cannot open: " + file->error();
    return nullptr;
  }
  return file;
}

}  // namespace quendle
