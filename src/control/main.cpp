#include <exception>
#include <iostream>
#include <new>

#include "common/errors.h"
#include "control/driver.h"

int main() {
  try {
    lum::Driver driver;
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
