// The frame reader with the word arrangement, and the integration over an
// interval: random series and event-data files (header records, flags, frame
// records, time stamps, truncated files) and random frame requests. The input
// format is in fuzz_common.h.
#include <cstddef>
#include <cstdint>
#include <sstream>

#include "fuzz_common.h"
#include "common/errors.h"
#include "rawdata/rddat34.h"
#include "rawdata/rdfrm34.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const bool event = data[0] & 1;
  const std::size_t nreq = 1 + data[1] % lumfuzz::kFrameRequestsMax;
  std::size_t at = 2;
  if (size < at + 2 * nreq) return 0;
  int32_t frames[lumfuzz::kFrameRequestsMax];
  for (std::size_t i = 0; i < nreq; ++i, at += 2)
    frames[i] = lumfuzz::requestedFrame(event, uint16_t(data[at] | data[at + 1] << 8));

  std::string filehd;
  if (event) {
    lumfuzz::drop("f001");
    lumfuzz::drop("f002");
    filehd = lumfuzz::put("event.dat", data + at, size - at);
  } else {
    if (size < at + 4) return 0;
    std::size_t len1 = std::size_t(data[at]) | std::size_t(data[at + 1]) << 8 |
                       std::size_t(data[at + 2]) << 16 | std::size_t(data[at + 3]) << 24;
    at += 4;
    len1 = std::min(len1, size - at);
    lumfuzz::drop("event.dat");
    lumfuzz::put("f001", data + at, len1);
    if (data[0] & 2) lumfuzz::put("f002", data + at + len1, size - at - len1);
    else lumfuzz::drop("f002");
    filehd = lumfuzz::scratch() + "/f";
  }
  const std::string field = lum::padField(filehd, 80);

  std::ostringstream out;
  lum::FrameReader reader(field, out);
  static lum::WordMatrix icorc, icors;
  try {
    for (std::size_t i = 0; i < nreq; ++i) {
      const lum::FrameStamp& stamp = reader.rdfrm34(frames[i], icorc, icors);
      if (!stamp.present()) continue;
      if (stamp.nfreq != 17 && stamp.nfreq != 34) __builtin_trap();
      if (stamp.nfalt != 0 && stamp.nfalt != 1) __builtin_trap();
      for (int k = 1; k <= lum::kAnt; ++k)
        if (icorc(k, k) != 0 || icors(k, k) != 0) __builtin_trap();
    }
    // The integration over the interval between the first two requests.
    static lum::CorrMatrix corc, cors;
    lum::AntennaStatus st{};
    st[data[0] % lum::kAnt] = 1;
    int32_t f1 = frames[0], f2 = nreq > 1 ? frames[1] : frames[0];
    if (f2 - f1 > 8) f2 = f1 + 8;
    lum::FrameIntegrator integ(reader, st, out);
    integ.rddat34(f1, f2, corc, cors);
  } catch (const lum::InputError&) {
  }
  return 0;
}
