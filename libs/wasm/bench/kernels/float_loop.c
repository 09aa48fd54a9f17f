// Floating-point kernel: escape-time iteration over a grid of the complex
// plane in double precision, plus a single-precision damped oscillator.
// The result folds both into an integer so every engine can be compared.
unsigned width = 320u;
unsigned height = 240u;
unsigned max_iterations = 200u;
unsigned oscillator_steps = 300000u;

__attribute__((export_name("run"))) unsigned run(void) {
  unsigned total = 0;
  for (unsigned py = 0; py < height; ++py) {
    for (unsigned px = 0; px < width; ++px) {
      double cr = -2.0 + 3.0 * px / width;
      double ci = -1.2 + 2.4 * py / height;
      double zr = 0.0, zi = 0.0;
      unsigned n = 0;
      while (n < max_iterations && zr * zr + zi * zi <= 4.0) {
        double t = zr * zr - zi * zi + cr;
        zi = 2.0 * zr * zi + ci;
        zr = t;
        ++n;
      }
      total += n;
    }
  }
  float x = 1.0f, v = 0.0f;
  for (unsigned i = 0; i < oscillator_steps; ++i) {
    float a = -0.5f * x - 0.001f * v;
    v += a * 0.01f;
    x += v * 0.01f;
  }
  return total ^ (unsigned)(int)(x * 1000000.0f);
}
