// Tar_Archive: the members of a tar archive (plain, or compressed as a whole
// with gzip or any other filter libarchive knows), read in order straight
// from the archive; nothing is unpacked to disk.
//
// A gzip archive is decompressed by the reading interface's Gzip_Source, so
// every gzip member's CRC and length are checked: corruption anywhere in the
// stream, or a stream cut short, is a failure, never a member read wrong or
// an archive that seems to end early.
//
// Nothing is passed over in silence: a header that is not clean (damaged,
// unreadable, or read with a warning) is a step of its own with its reason,
// and the walk may go on past it. A hard link's data is that of the member
// it links to, read again from the archive.
//
// Failures come back as a one-line reason.
#ifndef QUENDLE_TAR_ARCHIVE_H
#define QUENDLE_TAR_ARCHIVE_H

#include <cstddef>
#include <memory>
#include <string>
#include <unordered_map>

#include "read/Byte_Source.h"

struct archive;
struct archive_entry;

namespace quendle {

struct Tar_Member {
  std::string name;        // the member's path inside the archive ("" when not known)
  bool regular = false;    // a regular file with its own data (not a link, directory, ...)
  std::string link_to;     // a hard link: the path of the member it links to, "" otherwise
  long long size = -1;     // bytes of data as the header states, -1 if it does not
  std::size_t index = 0;   // counts the archive's headers from 0
};

class Tar_Archive {
public:
  Tar_Archive();
  ~Tar_Archive();
  Tar_Archive(const Tar_Archive&) = delete;
  Tar_Archive& operator=(const Tar_Archive&) = delete;

  // False when the file cannot be opened or is not an archive (error() says why).
  bool open(const std::string& path);

  // Member: a clean header. Damaged: a header that is not clean (error()
  // says why, the member's name is given where known); the walk may go on
  // with next(). End: the archive and the stream under it ended cleanly.
  // Failed: nothing more can be read (error() says why).
  enum class Step { Member, Damaged, End, Failed };
  // Moves to the next member (skipping what is left of the current one).
  Step next(Tar_Member& member);

  // The current member's data, from where it was left.
  Byte_Source& data() { return data_; }

  // All of the current member's data into `bytes`; false on failure.
  bool read_all(std::string& bytes);

  // The data a hard link stands for: that of the last member before `link`
  // named as its target, read from a second pass over the archive (kept
  // from one link to the next, and started again only when a target lies
  // behind it), at most `limit` bytes. False with `why` when it cannot be
  // had. The archive keeps each member name it has met, for this.
  bool read_link_target(const Tar_Member& link, std::size_t limit, std::string& bytes, std::string& why);

  const std::string& error() const { return error_; }

private:
  class Member_Source : public Byte_Source {
  public:
    explicit Member_Source(Tar_Archive& owner) : owner_(owner) {}
    long read(char* buffer, std::size_t size) override;

  private:
    Tar_Archive& owner_;
  };

  static long Feed(struct archive*, void* self, const void** buffer);
  struct Link_Scan {
    enum class Found { None, Data, Link, Too_Big } found = Found::None;
    std::string bytes;  // Data: the member's bytes
    Tar_Member link;    // Link: the member, itself a hard link
    std::string why;
  };
  bool Scan_Links(const std::string& target, std::size_t before, std::size_t limit, Link_Scan& scan);
  bool Follow_Links(const Tar_Member& link, std::size_t limit, std::string& bytes, std::string& why);
  bool Reopen_Links(std::string& why, const std::string& target);

  std::string Detail() const;
  void Set_Error(const std::string& what);
  bool Drain();
  bool Reread(std::size_t skip);

  std::string path_;
  int fd_ = -1;
  struct archive* archive_ = nullptr;
  Member_Source data_;
  std::string error_;
  std::size_t headers_ = 0;  // headers read so far, clean or not
  bool failed_ = false;      // nothing more can be read
  std::string last_name_;    // the last member named, for damage found after it
  // The header found after a damaged stretch, given at the next step.
  bool pending_ = false;
  int pending_rc_ = 0;
  struct archive_entry* pending_entry_ = nullptr;

  // A gzip archive: the file's bytes, decompressed and checked here, then
  // handed to libarchive.
  std::unique_ptr<Byte_Source> file_;
  std::unique_ptr<Decoded_Source> decoded_;  // gzip told by content
  Byte_Source* feed_ = nullptr;
  std::string feed_error_;   // why the stream under the archive failed
  std::unique_ptr<char[]> feed_buffer_;
  std::size_t delivered_ = 0;  // bytes of the stream handed to libarchive
  bool rewindable_ = false;    // the file can be read again from its start
  bool careful_ = false;       // reading in tar blocks, up to a failure

  // The second pass that hard links are read from, and the index of the
  // next step it gives.
  std::unique_ptr<Tar_Archive> links_;
  std::size_t links_next_ = 0;
  // Each name's last member so far (its index), where hard links lead.
  bool track_names_ = true;
  std::unordered_map<std::string, std::size_t> last_index_;
};

// A fresh source over the data of header number `index` (counted from 0,
// as Tar_Member::index counts) of the archive at `path`, read by a walk of
// its own; a hard link gives the data of the member it links to, held in
// memory (at most `link_limit` bytes). Null with `error` set when it cannot
// be had.
std::unique_ptr<Byte_Source> Open_Tar_Member(const std::string& path, std::size_t index, std::size_t link_limit,
                                             std::string& error);

}  // namespace quendle

#endif
