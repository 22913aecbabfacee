#include <exception>
#include <iostream>
#include <new>
#include <string_view>

#include "common/errors.h"
#include "control/driver.h"

int main(int argc, char** argv) {
  try {
    lum::Driver driver;
    // Interim: only --describe until the full command line is in place.
    for (int i = 1; i < argc; ++i) {
      if (std::string_view(argv[i]) != "--describe") {
        std::cerr << "lumcon34: unknown option '" << argv[i] << "' (usage: lumcon34 [--describe])\n";
        return lum::kExitInputError;
      }
      driver.setDescribe(true);
    }
    int status = driver.run(lum::RunDir("."), std::cout);
    std::cout.flush();
    return status;
  } catch (const lum::InputError& e) {
    std::cout.flush();
    std::cerr << "lumcon34: " << e.what() << '\n';
    return lum::kExitInputError;
  } catch (const lum::OutputError& e) {
    std::cout.flush();
    std::cerr << "lumcon34: " << e.what() << '\n';
    return lum::kExitHandled;
  } catch (const std::bad_alloc&) {
    std::cout.flush();
    std::cerr << "lumcon34: internal error: out of memory\n";
    return lum::kExitInternal;
  } catch (const std::exception& e) {
    std::cout.flush();
    std::cerr << "lumcon34: internal error: " << e.what() << '\n';
    return lum::kExitInternal;
  } catch (...) {
    std::cout.flush();
    std::cerr << "lumcon34: internal error: unknown exception\n";
    return lum::kExitInternal;
  }
}
