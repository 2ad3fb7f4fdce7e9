#include <iostream>

#include "app/startup.hpp"
#include "core/interrupt.hpp"
#include "inference/thread_tuner.hpp"

int main(int argc, char** argv) {
  sf::prefer_sleeping_waits(argv);
  sf::install_interrupt_handlers();
  return sf::run_program(argc, argv, std::cout, std::cerr);
}
