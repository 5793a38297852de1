// Ground-truth C++ program: exceptions, virtual calls, templates and switches.
#include <cstdio>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

struct Shape {
  virtual ~Shape() = default;
  virtual double area() const = 0;
  virtual const char* name() const = 0;
};
struct Square : Shape {
  double s;
  explicit Square(double s) : s(s) {}
  double area() const override { return s * s; }
  const char* name() const override { return "square"; }
};
struct Circle : Shape {
  double r;
  explicit Circle(double r) : r(r) {}
  double area() const override { return 3.14159 * r * r; }
  const char* name() const override { return "circle"; }
};

__attribute__((noinline)) std::unique_ptr<Shape> make(int kind, double v) {
  switch (kind) {
    case 0: return std::make_unique<Square>(v);
    case 1: return std::make_unique<Circle>(v);
    case 2: return std::make_unique<Square>(v * 2);
    case 3: return std::make_unique<Circle>(v * 2);
    case 4: return std::make_unique<Square>(v + 1);
    case 5: return std::make_unique<Circle>(v + 1);
    default: throw std::invalid_argument("unknown shape " + std::to_string(kind));
  }
}

__attribute__((noinline)) int token_kind(char c) {
  switch (c) {
    case '+': return 1; case '-': return 2; case '*': return 3; case '/': return 4;
    case '(': return 5; case ')': return 6; case '=': return 7; case ';': return 8;
    case '<': return 9; case '>': return 10;
    default: return 0;
  }
}

template <typename T>
__attribute__((noinline)) T total(const std::vector<T>& v) {
  T t{};
  for (const auto& x : v) t += x;
  return t;
}

__attribute__((noinline)) double checked_area(int kind, double v) {
  try {
    return make(kind, v)->area();
  } catch (const std::invalid_argument& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return -1;
  }
}

int main(int argc, char** argv) {
  std::vector<double> areas;
  std::map<std::string, int> counts;
  for (int i = 0; i < argc + 6; ++i) {
    areas.push_back(checked_area(i % 8, i));
    if (i < argc) counts[argv[i]] += token_kind(argv[i][0]);
  }
  std::vector<int> ints{1, 2, 3};
  std::printf("%f %d %zu\n", total(areas), total(ints), counts.size());
  return 0;
}
