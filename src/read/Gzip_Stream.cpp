#include "read/Gzip_Stream.h"

#include <zlib.h>

#include <climits>
#include <cstring>
#include <new>

#ifdef QUENDLE_HAVE_ISAL
#include <isa-l/igzip_lib.h>
#endif

namespace quendle {

namespace {

const std::size_t kInputSize = 1 << 16;

const std::string kTruncated = "gzip stream is truncated";
const char* const kTrailing = "trailing data after the gzip stream is not gzip";

// One reason for every kind of damage: the decoders do not tell the same
// kinds apart (a damaged block one calls invalid, the other may decode into
// bytes whose CRC-32 then fails).
const char* Reason(Member_Inflater::Result r) {
  return r == Member_Inflater::Result::No_Memory ? "out of memory while decompressing" : "corrupt gzip data";
}

// ---- zlib ------------------------------------------------------------------------

class Zlib_Inflater : public Member_Inflater {
public:
  Zlib_Inflater() {
    // 16 + 15: gzip wrapper only, largest window.
    ready_ = inflateInit2(&z_, 16 + MAX_WBITS) == Z_OK;
  }
  ~Zlib_Inflater() override {
    if (ready_) inflateEnd(&z_);
  }
  bool ready() const override { return ready_; }
  bool reads_header() const override { return true; }
  void start_member() override { inflateReset(&z_); }

  Result run(const unsigned char*& in, std::size_t& in_size, unsigned char*& out,
             std::size_t& out_size) override {
    const uInt in_n = in_size > UINT_MAX ? UINT_MAX : static_cast<uInt>(in_size);
    const uInt out_n = out_size > UINT_MAX ? UINT_MAX : static_cast<uInt>(out_size);
    z_.next_in = const_cast<Bytef*>(in);
    z_.avail_in = in_n;
    z_.next_out = out;
    z_.avail_out = out_n;
    const int rc = inflate(&z_, Z_NO_FLUSH);
    in += in_n - z_.avail_in;
    in_size -= in_n - z_.avail_in;
    out += out_n - z_.avail_out;
    out_size -= out_n - z_.avail_out;
    switch (rc) {
      case Z_STREAM_END: return Result::Member_End;
      case Z_OK:
      case Z_BUF_ERROR: return Result::Going;
      case Z_MEM_ERROR: return Result::No_Memory;
      default: break;
    }
    // zlib names the fault only in its message.
    const char* msg = z_.msg ? z_.msg : "";
    static const char* const kHeader[] = {"incorrect header check", "unknown compression method",
                                          "unknown header flags set", "header crc mismatch"};
    for (const char* h : kHeader)
      if (std::strcmp(msg, h) == 0) return Result::Bad_Header;
    if (std::strcmp(msg, "incorrect data check") == 0 || std::strcmp(msg, "incorrect length check") == 0)
      return Result::Bad_Check;
    return Result::Bad_Data;
  }

private:
  z_stream z_{};
  bool ready_ = false;
};

// ---- ISA-L -----------------------------------------------------------------------

#ifdef QUENDLE_HAVE_ISAL
class Isal_Inflater : public Member_Inflater {
public:
  Isal_Inflater() : state_(new (std::nothrow) inflate_state) {
    if (state_) isal_inflate_init(state_.get());
  }
  bool ready() const override { return state_ != nullptr; }
  // Its own header parsing fails a sound header CRC-16 that arrives over
  // more than one call, so the stream reads the header.
  bool reads_header() const override { return false; }
  void start_member() override {
    isal_inflate_reset(state_.get());
    // Deflate data, then the trailer's CRC-32 and length checked.
    state_->crc_flag = ISAL_GZIP_NO_HDR_VER;
    state_->hist_bits = 0;
  }

