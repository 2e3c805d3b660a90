// A program on the installed library: the census of a database file, and
// the number of distinct canonical forms of the mates (what dravex -c
// reports as "Found CF co-squares").
#include <dravex/api.h>

#include <iostream>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const dravex::Census_result result = dravex::census(dravex::read_database(argv[1]));
  std::cout << "Found CF co-squares: " << result.forms.size() << "\n";
}
