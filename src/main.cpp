#include <iostream>

int main() {
  std::cerr << "版本:  v3.0.3\n";
  return 0;
}
