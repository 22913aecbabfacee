#include "calib/obsset.h"
#include "common/angles.h"
#include "calib/arccos.h"
#include "common/lanes.h"
#include "calib/natlog.h"
#include "rawdata/tables.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace lum {

namespace {

void require(bool ok, const char* what) {
  if (!ok) throw std::length_error(std::string("observation set: ") + what);
}

// Antenna index of group index i (1-based) of the group of flag `flag`.
int antennaOfGroupIndex(int flag, int i) {
  return flag == 1 ? nsGroupToAntenna(i) : ewGroupToAntenna(i);
}

// Parameter column (1-based) of group index i, 0 for the centre.
int antennaColumn(int i, int nant, int ncent) {
  if (i > ncent) return i - ncent;
  if (i < ncent) return nant - i;
  return 0;
}

// The set's layout from the group's tables: kind, sizes, parameter count, centre;
// no rows yet.
void setLayout(ObsSet& s, ObsKind kind, int nant, std::span<const int32_t> pos, int ncv,
               std::span<const int32_t> icv, int flag) {
  require(nant >= 1 && static_cast<int>(pos.size()) >= nant, "group size");
  require(ncv >= 1 && static_cast<int>(icv.size()) >= ncv, "spacing classes");
  require(ncv <= kMaxClasses, "more than 100 spacing classes");
  require(nant - 1 <= kMaxErst, "more than 100 antenna columns");
  s.kind = kind;
  s.nant = nant;
  s.flag = flag;
  s.ncv = ncv;
  s.nunk = kind == ObsKind::Amplitude ? nant + ncv - 1 : nant + ncv - 2;
  require(s.nunk <= kMaxObsCols, "more than 200 parameter columns");
  int c = 0;
  for (int i = 1; i <= nant; ++i)
    if (pos[i - 1] == 0) c = i;
  require(c >= 1, "group without a centre");
  s.ncent = c;
  s.nrow = 0;
}

// Appends rows to a set, counting the rows of one class in one pass for the ANG
// limit of the starting values.
class RowWriter {
 public:
  explicit RowWriter(ObsSet& s) : s_(s) {}

  // Row of class j from group index i to group index k; pass 1 positive side, -1
  // negative side, 2 across the centre (whose class sign is +1).
  void add(int j, int i, int k, int pass) {
    ObsSet& s = s_;
    require(s.nrow < kMaxObsRows, "more than 2000 rows");
    if (j != lastClass_ || pass != lastPass_) classRows_ = 0;
    lastClass_ = j;
    lastPass_ = pass;
    ++classRows_;
    require(classRows_ <= kMaxAng, "more than 50 rows of one class on one side");
    const int r = s.nrow++;
    const int c = s.ncent;
    s.nvco[r] = j;
    s.ir1[r] = i - c;
    s.ir2[r] = k - c;
    s.ant1[r] = antennaOfGroupIndex(s.flag, i);
    s.ant2[r] = antennaOfGroupIndex(s.flag, k);
    s.k1[r] = antennaColumn(i, s.nant, c);
    s.k2[r] = antennaColumn(k, s.nant, c);
    s.side[r] = pass == -1 ? -1 : 1;
    design(r);
  }

 private:
  // Design entries of row r: +1 at the first antenna (unless the centre), +1
  // (amplitude) or -1 (phase) at the second, and the class column: +1 for an
  // amplitude set, the side's sign for a phase set (class 1 has no phase column).
  void design(int r) {
    ObsSet& s = s_;
    int nz = 0;
    int32_t* col = &s.col[r * kRowNz];
    double* val = &s.val[r * kRowNz];
    const bool amplitude = s.kind == ObsKind::Amplitude;
    if (s.k1[r] != 0) {
      col[nz] = s.k1[r] - 1;
      val[nz++] = 1.0;
    }
    col[nz] = s.k2[r] - 1;
    val[nz++] = amplitude ? 1.0 : -1.0;
    const int j = s.nvco[r];
    if (amplitude || j >= 2) {
      col[nz] = s.classColumn(j) - 1;
      val[nz++] = amplitude ? 1.0 : static_cast<double>(s.side[r]);
    }
    s.nnz[r] = nz;
  }

