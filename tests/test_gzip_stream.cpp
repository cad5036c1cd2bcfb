// The gzip stream with each decoder: what a stream gives back, how it fails,
// and that zlib and ISA-L agree byte for byte on every case (when the build
// has ISA-L).
#include <gtest/gtest.h>
#include <zlib.h>

#include <dirent.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "read/Gzip_Stream.h"
#include "gzip_bytes.h"
#include "piece_source.h"
#include "tool_runner.h"

namespace {

using quendle::Gzip_Decoder;

const std::string kData = QUENDLE_TEST_DATA;
const std::string kExamples = QUENDLE_EXAMPLES;

// One gzip member of `bytes`.
std::string Gzip(const std::string& bytes, int level = 6) { return quendle_test::Gzip_Member(bytes, level); }

using quendle_test::Piece_Source;

struct Decoded {
  std::string bytes;
  std::string error;
  // Bytes handed out by the read that came before the failure.
  std::size_t reads = 0;
};

Decoded Decode(const std::string& gz, Gzip_Decoder decoder, std::size_t in_piece = 1 << 16,
               std::size_t out_piece = 1 << 16) {
  Piece_Source source(gz, in_piece);
  quendle::Gzip_Stream stream(source, decoder);
  Decoded d;
  std::string buffer(out_piece, '\0');
  for (;;) {
    const long got = stream.read(&buffer[0], out_piece);
    if (got < 0) {
      d.error = stream.error();
      break;
    }
    if (got == 0) break;
    d.reads++;
    d.bytes.append(buffer, 0, static_cast<std::size_t>(got));
  }
  return d;
}

std::vector<Gzip_Decoder> Decoders() {
  std::vector<Gzip_Decoder> all{Gzip_Decoder::Zlib};
  if (quendle::Gzip_Decoder_Built(Gzip_Decoder::Isal)) all.push_back(Gzip_Decoder::Isal);
  return all;
}

// The bytes `s` and `intact` share as far as the shorter goes.
bool Agree(const std::string& s, const std::string& intact) {
  const std::size_t n = std::min(s.size(), intact.size());
  return s.compare(0, n, intact, 0, n) == 0;
}

// Both decoders give the same; returns zlib's outcome. Damaged data is the
// one case where they may part: what they hand out agrees with `intact`
// (the text the bytes before the damage hold), but what they decode from
// the damaged bytes until they notice is their own, and where the stream is
// also cut one may call it cut before it can tell the damage.
Decoded Both(const std::string& gz, std::size_t in_piece = 1 << 16, std::size_t out_piece = 1 << 16,
             const std::string* intact = nullptr) {
  const Decoded z = Decode(gz, Gzip_Decoder::Zlib, in_piece, out_piece);
  if (quendle::Gzip_Decoder_Built(Gzip_Decoder::Isal)) {
    const Decoded i = Decode(gz, Gzip_Decoder::Isal, in_piece, out_piece);
    const bool damaged = z.error == "corrupt gzip data" || i.error == "corrupt gzip data";
    if (damaged && intact) {
      // Damaged and cut short: one may tell the damage where the other waits
      // for more input.
      EXPECT_TRUE(z.error == i.error || z.error == "gzip stream is truncated" ||
                  i.error == "gzip stream is truncated")
          << z.error << " / " << i.error;
    } else {
      EXPECT_EQ(i.error, z.error);
    }
    if (damaged && intact) {
      EXPECT_TRUE(Agree(z.bytes, *intact) && Agree(i.bytes, *intact))
          << z.bytes.size() << " and " << i.bytes.size() << " bytes, " << intact->size() << " intact";
    } else if (z.error == "gzip stream is truncated" && i.bytes != z.bytes) {
      // ISA-L may stop a symbol or two short of zlib on a cut stream.
      EXPECT_LT(i.bytes.size(), z.bytes.size());
      EXPECT_LE(z.bytes.size() - i.bytes.size(), 1024u);
      EXPECT_TRUE(Agree(z.bytes, i.bytes));
    } else {
      EXPECT_EQ(i.bytes.size(), z.bytes.size());
      EXPECT_TRUE(i.bytes == z.bytes);
    }
  }
  return z;
}

// A few hundred PDB-like lines: text that compresses as real files do.
std::string Text(int lines, int seed = 0) {
  std::string s;
  char line[96];
  for (int i = 1; i <= lines; i++) {
    std::snprintf(line, sizeof line, "ATOM  %5d  CA  ALA A%4d    %8.3f%8.3f%8.3f  1.00 10.00           C\n", i,
                  i, 3.8 * i + seed, 0.5 * (i % 7), -1.25 * (i % 3));
    s += line;
  }
  return s;
}

TEST(GzipStream, BuildHasTheDefaultDecoder) {
  EXPECT_TRUE(quendle::Gzip_Decoder_Built(quendle::Default_Gzip_Decoder()));
  EXPECT_TRUE(quendle::Gzip_Decoder_Built(Gzip_Decoder::Zlib));
  std::printf("gzip decoders: zlib%s; default %s\n",
              quendle::Gzip_Decoder_Built(Gzip_Decoder::Isal) ? " and ISA-L" : " only",
              quendle::Gzip_Decoder_Name(quendle::Default_Gzip_Decoder()));
}

// Framing: members, padding, what may follow, and each way of failing.
TEST(GzipStream, FramingCasesAlikeInBothDecoders) {
  const std::string a = Text(40), b = Text(7, 1);
  const std::string ga = Gzip(a), gb = Gzip(b, 1);
  std::string bad_crc = ga, bad_length = ga, bad_method = ga, reserved_flag = ga, bad_deflate = ga;
  bad_crc[ga.size() - 6] ^= 0x55;
  bad_length[ga.size() - 2] ^= 0x01;
  bad_method[2] = 7;
  reserved_flag[3] = 0x20;
  bad_deflate[10] = static_cast<char>(0xff);  // block type 3 does not exist
  // A header with a name, a comment, extra field and its own CRC-16.
  std::string full_header("\x1f\x8b\x08\x1e\0\0\0\0\0\x03\x04\0abcdname\0comment\0", 29);
  const uLong hcrc = crc32(0, reinterpret_cast<const Bytef*>(full_header.data()), full_header.size());
  full_header.push_back(static_cast<char>(hcrc & 0xff));
  full_header.push_back(static_cast<char>((hcrc >> 8) & 0xff));
  const std::string with_header = full_header + ga.substr(10);
  std::string bad_hcrc = with_header;
  bad_hcrc[full_header.size() - 1] ^= 0x10;
  const char* const truncated = "gzip stream is truncated";
  const char* const trailing = "trailing data after the gzip stream is not gzip";
  const char* const corrupt = "corrupt gzip data";
  struct Case {
    const char* name;
    std::string gz;
    std::string bytes;  // what comes out before the end or the cut; at most this before damage
    std::string error;
  } cases[] = {
      {"one member", ga, a, ""},
      {"two members", ga + gb, a + b, ""},
      {"an empty member between", ga + Gzip("") + gb, a + b, ""},
      {"zero padding after", ga + std::string(1000, '\0'), a, ""},
      {"zero padding between", ga + std::string(3, '\0') + gb, a + b, ""},
      {"name, comment, extra field, header CRC", with_header, a, ""},
      {"nothing", "", "", truncated},
      {"magic alone", "\x1f\x8b", "", truncated},
      {"not gzip", "hello, world", "", corrupt},
      {"cut in the trailer", ga.substr(0, ga.size() - 3), a, truncated},
      {"second member cut after its header", ga + gb.substr(0, 10), a, truncated},
      {"second magic alone", ga + "\x1f\x8b", a, truncated},
      {"one byte after", ga + "\x1f", a, trailing},
      {"garbage after", ga + "garbage", a, trailing},
      {"garbage after padding", ga + std::string(5, '\0') + "x", a, trailing},
      {"CRC mismatch", bad_crc, a, corrupt},
      {"length mismatch", bad_length, a, corrupt},
      {"method other than deflate", bad_method, "", corrupt},
      {"reserved flag", reserved_flag, "", corrupt},
      {"header CRC mismatch", bad_hcrc, "", corrupt},
      {"invalid block type", bad_deflate, "", corrupt},
      {"bad member after a good one", ga + bad_method, a, corrupt},
  };
  // Cut anywhere in the optional fields: cut, for both.
  for (std::size_t n = 0; n <= full_header.size() + 2; n++) {
    SCOPED_TRACE("header cut at " + std::to_string(n));
    EXPECT_EQ(Both(with_header.substr(0, n), n % 2 ? 1 : 3, 7).error, truncated);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::size_t piece : {std::size_t(1), std::size_t(5), std::size_t(1) << 16}) {
      SCOPED_TRACE(piece);
      const Decoded d = Both(c.gz, piece, piece == 1 ? 7 : piece);
      EXPECT_EQ(d.error, c.error);
      if (c.error.empty() || c.error == truncated) {
        EXPECT_TRUE(d.bytes == c.bytes) << d.bytes.size() << " bytes";
      } else {
        // The bytes of the read that met the damage are withheld.
        EXPECT_TRUE(Agree(d.bytes, c.bytes) && d.bytes.size() <= c.bytes.size()) << d.bytes.size() << " bytes";
      }
    }
  }
}

