#include "control/driver.h"

#include <ostream>

#include "control/jst2fr.h"
#include "control/rdpar.h"
#include "rawdata/input_error.h"

namespace lum {

int Driver::run(std::ostream& out) {
  readInputs();
  if (resolveTimes(out) != 0) return kExitHandled;
  report(out);
  return kExitOk;
}

void Driver::readInputs() {
  P_ = readRunParams(kRunParamFile);
  rdpar(P_.INFPAR, EPH_, NANTST_);
}

int32_t Driver::resolveTimes(std::ostream& out) {
  interpretTimes(P_);
  if (P_.frameMode()) return 0;
  struct Lookup {
    int32_t h, m, s;
    int32_t& frame;
  };
  Lookup lookups[4] = {{P_.IHS, P_.IMS, P_.ISS, P_.NDFR1},
                       {P_.IHE, P_.IME, P_.ISE, P_.NDFR2},
                       {P_.JHS, P_.JMS, P_.JSS, P_.NCFR1},
                       {P_.JHE, P_.JME, P_.JSE, P_.NCFR2}};
  int32_t istat = 0;
  for (std::size_t i = 0; i < 4 && istat == 0; ++i) {
    if (!P_.timeValid[i]) {
      istat = 1;
    } else {
      jst2fr(lookups[i].h, lookups[i].m, lookups[i].s, P_.INFOF, lookups[i].frame, istat);
    }
  }
  if (istat != 0) {
    out << " Bad time range specified - no frame found \n";
    out << " istat =" << fmtInt(istat, 8) << '\n';
  }
  return istat;
}

void Driver::report(std::ostream& out) { printRunReport(P_, out); }

} // namespace lum
