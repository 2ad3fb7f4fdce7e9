#include <iostream>

#include "app/startup.hpp"

int main(int argc, char** argv) { return sf::run_program(argc, argv, std::cout, std::cerr); }