// What was decoded before a cut comes out first; the failure follows with
// the next read and stays.
TEST(GzipStream, BytesBeforeAFailureComeFirst) {
  const std::string text = Text(300);
  const std::string gz = Gzip(text);
  for (Gzip_Decoder decoder : Decoders()) {
    SCOPED_TRACE(quendle::Gzip_Decoder_Name(decoder));
    const std::string cut = gz.substr(0, gz.size() / 2);
    quendle::Memory_Source source(cut.data(), cut.size());
    quendle::Gzip_Stream stream(source, decoder);
    std::string buffer(1 << 20, '\0');
    const long got = stream.read(&buffer[0], buffer.size());
    ASSERT_GT(got, 0);
    EXPECT_EQ(buffer.compare(0, static_cast<std::size_t>(got), text, 0, static_cast<std::size_t>(got)), 0);
    EXPECT_EQ(stream.read(&buffer[0], buffer.size()), -1);
    EXPECT_EQ(stream.error(), "gzip stream is truncated");
    EXPECT_EQ(stream.read(&buffer[0], buffer.size()), -1);
  }
}

// Every cut of a two-member stream, and every byte of it changed: the two
// decoders agree on the bytes and the failure each time. A cut gives back
// all the text its bytes hold.
TEST(GzipStream, EveryCutAndEveryChangedByteAlike) {
  const std::string a = Text(60), b = Text(20, 3);
  const std::string gz = Gzip(a, 9) + Gzip(b, 1);
  for (std::size_t n = 0; n <= gz.size(); n++) {
    SCOPED_TRACE("cut at " + std::to_string(n));
    const Decoded d = Both(gz.substr(0, n), n % 3 == 0 ? 1 : 4096, n % 2 == 0 ? 1 << 16 : 13);
    const std::size_t first = Gzip(a, 9).size();
    if (n == gz.size() || n == first) {
      EXPECT_EQ(d.error, "");
    } else if (n == first + 1) {
      EXPECT_EQ(d.error, "trailing data after the gzip stream is not gzip");  // a lone 1f
    } else {
      EXPECT_EQ(d.error, "gzip stream is truncated");
    }
    EXPECT_EQ((a + b).compare(0, d.bytes.size(), d.bytes), 0);
  }
  std::vector<std::string> intact;
  for (std::size_t i = 0; i < gz.size(); i++) intact.push_back(Decode(gz.substr(0, i), Gzip_Decoder::Zlib).bytes);
  for (std::size_t i = 0; i < gz.size(); i++) {
    for (int flip : {0x01, 0x80, 0xff}) {
      SCOPED_TRACE("byte " + std::to_string(i) + " ^ " + std::to_string(flip));
      std::string changed = gz;
      changed[i] ^= static_cast<char>(flip);
      Both(changed, i % 2 ? 1 << 16 : 3, 1 << 16, &intact[i]);
    }
  }
}

