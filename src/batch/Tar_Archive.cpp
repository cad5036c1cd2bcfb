#include "batch/Tar_Archive.h"

#include <archive.h>
#include <archive_entry.h>

#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "read/File_Open.h"

namespace quendle {

namespace {

const std::size_t kBlock = 1 << 16;
// A piece of the gzip stream that meets a failure is lost with it. Pieces of
// one tar block never take good data along, so a stream cut in its trailer
// loses nothing and a failure is met in the member it hits; but they cost a
// fifth more time than whole blocks. So the stream is read in whole blocks,
// and when it fails, read again from its start (a file can be) in tar blocks
// from where it was, up to the failure.
const std::size_t kPiece = 512;
// A hard link to a hard link is followed this many times at most.
const int kLinkHops = 16;

// The bytes of a file descriptor the archive owns.
class Fd_Source : public Byte_Source {
public:
  explicit Fd_Source(int fd) : fd_(fd) {}
  long read(char* buffer, std::size_t size) override {
    if (size > static_cast<std::size_t>(LONG_MAX)) size = static_cast<std::size_t>(LONG_MAX);
    for (;;) {
      const ssize_t got = ::read(fd_, buffer, size);
      if (got >= 0) return static_cast<long>(got);
      if (errno == EINTR) continue;
      error_ = std::strerror(errno);
      return -1;
    }
  }

private:
  int fd_;
};

// Member names are bytes, told as they are: libarchive turns a pax header's
// UTF-8 names into the thread's locale, and in the C locale a name it cannot
// convert is a warning. Within the archive's calls the thread's character set
// is UTF-8, so that such a name comes through unchanged.
class Utf8_Names {
public:
  Utf8_Names() {
    static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    if (utf8) previous_ = uselocale(utf8);
  }
  ~Utf8_Names() {
    if (previous_) uselocale(previous_);
  }
  Utf8_Names(const Utf8_Names&) = delete;
  Utf8_Names& operator=(const Utf8_Names&) = delete;

private:
  locale_t previous_ = static_cast<locale_t>(0);
};

void One_Line(std::string& text) {
  for (char& c : text)
    if (c == '\n' || c == '\r') c = ' ';
}

}  // namespace

Tar_Archive::Tar_Archive() : data_(*this) {}

Tar_Archive::~Tar_Archive() {
  if (archive_) archive_read_free(archive_);
  if (fd_ >= 0) ::close(fd_);
}

std::string Tar_Archive::Detail() const {
  // The stream's own reason, when it failed, over what libarchive makes of
  // the bytes that stopped coming.
  if (!feed_error_.empty()) return feed_error_;
  const char* detail = archive_ ? archive_error_string(archive_) : nullptr;
  return detail ? detail : "";
}

void Tar_Archive::Set_Error(const std::string& what) {
  const std::string detail = Detail();
  error_ = detail.empty() ? what : what + ": " + detail;
  One_Line(error_);
}

long Tar_Archive::Feed(struct archive* a, void* self, const void** buffer) {
  Tar_Archive& t = *static_cast<Tar_Archive*>(self);
  char* out = t.feed_buffer_.get();
  *buffer = out;
  std::size_t used = 0;
  while (t.feed_error_.empty() && used < kBlock) {
    const std::size_t piece = t.careful_ ? kPiece : kBlock - used;
    const long got = t.feed_->read(out + used, piece);
    if (got < 0) {
      if (!t.careful_ && t.Reread(t.delivered_ + used)) continue;
      t.feed_error_ = t.feed_->error().empty() ? "read failed" : t.feed_->error();
      break;
    }
    if (got == 0) break;
    used += static_cast<std::size_t>(got);
  }
  t.delivered_ += used;
  // What came before a failure is handed on; the failure with the next call.
  if (used == 0 && !t.feed_error_.empty()) {
    archive_set_error(a, EIO, "%s", t.feed_error_.c_str());
    return -1;
  }
  return static_cast<long>(used);
}

bool Tar_Archive::Reread(std::size_t skip) {
  careful_ = true;
  if (!decoded_ || !decoded_->compressed() || !rewindable_ || ::lseek(fd_, 0, SEEK_SET) != 0) return false;
  decoded_.reset();
  file_.reset(new Fd_Source(fd_));
  decoded_.reset(new Decoded_Source(*file_));
  if (!decoded_->open()) return false;
  feed_ = decoded_.get();
  // The same bytes as before, up to where the failure was met.
  char* scratch = feed_buffer_.get() + kBlock;
  while (skip > 0) {
    const long got = feed_->read(scratch, skip < kBlock ? skip : kBlock);
    if (got <= 0) return false;
    skip -= static_cast<std::size_t>(got);
  }
  return true;
}

bool Tar_Archive::open(const std::string& path) {
  const Utf8_Names names;
  path_ = path;
  // Opened here, so that a missing file is named with the system's reason.
  fd_ = Open_For_Reading(path);
  if (fd_ < 0) {
    error_ = std::string("cannot open: ") + std::strerror(errno);
    return false;
  }
  struct stat st;
  if (::fstat(fd_, &st) != 0) {
    error_ = std::string("cannot open: ") + std::strerror(errno);
    return false;
  }
  if (S_ISDIR(st.st_mode)) {
    error_ = "cannot open: is a directory";
    return false;
  }
  archive_ = archive_read_new();
  if (!archive_) {
    error_ = "out of memory";
    return false;
  }
  archive_read_support_filter_all(archive_);
  archive_read_support_format_tar(archive_);

  // Gzip is decompressed and checked by the reading interface's stream.
  file_.reset(new Fd_Source(fd_));
  decoded_.reset(new Decoded_Source(*file_));
  if (!decoded_->open()) {
    error_ = "cannot read: " + file_->error();
    return false;
  }
  rewindable_ = S_ISREG(st.st_mode);
  int rc;
  if (!decoded_->compressed() && ::lseek(fd_, 0, SEEK_SET) == 0) {
    // libarchive reads a plain file itself, and skips by seeking.
    rc = archive_read_open_fd(archive_, fd_, kBlock);
  } else {
    feed_ = decoded_.get();
    feed_buffer_.reset(new char[2 * kBlock]);  // the second half: scratch for Reread
    rc = archive_read_open(archive_, this, nullptr, &Tar_Archive::Feed, nullptr);
  }
  if (rc != ARCHIVE_OK) {
    Set_Error("cannot open archive");
    return false;
  }
  return true;
}

bool Tar_Archive::Drain() {
  // The archive's end is no stream's end: the rest of the gzip stream (the
  // tar padding, then its trailer) must still check out.
  if (!decoded_ || !decoded_->compressed()) return true;
  if (feed_error_.empty()) {
    for (;;) {
      const long got = feed_->read(feed_buffer_.get(), kBlock);
      if (got == 0) return true;
      if (got < 0) {
        feed_error_ = feed_->error().empty() ? "read failed" : feed_->error();
        break;
      }
    }
  }
  error_ = "cannot read archive after its last member: " + feed_error_;
  One_Line(error_);
  return false;
}

Tar_Archive::Step Tar_Archive::next(Tar_Member& member) {
  const Utf8_Names names;
  member = Tar_Member();
  if (!archive_ || failed_) return Step::Failed;
  error_.clear();
  archive_entry* entry = nullptr;
  int rc;
  if (pending_) {
    rc = pending_rc_;
    entry = pending_entry_;
    pending_ = false;
  } else {
    rc = archive_read_next_header(archive_, &entry);
    if (rc == ARCHIVE_RETRY) {
      // A damaged header: libarchive looks for the next good one block by
      // block. The whole stretch is one failure, given before what follows.
      std::string detail = Detail();
      if (detail.empty()) detail = "damaged header";
      do {
        rc = archive_read_next_header(archive_, &entry);
      } while (rc == ARCHIVE_RETRY);
      pending_ = true;
      pending_rc_ = rc;
      pending_entry_ = entry;
      error_ = (last_name_.empty() ? std::string("damaged header at the start of the archive")
                                   : "damaged header after member " + last_name_) +
               " (" + detail + "): what it held is not read";
      One_Line(error_);
      member.index = headers_++;
      return Step::Damaged;
    }
  }
  if (rc == ARCHIVE_EOF) {
    if (Drain()) return Step::End;
    failed_ = true;
    return Step::Failed;
  }
  if (rc == ARCHIVE_FATAL || !entry || (rc != ARCHIVE_OK && rc != ARCHIVE_WARN && rc != ARCHIVE_FAILED)) {
    Set_Error(last_name_.empty() ? "cannot read archive" : "cannot read archive after member " + last_name_);
    failed_ = true;
    return Step::Failed;
  }
  const char* name = archive_entry_pathname(entry);
  member.name = name ? name : "";
  member.index = headers_++;
  last_name_ = member.name;
  if (track_names_) last_index_[member.name] = member.index;
  if (rc != ARCHIVE_OK) {
    // Read with a warning, or a member libarchive cannot give: reported,
    // never read, and the walk goes on.
    Set_Error(rc == ARCHIVE_WARN ? "member header read with a warning" : "cannot read member header");
    return Step::Damaged;
  }
  const char* link = archive_entry_hardlink(entry);
  member.size = archive_entry_size_is_set(entry) ? static_cast<long long>(archive_entry_size(entry)) : -1;
  if (link) member.link_to = link;
  // A hard link written with data of its own (pax allows it) reads as any file.
  member.regular = archive_entry_filetype(entry) == AE_IFREG && (!link || member.size > 0);
  return Step::Member;
}

long Tar_Archive::Member_Source::read(char* buffer, std::size_t size) {
  if (owner_.failed_) {
    error_ = owner_.error_;
    return -1;
  }
  if (size > static_cast<std::size_t>(LONG_MAX)) size = static_cast<std::size_t>(LONG_MAX);
  const la_ssize_t got = archive_read_data(owner_.archive_, buffer, size);
  if (got < 0) {
    // Any status short of data: the member is not read, nor what follows.
    owner_.Set_Error("cannot read archive");
    owner_.failed_ = true;
    error_ = owner_.error_;
    return -1;
  }
  return static_cast<long>(got);
}

bool Tar_Archive::read_all(std::string& bytes) {
  bytes.clear();
  std::size_t used = 0;
  for (;;) {
    if (bytes.size() - used < kBlock) bytes.resize(used + kBlock);
    const long got = data_.read(&bytes[used], bytes.size() - used);
    if (got < 0) return false;
    if (got == 0) break;
    used += static_cast<std::size_t>(got);
  }
  bytes.resize(used);
  return true;
}

bool Tar_Archive::Scan_Links(const std::string& target, std::size_t before, std::size_t limit, Link_Scan& scan) {
  // From where the second pass is up to `before`: the last member of that
  // name in the stretch is the one a link at `before` means.
  Tar_Member m;
  while (links_next_ < before) {
    const Step step = links_->next(m);
    if (step == Step::End) {
      links_next_ = before;
      break;
    }
    if (step == Step::Failed) {
      scan.why = "hard link to " + target + ": " + links_->error();
      return false;
    }
    links_next_ = m.index + 1;
    if (step != Step::Member || m.name != target) continue;
    if (m.regular) {
      if (m.size > static_cast<long long>(limit)) {
        scan.found = Link_Scan::Found::Too_Big;
        continue;
      }
      if (!links_->read_all(scan.bytes)) {
        scan.why = "hard link to " + target + ": " + links_->error();
        return false;
      }
      scan.found = Link_Scan::Found::Data;
    } else if (!m.link_to.empty()) {
      scan.found = Link_Scan::Found::Link;
      scan.link = m;
    } else {
      scan.found = Link_Scan::Found::None;
    }
  }
  return true;
}

bool Tar_Archive::Reopen_Links(std::string& why, const std::string& target) {
  links_.reset(new Tar_Archive);
  links_->track_names_ = false;
  links_next_ = 0;
  if (links_->open(path_)) return true;
  why = "hard link to " + target + ": " + links_->error();
  links_.reset();
  return false;
}

bool Tar_Archive::read_link_target(const Tar_Member& link, std::size_t limit, std::string& bytes, std::string& why) {
  // The walk knows where the last member of the target's name is: the
  // second pass goes straight there, kept from one link to the next, and is
  // started again only when a target lies behind it. Links that follow
  // their targets in order (a tree archived with a linked copy of it) read
  // the archive twice at most.
  const auto last = last_index_.find(link.link_to);
  if (last == last_index_.end() || last->second >= link.index) {
    why = "hard link to " + link.link_to + ", which is no member before it in the archive";
    return false;
  }
  const std::size_t at = last->second;
  if ((!links_ || links_next_ > at) && !Reopen_Links(why, link.link_to)) return false;
  Tar_Member m;
  while (links_next_ <= at) {
    const Step step = links_->next(m);
    if (step == Step::End || step == Step::Failed) {
      why = "hard link to " + link.link_to + ": " +
            (step == Step::End ? std::string("the archive ended before it") : links_->error());
      links_.reset();
      return false;
    }
    links_next_ = m.index + 1;
  }
  if (m.name == link.link_to && m.regular) {
    if (m.size > static_cast<long long>(limit)) {
      why = "hard link to " + link.link_to + ", which is larger than " + std::to_string(limit >> 20) +
            " MiB: not read";
      return false;
    }
    if (links_->read_all(bytes)) return true;
    why = "hard link to " + link.link_to + ": " + links_->error();
    links_.reset();
    return false;
  }
  if (m.name != link.link_to || m.link_to.empty()) {
    why = "hard link to " + link.link_to + ", which is no regular file before it in the archive";
    return false;
  }
  // A link to a link: searched for, hop by hop.
  return Follow_Links(m, limit, bytes, why);
}

bool Tar_Archive::Follow_Links(const Tar_Member& link, std::size_t limit, std::string& bytes, std::string& why) {
  std::string target = link.link_to;
  std::size_t before = link.index;
  for (int hop = 0; hop < kLinkHops; hop++) {
    // A second pass over the archive, kept between links: when each link's
    // target lies ahead of the last one (as in a tree archived with its
    // copy), the whole archive is read twice at most.
    Link_Scan scan;
    if (links_ && links_next_ <= before && !Scan_Links(target, before, limit, scan)) {
      why = scan.why;
      return false;
    }
    if (scan.found == Link_Scan::Found::None) {
      // Not in the stretch since the last link: from the start again.
      if (!Reopen_Links(why, target)) return false;
      if (!Scan_Links(target, before, limit, scan)) {
        why = scan.why;
        return false;
      }
    }
    switch (scan.found) {
      case Link_Scan::Found::Data:
        bytes = std::move(scan.bytes);
        return true;
      case Link_Scan::Found::Too_Big:
        why = "hard link to " + target + ", which is larger than " + std::to_string(limit >> 20) +
              " MiB: not read";
        return false;
      case Link_Scan::Found::None:
        why = "hard link to " + target + ", which is no regular file before it in the archive";
        return false;
      case Link_Scan::Found::Link:
        target = scan.link.link_to;
        before = scan.link.index;
        break;
    }
  }
  why = "hard link to " + link.link_to + ": more than " + std::to_string(kLinkHops) + " links in a row";
  return false;
}

namespace {

// One member's data: straight from its archive, or a hard link's target
// held in memory.
class Tar_Member_Source : public Byte_Source {
public:
  long read(char* buffer, std::size_t size) override {
    if (!linked) {
      const long got = archive.data().read(buffer, size);
      if (got < 0) error_ = archive.data().error();
      return got;
    }
    const std::size_t n = std::min(size, bytes.size() - pos);
    std::memcpy(buffer, bytes.data() + pos, n);
    pos += n;
    return static_cast<long>(n);
  }

  Tar_Archive archive;
  bool linked = false;
  std::string bytes;
  std::size_t pos = 0;
};

}  // namespace

std::unique_ptr<Byte_Source> Open_Tar_Member(const std::string& path, std::size_t index, std::size_t link_limit,
                                             std::string& error) {
  auto source = std::make_unique<Tar_Member_Source>();
  Tar_Archive& archive = source->archive;
  if (!archive.open(path)) {
    error = archive.error();
    return nullptr;
  }
  Tar_Member member;
  for (;;) {
    const Tar_Archive::Step step = archive.next(member);
    if (step == Tar_Archive::Step::End) {
      error = "the archive has no member " + std::to_string(index + 1) + " (it changed)";
      return nullptr;
    }
    if (step == Tar_Archive::Step::Failed || (member.index == index && step == Tar_Archive::Step::Damaged)) {
      error = archive.error();
      return nullptr;
    }
    if (member.index == index) break;
  }
  if (!member.regular && !member.link_to.empty()) {
    source->linked = true;
    if (!archive.read_link_target(member, link_limit, source->bytes, error)) return nullptr;
  } else if (!member.regular) {
    error = "member " + member.name + " is not a regular file (the archive changed)";
    return nullptr;
  }
  return source;
}

}  // namespace quendle
