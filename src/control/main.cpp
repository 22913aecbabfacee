#include <iostream>

#include "control/driver.h"
#include "common/errors.h"

int main() {
  try {
    lum::Driver driver;
    int status = driver.run(std::cout);
    std::cout.flush();
    return status;
  } catch (const lum::InputError& e) {
    std::cout.flush();
    std::cerr << "lumcon34: " << e.what() << '\n';
    return lum::kExitInputError;
  }
}
