// The light curve's two files: a FITS binary table and ECSV, both read by astropy
// (Table.read) with their units, the time as UTC.
#include <fitsio.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "lightcurve/lightcurve.h"

namespace lum {

namespace {

// These texts go into both the FITS comments and the ECSV header, where they stand inside single
// quotes; an apostrophe in one would end the quoted YAML value early.
constexpr const char* kStatusText =
    "0 good; bits: 1 absent, 2 bad time stamp, 4 wrong frame number, 8 no long pair in use";
constexpr const char* kFluxText =
    "mean over the pairs in use longer than 8 basic spacings of |C + iS| normalised by the level words";
constexpr const char* kPowerText = "mean level word of the antennas in use";

// Throws with the library's text of a failed status.
void checkFits(int status, const char* what) {
  if (status == 0) return;
  char text[FLEN_STATUS] = {};
  fits_get_errstatus(status, text);
  throw std::runtime_error(std::string("cannot make the FITS light curve (") + what + "): " + text);
}

// Writes to the current HDU, so it must run after the table has been created. Once st is non-zero
// the library skips the later calls, which is why nothing is checked here and lightCurveFits tests
// the status once at its end.
void putKeys(fitsfile* f, const CurveDescription& d, int& st) {
  fits_write_key_str(f, "EXTNAME", "LIGHTCURVE", "light curve of the run", &st);
  fits_write_key_str(f, "TIMESYS", "UTC", "time scale of TIME", &st);
  // With a zero reference, the TIME values are the modified Julian dates themselves; any other
  // value here would shift every time a reader derives.
  double ref = 0;
  fits_write_key_dbl(f, "MJDREF", ref, 1, "TIME is the modified Julian date", &st);
  fits_write_key_str(f, "TIMEUNIT", "d", "unit of TIME", &st);
  fits_write_key_str(f, "TREFPOS", "GEOCENTER", "UTC: no light-time correction made", &st);
  fits_write_key_str(f, "TELESCOP", "lumcon34 34 GHz heliograph", nullptr, &st);
  fits_write_key_str(f, "OBJECT", "Sun", nullptr, &st);
  // The same choice is made for frame_seconds in lightCurveEcsv; the two must stay equal for both
  // files to describe one cadence.
  double dt = d.event ? 0.05 : 1.0;
  fits_write_key_dbl(f, "TIMEDEL", dt, 3, "[s] frame spacing", &st);
  fits_write_key_log(f, "HEALTH", d.health ? 1 : 0, "antennas found dead or unlocked left out", &st);
  // Paths can exceed the 68 characters a single card holds, so the long-string form is used, which
  // continues the value on further cards.
  fits_write_key_longstr(f, "RUNDIR", d.run.c_str(), "run directory", &st);
  fits_write_key_longstr(f, "RAWDATA", d.rawData.c_str(), "raw data read", &st);
  fits_write_key_str(f, "CREATOR", ("lumcurve " + d.version).c_str(), nullptr, &st);
  fits_write_comment(f, (std::string("CORR_FLUX: ") + kFluxText).c_str(), &st);
  fits_write_comment(f, (std::string("TOTAL_POWER: ") + kPowerText).c_str(), &st);
  fits_write_comment(f, (std::string("STATUS: ") + kStatusText).c_str(), &st);
}

// The library takes a column as one contiguous array, so a field is copied out of the row structs.
// T must be the C type matching the type code passed to fits_write_col, since the data goes
// through an untyped pointer.
template <class T, class F>
std::vector<T> column(const std::vector<CurveRow>& rows, F get) {
  std::vector<T> v(rows.size());
  for (std::size_t k = 0; k < rows.size(); ++k) v[k] = get(rows[k]);
  return v;
}

// The column numbers 1 to 8 are positions in the ttype and tform arrays of lightCurveFits;
// reordering those arrays means renumbering here.
void putColumns(fitsfile* f, const std::vector<CurveRow>& rows, int& st) {
  const LONGLONG n = static_cast<LONGLONG>(rows.size());
  auto mjd = column<double>(rows, [](const CurveRow& r) { return r.mjd; });
  fits_write_col(f, TDOUBLE, 1, 1, 1, n, mjd.data(), &st);
  // The library wants an array of char pointers, so iso owns the texts and ptr points into them.
  // Both are sized beforehand: growing iso inside the loop could move the strings and leave
  // earlier pointers dangling.
  std::vector<std::string> iso(rows.size());
  std::vector<char*> ptr(rows.size());
  for (std::size_t k = 0; k < rows.size(); ++k) {
    iso[k] = mjdToIso(rows[k].mjd);
    ptr[k] = iso[k].data();
  }
  fits_write_col(f, TSTRING, 2, 1, 1, n, ptr.data(), &st);
  auto frame = column<int32_t>(rows, [](const CurveRow& r) { return r.frame; });
  fits_write_col(f, TINT, 3, 1, 1, n, frame.data(), &st);
  auto status = column<unsigned char>(rows, [](const CurveRow& r) { return r.status; });
  fits_write_col(f, TBYTE, 4, 1, 1, n, status.data(), &st);
  auto flux = column<float>(rows, [](const CurveRow& r) { return r.corrFlux; });
  fits_write_col(f, TFLOAT, 5, 1, 1, n, flux.data(), &st);
  auto power = column<float>(rows, [](const CurveRow& r) { return r.totalPower; });
  fits_write_col(f, TFLOAT, 6, 1, 1, n, power.data(), &st);
  auto ants = column<short>(rows, [](const CurveRow& r) { return r.antennas; });
  fits_write_col(f, TSHORT, 7, 1, 1, n, ants.data(), &st);
  auto pairs = column<int32_t>(rows, [](const CurveRow& r) { return r.pairs; });
  fits_write_col(f, TINT, 8, 1, 1, n, pairs.data(), &st);
}

} // namespace

std::string lightCurveFits(const std::vector<CurveRow>& rows, const CurveDescription& d) {
  // Must come from malloc, because the library enlarges the buffer with realloc, updating mem and
  // size through their addresses. The buffer remains the caller's to free after the file is
  // closed.
  void* mem = std::malloc(2880 * 16);
  std::size_t size = 2880 * 16;
  fitsfile* f = nullptr;
  int st = 0;
  fits_create_memfile(&f, &mem, &size, 2880 * 64, std::realloc, &st);
  checkFits(st, "memory file");
  char* ttype[] = {(char*)"TIME", (char*)"DATE_OBS", (char*)"FRAME", (char*)"STATUS",
                   (char*)"CORR_FLUX", (char*)"TOTAL_POWER", (char*)"ANTENNAS", (char*)"PAIRS"};
  char* tform[] = {(char*)"1D", (char*)"23A", (char*)"1J", (char*)"1B",
                   (char*)"1E", (char*)"1E", (char*)"1I", (char*)"1J"};
  char* tunit[] = {(char*)"d", (char*)"", (char*)"", (char*)"", (char*)"ct", (char*)"ct", (char*)"", (char*)""};
  // A binary table can only be an extension, so an empty primary array comes first; ORIGIN is
  // written before the table is created and so lands in the primary header.
  fits_create_img(f, BYTE_IMG, 0, nullptr, &st);
  fits_write_key_str(f, "ORIGIN", "lumcon34", nullptr, &st);
  fits_create_tbl(f, BINARY_TBL, static_cast<LONGLONG>(rows.size()), 8, ttype, tform, tunit, "LIGHTCURVE", &st);
  putKeys(f, d, st);
  putColumns(f, rows, st);
  LONGLONG headStart = 0, dataStart = 0, dataEnd = 0;
  // The table is the last HDU, so the end of its data is the length of the file, whereas size is
  // what was allocated and may be larger. It has to be asked for before closing, which invalidates
  // f.
  fits_get_hduaddrll(f, &headStart, &dataStart, &dataEnd, &st);
  int closeSt = 0;
  // Closing flushes the library's buffered blocks into mem, so the bytes are copied only
  // afterwards. Its separate status lets the close run after an earlier failure, and that earlier
  // failure is the one reported.
  fits_close_file(f, &closeSt);
  std::string bytes;
  if (st == 0 && closeSt == 0) bytes.assign(static_cast<const char*>(mem), static_cast<std::size_t>(dataEnd));
  // Freed before checkFits, which may throw and would otherwise leak the buffer.
  std::free(mem);
  checkFits(st != 0 ? st : closeSt, "table");
  return bytes;
}

// Builds the commented YAML header, the line of column names, then one space-separated line per
// row. Names, datatypes and the snprintf arguments must keep the same order. The
// __serialized_columns__ entry is what makes astropy rebuild the time strings as a UTC Time
// column.
std::string lightCurveEcsv(const std::vector<CurveRow>& rows, const CurveDescription& d) {
  std::string s =
      "# %ECSV 1.0\n# ---\n# datatype:\n"
      "# - {name: time, datatype: string, description: UTC}\n"
      "# - {name: frame, datatype: int32}\n"
      "# - {name: status, datatype: uint8, description: '" + std::string(kStatusText) + "'}\n"
      "# - {name: corr_flux, unit: ct, datatype: float32, description: '" + kFluxText + "'}\n"
      "# - {name: total_power, unit: ct, datatype: float32, description: '" + kPowerText + "'}\n"
      "# - {name: antennas, datatype: int16, description: antennas in use}\n"
      "# - {name: pairs, datatype: int32, description: long pairs in use}\n"
      "# meta: !!omap\n"
      "# - {telescope: lumcon34 34 GHz heliograph}\n"
      "# - {run: '" + d.run + "'}\n"
      "# - {raw_data: '" + d.rawData + "'}\n"
      "# - {frame_seconds: " + (d.event ? "0.05" : "1.0") + "}\n"
      "# - {health: " + (d.health ? "true" : "false") + "}\n"
      "# - {creator: lumcurve " + d.version + "}\n"
      "# - __serialized_columns__:\n#     time:\n#       __class__: astropy.time.core.Time\n"
      "#       format: isot\n#       in_subfmt: '*'\n#       out_subfmt: '*'\n#       precision: 3\n"
      "#       scale: utc\n#       value: !astropy.table.SerializedColumn {name: time}\n"
      "# schema: astropy-2.0\n"
      "time frame status corr_flux total_power antennas pairs\n";
  char line[160];
  for (const CurveRow& r : rows) {
    // The curves keep six significant digits, so 12345.678 is written as 12345.7. snprintf returns
    // the length the row needs, not what it stored, so the append relies on rows fitting in line;
    // with a 23-character time even the widest numbers stay below 100 characters.
    const int n = std::snprintf(line, sizeof line, "%s %d %u %.6g %.6g %d %d\n", mjdToIso(r.mjd).c_str(), r.frame,
                                unsigned(r.status), double(r.corrFlux), double(r.totalPower), int(r.antennas),
                                r.pairs);
    // A negative result means the formatting failed; the row is then left out instead of becoming
    // a huge unsigned length.
    s.append(line, static_cast<std::size_t>(std::max(0, n)));
  }
  return s;
}

} // namespace lum
