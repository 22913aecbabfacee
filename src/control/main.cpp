#include <cstdio>
#include <exception>
#include <iostream>
#include <new>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors.h"
#include "common/interrupt.h"
#include "common/text.h"
#include "control/check.h"
#include "control/cli.h"
#include "control/driver.h"

namespace {

int runProgram(const lum::Options& o) {
  const lum::RunOptions& ro = o.run;
  if (o.check) {
    // The warnings go to standard error as in a run, and into the JSON answer.
    std::ostringstream warn;
    lum::Driver driver(warn);
    const lum::CheckReport r = driver.check(lum::RunDir(o.dir), ro);
    std::cerr << warn.str();
    if (o.json) {
      lum::printCheckJson(driver, r, lum::checkWarnings(warn.str()), std::cout);
    } else {
      lum::printCheck(driver, r, std::cout);
      if (r.status == lum::kExitInputError) std::cerr << "lumcon34: " << r.messages.back() << '\n';
    }
    return r.status;
  }
  lum::Driver driver;
  return driver.run(lum::RunDir(o.dir), std::cout, ro);
}

// Every failure ends in one line on standard error and a documented status. The
// message is printed whole, its control characters escaped: a name it quotes may
// hold a NUL.
int report(std::string_view what, int status) {
  std::cout.flush();
  std::cerr << "lumcon34: " << lum::escapedText(what) << '\n';
  return status;
}

} // namespace

// The report must have reached standard output: a run whose report was lost
// (a full disk, a closed pipe) does not end with success.
int checkedOutput(int status) {
  std::cout.flush();
  if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0 || !std::cout) {
    std::cerr << "lumcon34: standard output could not be written: the run report is incomplete\n";
    return status == lum::kExitOk ? lum::kExitHandled : status;
  }
  return status;
}

int main(int argc, char** argv) {
  // Every line reaches a pipe or a file as it is printed.
  std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
  lum::installStopHandlers();
  const lum::ParsedOptions parsed = lum::parseOptions(std::vector<std::string>(argv + 1, argv + argc));
  if (!parsed.options) {
    std::cerr << "lumcon34: " << parsed.error << "\n";
    lum::printUsage(std::cerr);
    return lum::kExitInputError;
  }
  const lum::Options& o = *parsed.options;
  if (o.help) {
    lum::printUsage(std::cout);
    return lum::kExitOk;
  }
  if (o.version) {
    std::cout << "lumcon34 " << lum::versionText() << '\n';
    return checkedOutput(lum::kExitOk);
  }
  try {
    return checkedOutput(runProgram(o));
  } catch (const lum::Stopped& e) {
    const std::string what = "stopped by signal " + std::to_string(e.signal()) +
                             ": no product and no calib.dat of this run were given their names";
    return report(what, 128 + e.signal());
  } catch (const lum::InputError& e) {
    return report(e.what(), lum::kExitInputError);
  } catch (const lum::OutputError& e) {
    return report(e.what(), lum::kExitHandled);
  } catch (const std::bad_alloc&) {
    return report("internal error: out of memory", lum::kExitInternal);
  } catch (const std::exception& e) {
    return report(std::string("internal error: ") + e.what(), lum::kExitInternal);
  } catch (...) {
    return report("internal error: unknown exception", lum::kExitInternal);
  }
}
