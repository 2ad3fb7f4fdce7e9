/*
 * Sets the wait policy and interrupt handlers before handing over to run_program.
 */
#include <iostream>

#include "app/startup.hpp"
#include "app/wait_policy.hpp"
#include "core/interrupt.hpp"

int main(int argc, char** argv) {
  sf::prefer_sleeping_waits();
  sf::install_interrupt_handlers();
  return sf::run_program(argc, argv, std::cout, std::cerr);
}
