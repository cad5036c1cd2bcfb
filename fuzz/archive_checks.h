// The checks of the archive fuzz target, which the normal test run also
// replays on the saved inputs. The bytes (after one leading byte of choices)
// are written to a file that the batch encoder reads as an archive, plain or
// wrapped in gzip, under an archive name or a structure name; the check
// returns an empty string when every property holds, else a description of
// the first that failed.
//
// Properties: no crash; every result names the archive or one of its
// members; a failure is one non-empty line; a member read is read exactly:
// its chains and letters are those of the member's bytes (for a hard link,
// the bytes of the member it links to) as the archive holds them, read
// alone; and a run without a failure read every structure member, in
// archive order, from an archive that was clean to its end.
#ifndef QUENDLE_FUZZ_ARCHIVE_CHECKS_H
#define QUENDLE_FUZZ_ARCHIVE_CHECKS_H

#include <cstddef>
#include <cstdint>
#include <string>

std::string Check_Archive_Input(const std::uint8_t* data, std::size_t size);

#endif
