// Time-to-frame lookup through the tracking listing: lines with "TRACK" in
// columns 63-67 give a JST period (start hh mm ss in 35-40, end in 42-47) and the
// frame number taken at its start (49-54); one frame per second.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace lum {

// jst2fr: the frame taken at JST time IH:IM:IS, from the listing named by the
// 80-character field INFOF (trailing blanks dropped), read afresh from its
// beginning. The first TRACK line in file order that covers the time (both ends
// included) gives the frame; when none does, there is none (ISTAT 1). A time that is no time of day (a negative part, minutes or seconds
// outside 0-59) is covered by no period. A listing that cannot be opened or a
// TRACK line with a bad numeric field throws InputError naming file and line.
std::optional<int32_t> jst2fr(int32_t IH, int32_t IM, int32_t IS, const std::string& INFOF);

// The inverse: the JST time of day (hhmmss) at which frame `frame` was taken, from
// the first TRACK line whose period holds it; none when no period does.
std::optional<int32_t> frameToJst(int32_t frame, const std::string& INFOF);

// One TRACK line of the listing: its period in seconds of the JST day and the
// frame taken at its start.
struct TrackPeriod {
  int64_t start = 0, end = 0;
  int32_t firstFrame = 0;
};
// Every TRACK line of the listing, in file order (errors as jst2fr).
std::vector<TrackPeriod> trackPeriods(const std::string& INFOF);

// What the listing covers, for a message: "track.lst covers 10:00:00-10:59:59 JST
// (frames 1-3600)", several periods separated by commas (the first three, then
// how many more), or "track.lst holds no TRACK line".
std::string describeCoverage(const std::string& INFOF);

struct RunParams;
// Why time `which` of the run file (0 data start, 1 data end, 2 calibration
// start, 3 calibration end) gave no frame, for the line after " Bad time range
// specified": the run file's line and value, what it was read as (in JST, after
// a move from UT) and what the listing covers. `runFile` and `INFOF` as shown.
std::string timeNotCovered(const RunParams& p, int which, const std::string& runFile,
                           const std::string& INFOF);

} // namespace lum