  ObsSet& s_;
  int classRows_ = 0;
  int lastClass_ = -1;
  int lastPass_ = 0;
};

// The pair search: for each class, each antenna from the centre outward with its
// nearest partner further out at the class spacing; then the same on the negative
// side; then the pairs across the centre (classes 2..NCV).
void addRows(ObsSet& s, std::span<const int32_t> pos, std::span<const int32_t> icv) {
  const int nant = s.nant, ncv = s.ncv, c = s.ncent;
  RowWriter rows(s);
  auto p = [&](int i) { return pos[i - 1]; };
  for (int j = 1; j <= ncv; ++j)
    for (int i = c; i <= nant - 1; ++i)
      for (int k = i + 1; k <= nant; ++k)
        if (p(k) - p(i) == icv[j - 1]) {
          rows.add(j, i, k, 1);
          break;
        }
  s.nrow1 = s.nrow;
  if (c > 1)
    for (int j = 1; j <= ncv; ++j)
      for (int i = c; i >= 2; --i)
        for (int k = i - 1; k >= 1; --k)
          if (p(i) - p(k) == icv[j - 1]) {
            rows.add(j, i, k, -1);
            break;
          }
  s.nrow2 = s.nrow;
  if (c > 1 && c < nant && ncv >= 2)
    for (int j = 2; j <= ncv; ++j)
      for (int i = c - 1; i >= 1; --i)
        for (int k = c + 1; k <= nant; ++k)
          if (p(k) - p(i) == icv[j - 1]) {
            rows.add(j, i, k, 2);
            break;
          }
}

void buildSet(ObsSet& s, ObsKind kind, int nant, std::span<const int32_t> pos, int ncv,
              std::span<const int32_t> icv, int flag) {
  setLayout(s, kind, nant, pos, ncv, icv, flag);
  addRows(s, pos, icv);
}

} // namespace

void ammat(ObsSet& s, int nant, std::span<const int32_t> pos, int ncv,
           std::span<const int32_t> icv, int flag) {
  buildSet(s, ObsKind::Amplitude, nant, pos, ncv, icv, flag);
}

void phmat(ObsSet& s, int nant, std::span<const int32_t> pos, int ncv,
           std::span<const int32_t> icv, int flag) {
  buildSet(s, ObsKind::Phase, nant, pos, ncv, icv, flag);
}

namespace {

#if defined(__SSE2__)
// Rows r and r + 1 (lanes 0 and 1): C, S and A = sqrt(C^2 + S^2), each as one row
// computes them.
struct TwoRows {
  __m128d c, sn, a;
};
// Inlined: returned through memory, the three pairs cost a tenth of the rows' work.
[[gnu::always_inline]] inline TwoRows rowsTwo(const ObsSet& s, const CorrMatrix& corc,
                                               const CorrMatrix& cors, int r) {
  const __m128d c = _mm_set_pd(corc(s.ant1[r + 1], s.ant2[r + 1]), corc(s.ant1[r], s.ant2[r]));
  const __m128d sn = _mm_set_pd(cors(s.ant1[r + 1], s.ant2[r + 1]), cors(s.ant1[r], s.ant2[r]));
  return {c, sn, _mm_sqrt_pd(_mm_add_pd(_mm_mul_pd(c, c), _mm_mul_pd(sn, sn)))};
}
#endif

// One row of the amplitude set: A and ln A (0 where A = 0).
void amplitudeRow(ObsSet& s, const CorrMatrix& corc, const CorrMatrix& cors, int r) {
  const double c = corc(s.ant1[r], s.ant2[r]);
  const double sn = cors(s.ant1[r], s.ant2[r]);
  const double a = std::sqrt(c * c + sn * sn);
  s.amp[r] = a;
  s.obs[r] = a != 0.0 ? naturalLog(a) : 0.0;
}

} // namespace