// Every file the tests and examples hold: a gzip file decodes to the same
// bytes with either decoder; any other file comes back from its gzip intact.
TEST(GzipStream, EveryFixtureAlike) {
  int files = 0;
  for (const std::string& dir : {kData, kExamples}) {
    DIR* d = opendir(dir.c_str());
    ASSERT_NE(d, nullptr) << dir;
    while (const dirent* e = readdir(d)) {
      const std::string path = dir + "/" + e->d_name;
      struct stat st;
      if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      SCOPED_TRACE(path);
      const std::string bytes = Read_File(path);
      const bool gz = bytes.size() >= 2 && bytes[0] == '\x1f' && bytes[1] == '\x8b';
      const Decoded whole = Both(gz ? bytes : Gzip(bytes));
      EXPECT_EQ(whole.error, "");
      if (!gz) {
        EXPECT_TRUE(whole.bytes == bytes);
      }
      const Decoded pieces = Both(gz ? bytes : Gzip(bytes), 777, 4093);
      EXPECT_TRUE(pieces.bytes == whole.bytes);
      files++;
    }
    closedir(d);
  }
  EXPECT_GT(files, 50);
}

// 256 MB of zeros from a quarter megabyte of gzip, 64 KiB at a time: nothing
// grows with the output.
TEST(GzipStream, LargeOutputInSmallReads) {
  const std::string member = Gzip(std::string(64 << 20, '\0'), 9);
  for (Gzip_Decoder decoder : Decoders()) {
    SCOPED_TRACE(quendle::Gzip_Decoder_Name(decoder));
    std::string bomb;
    for (int i = 0; i < 4; i++) bomb += member;
    quendle::Memory_Source source(bomb.data(), bomb.size());
    quendle::Gzip_Stream stream(source, decoder);
    std::string buffer(1 << 16, '\0');
    unsigned long long total = 0;
    bool zeros = true;
    for (;;) {
      const long got = stream.read(&buffer[0], buffer.size());
      ASSERT_GE(got, 0) << stream.error();
      if (got == 0) break;
      total += static_cast<unsigned long long>(got);
      zeros = zeros && buffer.find_first_not_of('\0') >= static_cast<std::size_t>(got);
    }
    EXPECT_EQ(total, 4ull << 26);
    EXPECT_TRUE(zeros);
  }
}

}  // namespace
