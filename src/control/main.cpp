#include <iostream>

#include "rawdata/input_error.h"

int main() {
  try {
    return lum::kExitOk;
  } catch (const lum::InputError& e) {
    std::cout.flush();
    std::cerr << "lumcon34: " << e.what() << '\n';
    return lum::kExitInputError;
  }
}