void amobs(ObsSet& s, const CorrMatrix& corc, const CorrMatrix& cors) {
  int r = 0;
#if defined(__SSE2__)
  // Two rows at a time, each lane as amplitudeRow computes it; a pair with an
  // amplitude of 0 (an antenna out of use) or one that is not finite goes row by row.
  for (; r + 1 < s.nrow; r += 2) {
    const auto [c, sn, a] = rowsTwo(s, corc, cors, r);
    __m128d lnA;
    if (naturalLogTwo(a, lnA)) {
      _mm_storeu_pd(&s.amp[r], a);
      _mm_storeu_pd(&s.obs[r], lnA);
    } else {
      amplitudeRow(s, corc, cors, r);
      amplitudeRow(s, corc, cors, r + 1);
    }
  }
#endif
  for (; r < s.nrow; ++r) amplitudeRow(s, corc, cors, r);
}

void phobs(ObsSet& s, const CorrMatrix& corc, const CorrMatrix& cors) {
  const double weak = static_cast<double>(1.0E-4f);
  int r = 0;
#if defined(__SSE2__)
  // Two rows at a time, each lane as the rows below compute it. The choices are made
  // without branches: the signs of the sine parts are as random as the phases.
  for (; r + 1 < s.nrow; r += 2) {
    const auto [c, sn, a] = rowsTwo(s, corc, cors, r);
    const __m128d strong = _mm_cmpge_pd(a, _mm_set1_pd(weak));
    // A weak row's quotient is never used; dividing by 1 keeps it finite.
    const __m128d q = _mm_div_pd(c, pickLanes(strong, a, _mm_set1_pd(1.0)));
    // std::clamp: the bound is the first operand, so that a quotient that is not a
    // number (an infinite correlation) stays one, as it does there.
    const __m128d x = _mm_min_pd(_mm_set1_pd(1.0), _mm_max_pd(_mm_set1_pd(-1.0), q));
    __m128d phi = _mm_and_pd(strong, _mm_mul_pd(arcCosineTwo(x), _mm_set1_pd(57.2958)));
    phi = pickLanes(_mm_cmplt_pd(sn, _mm_setzero_pd()), _mm_sub_pd(_mm_set1_pd(360.0), phi), phi);
    _mm_storeu_pd(&s.amp[r], a);
    _mm_storeu_pd(&s.obs[r], phi);
  }
#endif
  for (; r < s.nrow; ++r) {
    const double c = corc(s.ant1[r], s.ant2[r]);
    const double sn = cors(s.ant1[r], s.ant2[r]);
    const double a = std::sqrt(c * c + sn * sn);
    double phi = 0.0;
    if (a >= weak) phi = arcCosine(std::clamp(c / a, -1.0, 1.0)) * 57.2958;
    if (sn < 0.0) phi = 360.0 - phi;
    s.amp[r] = a;
    s.obs[r] = phi;
  }
}

namespace {

// Mean of the angles taken as offsets from a[ref] in (-180, 180].
double meanAbout(const double* a, int n, int ref) {
  const double r = a[ref];
  double sum = 0.0;
  for (int i = 0; i < n; ++i) sum += wrapDegrees(a[i] - r);
  return wrapDegrees(r + sum / static_cast<double>(static_cast<float>(n)));
}

// Spread of the angles seen from a[m]: largest less smallest offset.
double spreadFrom(const double* a, int n, int m) {
  double lo = 0.0, hi = 0.0;
  for (int i = 0; i < n; ++i) {
    const double d = wrapDegrees(a[i] - a[m]);
    if (i == 0 || d < lo) lo = d;
    if (i == 0 || d > hi) hi = d;
  }
  return hi - lo;
}

} // namespace

// The offsets are taken from the angle that sees the others within the smallest
// spread. When the first angle sees them all within less than half a turn, every
// angle of that arc gives the same mean (to rounding), and the first one serves.
double dangmn(const double* a, int n) {
  if (n < 1) return 0.0;
  double best = spreadFrom(a, n, 0);
  if (best < 180.0) return meanAbout(a, n, 0);
  int ref = 0;
  for (int m = 1; m < n; ++m) {
    const double spread = spreadFrom(a, n, m);
    if (spread < best) {
      best = spread;
      ref = m;
    }
  }
  return meanAbout(a, n, ref);
}