  Result run(const unsigned char*& in, std::size_t& in_size, unsigned char*& out,
             std::size_t& out_size) override {
    inflate_state& s = *state_;
    const uint32_t in_n = in_size > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(in_size);
    const uint32_t out_n = out_size > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(out_size);
    s.next_in = const_cast<uint8_t*>(in);
    s.avail_in = in_n;
    s.next_out = out;
    s.avail_out = out_n;
    const int rc = isal_inflate(&s);
    in += in_n - s.avail_in;
    in_size -= in_n - s.avail_in;
    out += out_n - s.avail_out;
    out_size -= out_n - s.avail_out;
    switch (rc) {
      case ISAL_DECOMP_OK:
      case ISAL_END_INPUT:
      case ISAL_OUT_OVERFLOW:
        return s.block_state == ISAL_BLOCK_FINISH ? Result::Member_End : Result::Going;
      case ISAL_INVALID_WRAPPER:
      case ISAL_UNSUPPORTED_METHOD: return Result::Bad_Header;
      case ISAL_INCORRECT_CHECKSUM: return Result::Bad_Check;
      default: return Result::Bad_Data;
    }
  }

private:
  std::unique_ptr<inflate_state> state_;
};
#endif

}  // namespace

Gzip_Decoder Default_Gzip_Decoder() {
#ifdef QUENDLE_HAVE_ISAL
  return Gzip_Decoder::Isal;
#else
  return Gzip_Decoder::Zlib;
#endif
}

bool Gzip_Decoder_Built(Gzip_Decoder decoder) {
#ifdef QUENDLE_HAVE_ISAL
  (void)decoder;
  return true;
#else
  return decoder == Gzip_Decoder::Zlib;
#endif
}

const char* Gzip_Decoder_Name(Gzip_Decoder decoder) { return decoder == Gzip_Decoder::Isal ? "ISA-L" : "zlib"; }

bool Gzip_Failure_Has_Line(const std::string& reason) {
  return reason != Reason(Member_Inflater::Result::Bad_Data) && reason != kTrailing;
}

std::unique_ptr<Member_Inflater> Make_Member_Inflater(Gzip_Decoder decoder) {
  if (decoder == Gzip_Decoder::Zlib) return std::unique_ptr<Member_Inflater>(new Zlib_Inflater);
#ifdef QUENDLE_HAVE_ISAL
  return std::unique_ptr<Member_Inflater>(new Isal_Inflater);
#else
  return nullptr;
#endif
}

// ---- the stream ------------------------------------------------------------------

Gzip_Stream::Gzip_Stream(Byte_Source& compressed, Gzip_Decoder decoder)
    : compressed_(compressed), inflater_(Make_Member_Inflater(decoder)), in_(new unsigned char[kInputSize]) {}

Gzip_Stream::~Gzip_Stream() = default;

// At least `keep` bytes at next_ unless the input ends first. False when the
// compressed source fails.
bool Gzip_Stream::Fill(std::size_t keep) {
  while (avail_ < keep && !input_done_) {
    if (next_ != in_.get()) {
      if (avail_ > 0) std::memmove(in_.get(), next_, avail_);
      next_ = in_.get();
    }
    const long got = compressed_.read(reinterpret_cast<char*>(in_.get()) + avail_, kInputSize - avail_);
    if (got < 0) return false;
    if (got == 0) input_done_ = true;
    avail_ += static_cast<std::size_t>(got);
  }
  return true;
}

// Over n bytes, or up to and past a NUL; the header CRC follows them. False
// when the input ends or fails first (input_done_ tells which).
bool Gzip_Stream::Skip(std::size_t n, unsigned long& crc, bool to_nul) {
  for (;;) {
    if (avail_ == 0) {
      if (!Fill(1) || avail_ == 0) return false;
    }
    std::size_t take = avail_;
    bool done = false;
    if (to_nul) {
      const void* nul = std::memchr(next_, 0, avail_);
      if (nul) {
        take = static_cast<std::size_t>(static_cast<const unsigned char*>(nul) - next_) + 1;
        done = true;
      }
    } else {
      if (take >= n) {
        take = n;
        done = true;
      }
      n -= take;
    }
    crc = crc32(crc, next_, static_cast<uInt>(take));
    next_ += take;
    avail_ -= take;
    if (done) return true;
  }
}

std::string Gzip_Stream::Skip_Header() {
  // Fixed part: magic, method, flags, time, extra flags, system.
  if (!Fill(10)) return compressed_.error();
  if (avail_ < 10) return kTruncated;
  const unsigned flags = next_[3];
  unsigned long crc = crc32(0L, Z_NULL, 0);
  const auto cut = [&]() -> std::string { return input_done_ ? kTruncated : compressed_.error(); };
  if (!Skip(10, crc, false)) return cut();
  if (flags & 0x04) {
    if (!Fill(2)) return compressed_.error();
    if (avail_ < 2) return kTruncated;
    const std::size_t extra = next_[0] | (static_cast<std::size_t>(next_[1]) << 8);
    if (!Skip(2, crc, false)) return cut();
    if (extra > 0 && !Skip(extra, crc, false)) return cut();
  }
  if ((flags & 0x08) && !Skip(0, crc, true)) return cut();
  if ((flags & 0x10) && !Skip(0, crc, true)) return cut();
  if (flags & 0x02) {
    if (!Fill(2)) return compressed_.error();
    if (avail_ < 2) return kTruncated;
    const unsigned stored = next_[0] | (static_cast<unsigned>(next_[1]) << 8);
    next_ += 2;
    avail_ -= 2;
    if (stored != (crc & 0xffff)) return Reason(Member_Inflater::Result::Bad_Header);
  }
  return std::string();
}

long Gzip_Stream::read(char* buffer, std::size_t size) {
  if (!inflater_ || !inflater_->ready()) {
    error_ = "cannot start the gzip decompressor";
    return -1;
  }
  if (!error_.empty()) return -1;
  if (!pending_error_.empty()) {
    error_ = pending_error_;
    return -1;
  }
  if (finished_ || size == 0) return 0;
  if (size > static_cast<std::size_t>(LONG_MAX)) size = static_cast<std::size_t>(LONG_MAX);
  unsigned char* out = reinterpret_cast<unsigned char*>(buffer);
  std::size_t room = size;
  // A cut stream hands out what it decoded first and fails with the next
  // read, so that a reader sees the text up to where the stream ends. Damage
  // fails at once: the bytes decoded since the last read are not to be
  // trusted, and they are withheld.
  auto fail = [&](const std::string& reason) -> long {
    if (room < size && reason == kTruncated) {
      pending_error_ = reason;
      return static_cast<long>(size - room);
    }
    // A source that fails without a reason still leaves the stream failed.
    error_ = reason.empty() ? "read failed" : reason;
    return -1;
  };
  while (room > 0) {
    if (at_member_start_) {
      if (!first_member_) {
        // What follows a member: another member, zero padding, or the end.
        for (;;) {
          while (avail_ > 0 && *next_ == 0) {
            next_++;
            avail_--;
          }
          if (avail_ > 0 || input_done_) break;
          if (!Fill(1)) return fail(compressed_.error());
        }
        if (avail_ == 0) {
          finished_ = true;
          break;
        }
      }
      // Magic, method (deflate) and flags: checked here so that both
      // decoders give the same reason.
      if (!Fill(4)) return fail(compressed_.error());
      const bool magic = (avail_ < 1 || next_[0] == 0x1f) && (avail_ < 2 || next_[1] == 0x8b);
      if (!first_member_ && (avail_ < 2 || !magic)) return fail(kTrailing);
      if (avail_ == 0) return fail(kTruncated);
      if (!magic) return fail(Reason(Member_Inflater::Result::Bad_Header));
      if (avail_ < 4) return fail(kTruncated);
      if (next_[2] != 8 || (next_[3] & 0xe0) != 0) return fail(Reason(Member_Inflater::Result::Bad_Header));
      if (!inflater_->reads_header()) {
        const std::string failure = Skip_Header();
        if (!failure.empty()) return fail(failure);
      }
      inflater_->start_member();
      at_member_start_ = false;
      first_member_ = false;
    }
    if (avail_ == 0 && !input_done_) {
      if (!Fill(1)) return fail(compressed_.error());
      continue;
    }
    const std::size_t had_in = avail_;
    const std::size_t had_room = room;
    const Member_Inflater::Result r = inflater_->run(next_, avail_, out, room);
    if (r == Member_Inflater::Result::Member_End) {
      at_member_start_ = true;
      continue;
    }
    if (r != Member_Inflater::Result::Going) return fail(Reason(r));
    if (avail_ == had_in && room == had_room) {
      // At the end of the input a decoder may still hold decoded bytes; once
      // it gives none, the member is cut short. Elsewhere input and room to
      // spare with nothing moved would loop for ever.
      if (avail_ == 0) return fail(kTruncated);
      return fail(Reason(Member_Inflater::Result::Bad_Data));
    }
  }
  return static_cast<long>(size - room);
}

}  // namespace quendle
