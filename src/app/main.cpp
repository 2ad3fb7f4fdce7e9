#include <iostream>

#include "app/startup.hpp"
#include "core/interrupt.hpp"

int main(int argc, char** argv) {
  sf::install_interrupt_handlers();
  return sf::run_program(argc, argv, std::cout, std::cerr);
}