namespace {

// One walk over rows [r0, r1). erst holds for each antenna column 0 (no value yet),
// 1 (value relative to the centre) or 2 (value relative to a provisional reference
// beyond a gap); known[j] is set once class j has a sample. With skipUnusable a row
// takes no part when it is weak or its first antenna has no value; it hands no value
// on through a class whose phase has no sample yet, and gives no sample when its two
// antennas' values have different references.
void startWalk(const ObsSet& s, int r0, int r1, double* phx, int32_t* erst, double* ang,
               bool skipUnusable, bool* known) {
  const double weak = static_cast<double>(1.0E-4f);
  int prevClass = -1;
  int nsamp = 0;
  // The class phase is the mean of its samples so far; it is taken when it is next
  // read or the class's samples end, not at every sample.
  int staleColumn = 0;
  auto settle = [&] {
    if (staleColumn != 0) phx[staleColumn - 1] = dangmn(ang, nsamp);
    staleColumn = 0;
  };
  for (int r = r0; r < r1; ++r) {
    const int k1 = s.k1[r];
    const int k2 = s.k2[r];
    const int j = s.nvco[r];
    if (j != prevClass) {
      settle();
      nsamp = 0;
      prevClass = j;
    }
    const int from = k1 != 0 ? erst[k1 - 1] : 1;
    if (skipUnusable && (s.amp[r] < weak || from == 0)) continue;
    const double theta1 = k1 != 0 ? phx[k1 - 1] : 0.0;
    const int cc = j >= 2 ? s.classColumn(j) : 0;
    const double phi = s.obs[r];
    const int to = erst[k2 - 1];
    if (to == 0) {
      if (skipUnusable && cc != 0 && !known[j]) continue;
      settle();
      const double cls = cc != 0 ? phx[cc - 1] : 0.0;
      phx[k2 - 1] = wrapDegrees(theta1 - phi + cls);
      erst[k2 - 1] = from != 0 ? from : 1;
    } else if (cc != 0 && nsamp < kMaxAng) {
      if (skipUnusable && to != from) continue;
      ang[nsamp++] = phi + phx[k2 - 1] - theta1;
      staleColumn = cc;
      known[j] = true;
    }
  }
  settle();
}

} // namespace

void phaseStartPass(const ObsSet& s, int r0, int r1, double* phx, int32_t* erst, double* ang,
                    bool skipUnusable) {
  std::array<bool, kMaxClasses + 1> known{};
  startWalk(s, r0, r1, phx, erst, ang, skipUnusable, known.data());
  if (!skipUnusable) return;
  // An antenna out of use next to the centre breaks the class-1 chain: the antennas
  // beyond it are walked relative to the first of them (so that the class phases get
  // their samples), then moved as one to the centre's reference through a row from
  // an antenna that has it, of a class whose phase is now known.
  const double weak = static_cast<double>(1.0E-4f);
  const int ncol = s.nant - 1;
  for (;;) {
    int root = 0;
    for (int r = r0; r < r1 && root == 0; ++r)
      if (s.amp[r] >= weak && s.k1[r] != 0 && erst[s.k1[r] - 1] == 0) root = s.k1[r];
    if (root == 0) break;
    phx[root - 1] = 0.0;
    erst[root - 1] = 2;
    startWalk(s, r0, r1, phx, erst, ang, true, known.data());
    double shift = 0.0;
    for (int r = r0; r < r1; ++r) {
      const int k1 = s.k1[r];
      const int k2 = s.k2[r];
      const int j = s.nvco[r];
      if (s.amp[r] < weak || (k1 != 0 && erst[k1 - 1] != 1) || erst[k2 - 1] != 2) continue;
      if (j >= 2 && !known[j]) continue;
      const double theta1 = k1 != 0 ? phx[k1 - 1] : 0.0;
      const double cls = j >= 2 ? phx[s.classColumn(j) - 1] : 0.0;
      shift = wrapDegrees(theta1 - s.obs[r] + cls) - phx[k2 - 1];
      break;
    }
    // Without such a row the antennas keep their values relative to the reference.
    for (int k = 0; k < ncol; ++k)
      if (erst[k] == 2) {
        phx[k] = wrapDegrees(phx[k] + shift);
        erst[k] = 1;
      }
  }
}

} // namespace lum
